#pragma once
// The names the instrument is known by to hosts.

namespace ml::lv2 {

#define MEADOWLIGHTS_LV2_URI "http://www.brantholm.example/plugins/meadowlights"

constexpr const char* kPluginUri = MEADOWLIGHTS_LV2_URI;
// Parameters a host sets with a file name: load a bank, write the bank out.
constexpr const char* kBankFileUri = MEADOWLIGHTS_LV2_URI "#bankFile";
constexpr const char* kBankExportUri = MEADOWLIGHTS_LV2_URI "#exportBank";
// Read-only texts: what became of the last bank load, export or restore, and
// the name of the edited program.
constexpr const char* kStatusUri = MEADOWLIGHTS_LV2_URI "#status";
constexpr const char* kProgramNameUri = MEADOWLIGHTS_LV2_URI "#programName";
// State key under which a session keeps the whole bank as TOML text.
constexpr const char* kBankTextUri = MEADOWLIGHTS_LV2_URI "#bankText";
// The preset of built-in program n is this prefix and n in three digits.
constexpr const char* kPresetUriPrefix = MEADOWLIGHTS_LV2_URI "#program";
constexpr const char* kBinaryName = "meadowlights.so";

}  // namespace ml::lv2
