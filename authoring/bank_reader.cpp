// The bank's TOML into a Bank, with every error naming the place, the key
// and what would be right.

#include <algorithm>
#include <cstring>
#include <map>

#include <toml++/toml.h>

#include "authoring/bank_text.h"
#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "synth/engine/patch.h"
#include "synth/engine/speech_block.h"
#include "synth/speech/phoneme_table.h"

namespace ml::authoring {

namespace {

// What an enumerated value is, for messages: "a filter mode".
std::string enumNoun(const Parameter& p) {
    // The tables are told apart by address, not by content. A parameter with a name table that is
    // not listed here gets the general wording at the end.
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

// The number of single-character insertions, deletions and replacements that turn `a` into `b`.
// One row of the usual table is enough: before row[j] is overwritten it holds the distance for the
// previous character of `a`, and `diagonal` keeps the value to the upper left. For "ab" and "b"
// the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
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

// Nothing in a bank is longer than its speech texts' 8191 bytes; a longer
// key or string is refused before the library spends a second on it.
constexpr size_t kMaxBankToken = 16 * 1024;
// A string as written may be longer than what it holds: the bank writer
// spells a control character as \u00XX, six bytes for one. So that every
// bank that reads is read again after writing, a string takes up to six
// times the longest text as written, and holds no more than the longest text.
constexpr size_t kMaxBankString = 6 * kMaxBankToken;
// Characters of one speech text that are each warned about; the rest are counted.
constexpr size_t kSlipsTold = 8;

// "; did you mean "x"?" for the nearest candidate, when one is near enough.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    size_t bestDistance = 0;
    // Short words may be two edits off, longer ones a third of their length: 3 for "volum-curve"
    // with its 11 characters, which is one edit away from "volume-curve".
    const size_t limit = std::max<size_t>(2, word.size() / 3);
    for (const std::string& c : candidates) {
        // The distance is at least the difference in length: a candidate
        // that far off cannot be suggested, and a long word is not compared.
        const size_t apart = word.size() > c.size() ? word.size() - c.size() : c.size() - word.size();
        if (apart > limit) continue;
        const size_t d = editDistance(word, c);
        // The strict comparison keeps the earlier candidate on a tie, so the order of the caller's
        // list decides.
        if (best == nullptr || d < bestDistance) {
            best = &c;
            bestDistance = d;
        }
    }
    // `best` is still null when each candidate was skipped for its length, or when the list was
    // empty.
    if (best == nullptr || bestDistance > std::max<size_t>(2, word.size() / 3)) return "";
    return "; did you mean \"" + *best + "\"?";
}

// Exact, case-sensitive search by full dotted name. The result points into `table`, or is null
// when the name is unknown.
const Parameter* findParameter(const Parameter* table, size_t count, const std::string& name) {
    for (size_t i = 0; i < count; ++i) {
        if (name == table[i].name) return &table[i];
    }
    return nullptr;
}

// Walks a parsed TOML table and fills a Bank, stopping at the first error. The methods return
// false after fail() has written the message, and callers pass that false straight up. Source
// places are collected along the way for the checks that need the whole bank. They are not cleared
// between runs, so one reader serves one read(). The file name, the error string and the warnings
// list belong to the caller and must outlive the reader; `warnings` may be null.
class BankReader {
public:
    BankReader(const std::string& fileName, std::string& error, std::vector<std::string>* warnings)
        : fileName_(fileName), error_(error), warnings_(warnings) {}

    // Handles each top-level key by its own method and leaves references between sections to the
    // end, because a channel or drum group may name a program that has not been read yet. Keys
    // that are absent keep the values of emptyBank().
    bool read(const toml::table& root, Bank& bank) {
        bank = emptyBank();
        static const std::vector<std::string> kTopKeys = {"name",     "speech", "lyrics",     "master",  "controllers",
                                                          "channels", "drums",  "midi-files", "program", "ticks-per-beat"};
        for (auto&& [key, node] : root) {
            const std::string k(key.str());
            if (k == "name") {
                if (!text(node, "name", bank.name)) return false;
            } else if (k == "ticks-per-beat") {
                // What a song image may count; a MIDI header holds 1..32767.
                int64_t ticks = 0;
                // The upper limit is 429496, the largest count that still fits 32 bits after a
                // multiplication by 10000 (4294960000).
                if (!integer(node, "ticks-per-beat", 1, 0xFFFFFFFFu / 10000u, ticks)) return false;
                bank.ticksPerBeat = static_cast<uint32_t>(ticks);
            } else if (k == "speech") {
                if (!speech(node, bank)) return false;
            } else if (k == "lyrics") {
                if (!lyrics(node, bank)) return false;
            } else if (k == "master") {
                if (!master(node, bank)) return false;
            } else if (k == "controllers") {
                if (!controllers(node, bank)) return false;
            } else if (k == "channels") {
                if (!channelsTable(node, bank)) return false;
            } else if (k == "drums") {
                if (!drums(node, bank)) return false;
            } else if (k == "midi-files") {
                if (!midiFiles(node, bank)) return false;
            } else if (k == "program") {
                if (!programs(node, bank)) return false;
            } else {
                return fail(key.source(), "unknown key \"" + clipped(k) + "\"" + suggestion(k, kTopKeys) +
                                              " (a bank holds name, speech, [[lyrics]], master, controllers, "
                                              "channels, drums, midi-files, ticks-per-beat and [[program]] tables)");
            }
        }
        return checkReferences(root, bank);
    }

private:
    std::string place(const toml::source_region& where) const {
        return fileName_ + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column);
    }

    // Returns false so that a check can report and leave in one statement. The message replaces
    // whatever `error_` held.
    bool fail(const toml::source_region& where, const std::string& message) {
        error_ = place(where) + ": " + message;
        return false;
    }

    bool text(const toml::node& node, const std::string& what, std::string& out) {
        if (!node.is_string()) return fail(node.source(), what + ": expected a string in double quotes");
        out = node.as_string()->get();
        // Read again after writing: the writer's escapes (six bytes for a
        // control character) must fit what the reader takes as written.
        const size_t written = ml::authoring::quoted(out).size() - 2;
        if (written > kMaxBankString) {
            return fail(node.source(), what + ": a text of " + std::to_string(out.size()) + " bytes, written back in " +
                                           std::to_string(written) + "; a bank holds at most " +
                                           std::to_string(kMaxBankString) + " (shorten it)");
        }
        return true;
    }

    // Takes TOML integers only, so 3.0 and "3" are refused. `min` and `max` are both allowed
    // values. `out` is already overwritten when the range check fails, so callers must not use it
    // after a false.
    bool integer(const toml::node& node, const std::string& what, int64_t min, int64_t max, int64_t& out) {
        if (!node.is_integer()) {
            return fail(node.source(), what + ": expected a whole number from " + std::to_string(min) + " to " +
                                           std::to_string(max));
        }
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
        int64_t v = 0;
        if (node.is_string()) {
            const std::string word = node.as_string()->get();
            // A word makes sense only for a parameter that has a name table; for a plain number
            // the message gives the range instead.
            if (p.names == nullptr) {
                return fail(node.source(), shown + ": expected a number from " + std::to_string(p.min) + " to " +
                                               std::to_string(p.max) + ", not \"" + clipped(word) + "\"");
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
                return fail(node.source(), shown + ": \"" + clipped(word) + "\" is not " + enumNoun(p) + " (" +
                                               nameList(p.names, p.nameCount) + ")" + near);
            }
        } else if (node.is_boolean() && p.min == 0 && p.max == 1) {
            // true and false are taken just for parameters whose range is exactly 0..1. For others
            // a boolean falls through to the general message below.
            v = node.as_boolean()->get() ? 1 : 0;
        } else if (node.is_integer()) {
            v = node.as_integer()->get();
            // Limits are in the units the bank is written in, before the offset is added. Values
            // that come from a name are not checked here, as they come from the parameter's own
            // table.
            if (v < p.min || v > p.max) {
                return fail(node.source(), shown + ": " + std::to_string(v) + " lies outside " +
                                               std::to_string(p.min) + ".." + std::to_string(p.max));
            }
        } else {
            std::string expected = "a whole number from " + std::to_string(p.min) + " to " + std::to_string(p.max);
            if (p.names != nullptr) expected += " or one of " + nameList(p.names, p.nameCount);
            return fail(node.source(), shown + ": expected " + expected);
        }
        // The synthesizer's byte is the written value plus the parameter's offset. With an offset
        // of 64, for example, a written -3 is stored as 61.
        byte = static_cast<uint8_t>(v + p.offset);
        return true;
    }

    // Parameters of one table (a program or the master section), dotted
    // keys and sub-tables alike. `extra` names keys the caller handles.
    // Messages start with `where` ("program 3: "), and keys are shown with
    // `shownPrefix` ("master.") before them.
    bool parameters(const toml::table& table, const std::string& prefix, const Parameter* list, size_t count,
                    const std::string& where, const std::string& shownPrefix, const std::vector<std::string>& extra,
                    uint8_t* bytes) {
        // A sub-table calls this method again with its path as the prefix, so `filter1.cutoff = 5`
        // and a [filter1] table with `cutoff = 5` both arrive at the path "filter1.cutoff". Bytes
        // are written as soon as each value checks out, and parameters that are not mentioned keep
        // what `bytes` already held.
        for (auto&& [key, node] : table) {
            const std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
            // The caller's own keys are skipped at the top level only; the same word inside a
            // sub-table is looked up like other keys.
            if (prefix.empty() && std::find(extra.begin(), extra.end(), path) != extra.end()) continue;
            const Parameter* p = findParameter(list, count, path);
            if (p != nullptr) {
                if (!value(node, *p, where + shownPrefix + path, bytes[p->byte])) return false;
                continue;
            }
            bool isGroup = false;
            const std::string group = path + ".";
            // The dot at the end of `group` matters: without it "filter" would pass as a group
            // because "filter1.cutoff" begins with the same letters.
            for (size_t i = 0; i < count && !isGroup; ++i) isGroup = std::strncmp(list[i].name, group.c_str(), group.size()) == 0;
            if (isGroup && node.is_table()) {
                // The recursion goes down only while the path is the beginning of a known
                // parameter name, so its depth is bounded by the dots in those names.
                if (!parameters(*node.as_table(), path, list, count, where, shownPrefix, extra, bytes)) return false;
                continue;
            }
            std::vector<std::string> candidates = extra;
            for (size_t i = 0; i < count; ++i) candidates.emplace_back(list[i].name);
            // The name is right but the value is not a table, so the message points at the value.
            // For an unknown key it points at the key instead.
            if (isGroup) {
                return fail(node.source(),
                            where + shownPrefix + path + ": expected a table of " + path + " parameters");
            }
            // The whole dotted path is compared with the full names, so a slip in either the group
            // or the parameter finds its neighbour.
            return fail(key.source(),
                        where + "unknown key \"" + clipped(shownPrefix + path) + "\"" + suggestion(path, candidates));
        }
        return true;
    }

    bool master(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "master: expected a table");
        const toml::table& t = *node.as_table();
        // "raw" is passed as an extra key so that it is not reported as unknown; it is read below.
        if (!parameters(t, "", kMasterParameters, kMasterParameterCount, "", "master.", {"raw"},
                        bank.globals.data())) {
            return false;
        }
        // Raw bytes are applied after the named parameters and so win when both set the same byte.
        // The last byte that can be reached is the last one of the master section.
        const toml::node* raw = t.get("raw");
        return raw == nullptr || rawBytes(*raw, "master.raw", static_cast<int32_t>(kGlobalParamCount) - 1,
                                          bank.globals.data());
    }

    // Bytes by number, for values no named parameter can hold (a decompiled
    // image can have them): raw = { 20 = 9 }.
    bool rawBytes(const toml::node& node, const std::string& shown, int32_t lastByte, uint8_t* bytes) {
        if (!node.is_table()) return fail(node.source(), shown + ": expected a table of byte = value");
        for (auto&& [key, item] : *node.as_table()) {
            const std::string k(key.str());
            int32_t byte = 0;
            // Reads the key as a decimal number: "20" goes 2, then 20. A character that is not a
            // digit gives 100000, and since that is not below 1000 the value stays there for the
            // rest of the key. The same test stops long digit strings before they could overflow.
            for (char c : k) byte = (c >= '0' && c <= '9' && byte < 1000) ? byte * 10 + (c - '0') : 100000;
            // An empty key would leave `byte` at 0 and pass for byte 0, so it needs its own test.
            if (k.empty() || byte > lastByte) {
                return fail(key.source(), shown + ": \"" + clipped(k) + "\" is not a byte number (0.." +
                                              std::to_string(lastByte) + ")");
            }
            int64_t v = 0;
            if (!integer(item, shown + "." + std::to_string(byte), 0, 255, v)) return false;
            // Stored as given, without a parameter's range or offset. That is the purpose of raw,
            // and also why programs() checks the finished patch afterwards.
            bytes[byte] = static_cast<uint8_t>(v);
        }
        return true;
    }

    // [[lyrics]] tables: { tick = N, words = "..." }, one per sung part.
    bool lyrics(const toml::node& node, Bank& bank) {
        if (!node.is_array_of_tables()) {
            return fail(node.source(), "lyrics: expected [[lyrics]] tables with a tick and the words");
        }
        for (const toml::node& item : *node.as_array()) {
            // is_array_of_tables() above has established that each item is a table, so the pointer
            // is not null.
            const toml::table& t = *item.as_table();
            BankLyrics l;
            // Kept as text in the bank, so that later steps can still name the place when the
            // parsed file is gone.
            l.where = place(item.source());
            bool haveWords = false;
            for (auto&& [key, value] : t) {
                const std::string f(key.str());
                if (f == "tick") {
                    const auto v = value.value<int64_t>();
                    // The separate is_integer() test is needed because value<int64_t>() also
                    // converts other kinds, such as 2.0, when nothing is lost.
                    if (!value.is_integer() || !v || *v < 0 || *v > static_cast<int64_t>(kMaxMidiTick)) {
                        return fail(value.source(), "lyrics.tick: expected a whole number of MIDI ticks, 0 or more");
                    }
                    l.tick = static_cast<uint32_t>(*v);
                } else if (f == "words") {
                    if (!text(value, "lyrics.words", l.words)) return false;
                    haveWords = true;
                } else {
                    return fail(key.source(), "lyrics: unknown key \"" + clipped(f) + "\"" + suggestion(f, {"tick", "words"}));
                }
            }
            // The words are required, while a table without a tick keeps the one a new BankLyrics
            // starts with.
            if (!haveWords) return fail(item.source(), "lyrics: the table gives no words");
            bank.lyrics.push_back(l);
        }
        return true;
    }

    // Accepts each text as a string or as a list of byte numbers. Strings must be printable ASCII
    // and are searched for slips; byte lists skip both checks, so they can hold whatever an
    // existing image contained.
    bool speech(const toml::node& node, Bank& bank) {
        if (!node.is_array()) return fail(node.source(), "speech: expected a list of texts in double quotes");
        // (A text may also be a list of its byte numbers, 1..255.)
        const toml::array& list = *node.as_array();
        if (list.size() > static_cast<size_t>(kMaxSpeechTexts)) {
            return fail(node.source(), "speech: " + std::to_string(list.size()) + " texts; a song holds at most " +
                                           std::to_string(kMaxSpeechTexts));
        }
        // Just a warning: the further texts are still stored, although controller 4 cannot reach
        // them.
        if (list.size() > static_cast<size_t>(kSelectableSpeechTexts) && warnings_ != nullptr) {
            warnings_->push_back(place(node.source()) + ": speech: " + std::to_string(list.size()) +
                                 " texts, but controller 4 selects only texts 0.." +
                                 std::to_string(kSelectableSpeechTexts - 1));
        }
        // Running size of the speech block: 4 bytes at the start, then for each text 4 bytes, its
        // characters and one byte for its end. The texts "abc" and "de" take 4 + 8 + 7 = 19.
        size_t bytes = 4;
        for (const toml::node& item : list) {
            std::string t;
            if (item.is_array()) {
                // A text as byte numbers: what a decompiled image held.
                for (const toml::node& b : *item.as_array()) {
                    int64_t v = 0;
                    // 0 is not allowed because it would end the text early: the texts are read
                    // back from a block as zero-ended strings.
                    if (!integer(b, "speech (a text's byte)", 1, 255, v)) return false;
                    t.push_back(static_cast<char>(v));
                }
                bytes += 4 + t.size() + 1;
                if (bytes >= kSpeechSizeLimit) {
                    return fail(item.source(), "speech: the texts take " + std::to_string(bytes) +
                                                   " bytes up to this one; at most " +
                                                   std::to_string(kSpeechSizeLimit - 1) +
                                                   " fit, so shorten the texts or use fewer");
                }
                bank.speech.push_back(t);
                continue;
            }
            if (!text(item, "speech", t)) return false;
            for (char c : t) {
                const auto u = static_cast<unsigned char>(c);
                // The character is made unsigned first, so bytes from 0x80 up are seen as large
                // numbers and not as negative ones, and the message shows 128..255 for them.
                if (u < 0x20 || u >= 0x7F) {
                    return fail(item.source(), "speech: texts are printable ASCII phoneme notation; found byte " +
                                                   std::to_string(u));
                }
            }
            bytes += 4 + t.size() + 1;
            // Refused as soon as the texts are too long, before each of their
            // characters can give a warning.
            if (bytes >= kSpeechSizeLimit) {
                return fail(item.source(), "speech: the texts take " + std::to_string(bytes) +
                                               " bytes up to this one; at most " +
                                               std::to_string(kSpeechSizeLimit - 1) +
                                               " fit, so shorten the texts or use fewer");
            }
            if (warnings_ != nullptr) {
                const std::vector<std::string> slips = speechTextSlips(t);
                // A text in the wrong notation could give one warning per character. The first 8
                // are spelled out, and a text with 20 slips then gets one more line that counts
                // the other 12.
                const size_t told = std::min(slips.size(), kSlipsTold);
                for (size_t i = 0; i < told; ++i) {
                    // The text is not in the list yet, so the list's size is its number, counted
                    // from 0 in the same way controller 4 selects texts.
                    warnings_->push_back(place(item.source()) + ": speech text " + std::to_string(bank.speech.size()) +
                                         ": " + slips[i] + " starts no phoneme name and plays as a short silence");
                }
                if (slips.size() > told) {
                    warnings_->push_back(place(item.source()) + ": speech text " + std::to_string(bank.speech.size()) +
                                         ": " + std::to_string(slips.size() - told) +
                                         " more characters start no phoneme name");
                }
            }
            bank.speech.push_back(t);
        }
        return true;
    }

    bool controllers(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "controllers: expected a table such as 1 = 1");
        for (auto&& [key, value] : *node.as_table()) {
            const std::string k(key.str());
            // Just one digit from 1 to 7 gives a controller number. Keys such as "01" or "12"
            // become 0 and are refused.
            const int32_t n = k.size() == 1 && k[0] >= '1' && k[0] <= '7' ? k[0] - '0' : 0;
            if (n == 0) {
                return fail(key.source(), "controllers: unknown key \"" + clipped(k) +
                                              "\"; the synthesizer's controllers are 1 to 7");
            }
            int64_t cc = 0;
            if (value.is_string()) {
                const std::string word = value.as_string()->get();
                if (word == "pitch-bend") {
                    // Pitch bend is not a MIDI controller, so it is stored under a constant of its
                    // own in the same field that otherwise holds 0..127.
                    cc = kPitchBendCoarse;
                } else if (word == "pitch-bend-fine") {
                    cc = kPitchBendFine;
                } else {
                    return fail(value.source(), "controllers." + k + ": \"" + clipped(word) +
                                                    "\" is neither a MIDI controller number nor pitch-bend or "
                                                    "pitch-bend-fine");
                }
            } else if (!integer(value, "controllers." + k + " (a MIDI controller number)", 0, 127, cc)) {
                return false;
            }
            // Keys count from 1, the array from 0. Controllers that are not mentioned keep the
            // assignment of an empty bank.
            bank.controllers[n - 1] = static_cast<int32_t>(cc);
        }
        return true;
    }

    // A channel is given either as a bare program number or as a table with further settings.
    // Whether the program exists is not checked here but in checkReferences(), once the programs
    // are known.
    bool channelsTable(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "channels: expected a table such as 10 = 16");
        for (auto&& [key, value] : *node.as_table()) {
            const std::string k(key.str());
            int32_t n = 0;
            // Same scheme as for raw bytes: "10" gives 1, then 10, while a character that is not a
            // digit gives 1000, which is not below 100 and therefore stays. An empty key leaves 0
            // and is refused with the numbers out of range.
            for (char c : k) n = (c >= '0' && c <= '9' && n < 100) ? n * 10 + (c - '0') : 1000;
            if (k.empty() || n < 1 || n > kMidiChannels) {
                return fail(key.source(), "channels: unknown key \"" + clipped(k) + "\"; MIDI channels are 1 to 16");
            }
            ChannelSetup& setup = bank.channels[n - 1];
            const std::string shown = "channels." + std::to_string(n);
            int64_t program = 0;
            if (value.is_integer()) {
                if (!integer(value, shown, 0, 127, program)) return false;
                setup.program = static_cast<int32_t>(program);
                // Remembered for checkReferences(), which uses it for its message and also to tell
                // a program written in the bank from the default one.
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
                    // The `speech` key exists on the last channel only. On the others it ends up
                    // in the branch for unknown keys below.
                    if (!item.is_boolean()) return fail(item.source(), shown + ".speech: expected true or false");
                    bank.speechChannel = item.as_boolean()->get() ? SpeechChannel::Sing : SpeechChannel::Move;
                } else {
                    std::vector<std::string> known = {"program", "program-changes"};
                    // Offered as a suggestion just where the key is accepted, so the hint does not
                    // lead to a second error.
                    if (n == kMidiChannels) known.emplace_back("speech");
                    return fail(field.source(), shown + ": unknown key \"" + clipped(f) + "\"" + suggestion(f, known));
                }
            }
        }
        return true;
    }

    bool drums(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "drums: expected a table with channel and groups");
        for (auto&& [key, value] : *node.as_table()) {
            const std::string k(key.str());
            int64_t v = 0;
            if (k == "channel") {
                if (!integer(value, "drums.channel (a MIDI channel)", 1, kMidiChannels, v)) return false;
                bank.drumChannel = static_cast<int32_t>(v);
            } else if (k == "groups") {
                if (!value.is_array()) return fail(value.source(), "drums.groups: expected a list of tables such as "
                                                                   "{ program = 17, keys = [35, 36] }");
                for (const toml::node& item : *value.as_array()) {
                    // Groups are counted from 1 in messages. This one is not stored yet, hence the
                    // size plus one; checkReferences() uses the same count with i + 1.
                    const std::string shown = "drums.groups[" + std::to_string(bank.drumGroups.size() + 1) + "]";
                    if (!item.is_table()) return fail(item.source(), shown + ": expected a table");
                    DrumGroup g;
                    bool haveProgram = false;
                    for (auto&& [field, f] : *item.as_table()) {
                        const std::string name(field.str());
                        if (name == "program") {
                            if (!integer(f, shown + ".program", 0, 127, v)) return false;
                            g.program = static_cast<int32_t>(v);
                            haveProgram = true;
                        } else if (name == "keys" || name == "play") {
                            // `keys` and `play` have the same form and differ only in the list
                            // they fill. Their lengths can be compared only after the loop, since
                            // the two may come in either order.
                            if (!numberList(f, shown + "." + name, name == "keys" ? g.keys : g.play, "keys")) {
                                return false;
                            }
                        } else {
                            return fail(field.source(), shown + ": unknown key \"" + clipped(name) + "\"" +
                                                            suggestion(name, {"program", "keys", "play"}));
                        }
                    }
                    if (!haveProgram) return fail(item.source(), shown + ": needs a program");
                    // An absent or empty `play` is accepted. Otherwise it must have one entry per
                    // key, as the lists belong together by position.
                    if (!g.play.empty() && g.play.size() != g.keys.size()) {
                        return fail(item.source(), shown + ": play lists " + std::to_string(g.play.size()) +
                                                       " keys for " + std::to_string(g.keys.size()) + " keys");
                    }
                    // Stored together with the group, so that index i means the same group in both
                    // lists when checkReferences() reports.
                    drumGroupPlaces_.push_back(item.source());
                    bank.drumGroups.push_back(std::move(g));
                }
            } else {
                return fail(key.source(), "drums: unknown key \"" + clipped(k) + "\"" + suggestion(k, {"channel", "groups"}));
            }
        }
        // Checked after the loop because the channel may come after the groups. A drum channel of
        // 0 means that none was given; the numbers a bank can write start at 1.
        if (bank.drumChannel == 0 && !bank.drumGroups.empty()) {
            return fail(node.source(), "drums: groups need a channel (the MIDI channel that plays drums, 10 in "
                                       "General MIDI)");
        }
        return true;
    }

    bool midiFiles(const toml::node& node, Bank& bank) {
        if (!node.is_table()) return fail(node.source(), "midi-files: expected a table");
        for (auto&& [key, value] : *node.as_table()) {
            const std::string k(key.str());
            const std::string shown = "midi-files." + k;
            if (k == "volume-curve") {
                std::string word;
                if (!text(value, shown, word)) return false;
                // Both words are compared exactly; an unknown one is refused so that a misspelling
                // does not quietly select the linear curve.
                if (word != "general-midi" && word != "linear") {
                    return fail(value.source(), shown + ": \"" + clipped(word) + "\" is not a curve (linear, general-midi)");
                }
                bank.midiFiles.generalMidiVolume = word == "general-midi";
            } else if (k == "ring-out") {
                int64_t v = 0;
                // The explanation in brackets becomes part of the name that integer() puts before
                // its message, so a wrong value also tells the user the unit.
                if (!integer(value, shown + " (seconds at most, after the last end-of-track)", 0, 60, v)) return false;
                bank.midiFiles.ringOutSeconds = static_cast<int32_t>(v);
            } else if (k == "exact-timing") {
                if (!value.is_boolean()) return fail(value.source(), shown + ": expected true or false");
                bank.midiFiles.exactTiming = value.as_boolean()->get();
            } else {
                return fail(key.source(), "midi-files: unknown key \"" + clipped(k) + "\"" +
                                              suggestion(k, {"volume-curve", "ring-out", "exact-timing"}));
            }
        }
        return true;
    }

    // Appends to `out` and accepts an empty list. Repeated numbers pass here and are found in
    // checkReferences(). The range 0..127 is also what lets drum keys serve as indices there.
    bool numberList(const toml::node& node, const std::string& shown, std::vector<int32_t>& out,
                    const char* what = "program numbers") {
        if (!node.is_array()) return fail(node.source(), shown + ": expected a list of " + std::string(what));
        for (const toml::node& item : *node.as_array()) {
            int64_t v = 0;
            if (!integer(item, shown, 0, 127, v)) return false;
            out.push_back(static_cast<int32_t>(v));
        }
        return true;
    }

    // Reads one modulation route into its three bytes. Source and destination may be names or
    // plain numbers from 0 to 255. Numbers are taken without a look at the name tables, so a route
    // that has no name can still be written.
    bool route(const toml::node& node, const std::string& shown, BankRoute& r) {
        if (!node.is_table()) {
            return fail(node.source(), shown + ": expected a table such as { from = \"env2\", to = "
                                               "\"filter1.cutoff\", amount = 32 }");
        }
        const toml::table& t = *node.as_table();
        // `r` starts out as zeros, which could be meant as values, so separate flags record which
        // keys were present.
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
                        return fail(item.source(), shown + ".from: \"" + clipped(word) + "\" is not a modulation source (" +
                                                       nameList(kRouteSourceNames, kRouteSourceCount) + ")" +
                                                       suggestion(word, candidates));
                    }
                } else {
                    int64_t v = 0;
                    if (!integer(item, shown + ".from", 0, 255, v)) return false;
                    r.source = static_cast<uint8_t>(v);
                }
            } else if (k == "to") {
                haveTo = true;
                if (item.is_string()) {
                    const std::string word = item.as_string()->get();
                    const Parameter* p = findParameter(kPatchParameters, kPatchParameterCount, word);
                    // A known parameter can still be out of a route's reach: destinations end at
                    // kLastRouteDestination. The suggestions below are cut at the same byte, so
                    // they do not offer a name that would be refused next.
                    if (p == nullptr || p->byte > kLastRouteDestination) {
                        std::vector<std::string> candidates;
                        for (const Parameter& q : kPatchParameters) {
                            if (q.byte <= kLastRouteDestination) candidates.emplace_back(q.name);
                        }
                        return fail(item.source(), shown + ".to: \"" + clipped(word) +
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
                // The amount is signed in the bank and a plain byte in the patch; the offset moves
                // it there.
                r.amount = static_cast<uint8_t>(v + kRouteAmountOffset);
            } else {
                return fail(key.source(), shown + ": unknown key \"" + clipped(k) + "\"" +
                                              suggestion(k, {"from", "to", "amount"}));
            }
        }
        if (!haveFrom || !haveTo || !haveAmount) {
            return fail(node.source(), shown + ": a route needs from, to and amount (amount 64 passes the source "
                                               "in full, -64 inverts it)");
        }
        return true;
    }

    // Reads each [[program]] table in file order, starting from a neutral program so that
    // parameters left out have defined values. Within a program the order of steps matters: the
    // number first, as the messages name it, then the lists, the named parameters and raw, and
    // last the check of the finished bytes.
    bool programs(const toml::node& node, Bank& bank) {
        if (!node.is_array_of_tables()) return fail(node.source(), "program: write each program as a [[program]] table");
        for (const toml::node& item : *node.as_array()) {
            const toml::table& t = *item.as_table();
            BankProgram program = neutralProgram(0);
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
                // Records that a list was given, even an empty one. `midi = []` means that no MIDI
                // program selects this sound, while a missing `midi` lets the program's own
                // numbers select it.
                program.midiGiven = true;
            }
            if (const toml::node* routes = t.get("routes"); routes != nullptr) {
                if (!routes->is_array()) return fail(routes->source(), shown + "routes: expected a list of routes");
                for (const toml::node& r : *routes->as_array()) {
                    // The patch stores its route count in one byte, so the 256th route is refused
                    // at its own place.
                    if (program.routes.size() == 255) return fail(r.source(), shown + "routes: at most 255 routes");
                    BankRoute route{};
                    // The `this->` is needed because the local variable `route` hides the method
                    // of that name.
                    if (!this->route(r, shown + "route", route)) return false;
                    program.routes.push_back(route);
                }
            }
            // The keys listed as extra are the ones this method reads itself; without them they
            // would be reported as unknown parameters. A new program key has to be added to this
            // list as well.
            if (!parameters(t, "", kPatchParameters, kPatchParameterCount, shown, "",
                            {"number", "name", "also", "midi", "routes", "raw"}, program.bytes.data())) {
                return false;
            }
            // Applied after the named parameters, so a raw byte overrides a name for the same
            // byte. The range ends at the polyphony byte, which leaves the route count out of
            // reach.
            if (const toml::node* raw = t.get("raw");
                raw != nullptr && !rawBytes(*raw, shown + "raw", kPolyphonyByte, program.bytes.data())) {
                return false;
            }
            // A value the synthesizer cannot compute with (given through raw)
            // makes the player refuse any song that plays this program: said
            // here, where the value is, as the player can only name the program.
            if (warnings_ != nullptr) {
                // Lays the program out as buildPatchMap() does, with value bytes, route count and
                // then source, amount and destination per route, because checkPatchValues()
                // examines a finished patch.
                std::vector<uint8_t> patch(program.bytes.begin(), program.bytes.end());
                patch.push_back(static_cast<uint8_t>(program.routes.size()));
                for (const BankRoute& r : program.routes) patch.insert(patch.end(), {r.source, r.amount, r.destination});
                int32_t byte = 0;
                std::string why;
                if (!checkPatchValues(patch.data(), byte, why)) {
                    const toml::node* raw = t.get("raw");
                    // Points at the raw table when there is one, as named values have already
                    // passed their range checks, and otherwise at the program's number.
                    warnings_->push_back(place(raw != nullptr ? raw->source() : number->source()) + ": " + shown +
                                         why + "; a song that plays this program is refused: change that value");
                }
            }
            // Pushed in step with the program below, so that both lists share one index.
            programPlaces_.push_back(number->source());
            bank.programs.push_back(std::move(program));
        }
        return true;
    }

    // Program numbers are unique, MIDI programs select one program each, and
    // channels start on programs that exist.
    bool checkReferences(const toml::table&, Bank& bank) {
        // Both maps lead from a number to the index of the program that owns it. emplace() leaves
        // an existing entry alone and reports false, which is how a second use is noticed.
        std::map<int32_t, size_t> numbers;
        std::map<int32_t, size_t> midi;
        for (size_t i = 0; i < bank.programs.size(); ++i) {
            const BankProgram& p = bank.programs[i];
            // A program answers to its number and to each number in `also`. A number that appears
            // twice within one program is refused as well.
            std::vector<int32_t> own = {p.number};
            own.insert(own.end(), p.also.begin(), p.also.end());
            for (int32_t n : own) {
                if (!numbers.emplace(n, i).second) {
                    return fail(programPlaces_[i], "program number " + std::to_string(n) +
                                                       " is given to two programs");
                }
            }
            // Without a midi list the program's own numbers double as MIDI programs: number 3 with
            // `also = [5]` is selected by MIDI programs 3 and 5. With a list, only its entries
            // count, so two programs can clash here although their numbers differ.
            for (int32_t m : p.midiGiven ? p.midi : own) {
                if (!midi.emplace(m, i).second) {
                    return fail(programPlaces_[i], "MIDI program " + std::to_string(m) +
                                                       " selects two programs; give one of them a midi list");
                }
            }
        }
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            const int32_t p = bank.channels[c].program;
            // A bank without programs is let through here, so a file that sets up just channels or
            // the master section can be read.
            if (bank.programs.empty() || bank.programNumbered(p) != nullptr) continue;
            if (p == 0 && !channelPlaces_[c].begin.line) continue;  // checked when a channel plays
            return fail(channelPlaces_[c], "channels." + std::to_string(c + 1) + ": the bank has no program " +
                                               std::to_string(p));
        }
        // Indexed by MIDI key. numberList() has limited the keys to 0..127, so the index stays
        // inside the array.
        std::array<bool, 128> grouped{};
        for (size_t i = 0; i < bank.drumGroups.size(); ++i) {
            const DrumGroup& g = bank.drumGroups[i];
            // Unlike the channels above, drum groups get no exception for a bank without programs:
            // a group needs one to play.
            if (bank.programNumbered(g.program) == nullptr) {
                return fail(drumGroupPlaces_[i], "drums.groups[" + std::to_string(i + 1) +
                                                     "]: the bank has no program " + std::to_string(g.program));
            }
            for (int32_t key : g.keys) {
                // The array covers the groups together, so a key belongs to at most one of them. A
                // key listed twice in the same group is caught too.
                if (grouped[key]) {
                    return fail(drumGroupPlaces_[i], "drums.groups[" + std::to_string(i + 1) + "]: key " +
                                                         std::to_string(key) + " is in an earlier group already");
                }
                grouped[key] = true;
            }
        }
        return true;
    }

    const std::string& fileName_;
    std::string& error_;
    std::vector<std::string>* warnings_;
    // One entry per program, in the order of bank.programs.
    std::vector<toml::source_region> programPlaces_;
    // One entry per group, in the order of bank.drumGroups.
    std::vector<toml::source_region> drumGroupPlaces_;
    // Indexed by channel number minus one. Entries of channels without a written program stay
    // default-made, and checkReferences() depends on that.
    std::array<toml::source_region, kMidiChannels> channelPlaces_{};
};

}  // namespace

// Lists the characters at which no phoneme name begins, each with its position counted from 1. The
// walk has to split a text in the same way as the speech reader, or the warnings would name
// characters that in fact play. It changes nothing, and the caller decides how many slips to show.
std::vector<std::string> speechTextSlips(const std::string& text) {
    const SpeechTable& table = speechTable();
    std::vector<std::string> slips;
    size_t pos = 0;
    while (pos < text.size()) {
        const char ch = text[pos];
        // These characters are valid by themselves and are not looked up as names.
        if (ch == '!' || ch == '_' || ch == ' ' || (ch >= '0' && ch <= '9')) {
            ++pos;
            continue;
        }
        // The reader's own search: entries in order, letters compared with
        // bit 0x20 set, the first whole name wins.
        size_t length = 0;
        // The loop ends as soon as a length is set, so an entry earlier in the table beats a
        // longer name that comes later.
        for (int32_t e = 0; e < kPhonemeSearchCount && length == 0; ++e) {
            const PhonemeEntry& entry = table.entries[e];
            size_t i = 0;
            // Names have up to four characters, and one of exactly four need not have a zero
            // behind it, hence the limit on `i` before the name is read.
            while (i < 4 && entry.name[i] != 0 && pos + i < text.size() &&
                   (text[pos + i] | 0x20) == (entry.name[i] | 0x20)) {
                ++i;
            }
            // Counts only when the whole name was matched, not when the text ran out or differed
            // partway. The test for i > 0 keeps an empty name from matching with length 0.
            if (i > 0 && (i == 4 || entry.name[i] == 0)) length = i;
        }
        if (length == 0) {
            std::string slip = "'";
            slip += ch;
            slips.push_back(slip + "' (character " + std::to_string(pos + 1) + ")");
            // Moves past the unknown character alone, so the search resumes at the next one and
            // the loop makes progress each time.
            length = 1;
        }
        pos += length;
    }
    return slips;
}

namespace {

// The TOML library parses nested keys and values by recursion, one level per
// dotted part, bracket or brace: a bank with tens of thousands of them would
// overflow the stack (and a plugin host's worker thread may have 256 KB). No
// bank needs more than a handful, so the text is measured before it is
// parsed. A level is an open [ or {, or a dotted part of the key being
// written; strings and comments do not count. A text the scan cannot follow
// (an unclosed string) is left to the parser, which reports it.
constexpr int32_t kMaxBankNesting = 32;
// (kMaxBankToken and kMaxBankString are above, with the reader's texts.)
// A bank of all 128 programs with every route fits in about 2.5 MB.
constexpr size_t kMaxBankBytes = 4 * 1024 * 1024;

// Measures the text in one pass without recursion: its total size, the length of its words and
// strings, and the nesting depth. It follows TOML only as far as this needs and does not judge
// whether the text is valid. True means that the text may be given to the parser, not that it will
// parse.
bool shapeFits(std::string_view text, const std::string& fileName, std::string& error) {
    if (text.size() > kMaxBankBytes) {
        error = fileName + ": the bank is " + std::to_string(text.size()) + " bytes long; a bank may take at most " +
                std::to_string(kMaxBankBytes) + " (is it a bank?)";
        return false;
    }
    int32_t brackets = 0;  // [ and { open at this point
    int32_t parts = 0;     // dots since the last thing that ends a key
    int32_t line = 1;
    size_t lineStart = 0;
    size_t wordStart = 0;  // where the bare word under way began
    bool inWord = false;
    // Reports at the line and column where the word or string began, so it has to be called before
    // `line` and `lineStart` move past a string's line ends.
    const auto tooLong = [&](size_t at, size_t length, const char* what, size_t most) {
        error = fileName + ":" + std::to_string(line) + ":" + std::to_string(at - lineStart + 1) + ": a " + what +
                " of " + std::to_string(length) + " bytes; nothing in a bank is longer than " + std::to_string(most) +
                " (is a quote missing?)";
        return false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A dot is not among these characters, so each part of a dotted key is measured as a word
        // of its own.
        const bool wordChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-' || c == '+' || c == ':';
        if (wordChar && !inWord) wordStart = i;
        inWord = wordChar;
        // Tested while the word grows, so the scan stops at its 16385th byte and does not run to
        // the end of an overlong one.
        if (inWord && i - wordStart >= kMaxBankToken) return tooLong(wordStart, i - wordStart + 1, "word", kMaxBankToken);
        if (c == '"' || c == '\'') {
            // Three equal quotes open a multi-line string. An empty string "" does not match, and
            // the search below finds its end at once.
            const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
            const size_t from = i + (multi ? 3 : 1);
            size_t end = from;
            while (end < text.size()) {
                // A backslash hides the next character only in double-quoted strings; between
                // single quotes TOML has no escapes. A backslash as the last character takes `end`
                // one past the text, which is why the test below uses >=.
                if (c == '"' && text[end] == '\\') {
                    end += 2;
                    continue;
                }
                if (text[end] == c && (!multi || text.compare(end, 3, std::string(3, c)) == 0)) break;
                if (!multi && text[end] == '\n') break;
                ++end;
            }
            if (end >= text.size()) return true;
            // A line end inside a one-line string is an error the parser
            // stops at; the scan takes the line end as the string's end and
            // goes on, so that it never leaves the rest of a text unmeasured.
            const bool closed = text[end] == c;
            // A multi-line string may hold one or two of its own quotes just
            // before the closing three: it closes at the last three of the run.
            for (int32_t more = 0; closed && multi && more < 2 && end + 3 < text.size() && text[end + 3] == c; ++more) {
                // With `"""a""""` the search stops at the first of the four quotes, and one step
                // here makes that quote part of the string.
                ++end;
            }
            if (end - from > kMaxBankString) return tooLong(i, end - from, "string", kMaxBankString);
            // Catches up with the line ends inside a multi-line string, so that later messages
            // still give the right line.
            for (size_t j = i; j < end; ++j) {
                if (text[j] == '\n') {
                    ++line;
                    lineStart = j + 1;
                }
            }
            // The loop's own ++i follows. After a closed string it must step past the last quote,
            // so `i` is left on that quote. After an unclosed one it must land on the line end,
            // which then counts the line and resets the key's parts.
            i = closed ? end + (multi ? 2 : 0) : end - 1;
            // `parts` is left as it is, so the dots around quoted parts, as in a."b".c, still add
            // up.
            continue;
        }
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            // Stops just before the line end, so that the next round handles it as usual.
            continue;
        }
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
            // A key cannot run over a line end, but an array can, so the open brackets stay
            // counted.
            parts = 0;
        } else if (c == '=' || c == ',') {
            parts = 0;
        } else if (c == '[' || c == '{') {
            ++brackets;
            parts = 0;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket must not take the count below 0, or later text could nest
            // deeper than the limit without being noticed.
            if (brackets > 0) --brackets;
            parts = 0;
        } else if (c == '.') {
            ++parts;
        }
        // Brackets and key parts share one limit. In a header such as [a.b.c] the bracket counts 1
        // and the two dots 2, so the level reaches 3.
        if (brackets + parts > kMaxBankNesting) {
            error = fileName + ":" + std::to_string(line) + ":" + std::to_string(i - lineStart + 1) +
                    ": keys and values nest deeper here than the " + std::to_string(kMaxBankNesting) +
                    " levels a bank may use (each dotted part of a key, [ and { is a level); " +
                    (c == '.' ? "write the key or the table's name with fewer parts"
                              : "nest fewer arrays and inline tables");
            return false;
        }
    }
    return true;
}

}  // namespace

// Reads a bank from TOML text in four steps: measure the text, parse it, fill the Bank, and check
// that it fits when written again. The measuring has to come before the parser, whose recursion it
// limits. On false `error` holds the message. `bank` is untouched if the first two steps fail, but
// may be partly filled after a later one, so it should not be used then. `warnings` may be null
// and can receive entries even when reading fails.
bool readBank(std::string_view text, const std::string& fileName, Bank& bank, std::string& error,
              std::vector<std::string>* warnings) {
    if (!shapeFits(text, fileName, error)) return false;
    toml::table root;
    try {
        root = toml::parse(text, fileName);
    } catch (const toml::parse_error& e) {
        // The parser's description can quote parts of the text, so it is cut to a bounded length
        // before it becomes a message.
        error = fileName + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) +
                ": " + clipped(std::string(e.description()), 4 * kShownBytes);
        return false;
    }
    BankReader reader(fileName, error, warnings);
    if (!reader.read(root, bank)) return false;
    // What reads is read again once written (a plugin's saved session is):
    // escapes written longer than given must not take it past the limit.
    const size_t written = writeBank(bank).size();
    // text() has limited each string by itself; this covers the sum of them together with the keys
    // and numbers the writer adds.
    if (written > kMaxBankBytes) {
        error = fileName + ": the bank would be written back in " + std::to_string(written) +
                " bytes; a bank may take at most " + std::to_string(kMaxBankBytes) +
                " (shorten its names and texts)";
        return false;
    }
    return true;
}

}  // namespace ml::authoring
