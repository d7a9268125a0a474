// The control ports from the parameter table.

#include "lv2/parameter_ports.h"

#include "authoring/parameter_table.h"

namespace ml::lv2 {

namespace {

// A port symbol from a dotted bank key: "osc1.mode" becomes "osc1_mode".
std::string symbolOf(const std::string& prefix, const char* name) {
    std::string symbol = prefix;
    for (const char* c = name; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        // Every byte that is not an ASCII letter or digit becomes an underscore, so two names that
        // differ only in punctuation would get the same symbol.
        symbol += plain ? *c : '_';
    }
    return symbol;
}

// The master prefix keeps a master parameter apart from a patch parameter of the same name:
// "eq.gain" would give symbol "master_eq_gain" and name "master.eq.gain".
ParameterPort portOf(const authoring::Parameter& p, bool master) {
    ParameterPort port;
    port.symbol = symbolOf(master ? "master_" : "", p.name);
    port.name = master ? std::string("master.") + p.name : std::string(p.name);
    // A std::string must not be built from a null pointer; an empty comment makes the generator
    // leave rdfs:comment out.
    port.comment = p.meaning != nullptr ? p.meaning : "";
    port.group = master ? std::string("master.") + p.group : std::string(p.group);
    port.byte = p.byte;
    port.master = master;
    port.minimum = p.min;
    port.maximum = p.max;
    port.defaultValue = p.defaultValue;
    port.offset = p.offset;
    for (size_t i = 0; i < p.nameCount; ++i) port.scalePoints.emplace_back(p.names[i].value, p.names[i].name);
    return port;
}

}  // namespace

const std::vector<ParameterPort>& parameterPorts() {
    static const std::vector<ParameterPort> ports = [] {
        std::vector<ParameterPort> list;
        // Element i is port kFirstParameterPort + i, so a parameter inserted here also moves every
        // master port.
        for (const authoring::Parameter& p : authoring::kPatchParameters) list.push_back(portOf(p, false));
        for (const authoring::Parameter& p : authoring::kMasterParameters) list.push_back(portOf(p, true));
        return list;
    }();
    return ports;
}

}  // namespace ml::lv2
