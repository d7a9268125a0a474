#pragma once
// The names the instrument is known by to hosts.

namespace ml::lv2 {

#define MEADOWLIGHTS_LV2_URI "http://www.brantholm.example/plugins/meadowlights"

constexpr const char* kPluginUri = MEADOWLIGHTS_LV2_URI;
// Parameters a host sets with a file name: load a bank, write the bank out.
constexpr const char* kBankFileUri = MEADOWLIGHTS_LV2_URI "#bankFile";
constexpr const char* kBankExportUri = MEADOWLIGHTS_LV2_URI "#exportBank";
// State key under which a session keeps the whole bank as TOML text.
constexpr const char* kBankTextUri = MEADOWLIGHTS_LV2_URI "#bankText";
constexpr const char* kBinaryName = "meadowlights.so";

}  // namespace ml::lv2
