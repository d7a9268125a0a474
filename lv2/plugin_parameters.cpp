// The instrument's parameters from the parameter table.

#include "lv2/plugin_parameters.h"

#include <algorithm>
#include <cstdio>

#include "authoring/parameter_table.h"
#include "lv2/plugin_uris.h"

namespace ml::lv2 {

namespace {

constexpr const char* kSemitone = "http://lv2plug.in/ns/extensions/units#semitone12TET";
constexpr const char* kMilliseconds = "http://lv2plug.in/ns/extensions/units#ms";

// A symbol from a dotted bank key: "osc1.mode" becomes "osc1_mode".
std::string symbolOf(const std::string& prefix, const char* name) {
    std::string symbol = prefix;
    for (const char* c = name; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        symbol += plain ? *c : '_';
    }
    return symbol;
}

bool endsWith(const std::string& text, const char* tail) {
    const std::string t = tail;
    return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

PluginParameter parameterOf(const authoring::Parameter& p, bool master) {
    PluginParameter parameter;
    parameter.symbol = symbolOf(master ? "master_" : "", p.name);
    parameter.name = master ? std::string("master.") + p.name : std::string(p.name);
    parameter.comment = p.meaning != nullptr ? p.meaning : "";
    parameter.group = master ? std::string("master.") + p.group : std::string(p.group);
    const std::vector<std::string>& groups = parameterGroups();
    parameter.groupRank = static_cast<int32_t>(std::find(groups.begin(), groups.end(), parameter.group) - groups.begin());
    // Transposes count semitones and the look-ahead milliseconds; the other
    // values are steps of the synthesizer's own scales.
    if (endsWith(parameter.name, ".transpose")) parameter.unit = kSemitone;
    if (endsWith(parameter.name, ".lookahead")) parameter.unit = kMilliseconds;
    parameter.byte = p.byte;
    parameter.master = master;
    parameter.minimum = p.min;
    parameter.maximum = p.max;
    parameter.defaultValue = p.defaultValue;
    parameter.offset = p.offset;
    for (size_t i = 0; i < p.nameCount; ++i) parameter.scalePoints.emplace_back(p.names[i].value, p.names[i].name);
    return parameter;
}

}  // namespace

const std::vector<std::string>& parameterGroups() {
    static const std::vector<std::string> groups = {
        "osc1", "osc2", "osc3",                    // oscillators
        "filter1", "filter2", "filters",           // filters and how they are wired
        "distortion",                              // the voice's shaper
        "env1", "env2", "lfo1", "lfo2",            // envelopes, LFOs
        "voice",                                   // pan, transpose, retrigger, polyphony
        "channel", "bass-boost", "channel-distortion", "chorus", "compressor",  // the channel strip
        "master.reverb", "master.delay", "master.master", "master.compressor",
    };
    return groups;
}

const std::vector<PluginParameter>& pluginParameters() {
    static const std::vector<PluginParameter> parameters = [] {
        std::vector<PluginParameter> list;
        for (const authoring::Parameter& p : authoring::kPatchParameters) list.push_back(parameterOf(p, false));
        for (const authoring::Parameter& p : authoring::kMasterParameters) list.push_back(parameterOf(p, true));
        std::stable_sort(list.begin(), list.end(), [](const PluginParameter& a, const PluginParameter& b) {
            return a.groupRank < b.groupRank;
        });
        // Hosts list parameters in the order of their URIs: a place number
        // keeps them in the order above.
        for (size_t i = 0; i < list.size(); ++i) {
            char place[16];
            std::snprintf(place, sizeof(place), "p%03u_", static_cast<unsigned>(i));
            list[i].uriKey = place + list[i].symbol;
        }
        return list;
    }();
    return parameters;
}

std::string propertyUri(const PluginParameter& parameter) {
    return std::string(kPluginUri) + "#" + parameter.uriKey;
}

}  // namespace ml::lv2
