// Bank reading and writing (placeholder until the TOML bank code is in).

#include "lv2/bank_codec.h"

namespace ml::lv2 {

namespace {

PatchBytes plainPatch() {
    PatchBytes p = {
        64, 64, 3, 0, 64, 64, 64, 64, 0, 0, 64, 64, 64, 0, 0, 0, 64, 64, 64, 0, 0, 64, 0, 0, 64, 0, 0, 64,
        0, 32, 64, 64, 0, 64, 127, 64, 20, 127, 0, 64, 127, 64, 20, 127, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 64, 0,
        0, 0, 2, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 64, 64, 64, 64, 10, 10, 0, 0, 64, 0, 0, 0, 0, 64, 0, 64,
        64, 64, 16, 0};
    return p;
}

}  // namespace

std::unique_ptr<InstrumentBank> defaultBank() {
    auto bank = std::make_unique<InstrumentBank>();
    bank->patchMap = layOutPatchMap({}, plainPatch());
    const uint8_t globals[kGlobalsSize] = {0, 0, 0, 0, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 64, 0, 64, 64, 64};
    for (int i = 0; i < kGlobalsSize; ++i) bank->globals[i] = globals[i];
    for (int k = 1; k <= 7; ++k) bank->controllerOf[k] = static_cast<uint8_t>(k);
    bank->bind();
    return bank;
}

std::unique_ptr<InstrumentBank> readBankFile(const std::string& path, std::string& error) {
    error = path + ": banks cannot be read yet";
    return nullptr;
}

std::unique_ptr<InstrumentBank> readBankText(const std::string&, const std::string& origin, std::string& error) {
    error = origin + ": banks cannot be read yet";
    return nullptr;
}

std::string writeBankText(const InstrumentBank&) { return ""; }

bool writeBankFile(const InstrumentBank&, const std::string& path, std::string& error) {
    error = path + ": banks cannot be written yet";
    return false;
}

}  // namespace ml::lv2
