/*
 * Turns a song written as lines of text into the SongData lists that writeSongImage takes.
 * parseSongText clears the song and hands it to a Parser, which strips comments line by line and
 * passes the words to a handler chosen by the open section: top level, patch or channel. Events go
 * straight into the song in the order written, while patches and speech texts are collected in the
 * parser. When the text ends with no section open, finish sorts the event lists and lays out the
 * patch and speech blocks. The first error ends the parse.
 */
#include "player/song_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace ml {

namespace {

// Bytes 0 to 87 are parameters, byte 88 the polyphony and byte 89 the route count. The routes
// follow in the image, three bytes apiece, so a patch with 2 routes takes 96 bytes.
constexpr size_t kPatchBytes = 90;  // parameter bytes, polyphony and route count

// Neutral patch bytes: silent oscillators, bypassed filters and effects.
std::vector<uint8_t> neutralPatch() {
    // A patch section starts from these bytes and overwrites the groups it names, so a patch with
    // no lines at all is still whole and has a polyphony of 8. Changing a value here changes the
    // sound of songs that leave its group out.
    std::vector<uint8_t> p(kPatchBytes, 0);
    p[0] = 64;   // pan centre
    p[1] = 64;   // no transpose
    for (size_t osc : {2u, 8u, 14u}) {
        p[osc + 2] = 64;  // transpose
        p[osc + 3] = 64;  // detune
    }
    p[27] = 64;  // filter balance
    p[29] = 32;  // voice distortion drive 1
    p[31] = 64;  // no bias
    p[59] = 100; // channel volume
    p[69] = 32;  // channel distortion drive 1
    p[71] = 64;
    p[72] = 64;  // delay bypassed
    p[73] = 64;  // no feedback
    p[78] = 64;
    p[88] = 8;   // polyphony
    return p;
}

// A keyword of a patch section and the run of patch bytes its values fill, in order.
struct Group {
    const char* name;
    size_t first;
    size_t count;
};

// The groups cover bytes 0 to 88 without gap or overlap. Byte 89 has no keyword because finish
// writes it from the number of route lines; a group reaching it would be overwritten there.
constexpr Group kGroups[] = {
    {"voice", 0, 2},         {"osc1", 2, 6},       {"osc2", 8, 6},           {"osc3", 14, 6},
    {"filter1", 20, 3},      {"filter2", 23, 3},   {"filters", 26, 2},       {"voice-dist", 28, 4},
    {"env1", 32, 6},         {"env2", 38, 6},      {"lfo1", 44, 7},          {"lfo2", 51, 7},
    {"retrigger", 58, 1},    {"channel", 59, 8},   {"boost", 67, 1},         {"channel-dist", 68, 4},
    {"delay", 72, 7},        {"compressor", 79, 9}, {"polyphony", 88, 1},
};

// The words are views into the caller's text and stay valid just as long as it does. A carriage
// return counts as a blank, so lines ending in CR LF split the same way as lines ending in LF.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        // Trailing blanks leave i at the end of the line with nothing after it; without this test
        // they would add an empty word and upset the word counts.
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// A comment starts at a '#' that begins a word, so sharps such as F#3 stay keys.
size_t commentStart(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return i;
    }
    // With no comment the whole line is code, so the caller can cut at the result without a
    // special case.
    return line.size();
}

class Parser {
public:
    explicit Parser(SongData& song) : song_(song) {}

    bool parse(std::string_view text, std::string& error) {
        size_t start = 0;
        // The comparison includes the end of the text, so a last line without a newline is read,
        // and a text ending in a newline yields one more, empty line. The loop ends because start
        // then becomes size + 1.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            ++line_;
            std::string_view line = text.substr(start, end - start);
            const std::string_view code = line.substr(0, commentStart(line));
            // Both forms are passed on: statements are split from the code part, but a speech text
            // is taken from the full line and may contain a '#'.
            if (!statement(line, code)) {
                error = "line " + std::to_string(line_) + ": " + error_;
                return false;
            }
            start = end + 1;
        }
        // A section left open at the end of the text is refused, which catches a forgotten 'end'
        // even when nothing follows it.
        if (section_ != Section::Top) {
            error = "line " + std::to_string(line_) + ": the " + sectionName() + " has no 'end'";
            return false;
        }
        // Errors from finish concern the song as a whole, so they carry no line number.
        if (!finish()) {
            error = error_;
            return false;
        }
        return true;
    }

private:
    enum class Section { Top, Patch, Channel };

    std::string sectionName() const { return section_ == Section::Patch ? "patch" : "channel"; }

    // Returns false so that a handler can record the message and give up in one return statement.
    bool fail(const std::string& message) {
        error_ = message;
        return false;
    }

    // The whole word must be decimal digits: a sign or trailing letters are refused. Reading into
    // 64 bits lets a value such as 4294967296 be compared with the limit instead of wrapping to 0.
    // The value is written on success alone.
    bool number(std::string_view word, uint32_t max, uint32_t& value) {
        uint64_t v = 0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
        if (ec != std::errc() || ptr != word.data() + word.size()) return fail("'" + std::string(word) + "' is not a number");
        if (v > max) return fail(std::string(word) + " is larger than " + std::to_string(max));
        value = static_cast<uint32_t>(v);
        return true;
    }

    bool byteValue(std::string_view word, uint8_t& value) {
        uint32_t v;
        if (!number(word, 255, v)) return false;
        value = static_cast<uint8_t>(v);
        return true;
    }

    // A key number, or a name: letter, optional # or b, octave (C4 = 60).
    bool key(std::string_view word, uint8_t& value) {
        // A leading digit selects the numeric form; names start with a capital letter, so the two
        // cannot be confused.
        if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
            uint32_t v;
            if (!number(word, 127, v)) return false;
            value = static_cast<uint8_t>(v);
            return true;
        }
        // Semitones above C, indexed by letter. Octave numbers change at C, so A4 is 60 + 9 = 69.
        static constexpr int kSteps[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
        if (word.empty() || word[0] < 'A' || word[0] > 'G') return fail("'" + std::string(word) + "' is not a key");
        int semitone = kSteps[word[0] - 'A'];
        size_t i = 1;
        if (i < word.size() && (word[i] == '#' || word[i] == 'b')) {
            semitone += word[i] == '#' ? 1 : -1;
            ++i;
        }
        int octave = 0;
        const auto [ptr, ec] = std::from_chars(word.data() + i, word.data() + word.size(), octave);
        // The first test refuses a name without an octave, such as C or F#. The octave may be
        // negative: C-1 is key 0.
        if (i == word.size() || ec != std::errc() || ptr != word.data() + word.size()) {
            return fail("'" + std::string(word) + "' is not a key");
        }
        // F#3 gives (3 + 1) * 12 + 6 = 54. The range is checked after the sharp or flat is
        // applied, so G9 is 127 and passes while G#9 fails.
        const int k = (octave + 1) * 12 + semitone;
        if (k < 0 || k > 127) return fail("key " + std::string(word) + " lies outside 0..127");
        value = static_cast<uint8_t>(k);
        return true;
    }

    // The limits count the keyword itself, so a statement with two arguments needs three words.
    bool expectWords(const std::vector<std::string_view>& w, size_t least, size_t most, const char* usage) {
        if (w.size() < least || w.size() > most) return fail(std::string("expected: ") + usage);
        return true;
    }

    bool statement(std::string_view line, std::string_view code) {
        const std::vector<std::string_view> w = splitWords(code);
        if (w.empty()) return true;
        // Handled before the section handlers, so 'end' closes either kind of section. Sections do
        // not nest: inside a patch, a 'channel' line reaches patchLine and is refused as unknown.
        if (w[0] == "end") {
            if (section_ == Section::Top) return fail("'end' outside a patch or channel");
            section_ = Section::Top;
            return true;
        }
        if (section_ == Section::Patch) return patchLine(w);
        if (section_ == Section::Channel) return channelLine(w);
        return topLine(line, w);
    }

    bool topLine(std::string_view line, const std::vector<std::string_view>& w) {
        if (w[0] == "ticks-per-beat") {
            if (!expectWords(w, 2, 2, "ticks-per-beat TICKS")) return false;
            if (!number(w[1], 429496, song_.ticksPerBeat)) return false;
            if (song_.ticksPerBeat == 0) return fail("ticks per beat must be at least 1");
            return true;
        }
        if (w[0] == "end-tick") {
            if (!expectWords(w, 2, 2, "end-tick TICK")) return false;
            endTickGiven_ = true;
            return number(w[1], 0xFFFFFFFEu, song_.endTick);
        }
        if (w[0] == "tempo") {
            if (w.size() != 3 && w.size() != 6) return fail("expected: tempo TICK BPM [NUMERATOR DENOMINATOR THIRD]");
            // A tempo line without a signature sets 4 4 8 again; it does not keep the signature of
            // an earlier line.
            GlobalEvent e{0, 0, 4, 4, 8};
            if (!number(w[1], 0xFFFFFFFEu, e.tick)) return false;
            double bpm = 0.0;
            const auto [ptr, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), bpm);
            // Written as a negated range test so that "nan", which from_chars accepts, fails as
            // well.
            if (ec != std::errc() || ptr != w[2].data() + w[2].size() || !(bpm >= 1.0 && bpm <= 6000.0)) {
                return fail("tempo '" + std::string(w[2]) + "' must be 1 to 6000 beats per minute");
            }
            // Converts beats per minute to microseconds per beat, rounded: 120 gives 500000 and
            // 140 gives 428571.
            e.tempo = static_cast<uint32_t>(std::lrint(60000000.0 / bpm));
            if (w.size() == 6 && (!byteValue(w[3], e.numerator) || !byteValue(w[4], e.denominator) ||
                                  !byteValue(w[5], e.third))) {
                return false;
            }
            song_.globalEvents.push_back(e);
            return true;
        }
        if (w[0] == "globals") {
            // Several globals lines add up to one block, in the order written.
            for (size_t i = 1; i < w.size(); ++i) {
                uint8_t b;
                if (!byteValue(w[i], b)) return false;
                song_.globals.push_back(b);
            }
            return true;
        }
        if (w[0] == "speech") {
            // Takes the rest of the raw line rather than the split words, which keeps the blanks
            // between the spoken words. For the same reason no comment can follow the text on a
            // speech line.
            const size_t at = line.find("speech") + 6;
            std::string_view text = line.substr(at);
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
            speech_.emplace_back(text);
            return true;
        }
        if (w[0] == "patch") {
            if (!expectWords(w, 2, 2, "patch PROGRAM")) return false;
            uint32_t program;
            if (!number(w[1], 127, program)) return false;
            // A patch may be given once, whereas a channel section may be opened again and adds to
            // the events already there.
            if (patches_.count(program) != 0) return fail("patch " + std::to_string(program) + " is given twice");
            // The pointer stays valid while later patches are added, because a std::map does not
            // move its elements.
            current_ = &patches_[program];
            current_->bytes = neutralPatch();
            section_ = Section::Patch;
            return true;
        }
        if (w[0] == "channel") {
            if (!expectWords(w, 2, 2, "channel CHANNEL")) return false;
            uint32_t c;
            if (!number(w[1], kChannelCount - 1, c)) return false;
            channel_ = static_cast<int32_t>(c);
            section_ = Section::Channel;
            return true;
        }
        return fail("unknown statement '" + std::string(w[0]) + "'");
    }

    bool patchLine(const std::vector<std::string_view>& w) {
        if (w[0] == "route") {
            if (!expectWords(w, 4, 4, "route SOURCE AMOUNT DESTINATION")) return false;
            std::array<uint8_t, 3> r;
            for (size_t i = 0; i < 3; ++i) {
                if (!byteValue(w[i + 1], r[i])) return false;
            }
            // Route lines accumulate, while a repeated group line replaces the earlier values. The
            // limit of 255 routes is checked in finish.
            current_->routes.push_back(r);
            return true;
        }
        for (const Group& g : kGroups) {
            if (w[0] != g.name) continue;
            // A group has to be given in full; there is no way to set just its first values.
            if (w.size() != g.count + 1) {
                return fail(std::string(g.name) + " takes " + std::to_string(g.count) + " values");
            }
            for (size_t i = 0; i < g.count; ++i) {
                if (!byteValue(w[i + 1], current_->bytes[g.first + i])) return false;
            }
            return true;
        }
        return fail("unknown patch line '" + std::string(w[0]) + "'");
    }

    void addNote(uint32_t tick, uint8_t k, uint8_t velocity, uint32_t length) {
        auto& notes = song_.channels[channel_].notes;
        // A note becomes two events, its end being one with velocity 0. The end is appended right
        // after the start, so the list is out of order until finish sorts it.
        notes.push_back({tick, k, velocity});
        notes.push_back({tick + length, k, 0});
    }

    bool channelLine(const std::vector<std::string_view>& w) {
        ChannelEvents& ch = song_.channels[channel_];
        uint32_t tick = 0;
        // Channel statements share a tick as their second word, so it is read before the keyword
        // is looked at. The cap of 268435440 leaves room to add a note length of up to 16777215
        // within 32 bits. When number fails, its own message is kept.
        if (w.size() < 2 || !number(w[1], 0xFFFFFFu * 16, tick)) {
            return w.size() < 2 ? fail("expected a tick after '" + std::string(w[0]) + "'") : false;
        }
        if (w[0] == "note") {
            if (!expectWords(w, 5, 5, "note TICK KEY VELOCITY LENGTH")) return false;
            uint8_t k, v;
            uint32_t length;
            if (!key(w[2], k) || !byteValue(w[3], v) || !number(w[4], 0xFFFFFF, length)) return false;
            addNote(tick, k, v, length);
            return true;
        }
        if (w[0] == "chord" || w[0] == "notes") {
            const bool run = w[0] == "notes";
            // Index of the first key. Length and velocity are the two words before it in both
            // forms, which lets the code below serve both.
            const size_t first = run ? 5 : 4;
            if (w.size() <= first) {
                return fail(run ? "expected: notes TICK STEP LENGTH VELOCITY KEY ..."
                                : "expected: chord TICK LENGTH VELOCITY KEY ...");
            }
            uint32_t step = 0, length;
            uint8_t v;
            if (run && !number(w[2], 0xFFFFFF, step)) return false;
            if (!number(w[first - 2], 0xFFFFFF, length) || !byteValue(w[first - 1], v)) return false;
            for (size_t i = first; i < w.size(); ++i) {
                // For a chord the step is 0 and the keys share one tick. In "notes 0 24 20 100 C4
                // - E4" the dash is a rest that still uses up its step, so C4 sounds from 0 to 20
                // and E4 from 48 to 68.
                const uint32_t at = tick + static_cast<uint32_t>(i - first) * step;
                if (run && w[i] == "-") continue;
                uint8_t k;
                if (!key(w[i], k)) return false;
                addNote(at, k, v, length);
            }
            return true;
        }
        if (w[0] == "program") {
            if (!expectWords(w, 3, 3, "program TICK PROGRAM")) return false;
            uint32_t p;
            if (!number(w[2], 127, p)) return false;
            ch.programs.push_back({tick, static_cast<uint8_t>(p)});
            return true;
        }
        if (w[0] == "control") {
            if (!expectWords(w, 4, 4, "control TICK CONTROLLER VALUE")) return false;
            uint32_t k, v;
            if (!number(w[2], kControllerCount, k) || !number(w[3], 127, v)) return false;
            if (k == 0) return fail("controllers are numbered 1 to 7");
            // Controllers are written from 1 but stored from index 0.
            ch.controllers[k - 1].push_back({tick, static_cast<uint8_t>(v)});
            return true;
        }
        if (w[0] == "bend") {
            if (!expectWords(w, 3, 3, "bend TICK VALUE")) return false;
            uint32_t v;
            if (!number(w[2], 16383, v)) return false;
            // Splits the 14-bit bend into two 7-bit halves: 8192 becomes low 0 and high 64.
            ch.pitchBends.push_back({tick, static_cast<uint8_t>(v & 127), static_cast<uint8_t>(v >> 7)});
            return true;
        }
        return fail("unknown channel line '" + std::string(w[0]) + "'");
    }

    // Orders every list, builds the patch map and the speech block.
    bool finish() {
        // Statements may come in any tick order, but writeSongImage refuses lists that go back in
        // time, hence the sorting. The sorts are stable, so events at one tick keep the order of
        // their lines. The writer's other limits, such as the largest gap between events, are not
        // checked here.
        uint32_t last = 0;
        for (const GlobalEvent& e : song_.globalEvents) last = std::max(last, e.tick);
        std::stable_sort(song_.globalEvents.begin(), song_.globalEvents.end(),
                         [](const GlobalEvent& a, const GlobalEvent& b) { return a.tick < b.tick; });
        for (ChannelEvents& ch : song_.channels) {
            // At one tick, note ends come before note starts, so a repeated key restarts.
            std::stable_sort(ch.notes.begin(), ch.notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
                if (a.tick != b.tick) return a.tick < b.tick;
                return (a.velocity == 0) > (b.velocity == 0);
            });
            auto byTick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
            std::stable_sort(ch.programs.begin(), ch.programs.end(), byTick);
            std::stable_sort(ch.pitchBends.begin(), ch.pitchBends.end(), byTick);
            for (auto& list : ch.controllers) std::stable_sort(list.begin(), list.end(), byTick);
            for (const auto& e : ch.notes) last = std::max(last, e.tick);
            for (const auto& e : ch.programs) last = std::max(last, e.tick);
            for (const auto& e : ch.pitchBends) last = std::max(last, e.tick);
            for (const auto& list : ch.controllers) {
                for (const auto& e : list) last = std::max(last, e.tick);
            }
        }
        // The default is the tick of the last event, note ends included: a single note at 96 with
        // length 48 gives 144. An end tick from the text is kept as written.
        if (!endTickGiven_) song_.endTick = last;

        song_.patches.clear();
        const uint32_t count = static_cast<uint32_t>(patches_.size());
        // The block opens with one 4-byte offset per patch, lowest byte first, counted from the
        // start of the block. With two patches, the first having 2 routes, the offsets are 8 and 8
        // + 90 + 6 = 104.
        uint32_t offset = 4 * count;
        for (uint32_t p = 0; p < count; ++p) {
            auto it = patches_.find(p);
            // Looking up 0 to count - 1 is enough to find a gap: with patches 0 and 2 the count is
            // 2, and patch 1 is missed.
            if (it == patches_.end()) return fail("patch " + std::to_string(p) + " is missing; patches are numbered 0, 1, 2 ...");
            for (int shift = 0; shift < 32; shift += 8) song_.patches.push_back(static_cast<uint8_t>(offset >> shift));
            offset += static_cast<uint32_t>(kPatchBytes + 3 * it->second.routes.size());
        }
        // The map iterates by rising program number, the order in which the offsets were computed;
        // the bytes written per patch must match the sizes added there.
        for (auto& [program, patch] : patches_) {
            if (patch.routes.size() > 255) return fail("patch " + std::to_string(program) + " has more than 255 routes");
            patch.bytes[89] = static_cast<uint8_t>(patch.routes.size());
            song_.patches.insert(song_.patches.end(), patch.bytes.begin(), patch.bytes.end());
            for (const auto& r : patch.routes) song_.patches.insert(song_.patches.end(), r.begin(), r.end());
        }
        song_.speech = speech_.empty() ? std::vector<uint8_t>{} : buildSpeechBlock(speech_);
        return true;
    }

    // A patch as read so far; its routes are kept apart because their number is not known until
    // the section ends.
    struct PatchSource {
        std::vector<uint8_t> bytes;
        std::vector<std::array<uint8_t, 3>> routes;
    };

    SongData& song_;
    Section section_ = Section::Top;
    size_t line_ = 0;
    std::string error_;
    // Tells "end-tick 0" apart from a text without an end-tick line.
    bool endTickGiven_ = false;
    std::map<uint32_t, PatchSource> patches_;
    // Set when a patch section opens and used by patchLine alone, which runs in that section.
    PatchSource* current_ = nullptr;
    int32_t channel_ = 0;
    std::vector<std::string> speech_;
};

}  // namespace

bool parseSongText(std::string_view text, SongData& song, std::string& error) {
    // Nothing from an earlier song survives. After a failure the song holds whatever was read
    // before the error and should not be used.
    song = SongData{};
    Parser parser(song);
    return parser.parse(text, error);
}

}  // namespace ml
