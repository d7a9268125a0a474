// Writes the bundle's description (manifest.ttl, meadowlights.ttl) from the
// parameter table and the presets (presets.ttl) from the built-in bank at
// build time, so what a host sees is what the plugin has. Usage: meadowlights-lv2-ttl BUNDLE_DIR

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/patch_bank.h"
#include "lv2/plugin_parameters.h"
#include "lv2/plugin_uris.h"

namespace {

using ml::lv2::PluginParameter;

// A Turtle string literal.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash goes in first and the character itself follows at the end of the loop, so
        // a"b comes out as a\"b. Other bytes, UTF-8 sequences included, pass through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        // A literal between single double quotes may not span lines in Turtle, so a line break is
        // written as a backslash and the letter n. The continue keeps the raw break from being
        // appended as well.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The preset of a built-in program: the URI prefix and the number in three
// digits, so hosts that sort presets by URI list them in program order.
std::string presetUri(int32_t number) {
    char digits[16];
    // The width pads with zeros: 7 ends the URI in #program007 and 127 in #program127. Unpadded,
    // 10 would sort before 2.
    std::snprintf(digits, sizeof(digits), "%03d", static_cast<int>(number));
    return std::string(ml::lv2::kPresetUriPrefix) + digits;
}

// Builds the file a host reads first to discover the plugin and its presets. It holds only types
// and pointers; the details stand in the files that rdfs:seeAlso names, which main() must write
// under exactly those names.
std::string manifest(const ml::authoring::Bank& bank) {
    std::ostringstream out;
    // The names in angle brackets without a scheme are relative and resolve against the bundle, so
    // the binary and the description are found wherever the bundle is installed.
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
        << "<" << ml::lv2::kPluginUri << ">\n"
        << "    a lv2:Plugin, lv2:InstrumentPlugin ;\n"
        << "    lv2:binary <" << ml::lv2::kBinaryName << "> ;\n"
        << "    rdfs:seeAlso <meadowlights.ttl> .\n";
    // A preset is tied to its details in presets.ttl by its URI alone, so both places take it from
    // presetUri(). An empty bank leaves just the plugin's entry.
    for (const ml::authoring::BankProgram& program : bank.programs) {
        out << "\n<" << presetUri(program.number) << ">\n"
            << "    a pset:Preset ;\n"
            << "    lv2:appliesTo <" << ml::lv2::kPluginUri << "> ;\n"
            << "    rdfs:seeAlso <presets.ttl> .\n";
    }
    return out.str();
}

// One preset per program of the built-in bank, named as in the bank: it
// makes that program the edited one, and the plugin then reports its values.
std::string presets(const ml::authoring::Bank& bank) {
    std::ostringstream out;
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const ml::authoring::BankProgram& program : bank.programs) {
        // The preset holds a single port value. Its symbol must match the program port's symbol in
        // description(), or a host could not apply it. The appended .0 makes the number a decimal:
        // program 5 is written as 5.0.
        out << "\n<" << presetUri(program.number) << ">\n"
            << "    a pset:Preset ;\n"
            << "    lv2:appliesTo <" << ml::lv2::kPluginUri << "> ;\n"
            << "    rdfs:label " << quoted(program.name) << " ;\n"
            << "    rdfs:comment " << quoted("Program " + std::to_string(program.number) + " of the built-in bank")
            << " ;\n"
            << "    lv2:port [\n"
            << "        lv2:symbol \"program\" ;\n"
            << "        pset:value " << program.number << ".0\n"
            << "    ] .\n";
    }
    return out.str();
}

// Appends one parameter's block to the text, relying on the prefixes description() has already
// written. Optional statements stand in the middle and end in a semicolon; the default, minimum
// and maximum are written unconditionally, so the closing full stop is there whatever was left
// out.
void writeParameter(std::ostringstream& out, const PluginParameter& parameter) {
    out << "<" << ml::lv2::propertyUri(parameter) << ">\n"
        << "    a lv2:Parameter ;\n"
        << "    rdfs:label " << quoted(parameter.name) << " ;\n";
    // Hosts that show no named values for a parameter show its comment, so
    // the comment names them too.
    std::string comment = parameter.comment;
    // With the comment "Mode" and the values 0 off and 1 on, the result is "Mode (0 off, 1 on)".
    // The separator opens the bracket for the first value and turns into a comma for the rest.
    if (!parameter.scalePoints.empty()) {
        const char* separator = " (";
        for (const auto& [value, label] : parameter.scalePoints) {
            comment += separator + std::to_string(value) + " " + label;
            separator = ", ";
        }
        comment += ")";
    }
    if (!comment.empty()) out << "    rdfs:comment " << quoted(comment) << " ;\n";
    out << "    rdfs:range atom:Int ;\n";
    if (!parameter.unit.empty()) out << "    units:unit <" << parameter.unit << "> ;\n";
    // The same values again in the form hosts can read: one blank node per value, joined by commas
    // as the objects of a single lv2:scalePoint statement.
    if (!parameter.scalePoints.empty()) {
        out << "    lv2:scalePoint";
        const char* separator = " ";
        for (const auto& [value, label] : parameter.scalePoints) {
            out << separator << "[ rdfs:label " << quoted(label) << " ; rdf:value " << value << " ]";
            separator = " ,\n        ";
        }
        out << " ;\n";
    }
    // These are bank values, the ones a host shows and sends. The offset that turns them into
    // stored bytes is not part of the description.
    out << "    lv2:default " << parameter.defaultValue << " ;\n"
        << "    lv2:minimum " << parameter.minimum << " ;\n"
        << "    lv2:maximum " << parameter.maximum << " .\n\n";
}

// The label and comment are quoted here, but the range goes out as it is: it must be a prefixed
// name such as atom:Path, with its prefix declared in description().
void writeTextParameter(std::ostringstream& out, const char* uri, const char* label, const char* comment,
                        const char* range) {
    out << "<" << uri << ">\n"
        << "    a lv2:Parameter ;\n"
        << "    rdfs:label " << quoted(label) << " ;\n"
        << "    rdfs:comment " << quoted(comment) << " ;\n"
        << "    rdfs:range " << range << " .\n\n";
}

std::string description() {
    const std::string uri = ml::lv2::kPluginUri;
    // One list serves both the parameter blocks and the patch:writable list below, so the URIs
    // offered for writing are the ones defined here.
    const std::vector<PluginParameter>& parameters = ml::lv2::pluginParameters();
    std::ostringstream out;
    // Turtle needs a prefix declared before its first use, so this block precedes the output of
    // the helpers, which write atom:, rdf: and units: names without declaring them.
    out << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
           "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
           "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix rsz: <http://lv2plug.in/ns/ext/resize-port#> .\n"
           "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
           "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";
    // The bank file and the export target are paths, so a host can offer a file chooser. Both
    // appear under patch:writable below, while the program name and status are listed only as
    // readable.
    writeTextParameter(out, ml::lv2::kBankFileUri, "Bank file",
                       "A TOML patch bank to load; the session keeps the bank with every edit.", "atom:Path");
    writeTextParameter(out, ml::lv2::kBankExportUri, "Write bank to",
                       "Writes the bank, edits included, to this TOML file for meadowlights-songc.", "atom:Path");
    writeTextParameter(out, ml::lv2::kProgramNameUri, "Program name", "The name of the edited program in the bank.",
                       "atom:String");
    writeTextParameter(out, ml::lv2::kStatusUri, "Status",
                       "What became of the last bank load, bank export or session restore.", "atom:String");
    for (const PluginParameter& parameter : parameters) writeParameter(out, parameter);

    out << "<" << uri << ">\n"
        << "    a lv2:Plugin, lv2:InstrumentPlugin ;\n"
        << "    doap:name \"Meadowlights\" ;\n"
        << "    rdfs:comment \"The Meadowlights synthesizer: 64 voices on 16 channels, channel strips, a master "
           "section and a singing channel 16.\" ;\n"
        << "    lv2:requiredFeature urid:map ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable, log:log, work:schedule ;\n"
        << "    lv2:extensionData state:interface, work:interface ;\n"
        << "    patch:writable <" << ml::lv2::kBankFileUri << ">,\n        <" << ml::lv2::kBankExportUri << ">";
    // Continues the object list begun with the two bank files, which is why the comma comes before
    // each URI. The semicolon after the loop ends the list.
    for (const PluginParameter& parameter : parameters) out << ",\n        <" << ml::lv2::propertyUri(parameter) << ">";
    // The port indices come from the constants in plugin_parameters.h and must run from 0 without
    // gaps, here 0 to 4. Hosts and presets refer to ports by symbol, so changing a symbol breaks
    // what was saved with it.
    out << " ;\n"
        << "    patch:readable <" << ml::lv2::kProgramNameUri << ">, <" << ml::lv2::kStatusUri << "> ;\n"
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
        << "        rsz:minimumSize " << ml::lv2::kNotifyBufferSize << " ;\n"
        << "        lv2:index " << ml::lv2::kNotifyPort << " ;\n"
        << "        lv2:symbol \"notify\" ;\n"
        << "        lv2:name \"Notify\"\n"
        << "    ] , [\n"
        << "        a lv2:InputPort, lv2:ControlPort ;\n"
        << "        lv2:index " << ml::lv2::kProgramPort << " ;\n"
        << "        lv2:symbol \"program\" ;\n"
        << "        lv2:name \"Edited program\" ;\n"
        << "        rdfs:comment \"The program whose parameters the controls show and change, by its number in "
           "the bank.\" ;\n"
        << "        lv2:default 0 ;\n"
        << "        lv2:minimum 0 ;\n"
        << "        lv2:maximum 127 ;\n"
        << "        lv2:portProperty lv2:integer\n"
        << "    ] .\n";
    return out.str();
}

// Replaces the file with the text and returns false after a message on failure. A failed open
// needs no check of its own: the stream stays in its failed state through the write and the close.
bool writeFile(const std::string& path, const std::string& text) {
    // Binary mode keeps line ends as written on platforms that would translate them. The directory
    // must already exist, since opening a stream does not create it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so an error such as a full disk may only show here. The test has
    // to come after it; the destructor would drop the error silently.
    file.close();
    if (!file) {
        std::fprintf(stderr, "meadowlights-lv2-ttl: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when a file cannot be written and 0 on success, so a
// build can stop on failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: meadowlights-lv2-ttl BUNDLE_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const ml::authoring::Bank& bank = ml::authoring::defaultBank();
    // The manifest and the presets are made from the same bank, so they list the same programs.
    // The first failure ends the run and leaves files already written in place.
    if (!writeFile(dir + "/manifest.ttl", manifest(bank))) return 1;
    if (!writeFile(dir + "/meadowlights.ttl", description())) return 1;
    if (!writeFile(dir + "/presets.ttl", presets(bank))) return 1;
    return 0;
}
