#pragma once
// The control ports of the instrument, one per parameter of the parameter
// table: first every parameter of a patch (they edit the program the program
// port selects), then the master section. The plugin and the generator of its
// description both take them from here, so ports and description agree.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ml::lv2 {

constexpr uint32_t kMidiInPort = 0;     // atom sequence: MIDI, patch messages
constexpr uint32_t kLeftOutPort = 1;
constexpr uint32_t kRightOutPort = 2;
constexpr uint32_t kNotifyPort = 3;     // atom sequence: patch replies to the host
constexpr uint32_t kProgramPort = 4;    // the program the patch ports edit
constexpr uint32_t kFirstParameterPort = 5;

struct ParameterPort {
    std::string symbol;   // a C identifier, unique among the ports
    std::string name;     // the parameter's dotted name in the bank
    std::string comment;  // its one-line meaning
    std::string group;    // the unit it belongs to: hosts show its ports together
    int32_t byte;         // patch byte (0..88), or master byte (0..21) when master
    bool master;
    int32_t minimum;      // bank values: the stored byte is value + offset
    int32_t maximum;
    int32_t defaultValue;
    int32_t offset;
    std::vector<std::pair<int32_t, std::string>> scalePoints;  // named values of an enumeration
};

// In port order from kFirstParameterPort on.
const std::vector<ParameterPort>& parameterPorts();

}  // namespace ml::lv2
