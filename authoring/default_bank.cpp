#include <cstdio>
#include <cstdlib>

#include "authoring/patch_bank.h"

namespace ml {
extern const unsigned char kDefaultBankBytes[];
extern const size_t kDefaultBankBytesSize;
}  // namespace ml

namespace ml::authoring {

std::string_view defaultBankText() {
    return {reinterpret_cast<const char*>(kDefaultBankBytes), kDefaultBankBytesSize};
}

const Bank& defaultBank() {
    static const Bank bank = [] {
        Bank b;
        std::string error;
        if (!readBank(defaultBankText(), "default_bank.toml", b, error)) {
            // The bank is part of the program and tested; a broken one is a build fault.
            std::fprintf(stderr, "the built-in patch bank does not read: %s\n", error.c_str());
            std::abort();
        }
        return b;
    }();
    return bank;
}

}  // namespace ml::authoring
