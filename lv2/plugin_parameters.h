#pragma once
// The instrument's parameters as a host sees them: one LV2 parameter (a
// patch property the host reads and writes through patch:Get and patch:Set
// messages) per entry of the parameter table, first every parameter of a
// patch (they edit the program the program port selects), then the master
// section, in the order a host shows them. The plugin and the generator of
// its description both take them from here, so the two agree.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ml::lv2 {

constexpr uint32_t kMidiInPort = 0;     // atom sequence: MIDI, patch messages
constexpr uint32_t kLeftOutPort = 1;
constexpr uint32_t kRightOutPort = 2;
constexpr uint32_t kNotifyPort = 3;     // atom sequence: patch replies to the host
constexpr uint32_t kProgramPort = 4;    // the program the patch parameters edit
constexpr uint32_t kPortCount = 5;
// Bytes the host must offer on the notify port: a full report of every
// parameter (after a program change, a bank load or a restore) fits in one cycle.
constexpr uint32_t kNotifyBufferSize = 32768;

struct PluginParameter {
    std::string symbol;   // a C identifier from the name, unique
    std::string uriKey;   // the property URI is the plugin URI + "#" + uriKey: the place, then the symbol
    std::string name;     // the parameter's dotted name in the bank
    std::string comment;  // its one-line meaning
    std::string group;    // the unit it belongs to: hosts show its parameters together
    int32_t groupRank;    // the unit's place in the order sound flows through them
    std::string unit;     // an LV2 unit URI, or "" where the value has none
    int32_t byte;         // patch byte (0..88), or master byte (0..21) when master
    bool master;
    int32_t minimum;      // bank values: the stored byte is value + offset
    int32_t maximum;
    int32_t defaultValue;
    int32_t offset;
    std::vector<std::pair<int32_t, std::string>> scalePoints;  // named values of an enumeration
};

// The units in the order sound flows: oscillators, filters, distortion,
// envelopes, LFOs, the voice, the channel strip, the master section.
const std::vector<std::string>& parameterGroups();

// Grouped in that order, each group in the parameter table's order.
const std::vector<PluginParameter>& pluginParameters();

std::string propertyUri(const PluginParameter& parameter);

}  // namespace ml::lv2
