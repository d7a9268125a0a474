/*
 * Converts a patch bank between TOML text, a Bank in memory, and the binary patch, globals and
 * speech blocks. readBank parses the text and hands it to a BankReader, which starts from
 * emptyBank, overwrites what the text gives and then checks the cross-references; writeBank goes
 * the other way and leaves out what equals the defaults. The build functions produce the blocks
 * and bankFromBlocks takes them apart again. One set of parameter tables drives reading, writing
 * and the listing. A parameter is held as its stored byte, which is the shown value plus the
 * parameter's offset.
 */
#include "authoring/patch_bank.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "player/song_image_writer.h"
#include "synth/engine/patch.h"
#include "synth/speech/phoneme_table.h"

namespace ml::authoring {

namespace {

// The comparisons use >=, so the largest block that passes is 8191 bytes. Both the text reader and
// bankFromBlocks go by this limit: the first refuses a larger block, the second drops its texts
// with a warning.
constexpr uint32_t kSpeechBlockLimit = 8192;  // the player ignores speech blocks this large

// ---- names -------------------------------------------------------------

std::string groupOf(const char* name) {
    // "filter1.cutoff" gives "filter1". A name without a dot comes back whole, which
    // writeParameters uses to tell a standalone parameter from a grouped one.
    const std::string s(name);
    const size_t dot = s.find('.');
    return dot == std::string::npos ? s : s.substr(0, dot);
}

std::string keyOf(const char* name) {
    // The part after the first dot: "filter1.cutoff" gives "cutoff". Only the first dot splits, so
    // groupOf and keyOf together always cover the full name.
    const std::string s(name);
    const size_t dot = s.find('.');
    return dot == std::string::npos ? s : s.substr(dot + 1);
}

// What an enumerated value is, for messages: "a filter mode".
std::string enumNoun(const Parameter& p) {
    // These compare the address of the name table, not its contents. A parameter must point at the
    // shared table itself to get its noun; a copy with the same names falls through to the general
    // wording at the end.
    if (p.names == kOscModeNames) return "an oscillator mode";
    if (p.names == kFilterModeNames) return "a filter mode";
    if (p.names == kDistModeNames) return "a distortion mode";
    if (p.names == kLfoWaveNames) return "an LFO wave";
    if (p.names == kRoutingNames) return "a filter routing";
    if (p.names == kRetriggerNames) return "a retrigger mode";
    if (p.names == kCompModeNames) return "a compressor mode";
    if (p.names == kPolarityNames) return "an LFO polarity";
    if (p.names == kOrderNames) return "an effect order";
    if (p.names == kStereoNames) return "a compressor stereo mode";
    if (p.names == kOscRingNames) return "an oscillator combination";
    return "a choice for " + std::string(p.name);
}

std::string nameList(const EnumName* names, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) s += ", ";
        s += names[i].name;
    }
    return s;
}

size_t editDistance(const std::string& a, const std::string& b) {
    // Levenshtein distance kept in a single row: before pass i, row[j] is the cost of turning the
    // first i - 1 letters of a into the first j letters of b. "cutof" against "cutoff" gives 1,
    // for the one missing letter.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The row is overwritten in place, so the upper left neighbour has to be saved before it
        // is lost. Here it starts as the old row[0], and the inner loop passes it on through
        // `above`.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean "x"?" for the nearest candidate, when one is near enough.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    size_t bestDistance = 0;
    for (const std::string& c : candidates) {
        const size_t d = editDistance(word, c);
        // Strictly smaller, so on a tie the earlier candidate is kept.
        if (best == nullptr || d < bestDistance) {
            best = &c;
            bestDistance = d;
        }
    }
    // Short words may be off by two edits, longer ones by a third of their length: 5 letters allow
    // 2, 12 letters allow 4. Beyond that a hint would mislead, so nothing is added to the message.
    if (best == nullptr || bestDistance > std::max<size_t>(2, word.size() / 3)) return "";
    return "; did you mean \"" + *best + "\"?";
}

const Parameter* findParameter(const Parameter* table, size_t count, const std::string& name) {
    // The match is exact and case-sensitive on the full dotted name. Callers must handle nullptr,
    // which here means an unknown name and not an error in itself.
    for (size_t i = 0; i < count; ++i) {
        if (name == table[i].name) return &table[i];
    }
    return nullptr;
}

const Parameter* patchParameterAtByte(int32_t byte) {
    // The reverse of a lookup by name, used to write a route's destination. nullptr means that no
    // parameter names this byte, and writeBank then prints the number.
    for (const Parameter& p : kPatchParameters) {
        if (p.byte == byte) return &p;
    }
    return nullptr;
}

// ---- reading -----------------------------------------------------------

class BankReader {
public:
    // The reader keeps references to the file name and the error text, so both must outlive it.
    // `warnings` may be null, and each use checks for that. One reader serves one bank, because
    // the recorded source places are never cleared.
    BankReader(const std::string& fileName, std::string& error, std::vector<std::string>* warnings)
        : fileName_(fileName), error_(error), warnings_(warnings) {}

    bool read(const toml::table& root, Bank& bank) {
        // Starting from the defaults is what makes omitted keys mean "default". It also discards
        // what the caller's bank held, and a later failure leaves the bank partly filled, so its
        // contents count only when read returns true.
        bank = emptyBank();
        static const std::vector<std::string> kTopKeys = {"name", "speech", "master", "controllers", "channels",
                                                          "program"};
        // toml++ iterates a table in sorted key order, not file order, so "channels" comes before
        // "program". The section readers must therefore not depend on each other; whatever spans
        // sections waits for checkReferences.
        for (auto&& [key, node] : root) {
            const std::string k(key.str());
            if (k == "name") {
                if (!text(node, "name", bank.name)) return false;
            } else if (k == "speech") {
                if (!speech(node, bank)) return false;
            } else if (k == "master") {
                if (!master(node, bank)) return false;
            } else if (k == "controllers") {
                if (!controllers(node, bank)) return false;
            } else if (k == "channels") {
                if (!channelsTable(node, bank)) return false;
            } else if (k == "program") {
                if (!programs(node, bank)) return false;
            } else {
                return fail(key.source(), "unknown key \"" + k + "\"" + suggestion(k, kTopKeys) +
                                              " (a bank holds name, speech, master, controllers, channels and "
                                              "[[program]] tables)");
            }
        }
        // Runs last because it needs all programs and all channels in place.
        return checkReferences(root, bank);
    }

private:
    std::string place(const toml::source_region& where) const {
        // Gives "file:line:column", the same form readBank builds for syntax errors, so both kinds
        // of message look alike to the caller.
        return fileName_ + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column);
    }

    bool fail(const toml::source_region& where, const std::string& message) {
        // Always returns false so that callers can write "return fail(...)". The first failure
        // ends the whole read, so error_ describes a single problem.
        error_ = place(where) + ": " + message;
        return false;
    }

    bool text(const toml::node& node, const std::string& what, std::string& out) {
        // The type is tested first because as_string gives a null pointer for a node of another
        // type.
        if (!node.is_string()) return fail(node.source(), what + ": expected a string in double quotes");
        out = node.as_string()->get();
        return true;
    }

    bool integer(const toml::node& node, const std::string& what, int64_t min, int64_t max, int64_t& out) {
        // Both bounds are inclusive. A float such as 3.0 is refused too, since TOML keeps integers
        // and floats apart.
        if (!node.is_integer()) {
            return fail(node.source(), what + ": expected a whole number from " + std::to_string(min) + " to " +
                                           std::to_string(max));
        }
        // The value stays 64 bits wide until the range check has passed, so callers can narrow it
        // to a byte or an int32_t without losing bits. On a range failure `out` already holds the
        // rejected number.
        out = node.as_integer()->get();
        if (out < min || out > max) {
            return fail(node.source(), what + ": " + std::to_string(out) + " lies outside " + std::to_string(min) +
                                           ".." + std::to_string(max));
        }
        return true;
    }

    // A parameter's value: a number in its range, one of its names, or
    // true/false for a switch.
    bool value(const toml::node& node, const Parameter& p, const std::string& shown, uint8_t& byte) {
        // Holds the value as shown to the user; the offset is added only at the end, after all
        // checks. `byte` is written only on success, so a failed value leaves the default in
        // place.
        int64_t v = 0;
        if (node.is_string()) {
            const std::string word = node.as_string()->get();
            if (p.names == nullptr) {
                return fail(node.source(), shown + ": expected a number from " + std::to_string(p.min) + " to " +
                                               std::to_string(p.max) + ", not \"" + word + "\"");
            }
            bool found = false;
            for (size_t i = 0; i < p.nameCount; ++i) {
                if (word == p.names[i].name) {
                    v = p.names[i].value;
                    found = true;
                }
            }
            if (!found) {
                std::vector<std::string> candidates;
                for (size_t i = 0; i < p.nameCount; ++i) candidates.emplace_back(p.names[i].name);
                std::string near = suggestion(word, candidates);
                return fail(node.source(), shown + ": \"" + word + "\" is not " + enumNoun(p) + " (" +
                                               nameList(p.names, p.nameCount) + ")" + near);
            }
        } else if (node.is_boolean() && p.min == 0 && p.max == 1) {
            // true and false are taken only where the range is exactly 0..1. For a wider parameter
            // a boolean falls through to the last branch and is refused with the expected range.
            v = node.as_boolean()->get() ? 1 : 0;
        } else if (node.is_integer()) {
            // A plain number is accepted even for a parameter with names, as long as it lies in
            // range. shownValue relies on this when it prints a value that has no name.
            v = node.as_integer()->get();
            if (v < p.min || v > p.max) {
                return fail(node.source(), shown + ": " + std::to_string(v) + " lies outside " +
                                               std::to_string(p.min) + ".." + std::to_string(p.max));
            }
        } else {
            std::string expected = "a whole number from " + std::to_string(p.min) + " to " + std::to_string(p.max);
            if (p.names != nullptr) expected += " or one of " + nameList(p.names, p.nameCount);
            return fail(node.source(), shown + ": expected " + expected);
        }
        // The offset shifts a signed range into an unsigned byte: with an offset of 64, the value
        // -10 is stored as 54. shownValue and inRange subtract the same offset to undo this.
        byte = static_cast<uint8_t>(v + p.offset);
        return true;
    }

    // Parameters of one table (a program or the master section), dotted
    // keys and sub-tables alike. `extra` names keys the caller handles.
    bool parameters(const toml::table& table, const std::string& prefix, const Parameter* list, size_t count,
                    const std::string& shownPrefix, const std::vector<std::string>& extra, uint8_t* bytes) {
        // Walks the table recursively and builds the dotted path on the way down. TOML turns
        // `filter1.cutoff = 5` into a table filter1 holding cutoff, so dotted keys, inline tables
        // and sub-tables all arrive here in the same shape.
        for (auto&& [key, node] : table) {
            const std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
            // The caller's own keys are skipped only at the top level. Inside a group the same
            // word, such as "name", is an ordinary key and has to be a parameter.
            if (prefix.empty() && std::find(extra.begin(), extra.end(), path) != extra.end()) continue;
            const Parameter* p = findParameter(list, count, path);
            if (p != nullptr) {
                // The byte number comes from the parameter table and indexes the caller's buffer
                // directly, so `bytes` must be large enough for the highest byte in `list`.
                if (!value(node, *p, shownPrefix + path, bytes[p->byte])) return false;
                continue;
            }
            bool isGroup = false;
            // The dot is part of the prefix tested, so "osc" is not taken for a group merely
            // because names begin with "osc1.".
            for (size_t i = 0; i < count; ++i) isGroup = isGroup || std::string(list[i].name).rfind(path + ".", 0) == 0;
            if (isGroup && node.is_table()) {
                if (!parameters(*node.as_table(), path, list, count, shownPrefix, extra, bytes)) return false;
                continue;
            }
            // The hint is chosen from full dotted names plus the caller's keys, because `path` is
            // a full dotted name by now, even inside a nested table.
            std::vector<std::string> candidates = extra;
            for (size_t i = 0; i < count; ++i) candidates.emplace_back(list[i].name);
            if (isGroup) {
                // The name is a known group but its value is not a table, as in `filter1 = 5`. The
                // message points at the value here, while an unknown key is reported at the key.
                return fail(node.source(), shownPrefix + path + ": expected a table of " + path + " parameters");
            }
            return fail(key.source(), "unknown key \"" + shownPrefix + path + "\"" + suggestion(path, candidates));
        }
        return true;
    }

    bool master(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "master: expected a table");
        const toml::table& t = *node.as_table();
        if (!parameters(t, "", kMasterParameters, kMasterParameterCount, "master.", {"raw"}, bank.globals.data())) {
            return false;
        }
        // Raw bytes are applied after the named parameters, so a raw entry wins when both set the
        // same byte. The limit keeps raw within the bytes the synthesizer reads.
        const toml::node* raw = t.get("raw");
        return raw == nullptr || rawBytes(*raw, "master.raw", static_cast<int32_t>(kGlobalsBytesRead) - 1,
                                          bank.globals.data());
    }

    // Bytes by number, for values no named parameter can hold (a decompiled
    // image can have them): raw = { 20 = 9 }.
    bool rawBytes(const toml::node& node, const std::string& shown, int32_t lastByte, uint8_t* bytes) {
        // Raw values go in as stored bytes: no offset is added and no parameter range is checked,
        // only 0..255. That lets a bank carry values which the named form would refuse.
        if (!node.is_table()) return fail(node.source(), shown + ": expected a table of byte = value");
        for (auto&& [key, item] : *node.as_table()) {
            const std::string k(key.str());
            int32_t byte = 0;
            // Reads the key as a decimal number with a sticky failure value. "20" goes 2, 20. In
            // "1x5" the x sets 100000, and the test byte < 1000 keeps it there for the 5. The same
            // test stops long digit strings before they can overflow.
            for (char c : k) byte = (c >= '0' && c <= '9' && byte < 1000) ? byte * 10 + (c - '0') : 100000;
            // An empty quoted key never enters the loop and would pass as byte 0, hence the
            // separate test.
            if (k.empty() || byte > lastByte) {
                return fail(key.source(), shown + ": \"" + k + "\" is not a byte number (0.." +
                                              std::to_string(lastByte) + ")");
            }
            int64_t v = 0;
            if (!integer(item, shown + "." + k, 0, 255, v)) return false;
            bytes[byte] = static_cast<uint8_t>(v);
        }
        return true;
    }

    bool speech(const toml::node& node, Bank& bank) {
        if (!node.is_array()) return fail(node.source(), "speech: expected a list of texts in double quotes");
        const toml::array& list = *node.as_array();
        if (list.size() > static_cast<size_t>(kMaxSpeechTexts)) {
            return fail(node.source(), "speech: " + std::to_string(list.size()) + " texts; a song holds at most " +
                                           std::to_string(kMaxSpeechTexts));
        }
        // Only a warning: the extra texts are stored and written, but the controller cannot reach
        // them.
        if (list.size() > static_cast<size_t>(kSelectableSpeechTexts) && warnings_ != nullptr) {
            warnings_->push_back(place(node.source()) + ": speech: " + std::to_string(list.size()) +
                                 " texts, but controller 4 selects only texts 0.." +
                                 std::to_string(kSelectableSpeechTexts - 1));
        }
        // Adds up the size of the finished block: 4 bytes for the count, then for each text a
        // 4-byte offset, its characters and a closing zero. Texts of 5 and 3 characters take 4 +
        // 10 + 8 = 22 bytes. This has to stay in step with what buildSpeechBlock lays out.
        size_t bytes = 4;
        for (const toml::node& item : list) {
            std::string t;
            if (!text(item, "speech", t)) return false;
            for (char c : t) {
                const auto u = static_cast<unsigned char>(c);
                // Control characters and bytes from 0x7F up are refused. This also keeps a zero
                // byte out of a text, where it would end the text early, since bankFromBlocks
                // reads up to the first zero.
                if (u < 0x20 || u >= 0x7F) {
                    return fail(item.source(), "speech: texts are printable ASCII phoneme notation; found byte " +
                                                   std::to_string(u));
                }
            }
            bytes += 4 + t.size() + 1;
            // Slips never fail the read. The check is skipped altogether when nobody collects
            // warnings.
            if (warnings_ != nullptr) {
                for (const std::string& slip : speechTextSlips(t)) {
                    // The text is added to the list only further down, so the current list size is
                    // the index of this text, counted from 0.
                    warnings_->push_back(place(item.source()) + ": speech text " + std::to_string(bank.speech.size()) +
                                         ": " + slip + " starts no phoneme name and plays as a short silence");
                }
            }
            bank.speech.push_back(t);
        }
        if (bytes >= kSpeechBlockLimit) {
            return fail(node.source(), "speech: the texts take " + std::to_string(bytes) + " bytes; at most " +
                                           std::to_string(kSpeechBlockLimit - 1) + " fit");
        }
        return true;
    }

    bool controllers(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "controllers: expected a table such as 1 = 1");
        for (auto&& [key, value] : *node.as_table()) {
            const std::string k(key.str());
            // The key must be a single digit from 1 to 7; 0 stands for everything else, including
            // "0", "12" and "07".
            const int32_t n = k.size() == 1 && k[0] >= '1' && k[0] <= '7' ? k[0] - '0' : 0;
            if (n == 0) {
                return fail(key.source(), "controllers: unknown key \"" + k +
                                              "\"; the synthesizer's controllers are 1 to 7");
            }
            int64_t cc = 0;
            if (!integer(value, "controllers." + k + " (a MIDI controller number)", 0, 127, cc)) return false;
            // Keys count from 1 and the array from 0. Controllers the table leaves out keep their
            // default assignment.
            bank.controllers[n - 1] = static_cast<int32_t>(cc);
        }
        return true;
    }

    bool channelsTable(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "channels: expected a table such as 10 = 16");
        for (auto&& [key, value] : *node.as_table()) {
            const std::string k(key.str());
            int32_t n = 0;
            // The same sticky scheme as in rawBytes with smaller numbers: "10" goes 1, 10, while a
            // character that is no digit, or a fourth digit, gives 1000. That fails the range test
            // below.
            for (char c : k) n = (c >= '0' && c <= '9' && n < 100) ? n * 10 + (c - '0') : 1000;
            if (k.empty() || n < 1 || n > kMidiChannels) {
                return fail(key.source(), "channels: unknown key \"" + k + "\"; MIDI channels are 1 to 16");
            }
            ChannelSetup& setup = bank.channels[n - 1];
            const std::string shown = "channels." + k;
            int64_t program = 0;
            // The short form `10 = 16` sets only the starting program. The table form can set
            // more, and fields it omits keep their defaults.
            if (value.is_integer()) {
                if (!integer(value, shown, 0, 127, program)) return false;
                setup.program = static_cast<int32_t>(program);
                // Remembers where the program was given. checkReferences uses the place in its
                // message and also to tell an explicit program 0 from a channel that was never
                // set.
                channelPlaces_[n - 1] = value.source();
                continue;
            }
            if (!value.is_table()) {
                return fail(value.source(), shown + ": expected a program number or a table such as "
                                                    "{ program = 16, program-changes = false }");
            }
            for (auto&& [field, item] : *value.as_table()) {
                const std::string f(field.str());
                if (f == "program") {
                    if (!integer(item, shown + ".program", 0, 127, program)) return false;
                    setup.program = static_cast<int32_t>(program);
                    channelPlaces_[n - 1] = item.source();
                } else if (f == "program-changes") {
                    if (!item.is_boolean()) return fail(item.source(), shown + ".program-changes: expected true or false");
                    setup.programChanges = item.as_boolean()->get();
                } else if (f == "speech" && n == kMidiChannels) {
                    if (!item.is_boolean()) return fail(item.source(), shown + ".speech: expected true or false");
                    bank.speechChannel = item.as_boolean()->get() ? SpeechChannel::Sing : SpeechChannel::Move;
                } else {
                    std::vector<std::string> known = {"program", "program-changes"};
                    if (n == kMidiChannels) known.emplace_back("speech");
                    return fail(field.source(), shown + ": unknown key \"" + f + "\"" + suggestion(f, known));
                }
            }
        }
        return true;
    }

    bool numberList(const toml::node& node, const std::string& shown, std::vector<int32_t>& out) {
        if (!node.is_array()) return fail(node.source(), shown + ": expected a list of program numbers");
        // Appends to `out` and accepts an empty list. The empty list matters for `midi`, where it
        // differs from leaving the key out.
        for (const toml::node& item : *node.as_array()) {
            int64_t v = 0;
            if (!integer(item, shown, 0, 127, v)) return false;
            out.push_back(static_cast<int32_t>(v));
        }
        return true;
    }

    bool route(const toml::node& node, const std::string& shown, BankRoute& r) {
        if (!node.is_table()) {
            return fail(node.source(), shown + ": expected a table such as { from = \"env2\", to = "
                                               "\"filter1.cutoff\", amount = 32 }");
        }
        const toml::table& t = *node.as_table();
        // The keys may come in any order, so flags record which were seen and completeness is
        // tested after the loop. There are no defaults for a route's fields.
        bool haveFrom = false, haveTo = false, haveAmount = false;
        for (auto&& [key, item] : t) {
            const std::string k(key.str());
            if (k == "from") {
                haveFrom = true;
                if (item.is_string()) {
                    const std::string word = item.as_string()->get();
                    bool found = false;
                    std::vector<std::string> candidates;
                    for (const EnumName& s : kRouteSourceNames) {
                        candidates.emplace_back(s.name);
                        if (word == s.name) {
                            r.source = static_cast<uint8_t>(s.value);
                            found = true;
                        }
                    }
                    if (!found) {
                        return fail(item.source(), shown + ".from: \"" + word + "\" is not a modulation source (" +
                                                       nameList(kRouteSourceNames, kRouteSourceCount) + ")" +
                                                       suggestion(word, candidates));
                    }
                } else {
                    int64_t v = 0;
                    // A number is taken as the stored byte, without checking that a source of that
                    // number exists. writeBank prints sources without a name this way, so its
                    // output can be read back.
                    if (!integer(item, shown + ".from", 0, 255, v)) return false;
                    r.source = static_cast<uint8_t>(v);
                }
            } else if (k == "to") {
                haveTo = true;
                if (item.is_string()) {
                    const std::string word = item.as_string()->get();
                    const Parameter* p = findParameter(kPatchParameters, kPatchParameterCount, word);
                    // By name, only parameters up to kLastRouteDestination are accepted, and the
                    // hints are filtered by the same limit. A bare number may be any byte from 0
                    // to 255, which is how writeBank shows a destination it cannot name.
                    if (p == nullptr || p->byte > kLastRouteDestination) {
                        std::vector<std::string> candidates;
                        for (const Parameter& q : kPatchParameters) {
                            if (q.byte <= kLastRouteDestination) candidates.emplace_back(q.name);
                        }
                        return fail(item.source(), shown + ".to: \"" + word +
                                                       "\" is not a parameter a route can reach" +
                                                       suggestion(word, candidates));
                    }
                    r.destination = static_cast<uint8_t>(p->byte);
                } else {
                    int64_t v = 0;
                    if (!integer(item, shown + ".to", 0, 255, v)) return false;
                    r.destination = static_cast<uint8_t>(v);
                }
            } else if (k == "amount") {
                haveAmount = true;
                int64_t v = 0;
                if (!integer(item, shown + ".amount", kRouteAmountMin, kRouteAmountMax, v)) return false;
                // Stored with an offset like a parameter, so a negative amount fits in an unsigned
                // byte. writeBank subtracts the same constant.
                r.amount = static_cast<uint8_t>(v + kRouteAmountOffset);
            } else {
                return fail(key.source(), shown + ": unknown key \"" + k + "\"" +
                                              suggestion(k, {"from", "to", "amount"}));
            }
        }
        if (!haveFrom || !haveTo || !haveAmount) {
            return fail(node.source(), shown + ": a route needs from, to and amount (amount 64 passes the source "
                                               "in full, -64 inverts it)");
        }
        return true;
    }

    bool programs(const toml::node& node, Bank& bank) {
        if (!node.is_array_of_tables()) return fail(node.source(), "program: write each program as a [[program]] table");
        for (const toml::node& item : *node.as_array()) {
            const toml::table& t = *item.as_table();
            // Each program starts from the neutral defaults. The 0 is a placeholder that the
            // required "number" key replaces a few lines below.
            BankProgram program = neutralProgram(0);
            // Looked up ahead of the other keys because the messages for name, also, midi, routes
            // and raw include the program's number.
            const toml::node* number = t.get("number");
            if (number == nullptr) return fail(item.source(), "[[program]]: a program needs a number (0..127)");
            int64_t n = 0;
            if (!integer(*number, "number", 0, 127, n)) return false;
            program.number = static_cast<int32_t>(n);
            const std::string shown = "program " + std::to_string(n) + ": ";
            if (const toml::node* name = t.get("name"); name != nullptr && !text(*name, shown + "name", program.name)) {
                return false;
            }
            if (const toml::node* also = t.get("also"); also != nullptr && !numberList(*also, shown + "also", program.also)) {
                return false;
            }
            if (const toml::node* midi = t.get("midi"); midi != nullptr) {
                if (!numberList(*midi, shown + "midi", program.midi)) return false;
                // Set even for an empty list. `midi = []` then means that no MIDI program selects
                // this one, while a missing key means that its own numbers do.
                program.midiGiven = true;
            }
            if (const toml::node* routes = t.get("routes"); routes != nullptr) {
                if (!routes->is_array()) return fail(routes->source(), shown + "routes: expected a list of routes");
                for (const toml::node& r : *routes->as_array()) {
                    // buildPatchMap stores the route count in one byte, so a 256th route would
                    // wrap the count to 0.
                    if (program.routes.size() == 255) return fail(r.source(), shown + "routes: at most 255 routes");
                    BankRoute route{};
                    if (!this->route(r, "route", route)) return false;
                    // Routes keep the order of the list, since they are applied in that order.
                    program.routes.push_back(route);
                }
            }
            // The listed names are the keys handled around this call. A new program key that is
            // not a parameter has to be added here as well, or it is reported as unknown.
            if (!parameters(t, "", kPatchParameters, kPatchParameterCount, "",
                            {"number", "name", "also", "midi", "routes", "raw"}, program.bytes.data())) {
                return false;
            }
            // Comes after the named parameters so that raw wins for the same byte. It stops at the
            // polyphony byte, so the route count and the routes cannot be set this way.
            if (const toml::node* raw = t.get("raw");
                raw != nullptr && !rawBytes(*raw, shown + "raw", kPolyphonyByte, program.bytes.data())) {
                return false;
            }
            // Pushed together with the program, so that entry i of both lists describes the same
            // program. checkReferences depends on this.
            programPlaces_.push_back(number->source());
            bank.programs.push_back(std::move(program));
        }
        return true;
    }

    // Program numbers are unique, MIDI programs select one program each, and
    // channels start on programs that exist.
    bool checkReferences(const toml::table&, Bank& bank) {
        // Two separate number spaces: `numbers` holds the program numbers of the image, `midi` the
        // MIDI programs that select them. Each maps to the index of the program that claimed the
        // number first.
        std::map<int32_t, size_t> numbers;
        std::map<int32_t, size_t> midi;
        for (size_t i = 0; i < bank.programs.size(); ++i) {
            const BankProgram& p = bank.programs[i];
            std::vector<int32_t> own = {p.number};
            own.insert(own.end(), p.also.begin(), p.also.end());
            for (int32_t n : own) {
                // emplace changes nothing and reports false when the key is already there, so a
                // single call both claims the number and detects the clash.
                if (!numbers.emplace(n, i).second) {
                    return fail(programPlaces_[i], "program number " + std::to_string(n) +
                                                       " is given to two programs");
                }
            }
            // A midi list replaces the program's own numbers for selection and does not add to
            // them. If program 3 has also = [4] and no midi list, it claims MIDI programs 3 and 4;
            // another program with midi = [4] then clashes with it.
            for (int32_t m : p.midiGiven ? p.midi : own) {
                if (!midi.emplace(m, i).second) {
                    return fail(programPlaces_[i], "MIDI program " + std::to_string(m) +
                                                       " selects two programs; give one of them a midi list");
                }
            }
        }
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            const int32_t p = bank.channels[c].program;
            // A bank without programs may still set up channels, so the check is skipped for it. A
            // channel names a program number, not a MIDI program, so midi lists play no part here.
            if (bank.programs.empty() || bank.programNumbered(p) != nullptr) continue;
            if (p == 0 && !channelPlaces_[c].begin.line) continue;  // checked when a channel plays
            return fail(channelPlaces_[c], "channels." + std::to_string(c + 1) + ": the bank has no program " +
                                               std::to_string(p));
        }
        return true;
    }

    const std::string& fileName_;
    std::string& error_;
    std::vector<std::string>* warnings_;
    std::vector<toml::source_region> programPlaces_;
    std::array<toml::source_region, kMidiChannels> channelPlaces_{};
};

// ---- writing -----------------------------------------------------------

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            static const char kDigits[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string shownValue(const Parameter& p, uint8_t byte) {
    // The result must be something `value` in the reader accepts: true or false for a switch, a
    // quoted name where one matches, otherwise a number.
    const int32_t v = int32_t{byte} - p.offset;
    if (p.names == kOnOffNames) return v != 0 ? "true" : "false";
    if (p.names != nullptr) {
        for (size_t i = 0; i < p.nameCount; ++i) {
            if (p.names[i].value == v) return quoted(p.names[i].name);
        }
    }
    return std::to_string(v);
}

// Groups of non-default values as "group = { key = value, ... }" lines.
bool inRange(const Parameter& p, uint8_t byte) {
    // Tests the shown value, not the byte. The subtraction is done in int32_t, so a byte below the
    // offset becomes negative and does not wrap.
    const int32_t v = int32_t{byte} - p.offset;
    return v >= p.min && v <= p.max;
}

// Groups of non-default values as "group = { key = value, ... }" lines;
// values outside their parameter's range follow as "raw = { byte = value }".
void writeParameters(std::ostringstream& out, const Parameter* list, size_t count, const uint8_t* bytes) {
    // `order` keeps the groups in the order of their first parameter, because the map alone would
    // sort them by name. A group's parameters need not stand side by side in the table.
    std::vector<std::string> order;
    std::map<std::string, std::string> lines;
    std::string raw;
    for (size_t i = 0; i < count; ++i) {
        const Parameter& p = list[i];
        // Leaves out a byte equal to its default, since the reader fills it in from the same
        // table. As a result, changing a default in the table also changes what existing bank
        // texts mean.
        if (int32_t{bytes[p.byte]} == p.defaultValue + p.offset) continue;
        // The reader would refuse such a value under its parameter's name, so it goes to the raw
        // list as a stored byte: byte 20 holding 9 becomes `20 = 9`.
        if (!inRange(p, bytes[p.byte])) {
            raw += (raw.empty() ? "" : ", ") + std::to_string(p.byte) + " = " + std::to_string(bytes[p.byte]);
            continue;
        }
        const std::string group = groupOf(p.name);
        const std::string value = shownValue(p, bytes[p.byte]);
        if (group == p.name) {
            order.push_back(group);
            lines[group] = value;
            continue;
        }
        if (lines.count(group) == 0) {
            order.push_back(group);
            // The group stays open while parameters are added, with a comma before each further
            // one. TOML 1.0 allows neither a line break nor a trailing comma in an inline table,
            // so a group is kept to one line and closed only on output.
            lines[group] = "{ ";
        } else {
            lines[group] += ", ";
        }
        lines[group] += keyOf(p.name) + " = " + value;
    }
    for (const std::string& group : order) {
        const std::string& line = lines[group];
        // A line that starts with a brace is an open group and needs closing. Standalone values
        // are numbers, quoted strings, true or false, so none of them can be mistaken for one.
        out << group << " = " << line << (line.rfind("{ ", 0) == 0 ? " }" : "") << "\n";
    }
    if (!raw.empty()) out << "raw = { " << raw << " }  # bytes outside what their parameters name\n";
}

std::string numberListText(const std::vector<int32_t>& list) {
    // An empty list gives "[]", which writeBank needs in order to keep an empty midi list apart
    // from a missing one.
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) s += (i == 0 ? "" : ", ") + std::to_string(list[i]);
    return s + "]";
}

uint32_t readU32(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian, put together byte by byte so the result does not depend on the host's byte
    // order or on alignment. There is no bounds check: the caller must make sure that at + 3 lies
    // inside the vector.
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

}  // namespace

const BankProgram* Bank::programForMidi(int32_t midiProgram) const {
    for (const BankProgram& p : programs) {
        // A given midi list decides alone; the program's own numbers then select nothing. The
        // first match wins, and for banks that passed readBank there is at most one.
        if (p.midiGiven) {
            if (std::find(p.midi.begin(), p.midi.end(), midiProgram) != p.midi.end()) return &p;
        } else if (p.number == midiProgram ||
                   std::find(p.also.begin(), p.also.end(), midiProgram) != p.also.end()) {
            return &p;
        }
    }
    return nullptr;
}

int32_t Bank::imageProgramForMidi(int32_t midiProgram) const {
    const BankProgram* p = programForMidi(midiProgram);
    if (p == nullptr) return -1;
    // Without a midi list the MIDI number is itself one of the program's numbers, and
    // buildPatchMap gives each of those a table entry, so it can be returned as it is. With a list
    // it has to be translated: program 3 with midi = [40] turns 40 into 3. No match gives -1.
    return p->midiGiven ? p->number : midiProgram;
}

const BankProgram* Bank::programNumbered(int32_t number) const {
    for (const BankProgram& p : programs) {
        // Searches the image's program numbers and ignores midi lists, unlike programForMidi.
        if (p.number == number || std::find(p.also.begin(), p.also.end(), number) != p.also.end()) return &p;
    }
    return nullptr;
}

BankProgram neutralProgram(int32_t number) {
    BankProgram p;
    p.number = number;
    // Fills in the stored form, offset included, so the bytes can be compared and copied without
    // conversion.
    for (const Parameter& q : kPatchParameters) p.bytes[q.byte] = static_cast<uint8_t>(q.defaultValue + q.offset);
    return p;
}

Bank emptyBank() {
    Bank bank;
    for (const Parameter& q : kMasterParameters) bank.globals[q.byte] = static_cast<uint8_t>(q.defaultValue + q.offset);
    // The block's last byte is set by hand to 0. buildGlobals writes it out as it is, and
    // bankFromBlocks expects the same 0 when it judges whether a block matches the compiler's
    // layout.
    bank.globals[kGlobalsBlockSize - 1] = 0;
    bank.controllers = kDefaultControllers;
    return bank;
}

std::vector<std::string> speechTextSlips(const std::string& text) {
    const SpeechTable& table = speechTable();
    std::vector<std::string> slips;
    size_t pos = 0;
    // Splits the text from left to right the way the player does. Each turn moves forward by at
    // least one character, so the loop ends for any input.
    while (pos < text.size()) {
        const char ch = text[pos];
        if (ch == '!' || ch == '_' || ch == ' ' || (ch >= '0' && ch <= '9')) {
            ++pos;
            continue;
        }
        // The reader's own search: entries in order, letters compared with
        // bit 0x20 set, the first whole name wins.
        size_t length = 0;
        // Table order decides, not length: a short name that stands earlier hides a longer one
        // that begins with the same letters. Choosing the longest match here would report slips
        // that differ from what is heard.
        for (int32_t e = 0; e < kPhonemeSearchCount && length == 0; ++e) {
            const PhonemeEntry& entry = table.entries[e];
            size_t i = 0;
            while (i < 4 && entry.name[i] != 0 && pos + i < text.size() &&
                   (text[pos + i] | 0x20) == (entry.name[i] | 0x20)) {
                ++i;
            }
            // The whole name must have matched. A name has up to four letters, and one that uses
            // all four has no closing zero, hence the test for i == 4 before name[i] is read.
            if (i > 0 && (i == 4 || entry.name[i] == 0)) length = i;
        }
        if (length == 0) {
            // Skips a single character and tries again from the next, so a run of unknown
            // characters yields one entry for each. Positions in the message count from 1.
            slips.push_back("'" + std::string(1, ch) + "' (character " + std::to_string(pos + 1) + ")");
            length = 1;
        }
        pos += length;
    }
    return slips;
}

bool readBank(std::string_view text, const std::string& fileName, Bank& bank, std::string& error,
              std::vector<std::string>* warnings) {
    toml::table root;
    try {
        // toml++ reports syntax errors by throwing; they are turned into the error string here, in
        // the form used by BankReader::place. In that case `bank` is left untouched.
        root = toml::parse(text, fileName);
    } catch (const toml::parse_error& e) {
        error = fileName + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) +
                ": " + std::string(e.description());
        return false;
    }
    // The reader borrows fileName, error and warnings, which is fine because it does not live
    // longer than this call.
    BankReader reader(fileName, error, warnings);
    return reader.read(root, bank);
}

std::string writeBank(const Bank& bank) {
    const Bank defaults = emptyBank();
    std::ostringstream out;
    out << "# Meadowlights patch bank. Parameters left out keep their defaults;\n"
           "# meadowlights-songc --list-parameters names them all.\n";
    // name and speech must be written before the first section header. In TOML, keys that follow a
    // header such as [master] belong to that section.
    if (!bank.name.empty()) out << "name = " << quoted(bank.name) << "\n";
    if (!bank.speech.empty()) {
        out << "speech = [\n";
        for (const std::string& t : bank.speech) out << "  " << quoted(t) << ",\n";
        out << "]\n";
    }
    if (bank.globals != defaults.globals) {
        out << "\n[master]\n";
        writeParameters(out, kMasterParameters, kMasterParameterCount, bank.globals.data());
    }
    if (bank.controllers != defaults.controllers) {
        out << "\n[controllers]  # synthesizer controller = MIDI controller number\n";
        // Once one controller differs, all of them are written, including those that still have
        // their default.
        for (int32_t k = 0; k < kSynthControllers; ++k) out << (k + 1) << " = " << bank.controllers[k] << "\n";
    }
    // The section is written only if some channel departs from program 0 with program changes
    // allowed, or if the speech choice was made explicitly.
    bool channels = bank.speechChannel != SpeechChannel::Auto;
    for (const ChannelSetup& c : bank.channels) channels = channels || c.program != 0 || !c.programChanges;
    if (channels) {
        out << "\n[channels]  # MIDI channel = the program it starts on\n";
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            const ChannelSetup& s = bank.channels[c];
            const bool speech = c == kMidiChannels - 1 && bank.speechChannel != SpeechChannel::Auto;
            // A channel at its defaults is left out, and the reader restores it from emptyBank.
            if (s.program == 0 && s.programChanges && !speech) continue;
            if (s.programChanges && !speech) {
                out << (c + 1) << " = " << s.program << "\n";
                continue;
            }
            // The list is never empty here: either program changes are off or the speech choice is
            // shown. Channel 3 with program 5 and program changes off comes out as `3 = { program
            // = 5, program-changes = false }`. Program 0 is left out because it is the default.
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
        if (!p.name.empty()) out << "name = " << quoted(p.name) << "\n";
        if (!p.also.empty()) out << "also = " << numberListText(p.also) << "\n";
        // Goes by midiGiven and not by the list's size, so that an empty midi list survives
        // writing and reading.
        if (p.midiGiven) out << "midi = " << numberListText(p.midi) << "\n";
        writeParameters(out, kPatchParameters, kPatchParameterCount, p.bytes.data());
        if (!p.routes.empty()) {
            out << "routes = [\n";
            for (const BankRoute& r : p.routes) {
                std::string from = std::to_string(r.source);
                // The source number is used as an index, so kRouteSourceNames must list its
                // entries in the order of their values, without gaps, up to kSourceKey. Higher
                // numbers are printed bare.
                if (r.source <= kSourceKey) from = quoted(kRouteSourceNames[r.source].name);
                // A destination beyond the limit stays a number even if a parameter exists at that
                // byte, because the reader would refuse its name there.
                const Parameter* to = r.destination <= kLastRouteDestination ? patchParameterAtByte(r.destination)
                                                                              : nullptr;
                out << "  { from = " << from << ", to = "
                    << (to != nullptr ? quoted(to->name) : std::to_string(r.destination))
                    << ", amount = " << (int32_t{r.amount} - kRouteAmountOffset) << " },\n";
            }
            out << "]\n";
        }
    }
    return out.str();
}

std::vector<uint8_t> buildPatchMap(const Bank& bank) {
    // The table is indexed by program number, so its size is the highest number in use plus one,
    // `also` numbers included. An empty bank gives size 0 and an empty map.
    int32_t tableSize = 0;
    for (const BankProgram& p : bank.programs) {
        tableSize = std::max(tableSize, p.number + 1);
        for (int32_t n : p.also) tableSize = std::max(tableSize, n + 1);
    }
    // Numbers that no program uses point at the first patch, right behind the table. With programs
    // 0 and 2 the table has 3 entries, so entries 0 and 1 both hold 12. When read back,
    // bankFromBlocks sees entry 1 as an `also` number of that patch.
    std::vector<uint32_t> offsets(static_cast<size_t>(tableSize), 4u * static_cast<uint32_t>(tableSize));
    std::vector<uint8_t> body;
    for (const BankProgram& p : bank.programs) {
        // Offsets count from the start of the map, table included. This is taken before the patch
        // is appended, so it marks the patch's first byte.
        const uint32_t at = 4u * static_cast<uint32_t>(tableSize) + static_cast<uint32_t>(body.size());
        offsets[static_cast<size_t>(p.number)] = at;
        // The `also` numbers share one copy of the patch; only their table entries repeat.
        for (int32_t n : p.also) offsets[static_cast<size_t>(n)] = at;
        body.insert(body.end(), p.bytes.begin(), p.bytes.end());
        body.push_back(static_cast<uint8_t>(p.routes.size()));
        // The stored order is source, amount, destination, which is not the from, to, amount order
        // of the text form.
        for (const BankRoute& r : p.routes) body.insert(body.end(), {r.source, r.amount, r.destination});
    }
    std::vector<uint8_t> map;
    for (uint32_t o : offsets) {
        // Writes each offset with its lowest byte first, matching readU32.
        for (int shift = 0; shift < 32; shift += 8) map.push_back(static_cast<uint8_t>(o >> shift));
    }
    map.insert(map.end(), body.begin(), body.end());
    return map;
}

std::vector<uint8_t> buildGlobals(const Bank& bank) { return {bank.globals.begin(), bank.globals.end()}; }

std::vector<uint8_t> buildSpeech(const Bank& bank) {
    // Without texts there is no block at all, rather than a block with a count of 0.
    return bank.speech.empty() ? std::vector<uint8_t>{} : buildSpeechBlock(bank.speech);
}

bool bankFromBlocks(const std::vector<uint8_t>& patches, const std::vector<uint8_t>& globals,
                    const std::vector<uint8_t>& speech, Bank& bank, std::vector<std::string>& warnings,
                    std::string& error) {
    // Data that is cut off fails with an error; data that is complete but laid out unusually only
    // adds a warning. On failure the bank may be partly filled.
    bank = emptyBank();
    const std::string differs = "; the recompiled image plays the same but its bytes differ";

    // The offset table runs up to the first patch.
    size_t limit = patches.size() / 4;
    // The table does not store its length, so it is derived: no entry can lie at or beyond the
    // lowest offset seen so far. If the first offset is 12, the limit drops to 3 and entries 0 to
    // 2 are read. Offsets need not be sorted, so the limit is lowered again with each entry.
    size_t tableSize = 0;
    std::vector<uint32_t> offsets;
    while (tableSize < limit) {
        const uint32_t o = readU32(patches, 4 * tableSize);
        offsets.push_back(o);
        limit = std::min<size_t>(limit, o / 4);
        ++tableSize;
    }
    // Entries with equal offsets share a patch, so each distinct offset becomes one program, in
    // order of position in the block.
    std::vector<uint32_t> starts(offsets.begin(), offsets.end());
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    uint32_t expected = 4u * static_cast<uint32_t>(tableSize);
    bool canonical = true;
    for (uint32_t start : starts) {
        // The first test keeps the subtraction in the second from wrapping around. The fixed part
        // of the patch has to be present before its route count is read below.
        if (start > patches.size() || patches.size() - start < static_cast<size_t>(kFirstRouteByte)) {
            error = "the patch at offset " + std::to_string(start) + " runs past the end of the patch block";
            return false;
        }
        const size_t length = kFirstRouteByte + kRouteSize * size_t{patches[start + kRouteCountByte]};
        if (patches.size() - start < length) {
            error = "the routes of the patch at offset " + std::to_string(start) + " run past the end of the patch block";
            return false;
        }
        // Stays true only while each patch begins exactly where the one before it ended, starting
        // right after the table. Gaps and overlaps do not stop the read; they lead to the warning
        // below.
        canonical = canonical && start == expected;
        expected = start + static_cast<uint32_t>(length);

        BankProgram p;
        bool first = true;
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (offsets[i] != start) continue;
            // The lowest table index becomes the program's number and later ones its `also`
            // numbers.
            if (first) p.number = static_cast<int32_t>(i);
            else p.also.push_back(static_cast<int32_t>(i));
            first = false;
        }
        std::copy(patches.begin() + start, patches.begin() + start + kPatchValueBytes, p.bytes.begin());
        for (size_t r = 0; r < patches[start + kRouteCountByte]; ++r) {
            const size_t at = start + kFirstRouteByte + kRouteSize * r;
            // The fields are filled by position, so BankRoute must declare them in the stored
            // order of source, amount, destination.
            p.routes.push_back({patches[at], patches[at + 1], patches[at + 2]});
        }
        bank.programs.push_back(std::move(p));
    }
    // The second test catches bytes left over after the last patch.
    if (!canonical || expected != patches.size()) {
        warnings.push_back("the patch block is laid out differently from how the compiler writes it" + differs);
    }

    if (globals.size() < kGlobalsBytesRead) {
        error = "the globals block holds " + std::to_string(globals.size()) + " bytes; the synthesizer reads " +
                std::to_string(kGlobalsBytesRead);
        return false;
    }
    // Copies the stored bytes of known master parameters without a range check. Out-of-range
    // values are kept this way, and writeParameters later shows them as raw entries.
    for (const Parameter& q : kMasterParameters) bank.globals[q.byte] = globals[q.byte];
    // The order of the tests matters: a block may hold enough bytes to be read and still be
    // shorter than kGlobalsBlockSize, and then its last byte must not be looked up.
    if (globals.size() != kGlobalsBlockSize || globals[kGlobalsBlockSize - 1] != 0) {
        warnings.push_back("the globals block's bytes after the master section are not the single 0 the compiler "
                           "writes" + differs);
    }

    if (!speech.empty()) {
        if (speech.size() >= kSpeechBlockLimit) {
            warnings.push_back("the speech block is too large for the player to use; its texts are left out" + differs);
        } else {
            // A block too short for a count gets 0 here so that nothing is read past its end; the
            // next test then rejects it.
            const uint32_t count = speech.size() >= 4 ? readU32(speech, 0) : 0;
            if (speech.size() < 4 || count > static_cast<uint32_t>(kMaxSpeechTexts) ||
                speech.size() < 4 + 4 * size_t{count}) {
                error = "the speech block's text table does not fit its " + std::to_string(speech.size()) + " bytes";
                return false;
            }
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t o = readU32(speech, 4 + 4 * size_t{i});
                size_t end = o;
                while (end < speech.size() && speech[end] != 0) ++end;
                // Both tests are needed. An offset past the block leaves `end` equal to the
                // offset, which may differ from the block's size, while a text without a closing
                // zero runs `end` up to the size.
                if (o >= speech.size() || end == speech.size()) {
                    error = "speech text " + std::to_string(i) + " does not end inside the speech block";
                    return false;
                }
                bank.speech.emplace_back(speech.begin() + o, speech.begin() + static_cast<std::ptrdiff_t>(end));
            }
            // Building the block again and comparing is the whole layout check: any difference in
            // order, sharing or padding shows up here without a rule of its own.
            if (buildSpeechBlock(bank.speech) != speech) {
                warnings.push_back("the speech block is laid out differently from how the compiler writes it" + differs);
            }
        }
    }
    return true;
}

std::string parameterListing(bool markdown) {
    std::ostringstream out;
    auto values = [](const Parameter& p) {
        std::string s = std::to_string(p.min) + ".." + std::to_string(p.max);
        if (p.names != nullptr) s = nameList(p.names, p.nameCount) + " (" + s + ")";
        return s;
    };
    auto defaultText = [](const Parameter& p) {
        // shownValue works on stored bytes, so the default is given its offset first. The quotes
        // it puts around names are then removed, since the listing shows names bare.
        const std::string v = shownValue(p, static_cast<uint8_t>(p.defaultValue + p.offset));
        return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
    };
    // Both tables go through this one lambda. The prefix is only for display: the tables hold
    // master names without "master.", which is also how the [master] section spells them.
    auto section = [&](const char* title, const char* prefix, const Parameter* list, size_t count) {
        if (markdown) {
            out << "\n#### " << title << "\n\n| parameter | byte | values | default | meaning |\n|---|---|---|---|---|\n";
        } else {
            out << title << ":\n";
        }
        for (size_t i = 0; i < count; ++i) {
            const Parameter& p = list[i];
            if (markdown) {
                out << "| `" << prefix << p.name << "` | " << p.byte << " | " << values(p) << " | " << defaultText(p)
                    << " | " << p.meaning << " |\n";
            } else {
                out << "  " << prefix << p.name << "  byte " << p.byte << ", " << values(p) << ", default "
                    << defaultText(p) << ": " << p.meaning << "\n";
            }
        }
        if (!markdown) out << "\n";
    };
    section("Program parameters (in a [[program]] table)", "", kPatchParameters, kPatchParameterCount);
    section("Master section (in the [master] table)", "master.", kMasterParameters, kMasterParameterCount);
    if (markdown) {
        // The limits and source names are taken from the same constants the route reader checks
        // against, so the text follows when those change.
        out << "\n#### Modulation routes\n\n`routes = [ { from = SOURCE, to = PARAMETER, amount = N }, ... ]`, "
               "applied in list order. Sources: "
            << nameList(kRouteSourceNames, kRouteSourceCount)
            << ". Destinations: any program parameter above except `polyphony`. `amount` runs from "
            << kRouteAmountMin << " to " << kRouteAmountMax
            << "; the source value is scaled by amount / 64 and added to the parameter, which is then held "
               "within its range.\n";
    } else {
        out << "Routes: { from = SOURCE, to = PARAMETER, amount = " << kRouteAmountMin << ".." << kRouteAmountMax
            << " }, source scaled by amount / 64.\n  sources: " << nameList(kRouteSourceNames, kRouteSourceCount)
            << "\n";
    }
    return out.str();
}

}  // namespace ml::authoring
