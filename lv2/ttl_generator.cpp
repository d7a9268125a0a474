// Writes the bundle's description (manifest.ttl, meadowlights.ttl) from the
// parameter table at build time, so the ports a host sees are the ports the
// plugin has. Usage: meadowlights-lv2-ttl BUNDLE_DIR

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/parameter_ports.h"
#include "lv2/plugin_uris.h"

namespace {

using ml::lv2::ParameterPort;

// A Turtle string literal.
std::string quoted(const std::string& text) {
    // Builds a short Turtle literal, quotes included. Quotation marks and backslashes get a
    // backslash in front, so a"b is written as "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // A raw line break may not stand inside a literal with single quotation marks, so it is
        // written as backslash and n; the continue keeps the break itself from being appended as
        // well.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Hosts read the manifest first and follow rdfs:seeAlso for the rest. The file name there has to
// match the one main() writes, and both relative names are resolved against the bundle's folder.
std::string manifest() {
    std::ostringstream out;
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
        << "<" << ml::lv2::kPluginUri << ">\n"
        << "    a lv2:Plugin, lv2:InstrumentPlugin ;\n"
        << "    lv2:binary <" << ml::lv2::kBinaryName << "> ;\n"
        << "    rdfs:seeAlso <meadowlights.ttl> .\n";
    return out.str();
}

// A port group's symbol and URI: the unit a parameter belongs to.
std::string groupSymbol(const std::string& group) {
    std::string symbol;
    // Dots and hyphens become underscores, so "master.eq" gives "master_eq". Other characters pass
    // unchanged, and the result also ends up in a URI, so group names must otherwise keep to
    // letters, digits and underscores.
    for (char c : group) symbol += (c == '.' || c == '-') ? '_' : c;
    return symbol;
}

// Both the group's definition and the pg:group of its ports take the URI from here, which keeps
// the reference and its target equal.
std::string groupUri(const std::string& group) {
    return std::string(ml::lv2::kPluginUri) + "#group_" + groupSymbol(group);
}

// Appends one more object to the open lv2:port list. The text starts with a comma, so another port
// must already have been written, and it ends without a full stop, which description() adds after
// the last port.
void writeControlPort(std::ostringstream& out, uint32_t index, const ParameterPort& port) {
    out << " , [\n"
        << "        a lv2:InputPort, lv2:ControlPort ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        pg:group <" << groupUri(port.group) << "> ;\n"
        << "        lv2:symbol " << quoted(port.symbol) << " ;\n"
        << "        lv2:name " << quoted(port.name) << " ;\n";
    if (!port.comment.empty()) out << "        rdfs:comment " << quoted(port.comment) << " ;\n";
    out << "        lv2:default " << port.defaultValue << " ;\n"
        << "        lv2:minimum " << port.minimum << " ;\n"
        << "        lv2:maximum " << port.maximum << " ;\n"
        << "        lv2:portProperty lv2:integer";
    // The lv2:integer line above is left without a semicolon because lv2:enumeration may join it
    // as a second object of lv2:portProperty. Without scale points the closing bracket follows
    // directly.
    if (!port.scalePoints.empty()) {
        out << ", lv2:enumeration ;\n        lv2:scalePoint";
        // Only the first scale point follows a plain space; each later one is preceded by a comma.
        // Two points thus come out as "[ ... ] , [ ... ]", with no comma left over at the end.
        const char* separator = " ";
        for (const auto& [value, label] : port.scalePoints) {
            out << separator << "[ rdfs:label " << quoted(label) << " ; rdf:value " << value << " ]";
            separator = " ,\n            ";
        }
    }
    out << "\n    ]";
}

// Writes the prefixes, then the groups and the two file parameters as statements of their own, and
// last the plugin, which refers to them by URI.
std::string description() {
    const std::string uri = ml::lv2::kPluginUri;
    std::ostringstream out;
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
           "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
           "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
           "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";
    // Collects each group once, in the order its first port appears. A group shared by many ports
    // would otherwise be defined repeatedly.
    std::vector<std::string> groups;
    for (const ParameterPort& port : ml::lv2::parameterPorts()) {
        if (std::find(groups.begin(), groups.end(), port.group) == groups.end()) groups.push_back(port.group);
    }
    for (const std::string& group : groups) {
        out << "<" << groupUri(group) << ">\n"
            << "    a pg:Group ;\n"
            << "    lv2:symbol " << quoted(groupSymbol(group)) << " ;\n"
            << "    lv2:name " << quoted(group) << " .\n\n";
    }
    // The URI is the same constant that patch:writable names below. The atom:Path range tells a
    // host that the value is a file name, so it can offer a file chooser.
    out << "<" << ml::lv2::kBankFileUri << ">\n"
        << "    a lv2:Parameter ;\n"
        << "    rdfs:label \"Bank file\" ;\n"
        << "    rdfs:comment \"A TOML patch bank to load; the session keeps the bank with every edit.\" ;\n"
        << "    rdfs:range atom:Path .\n\n";
    out << "<" << ml::lv2::kBankExportUri << ">\n"
        << "    a lv2:Parameter ;\n"
        << "    rdfs:label \"Write bank to\" ;\n"
        << "    rdfs:comment \"Writes the bank, edits included, to this TOML file for meadowlights-songc.\" ;\n"
        << "    rdfs:range atom:Path .\n\n";
    // One statement runs from here to the full stop after the last parameter port; all ports are
    // objects of its single lv2:port. The five fixed ports take their indexes from the constants
    // in parameter_ports.h, so a change there needs a matching block here.
    out << "<" << uri << ">\n"
        << "    a lv2:Plugin, lv2:InstrumentPlugin ;\n"
        << "    doap:name \"Meadowlights\" ;\n"
        << "    rdfs:comment \"The Meadowlights synthesizer: 64 voices on 16 channels, channel strips, a master "
           "section and a singing channel 16.\" ;\n"
        << "    lv2:requiredFeature urid:map ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable, log:log, work:schedule ;\n"
        << "    lv2:extensionData state:interface, work:interface ;\n"
        << "    patch:writable <" << ml::lv2::kBankFileUri << ">, <" << ml::lv2::kBankExportUri << "> ;\n"
        << "    lv2:port [\n"
        << "        a lv2:InputPort, atom:AtomPort ;\n"
        << "        atom:bufferType atom:Sequence ;\n"
        << "        atom:supports midi:MidiEvent, patch:Message ;\n"
        << "        lv2:designation lv2:control ;\n"
        << "        lv2:index " << ml::lv2::kMidiInPort << " ;\n"
        << "        lv2:symbol \"midi_in\" ;\n"
        << "        lv2:name \"MIDI in\"\n"
        << "    ] , [\n"
        << "        a lv2:OutputPort, lv2:AudioPort ;\n"
        << "        lv2:index " << ml::lv2::kLeftOutPort << " ;\n"
        << "        lv2:symbol \"out_left\" ;\n"
        << "        lv2:name \"Left\"\n"
        << "    ] , [\n"
        << "        a lv2:OutputPort, lv2:AudioPort ;\n"
        << "        lv2:index " << ml::lv2::kRightOutPort << " ;\n"
        << "        lv2:symbol \"out_right\" ;\n"
        << "        lv2:name \"Right\"\n"
        << "    ] , [\n"
        << "        a lv2:OutputPort, atom:AtomPort ;\n"
        << "        atom:bufferType atom:Sequence ;\n"
        << "        atom:supports patch:Message ;\n"
        << "        lv2:designation lv2:control ;\n"
        << "        lv2:index " << ml::lv2::kNotifyPort << " ;\n"
        << "        lv2:symbol \"notify\" ;\n"
        << "        lv2:name \"Notify\"\n"
        << "    ] , [\n"
        << "        a lv2:InputPort, lv2:ControlPort ;\n"
        << "        lv2:index " << ml::lv2::kProgramPort << " ;\n"
        << "        lv2:symbol \"program\" ;\n"
        << "        lv2:name \"Edited program\" ;\n"
        << "        rdfs:comment \"The program whose parameters the patch controls change.\" ;\n"
        << "        lv2:default 0 ;\n"
        << "        lv2:minimum 0 ;\n"
        << "        lv2:maximum 127 ;\n"
        << "        lv2:portProperty lv2:integer\n"
        << "    ]";
    // LV2 wants port indexes without gaps, counted from 0. The fixed ports use 0 to 4, so the
    // first parameter gets 5, the second 6, and so on in list order.
    uint32_t index = ml::lv2::kFirstParameterPort;
    for (const ParameterPort& port : ml::lv2::parameterPorts()) writeControlPort(out, index++, port);
    out << " .\n";
    return out.str();
}

// Replaces the whole file. Binary mode keeps line ends the same on every platform.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closed before the test because buffered text may reach the disk only now. A failed open,
    // write or close all leave the stream in a failed state, so one check covers them.
    file.close();
    if (!file) {
        std::fprintf(stderr, "meadowlights-lv2-ttl: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Exits with 2 for a wrong call, 1 when a file cannot be written and 0 on success, so a build step
// can stop on failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: meadowlights-lv2-ttl BUNDLE_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The folder must already exist, since opening a file does not create it. If the second file
    // fails, the manifest stays behind.
    if (!writeFile(dir + "/manifest.ttl", manifest())) return 1;
    if (!writeFile(dir + "/meadowlights.ttl", description())) return 1;
    return 0;
}
