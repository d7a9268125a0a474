// A Bank as TOML that the reader reads back to the same bank.

#include <algorithm>
#include <map>
#include <sstream>

#include "authoring/bank_text.h"
#include "authoring/patch_bank.h"
#include "synth/engine/patch.h"

namespace ml::authoring {

namespace {

// The group of a dotted parameter name and the key in it: "osc1" and "gain"
// of "osc1.gain"; a name without a dot is its own group.
std::string groupOf(const char* name) {
    const std::string s(name);
    // Only the first dot splits: "a.b.c" would give the group "a" here and the key "b.c" in keyOf.
    const size_t dot = s.find('.');
    return dot == std::string::npos ? s : s.substr(0, dot);
}

std::string keyOf(const char* name) {
    const std::string s(name);
    const size_t dot = s.find('.');
    return dot == std::string::npos ? s : s.substr(dot + 1);
}

// Finds the parameter stored at a byte of the patch, for naming a route's destination. The first
// match in table order wins; null tells the caller to write the number instead.
const Parameter* patchParameterAtByte(int32_t byte) {
    for (const Parameter& p : kPatchParameters) {
        if (p.byte == byte) return &p;
    }
    return nullptr;
}

// The byte stands for a value the parameter can take by name or number.
bool inRange(const Parameter& p, uint8_t byte) {
    // Worked out in 32 bits, so the value may go below zero: with an offset of 64, byte 60 stands
    // for -4.
    const int32_t v = int32_t{byte} - p.offset;
    return v >= p.min && v <= p.max;
}

// Groups of non-default values as "group = { key = value, ... }" lines;
// values outside their parameter's range follow as "raw = { byte = value }".
void writeParameters(std::ostringstream& out, const Parameter* list, size_t count, const uint8_t* bytes) {
    // The map sorts its keys, so the order in which groups first appear in the parameter table is
    // kept apart from their text. A group is listed once, however many of its values are written.
    std::vector<std::string> order;
    std::map<std::string, std::string> lines;
    std::string raw;
    for (size_t i = 0; i < count; ++i) {
        const Parameter& p = list[i];
        // Compared in stored form, with the offset added to the default. This comes before the
        // range check, so a byte equal to its default is left out whatever the range says.
        if (int32_t{bytes[p.byte]} == p.defaultValue + p.offset) continue;
        // Such a byte has no valid spelling as a value, so it is kept by its position and its
        // unshifted number, and reading the bank back does not lose it.
        if (!inRange(p, bytes[p.byte])) {
            raw += (raw.empty() ? "" : ", ") + std::to_string(p.byte) + " = " + std::to_string(bytes[p.byte]);
            continue;
        }
        const std::string group = groupOf(p.name);
        const std::string value = shownValue(p, bytes[p.byte]);
        // A name without a dot is written as a plain "name = value" line, with no braces.
        if (group == p.name) {
            order.push_back(group);
            lines[group] = value;
            continue;
        }
        if (lines.count(group) == 0) {
            order.push_back(group);
            lines[group] = "{ ";
        } else {
            lines[group] += ", ";
        }
        lines[group] += keyOf(p.name) + " = " + value;
    }
    for (const std::string& group : order) {
        const std::string& line = lines[group];
        // Groups are left open while their keys are collected, and the opening brace tells them
        // from plain values, which begin with a quote, a digit, a minus sign or a letter. For
        // example "{ gain = 5" gets its closing brace here.
        out << group << " = " << line << (line.rfind("{ ", 0) == 0 ? " }" : "") << "\n";
    }
    if (!raw.empty()) out << "raw = { " << raw << " }  # bytes outside what their parameters name\n";
}

std::string numberListText(const std::vector<int32_t>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) s += (i == 0 ? "" : ", ") + std::to_string(list[i]);
    return s + "]";
}

}  // namespace

// The order of the sections matters: in TOML a bare key belongs to the last table header above it,
// so name, ticks-per-beat and speech must be written before the first header. For the same reason
// a program's parameters and routes directly follow its own [[program]] header.
std::string writeBank(const Bank& bank) {
    const Bank defaults = emptyBank();
    std::ostringstream out;
    out << "# Meadowlights patch bank. Parameters left out keep their defaults;\n"
           "# meadowlights-songc --list-parameters names them all.\n";
    if (!bank.name.empty()) out << "name = " << ml::authoring::quoted(bank.name) << "\n";
    if (bank.ticksPerBeat != 0) {
        out << "# The song's true ticks per beat, more than song.mid's header can say.\n"
               "ticks-per-beat = " << bank.ticksPerBeat << "\n";
    }
    if (!bank.speech.empty()) {
        out << "speech = [\n";
        for (const std::string& t : bank.speech) {
            // A text with bytes outside printable ASCII (a decompiled image
            // can hold any) goes as its byte numbers, so that it comes back
            // byte for byte.
            const bool plain = std::all_of(t.begin(), t.end(), [](char c) {
                // The cast matters where char is signed: a byte such as 0xC3 would otherwise
                // compare as negative.
                return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
            });
            if (plain) {
                out << "  " << ml::authoring::quoted(t) << ",\n";
                continue;
            }
            out << "  [";
            // Converted to int so that the stream prints a number and not the character: the two
            // bytes of a UTF-8 "é" come out as [195, 169].
            for (size_t i = 0; i < t.size(); ++i) out << (i == 0 ? "" : ", ") << int{static_cast<unsigned char>(t[i])};
            out << "],\n";
        }
        out << "]\n";
    }
    for (const BankLyrics& l : bank.lyrics) {
        out << "\n[[lyrics]]\ntick = " << l.tick << "\nwords = " << ml::authoring::quoted(l.words) << "\n";
    }
    if (bank.globals != defaults.globals) {
        out << "\n[master]\n";
        writeParameters(out, kMasterParameters, kMasterParameterCount, bank.globals.data());
    }
    if (bank.controllers != defaults.controllers) {
        out << "\n[controllers]  # synthesizer controller = MIDI controller number\n";
        // Once one controller differs from the defaults, the whole table is written, including
        // entries that still match. Keys count from 1, so index 3 is written as controller 4.
        for (int32_t k = 0; k < kSynthControllers; ++k) {
            const int32_t cc = bank.controllers[k];
            out << (k + 1) << " = "
                << (cc == kPitchBendCoarse ? "\"pitch-bend\"" : cc == kPitchBendFine ? "\"pitch-bend-fine\"" : std::to_string(cc))
                << "\n";
        }
    }
    if (bank.drumChannel != 0) {
        out << "\n[drums]\nchannel = " << bank.drumChannel << "\ngroups = [\n";
        for (const DrumGroup& g : bank.drumGroups) {
            out << "  { program = " << g.program << ", keys = " << numberListText(g.keys);
            if (!g.play.empty()) out << ", play = " << numberListText(g.play);
            out << " },\n";
        }
        out << "]\n";
    }
    const MidiFilePlay& play = bank.midiFiles;
    if (play.generalMidiVolume || play.ringOutSeconds >= 0 || play.exactTiming) {
        out << "\n[midi-files]\n";
        if (play.generalMidiVolume) out << "volume-curve = \"general-midi\"\n";
        // Zero is a setting of its own and is written; only a negative value means that none was
        // given.
        if (play.ringOutSeconds >= 0) out << "ring-out = " << play.ringOutSeconds << "\n";
        if (play.exactTiming) out << "exact-timing = true\n";
    }
    // The section is needed when any channel starts on a program other than 0 or ignores program
    // changes, or when the speech setting is not Auto.
    bool channels = bank.speechChannel != SpeechChannel::Auto;
    for (const ChannelSetup& c : bank.channels) channels = channels || c.program != 0 || !c.programChanges;
    if (channels) {
        out << "\n[channels]  # MIDI channel = the program it starts on\n";
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            const ChannelSetup& s = bank.channels[c];
            // The speech setting belongs to the whole bank but is written on the last channel
            // only, and only when it is not Auto. It forces a line for that channel even if the
            // rest of its setup is default.
            const bool speech = c == kMidiChannels - 1 && bank.speechChannel != SpeechChannel::Auto;
            if (s.program == 0 && s.programChanges && !speech) continue;
            // The short form "3 = 12" can carry nothing but a program, so it is used only when
            // program changes are on and there is no speech setting to write.
            if (s.programChanges && !speech) {
                out << (c + 1) << " = " << s.program << "\n";
                continue;
            }
            std::vector<std::string> fields;
            if (s.program != 0) fields.push_back("program = " + std::to_string(s.program));
            if (!s.programChanges) fields.emplace_back("program-changes = false");
            if (speech) fields.push_back(std::string("speech = ") + (bank.speechChannel == SpeechChannel::Sing ? "true" : "false"));
            out << (c + 1) << " = {";
            for (size_t i = 0; i < fields.size(); ++i) out << (i == 0 ? " " : ", ") << fields[i];
            out << " }\n";
        }
    }
    for (const BankProgram& p : bank.programs) {
        out << "\n[[program]]\nnumber = " << p.number << "\n";
        if (!p.name.empty()) out << "name = " << ml::authoring::quoted(p.name) << "\n";
        if (!p.also.empty()) out << "also = " << numberListText(p.also) << "\n";
        // Depends on the flag and not on the list being filled: an empty list that was given is
        // written as "midi = []", which stays distinct from no midi key at all.
        if (p.midiGiven) out << "midi = " << numberListText(p.midi) << "\n";
        writeParameters(out, kPatchParameters, kPatchParameterCount, p.bytes.data());
        if (!p.routes.empty()) {
            out << "routes = [\n";
            for (const BankRoute& r : p.routes) {
                std::string from = std::to_string(r.source);
                // Sources past the last named one are written as bare numbers; the check also
                // keeps the index within the named entries.
                if (r.source <= kSourceKey) from = ml::authoring::quoted(kRouteSourceNames[r.source].name);
                // A destination above the limit is written as its number, even if a patch
                // parameter lies at that byte.
                const Parameter* to = r.destination <= kLastRouteDestination ? patchParameterAtByte(r.destination)
                                                                              : nullptr;
                // The stored amount carries an offset, which is taken off here so that the bank
                // shows a signed amount.
                out << "  { from = " << from << ", to = "
                    << (to != nullptr ? ml::authoring::quoted(to->name) : std::to_string(r.destination))
                    << ", amount = " << (int32_t{r.amount} - kRouteAmountOffset) << " },\n";
            }
            out << "]\n";
        }
    }
    return out.str();
}

}  // namespace ml::authoring
