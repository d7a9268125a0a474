// Any text through the bank reader; a bank that reads must come back the same
// through the writer: the same patch block, globals and speech texts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/patch_bank.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ml::authoring;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Bank bank;
    std::string error;
    std::vector<std::string> warnings;
    if (!readBank(text, "fuzz.toml", bank, error, &warnings)) return 0;
    Bank back;
    if (!readBank(writeBank(bank), "written.toml", back, error)) std::abort();
    if (buildPatchMap(back) != buildPatchMap(bank) || back.globals != bank.globals || back.speech != bank.speech) {
        std::abort();
    }
    return 0;
}
