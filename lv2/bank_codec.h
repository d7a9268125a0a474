#pragma once
// The instrument's bank to and from the TOML patch bank that
// meadowlights-songc reads. Runs outside the audio thread.

#include <memory>
#include <string>
#include <vector>

#include "lv2/instrument.h"

namespace ml::lv2 {

// The bank the instrument starts with: the built-in bank every MIDI file plays with.
std::unique_ptr<InstrumentBank> defaultBank();
// Reads a bank file. On failure returns null and `error` says what and where;
// `warnings`, when given, gets what reads but is likely a slip.
std::unique_ptr<InstrumentBank> readBankFile(const std::string& path, std::string& error,
                                             std::vector<std::string>* warnings = nullptr);
// Reads bank text; `origin` names it in messages.
std::unique_ptr<InstrumentBank> readBankText(const std::string& text, const std::string& origin, std::string& error,
                                             std::vector<std::string>* warnings = nullptr);
// The whole bank, edits included, as TOML text. May throw std::bad_alloc;
// the other functions report every failure through `error`.
std::string writeBankText(const InstrumentBank& bank);
// Writes the bank to a file (through a temporary file renamed into place).
bool writeBankFile(const InstrumentBank& bank, const std::string& path, std::string& error);

}  // namespace ml::lv2
