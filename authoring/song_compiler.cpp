#include "authoring/song_compiler.h"

#include "authoring/midi_routing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "player/song_player.h"
#include "synth/engine/patch.h"

namespace ml::authoring {

namespace {

constexpr uint32_t kDefaultTempo = 500000;      // 120 beats per minute, as the player starts
constexpr uint32_t kMaxMidiTempo = 0xFFFFFFu;
constexpr uint16_t kMaxMidiDivision = 0x7FFF;  // a header's ticks per quarter note; above: SMPTE
// The player counts a beat's samples as rate / 100 times the tempo in 32
// bits, at the 44100 Hz every program plays at: slower tempos (a MIDI file
// may give up to 16.7 s per beat) cannot be played.
constexpr uint32_t kPlayerRate = 44100;
constexpr uint32_t kSlowestTempo = 0xFFFFFFFFu / (kPlayerRate / 100u);
constexpr uint8_t kNoteOffVelocity = 64;
constexpr size_t kTracksTold = 8;  // tracks a warning of one kind names before it counts the rest

// Exact timing: a tick of two samples at 44100 Hz, a beat of one second.
constexpr uint32_t kExactTicksPerBeat = 22050;
constexpr uint32_t kExactTempo = 1000000;
// The ring-out is measured on the song's last seconds played from their state.
constexpr int32_t kMeasureRate = 44100;
constexpr double kRingOutWindowSeconds = 8.0;
constexpr float kSilence = 3.1622776e-5f;    // −90 dBFS
constexpr double kRingOutMarginSeconds = 0.05;

// Where each event of an image list came from, for messages.
struct Origin {
    // Counted from 1, as messages show it.
    uint32_t track;
    uint32_t tick;
};

// A note event of one channel with the track it came from, in merged
// order; eight bytes, as a dense file holds millions (a file has at most
// 65535 tracks).
struct PendingNote {
    uint32_t tick;
    uint8_t key;
    uint8_t velocity;  // 0 ends the note
    uint16_t track;    // from 1

    NoteEvent note() const { return {tick, key, velocity}; }
    Origin origin() const { return {track, tick}; }
};

// How many events each list of a channel holds, and the tick of its last
// one, for the 24-bit steps between them.
struct ListCounts {
    size_t notes = 0, programs = 0, bends = 0;
    std::array<size_t, kControllerCount> controllers{};
    uint32_t lastProgram = 0, lastBend = 0;
    std::array<uint32_t, kControllerCount> lastController{};

    // What the channel's lists take in an image once it has notes.
    uint64_t bytes() const {
        uint64_t b = 5 * uint64_t{notes} + 4 + 4 * (uint64_t{programs} + 1) + 4 + 5 * uint64_t{bends};
        for (const size_t c : controllers) b += 4 + 4 * uint64_t{c};
        return b;
    }
    uint64_t events() const {
        uint64_t n = uint64_t{notes} + programs + bends;
        for (const size_t c : controllers) n += c;
        return n;
    }
};

// The file's events in merged order: by tick, the earlier track first at a
// tick, and each track in its own order. Read from events already in memory,
// or straight from the file's bytes, as often as the compiler needs.
struct TrackSummary {
    uint32_t lastTick;
    size_t bytesAfterEnd;
};

class MergedEvents {
public:
    virtual ~MergedEvents() = default;
    // Starts again at the first event.
    virtual void restart() = 0;
    // The next event and its track (from 1); false after the last. The event
    // stays valid until the next call.
    virtual bool next(const MidiEvent*& event, uint32_t& track) = 0;
    // Read for the last time: what the reading holds can go before the
    // image is made.
    virtual void release() {}

    uint16_t format = 1;
    uint16_t division = 96;
    std::vector<TrackSummary> tracks;
};

// One cursor per track, the earliest at the front of a heap; the track
// whose event came last goes on while it stays earliest, so that a file of
// one track never touches the heap.
template <typename Cursor>
class HeapMerge : public MergedEvents {
public:
    bool next(const MidiEvent*& event, uint32_t& track) override {
        if (current_ != kNone && !cursors_[current_].load()) current_ = kNone;
        if (current_ != kNone && !heap_.empty() && earlier(heap_.front(), current_)) {
            heap_.push_back(current_);
            std::push_heap(heap_.begin(), heap_.end(), Later{this});
            current_ = kNone;
        }
        if (current_ == kNone) {
            if (heap_.empty()) return false;
            std::pop_heap(heap_.begin(), heap_.end(), Later{this});
            current_ = heap_.back();
            heap_.pop_back();
        }
        event = &cursors_[current_].event();
        track = current_ + 1;
        return true;
    }

protected:
    // After the cursors are made afresh.
    void startMerge() {
        heap_.clear();
        current_ = kNone;
        for (uint32_t t = 0; t < cursors_.size(); ++t) {
            if (cursors_[t].load()) heap_.push_back(t);
        }
        std::make_heap(heap_.begin(), heap_.end(), Later{this});
    }

    std::vector<Cursor> cursors_;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    bool earlier(uint32_t a, uint32_t b) const {
        const uint32_t ta = cursors_[a].event().tick, tb = cursors_[b].event().tick;
        return ta != tb ? ta < tb : a < b;
    }
    struct Later {
        const HeapMerge* merge;
        bool operator()(uint32_t a, uint32_t b) const { return merge->earlier(b, a); }
    };
    std::vector<uint32_t> heap_;
    uint32_t current_ = kNone;
};

struct HeldCursor {
    const std::vector<MidiEvent>* events;
    size_t index = SIZE_MAX;
    bool load() { return ++index < events->size(); }
    const MidiEvent& event() const { return (*events)[index]; }
};

class HeldEvents final : public HeapMerge<HeldCursor> {
public:
    explicit HeldEvents(const MidiFile& midi) : midi_(midi) {
        format = midi.format;
        division = midi.division;
        for (const MidiTrack& t : midi.tracks) {
            tracks.push_back({t.events.empty() ? 0 : t.events.back().tick, t.bytesAfterEnd});
        }
    }
    void restart() override {
        cursors_.clear();
        for (const MidiTrack& t : midi_.tracks) cursors_.push_back({&t.events});
        startMerge();
    }

private:
    const MidiFile& midi_;
};

struct ByteCursor {
    MidiEventCursor cursor;
    MidiEvent current{};
    bool load() { return cursor.next(current); }
    const MidiEvent& event() const { return current; }
};

class FileEvents final : public HeapMerge<ByteCursor> {
public:
    explicit FileEvents(const MidiFileBytes& file) : file_(file) {
        format = file.format;
        division = file.division;
        for (const MidiTrackBytes& t : file.tracks) tracks.push_back({t.lastTick, t.bytesAfterEnd});
    }
    void restart() override {
        cursors_.clear();
        cursors_.reserve(file_.tracks.size());
        for (size_t t = 0; t < file_.tracks.size(); ++t) cursors_.push_back({MidiEventCursor(file_, t)});
        startMerge();
    }

private:
    const MidiFileBytes& file_;
};

// A scanned file's tracks as the lyrics read them, each lyric's text in
// the file's bytes.
class ByteTrack final : public TrackEvents {
public:
    ByteTrack(const MidiFileBytes& file, size_t track) : file_(file), track_(track), cursor_(file, track) {}
    void restart() override { cursor_ = MidiEventCursor(file_, track_); }
    bool next(const MidiEvent*& event, std::string_view& text) override {
        if (!cursor_.next(current_)) return false;
        event = &current_;
        const bool lyric = current_.status == kMetaStatus && current_.data1 == kMetaLyric;
        text = lyric ? cursor_.lyricText() : std::string_view{};
        return true;
    }

private:
    const MidiFileBytes& file_;
    size_t track_;
    MidiEventCursor cursor_;
    MidiEvent current_{};
};

class ByteTracks final : public SongTracks {
public:
    explicit ByteTracks(const MidiFileBytes& file) : file_(file) { division = file.division; }
    size_t count() const override { return file_.tracks.size(); }
    std::unique_ptr<TrackEvents> track(size_t t) const override { return std::make_unique<ByteTrack>(file_, t); }

private:
    const MidiFileBytes& file_;
};

// A sung file straight from its bytes: the sung track as the lyrics rewrite
// it, and every track with the sung channel and 16 traded as it is read.
struct SungCursor {
    MidiEventCursor cursor;
    std::unique_ptr<RewrittenTrack> rewritten;  // the sung track's, read instead of the cursor
    const SungTrackPlan* plan;
    MidiEvent current{};
    bool load() {
        if (!(rewritten ? rewritten->next(current) : cursor.next(current))) return false;
        current.status = plan->status(current.status);
        return true;
    }
    const MidiEvent& event() const { return current; }
};

class SungFileEvents final : public HeapMerge<SungCursor> {
public:
    SungFileEvents(const MidiFileBytes& file, SungTrackPlan& plan) : file_(file), tracks_(file), plan_(plan) {
        format = file.format;
        division = file.division;
        for (size_t t = 0; t < file.tracks.size(); ++t) {
            const MidiTrackBytes& b = file.tracks[t];
            const bool sung = static_cast<int32_t>(t) == plan.track;
            tracks.push_back({sung ? plan.endOfTrack.tick : b.lastTick, b.bytesAfterEnd});
        }
    }
    void restart() override {
        cursors_.clear();
        cursors_.reserve(file_.tracks.size());
        for (size_t t = 0; t < file_.tracks.size(); ++t) {
            std::unique_ptr<RewrittenTrack> rewritten;
            if (static_cast<int32_t>(t) == plan_.track) rewritten = std::make_unique<RewrittenTrack>(plan_, tracks_.track(t));
            cursors_.push_back({MidiEventCursor(file_, t), std::move(rewritten), &plan_});
        }
        startMerge();
    }
    // The sung notes, a million in a dense file, go before the image's
    // lists are copied and written.
    void release() override {
        std::vector<SungCursor>().swap(cursors_);
        std::vector<SungNote>().swap(plan_.notes);
        std::vector<uint32_t>().swap(plan_.offOrder);
    }

private:
    const MidiFileBytes& file_;
    ByteTracks tracks_;
    SungTrackPlan& plan_;
};

// A note-off that ends a note sounding since an earlier tick moves before a
// note-on of its key at the same tick; everything else keeps its order. Such
// offs go right before the first note-on of their key already placed at
// that tick (after any moved there before them), or at the end when there
// is none yet. In one pass per tick: a tick can hold hundreds of thousands.
// A tick is copied aside only when something in it moves.
void orderSameTickNotes(std::vector<PendingNote>& notes) {
    constexpr size_t kNone = SIZE_MAX;
    std::array<int32_t, 128> sounding{};
    std::array<int32_t, 128> earlyOffs{};
    std::array<size_t, 128> firstOn;                   // index in `placed` of the key's first note-on
    std::array<std::vector<PendingNote>, 128> before;  // offs that go before that note-on
    std::vector<PendingNote> placed;
    size_t i = 0;
    while (i < notes.size()) {
        size_t j = i;
        while (j < notes.size() && notes[j].tick == notes[i].tick) ++j;
        // Whether an off moves: one that ends an earlier note after a note-on of its key.
        firstOn.fill(kNone);
        bool moved = false;
        for (size_t k = i; k < j && !moved; ++k) {
            const uint8_t key = notes[k].key;
            if (notes[k].velocity == 0 && sounding[key] > earlyOffs[key]) {
                ++earlyOffs[key];
                moved = firstOn[key] != kNone;
            } else if (notes[k].velocity != 0 && firstOn[key] == kNone) {
                firstOn[key] = k;
            }
        }
        if (moved) {
            for (size_t k = i; k < j; ++k) earlyOffs[notes[k].key] = 0;
            firstOn.fill(kNone);
            placed.clear();
            for (size_t k = i; k < j; ++k) {
                const PendingNote& e = notes[k];
                const uint8_t key = e.key;
                if (e.velocity == 0 && sounding[key] > earlyOffs[key]) {
                    ++earlyOffs[key];
                    if (firstOn[key] != kNone) {
                        before[key].push_back(e);
                        continue;
                    }
                } else if (e.velocity != 0 && firstOn[key] == kNone) {
                    firstOn[key] = placed.size();
                }
                placed.push_back(e);
            }
        }
        // In the file's order, before the tick is written back.
        for (size_t k = i; k < j; ++k) {
            const uint8_t key = notes[k].key;
            earlyOffs[key] = 0;
            if (notes[k].velocity != 0) {
                ++sounding[key];
            } else if (sounding[key] > 0) {
                --sounding[key];
            }
        }
        if (moved) {
            size_t to = i;
            for (size_t k = 0; k < placed.size(); ++k) {
                const uint8_t key = placed[k].key;
                if (firstOn[key] == k && !before[key].empty()) {
                    for (const PendingNote& b : before[key]) notes[to++] = b;
                    before[key].clear();
                }
                notes[to++] = placed[k];
            }
        }
        i = j;
    }
}

class Compiler : private RoutedSink {
public:
    Compiler(MergedEvents& midi, const Bank& bank, const std::string& name, CompileReport& report,
             std::string& error)
        : midi_(midi), bank_(bank), name_(name), report_(report), error_(error) {}

    // The player's own dry run over the compiled image, told at the place in
    // the file where it stops, as the image's ticks mean nothing to the one
    // who wrote the file. Refusals of other kinds are the caller's to tell.
    bool playable(const std::vector<uint8_t>& image) {
        auto player = std::make_unique<SongPlayer>();
        player->exportThreads = 1;
        SongImageError rejected;
        if (player->open(image.data(), image.size(), kMeasureRate, &rejected)) return true;
        const SequencerFault fault = player->fault;
        if (fault == SequencerFault::None) {
            report_.playerRefusal = rejected.message;
            return true;
        }
        const uint32_t tick = fileTickOf(player->faultTick);
        player.reset();
        // The length passes its limit on the way to the next event.
        const bool length = fault == SequencerFault::PastLengthLimit || fault == SequencerFault::SongTooLong;
        const char* advice = "";
        switch (fault) {
            case SequencerFault::MessageOverflow: advice = "; spread the events of this tick over a few ticks"; break;
            case SequencerFault::TooManySteps:
                advice = "; split the song, or thin out dense controller and pitch-bend data";
                break;
            case SequencerFault::PastLengthLimit:
            case SequencerFault::SongTooLong: advice = "; split the song, or end it sooner"; break;
            case SequencerFault::TempoOverflow: advice = "; make the tempo faster"; break;
            default: advice = "; shorten the pause, or put an event (the tempo again, say) within it"; break;
        }
        return failAt(eventFrom(tick, length), std::string(describeFault(fault)) + advice);
    }

    bool compile(SongData& song) {
        if (midi_.format > 1) {
            return fail("format " + std::to_string(midi_.format) +
                        " files (independent sequences) are not supported; save the song as format 0 or 1");
        }
        // A bank's ticks per beat (a decompiled image's, more than a MIDI
        // header holds) stands in for the header's.
        if (bank_.ticksPerBeat == 0 && (midi_.division & 0x8000u) != 0) {
            return fail("the file counts time in SMPTE frames; save it with ticks per quarter note");
        }
        if (bank_.ticksPerBeat == 0 && midi_.division == 0) return fail("the header gives 0 ticks per quarter note; the file is damaged: save it again from the program that made it");
        if (bank_.programs.empty()) return fail("the bank has no programs; give it at least one [[program]]");
        routes_ = midiRoutes(bank_);
        routing_.start(routes_, false);
        song = SongData{};
        song_ = &song;
        song.ticksPerBeat = bank_.ticksPerBeat != 0 ? bank_.ticksPerBeat : midi_.division;

        if (midi_.tracks.empty()) {
            report_.warnings.push_back("the file holds no tracks, so the song is silent and has no length; save it "
                                       "again from the sequencer with its tracks");
        }
        // Told for the first few tracks, then counted: a file may have 65535.
        size_t tracksWithBytesAfterEnd = 0;
        for (size_t t = 0; t < midi_.tracks.size(); ++t) {
            const TrackSummary& track = midi_.tracks[t];
            if (track.bytesAfterEnd == 0 || ++tracksWithBytesAfterEnd > kTracksTold) continue;
            report_.warnings.push_back("track " + std::to_string(t + 1) + ", tick " +
                                       std::to_string(track.lastTick) + ": " +
                                       std::to_string(track.bytesAfterEnd) +
                                       " bytes after the track's end-of-track event are left out; move its events "
                                       "before the end of the track");
        }
        if (tracksWithBytesAfterEnd > kTracksTold) {
            report_.warnings.push_back(std::to_string(tracksWithBytesAfterEnd - kTracksTold) +
                                       " more tracks have bytes after their end-of-track event, left out too");
        }
        scanChannels();
        if (!chooseChannels()) return false;
        placeDrums();
        // Translated twice: first only counting what each list will hold,
        // so that a song too large for an image is refused before anything
        // is stored, and every list is then made once at its size (a dense
        // file gives millions of events).
        imageBase_ = 12 + 4 * uint64_t{kChannelCount} + 12 + kGlobalsBlockSize + buildPatchMap(bank_).size() +
                     buildSpeech(bank_).size();
        const MidiRouting placed = routing_;
        counting_ = true;
        if (!events(song)) return false;
        if (!fitsImage()) return false;
        counted_ = lists_;
        routing_ = placed;
        counting_ = false;
        if (!events(song)) return false;
        midi_.release();
        if (!finishChannels(song)) return false;
        song.globals = buildGlobals(bank_);
        song.patches = buildPatchMap(bank_);
        song.speech = buildSpeech(bank_);
        fileEndTick_ = song.endTick;
        if (bank_.midiFiles.exactTiming) keepTimeExactly(song);
        if (bank_.midiFiles.ringOutSeconds >= 0) endAtEndOfTrack(song, ringOut(song));
        warnAboutDropped();
        return true;
    }

private:
    bool fail(const std::string& message) {
        error_ = name_ + ": " + message;
        return false;
    }

    bool failAt(const Origin& at, const std::string& message) {
        error_ = name_ + ": track " + std::to_string(at.track) + ", tick " + std::to_string(at.tick) + ": " + message;
        return false;
    }

    // What the channel choices need: the channels the file uses, whether
    // MIDI channel 16 plays notes, the channels with notes and the drum
    // groups the drum channel plays.
    void scanChannels() {
        midi_.restart();
        const MidiEvent* e = nullptr;
        uint32_t track = 0;
        while (midi_.next(e, track)) {
            const uint8_t status = e->status;
            if (status >= 0xF0) continue;
            const int32_t c = status & 15;
            used_[c] = true;
            speechNotes_ = speechNotes_ || (c == kSpeechChannel && (status & 0xF0) == 0x90);
            if ((status & 0xE0) != 0x80) continue;
            notesOn_[c] = true;
            if (c == routes_.drumChannel && (status & 0xF0) == 0x90 && e->data2 != 0 && routes_.drumGroupCount != 0) {
                const int32_t g = routes_.drumGroupOfKey[e->data1 & 127];
                if (g >= 0) played_[g] = true;
            }
        }
    }

    // MIDI channel 16 sings when the bank has texts; otherwise its music moves
    // to a channel the file leaves unused.
    bool chooseChannels() {
        const std::array<bool, kMidiChannels>& used = used_;
        if (!speechNotes_ || bank_.sings()) {
            routing_.placeChannel16(kSpeechChannel);
            return true;
        }
        uint32_t usedChannels = 0, noteChannels = 0;
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            usedChannels |= used[c] ? 1u << c : 0u;
            noteChannels |= notesOn_[c] ? 1u << c : 0u;
        }
        const std::string why = std::string("MIDI channel 16 is the singer's channel and the bank ") +
                                (bank_.speech.empty() ? "has no speech texts" : "keeps it off the singer");
        const int32_t target = routing_.freeChannelFor16(usedChannels);
        if (target >= 0) {
            routing_.placeChannel16(target);
            report_.movedChannel = target;
            report_.warnings.push_back(why + "; its music plays on the unused channel " + std::to_string(target + 1) +
                                       " instead");
            return true;
        }
        // Files often set up all sixteen channels (volume, pan, program) and
        // play on fewer: a channel that plays no note gives way to channel 16,
        // as it does to a drum group.
        const int32_t quiet = routing_.freeChannelFor16(noteChannels);
        if (quiet < 0) {
            return fail(why + ", and every other channel plays notes, so there is nowhere to move it; give the bank "
                              "speech texts or free a channel");
        }
        routing_.placeChannel16(quiet, true);
        report_.movedChannel = quiet;
        report_.warnings.push_back(why + "; its music plays on channel " + std::to_string(quiet + 1) +
                                   " instead, which plays no notes: that channel's own controllers and program "
                                   "changes are left out");
        return true;
    }

    // Each drum group the file plays gets a channel the file leaves free (no
    // notes, not the singer's, not where MIDI channel 16 went), in the bank's
    // order; groups beyond the free channels stay on the drum channel's kit.
    void placeDrums() {
        if (routes_.drumChannel < 0 || routes_.drumGroupCount == 0) return;
        const std::array<bool, kMidiChannels>& notes = notesOn_;
        const std::array<bool, kMaxDrumGroups>& played = played_;
        std::vector<int32_t> free;
        for (int32_t c = 0; c < kSpeechChannel; ++c) {
            if (!notes[c] && c != routes_.drumChannel && c != report_.movedChannel) free.push_back(c);
        }
        size_t next = 0;
        int32_t left = 0;
        for (int32_t g = 0; g < routes_.drumGroupCount; ++g) {
            if (!played[g]) continue;
            if (next == free.size()) {
                ++left;
                continue;
            }
            routing_.placeDrumGroup(g, free[next++]);
        }
        if (left != 0) {
            report_.warnings.push_back(
                std::to_string(left) + " of the drum channel's key groups share its one kit sound: the file leaves " +
                (free.empty() ? std::string("no channel") : "only " + std::to_string(free.size()) + " channels") +
                " free for drums");
        }
    }

    // One pass of the translation: counting (the lists stay empty, only
    // their sizes and last ticks are kept) or storing (each list made at the
    // size the counting pass found; channels without notes keep nothing).
    bool events(SongData& song) {
        startPass(song);
        std::array<uint8_t, 3> signature = {4, 4, 8};
        uint32_t tempo = kDefaultTempo;
        bool tempoAtTick = false, signatureAtTick = false;
        uint32_t globalTick = 0;
        size_t globals = 0;
        uint32_t lastGlobalTick = 0;
        GlobalEvent counted{};  // the last global event, while counting
        midi_.restart();
        const MidiEvent* next = nullptr;
        uint32_t track = 0;
        while (midi_.next(next, track)) {
            const MidiEvent& e = *next;
            const Origin at{track, e.tick};
            if (e.status == kMetaStatus) {
                if (e.data1 == kMetaEndOfTrack) {
                    if (e.tick >= song.endTick) endTrack_ = track;
                    song.endTick = std::max(song.endTick, e.tick);
                    continue;
                }
                const bool isTempo = e.data1 == kMetaTempo && e.length == 3;
                const bool isSignature = e.data1 == kMetaTimeSignature && e.length >= 4;
                if (counting_ && ((e.data1 == kMetaTempo && !isTempo) || (e.data1 == kMetaTimeSignature && !isSignature))) {
                    // Of a length no sequencer writes: left out, and told (once, while counting).
                    if (malformedTimings_++ == 0) firstMalformedTiming_ = at;
                }
                if (!isTempo && !isSignature) continue;
                if (globals == 0 || globalTick != e.tick) {
                    tempoAtTick = signatureAtTick = false;
                }
                if (isTempo) {
                    // The player plays it as no time at all (a decompiled image
                    // can hold it): what follows up to the next tempo sounds at once.
                    if (e.payload == 0 && !zeroTempoTold_ && counting_) {
                        zeroTempoTold_ = true;
                        report_.warnings.push_back("track " + std::to_string(at.track) + ", tick " +
                                                   std::to_string(at.tick) +
                                                   ": a tempo of 0 microseconds per quarter note lets no time pass, "
                                                   "so every event up to the next tempo sounds at once; give it the "
                                                   "tempo meant");
                    }
                    if (e.payload > kSlowestTempo) {
                        return failAt(at, "a tempo of " + std::to_string(e.payload) +
                                              " microseconds per quarter note is slower than the player keeps time "
                                              "for; make it at most " + std::to_string(kSlowestTempo) +
                                              " (about 6.2 beats per minute), or write the song in shorter note "
                                              "values at a faster tempo");
                    }
                    tempo = e.payload;
                } else {
                    const uint32_t power = (e.payload >> 16) & 0xFF;
                    if (power > 7) {
                        return failAt(at, "a time signature with denominator 2^" + std::to_string(power) +
                                              "; at most 2^7 (128) fits, so write the time signature with a smaller note value");
                    }
                    signature = {static_cast<uint8_t>(e.payload >> 24), static_cast<uint8_t>(1u << power),
                                 static_cast<uint8_t>(e.payload & 0xFF)};
                }
                // A tempo and a time signature at one tick make one event; a
                // second of the same kind there makes another.
                const bool merge = globals != 0 && globalTick == e.tick && (isTempo ? !tempoAtTick : !signatureAtTick);
                if (!merge) {
                    if (!checkGap(lastGlobalTick, at, "tempo or time-signature event")) return false;
                    lastGlobalTick = e.tick;
                    ++globals;
                    const GlobalEvent g{e.tick, tempo, signature[0], signature[1], signature[2]};
                    if (counting_) {
                        counted = g;
                        if (!grow(kGlobalEventWidth, at)) return false;
                    } else {
                        song.globalEvents.push_back(g);
                    }
                    tempoAtTick = signatureAtTick = false;
                }
                GlobalEvent& g = counting_ ? counted : song.globalEvents.back();
                g.tempo = tempo;
                g.numerator = signature[0];
                g.denominator = signature[1];
                g.third = signature[2];
                (isTempo ? tempoAtTick : signatureAtTick) = true;
                globalTick = e.tick;
                continue;
            }
            if (e.status == kSysexStatus) {
                ++droppedSysex_;
                continue;
            }
            at_ = at;
            midiChannel_ = e.status & 15;
            if (!routing_.route(e.status, e.data1, e.data2, *this)) return false;
        }
        globals_ = globals;
        // Notes the pedal still holds when the file ends stop with the song.
        at_ = {endTrack_, song.endTick};
        if (!routing_.releaseHeld(*this)) return false;
        if (bank_.midiFiles.ringOutSeconds >= 0 && !endHangingNotes()) return false;
        return true;
    }

    void startPass(SongData& song) {
        song.globalEvents.clear();
        song.endTick = 0;
        endTrack_ = 1;
        lists_ = {};
        for (auto& keys : sounding_) keys.fill(0);
        droppedControllers_.clear();
        droppedPressure_ = unheardBends_ = droppedSysex_ = 0;
        bytes_ = imageBase_;
        events_ = 0;
        if (counting_) return;
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const ListCounts& n = counted_[c];
            ChannelEvents& ch = song.channels[c];
            ch = ChannelEvents{};
            notes_[c].clear();
            if (n.notes == 0) continue;
            notes_[c].reserve(n.notes);
            ch.programs.reserve(n.programs + 1);  // and the program the channel starts on
            ch.pitchBends.reserve(n.bends);
            for (int32_t k = 0; k < kControllerCount; ++k) ch.controllers[k].reserve(n.controllers[k]);
        }
    }

    // While counting: the image the song needs grows by `width` bytes (an
    // event of a channel with notes, or a global one); refused as soon as it
    // passes the largest image, at the event that took it there.
    bool grow(uint64_t width, const Origin& at, uint64_t events = 1) {
        bytes_ += width;
        events_ += events;
        if (bytes_ <= kMaxSongImageSize) return true;
        return failAt(at, "up to here the song's " + std::to_string(events_) + " events take " +
                              std::to_string(bytes_) + " bytes in a song image, more than the " +
                              std::to_string(kMaxSongImageSize) + " an image may hold; split the song, or thin "
                              "out dense controller and pitch-bend data");
    }

    // An event of one of channel `c`'s lists other than its notes. A channel
    // without notes has no room for other events: its lists count only once
    // it has a note.
    bool add(int32_t c, uint64_t width) {
        if (!counting_ || lists_[c].notes == 0) return true;
        return grow(width, at_);
    }

    bool addNote(int32_t c, uint8_t key, uint8_t velocity) {
        ListCounts& n = lists_[c];
        int32_t& count = sounding_[c][key];
        count = velocity != 0 ? count + 1 : std::max(0, count - 1);
        ++n.notes;
        if (!counting_) {
            notes_[c].push_back({at_.tick, key, velocity, static_cast<uint16_t>(at_.track)});
            return true;
        }
        if (n.notes == 1) return grow(n.bytes(), at_, n.events());
        return grow(kNoteWidth, at_);
    }

    // A song that rings out lets go of the notes its file never ended at its
    // end-of-track, so they ring out too rather than stop at the cap.
    bool endHangingNotes() {
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const std::array<int32_t, 128> sounding = sounding_[c];
            for (int32_t key = 0; key < 128; ++key) {
                for (int32_t i = 0; i < sounding[key]; ++i) {
                    if (!addNote(c, static_cast<uint8_t>(key), 0)) return false;
                }
            }
        }
        return true;
    }

    // Where the translator's messages go: the channel's lists of the image.
    bool emit(const RoutedMessage& m) override {
        const int32_t c = m.channel();
        ChannelEvents& ch = song_->channels[c];
        ListCounts& n = lists_[c];
        const bool keep = !counting_ && counted_[c].notes != 0;
        switch (m.kind) {
            case Routed::Note:
                return addNote(c, m.first, m.endsNote() ? uint8_t{0} : m.second);
            case Routed::Controller: {
                const int32_t k = m.first - 1;
                if (!checkGap(n.lastController[k], at_, "controller event")) return false;
                n.lastController[k] = at_.tick;
                ++n.controllers[k];
                if (keep) ch.controllers[k].push_back({at_.tick, m.second});
                return add(c, kControllerWidth);
            }
            case Routed::Program:
                if (!checkGap(n.lastProgram, at_, "program change")) return false;
                if (n.programs == 0) firstProgram_[c] = at_;
                n.lastProgram = at_.tick;
                ++n.programs;
                if (keep) ch.programs.push_back({at_.tick, m.first});
                return add(c, kProgramWidth);
            case Routed::PitchBend:
                if (routes_.bendCoarseMask == 0 && routes_.bendFineMask == 0 && routing_.drumGroupOn(c) < 0) {
                    ++unheardBends_;
                }
                if (!checkGap(n.lastBend, at_, "pitch bend")) return false;
                n.lastBend = at_.tick;
                ++n.bends;
                if (keep) ch.pitchBends.push_back({at_.tick, m.first, m.second});
                return add(c, kPitchBendWidth);
            case Routed::MissingProgram:
                return failAt(at_, "channel " + std::to_string(midiChannel_ + 1) + " changes to program " +
                                       std::to_string(m.first) + ", which the bank does not have; give the bank a program with midi = [" +
                                       std::to_string(m.first) + "], or change the program change");
            // A drum group's channel gets copies of the drum channel's
            // messages: the drum channel's own count them.
            case Routed::UnmappedController:
                if (routing_.drumGroupOn(c) < 0) ++droppedControllers_[m.first];
                return true;
            case Routed::Pressure:
                if (routing_.drumGroupOn(c) < 0) ++droppedPressure_;
                return true;
            case Routed::ChannelMode:
                return true;  // only live use passes them
        }
        return true;
    }

    // The image stores a list's ticks as 24-bit steps from the previous event.
    bool checkGap(uint32_t previous, const Origin& at, const char* what) {
        if (at.tick - previous <= kMaxDeltaTick) return true;
        return failAt(at, "this " + std::string(what) + " comes " + std::to_string(at.tick - previous) +
                              " ticks after the previous one; the song image stores at most " +
                              std::to_string(kMaxDeltaTick) + ", so shorten the pause or put an event (the tempo "
                              "again, say) within it");
    }

    // Told before the lists are built: a MIDI file as large as a song image
    // may hold gives an image larger than that.
    bool fitsImage() {
        uint64_t bytes = imageBase_ + kGlobalEventWidth * uint64_t{globals_};
        uint64_t events = globals_;
        for (const ListCounts& n : lists_) {
            if (n.notes == 0) continue;
            bytes += n.bytes();
            events += n.events();
        }
        if (bytes <= kMaxSongImageSize) return true;
        return fail("its " + std::to_string(events) + " events take " + std::to_string(bytes) +
                    " bytes in a song image, more than the " + std::to_string(kMaxSongImageSize) +
                    " an image may hold; split the song, or thin out dense controller and pitch-bend data");
    }

    bool finishChannels(SongData& song) {
        for (int32_t c = 0; c < kChannelCount; ++c) {
            ChannelEvents& ch = song.channels[c];
            std::vector<PendingNote>& notes = notes_[c];
            if (notes.empty()) {
                // A channel without notes has no room for other events; nothing
                // of it would sound anyway.
                ch = ChannelEvents{};
                continue;
            }
            orderSameTickNotes(notes);
            ch.notes.reserve(notes.size());
            uint32_t previous = 0;
            for (const PendingNote& n : notes) {
                if (!checkGap(previous, n.origin(), "note event")) return false;
                previous = n.tick;
                ch.notes.push_back(n.note());
            }
            std::vector<PendingNote>().swap(notes);
            ChannelSetup setup = bank_.channels[routing_.setupOf(c)];
            if (routing_.drumGroupOn(c) >= 0) setup.program = routes_.drumProgram[routing_.drumGroupOn(c)];
            const bool startsBeforeChange = ch.programs.empty() || ch.programs.front().tick > ch.notes.front().tick;
            if (setup.program != 0 && (ch.programs.empty() || ch.programs.front().tick != 0)) {
                ch.programs.insert(ch.programs.begin(), {0, static_cast<uint8_t>(setup.program)});
                if (ch.programs.size() > 1 && ch.programs[1].tick > kMaxDeltaTick) {
                    return failAt(firstProgram_[c], "this program change comes more than " + std::to_string(kMaxDeltaTick) +
                                                           " ticks after the channel's start, more than a song image "
                                                           "stores; move it earlier or put an event before it");
                }
            } else if (setup.program == 0 && startsBeforeChange && bank_.programNumbered(0) == nullptr) {
                report_.warnings.push_back("channel " + std::to_string(routing_.setupOf(c) + 1) +
                                           " plays before any program change and the bank has no program 0; it "
                                           "plays the bank's first program, " +
                                           std::to_string(bank_.programs.front().number));
            }
        }
        return true;
    }

    void warnAboutDropped() {
        if (!droppedControllers_.empty()) {
            size_t total = 0;
            std::string numbers;
            for (const auto& [cc, count] : droppedControllers_) {
                total += count;
                numbers += (numbers.empty() ? "" : ", ") + std::to_string(cc);
            }
            report_.warnings.push_back(std::to_string(total) + " controller events left out: controllers " + numbers +
                                       " drive none of the synthesizer's controllers (see the bank's [controllers])");
        }
        if (droppedPressure_ != 0) {
            report_.warnings.push_back(std::to_string(droppedPressure_) +
                                       " pressure (aftertouch) events left out: the synthesizer has no pressure input");
        }
        if (unheardBends_ != 0) {
            report_.warnings.push_back(std::to_string(unheardBends_) +
                                       " pitch bends kept but unheard: the bank routes no controller to the bend "
                                       "(see pitch-bend in the bank's [controllers])");
        }
        if (malformedTimings_ != 0) {
            report_.warnings.push_back(
                "track " + std::to_string(firstMalformedTiming_.track) + ", tick " +
                std::to_string(firstMalformedTiming_.tick) + ": " + std::to_string(malformedTimings_) +
                " tempo or time-signature events of the wrong length (a tempo holds 3 bytes, a time signature 4) "
                "are left out, the first here; the tempo stays as it was before them, so save the file again "
                "from the sequencer");
        }
        if (droppedSysex_ != 0) {
            report_.warnings.push_back(std::to_string(droppedSysex_) +
                                       " system-exclusive messages left out: the synthesizer takes none");
        }
    }

    // Microseconds × ticks per beat from tick 0 to `tick`, by the song's tempo events.
    static uint64_t timeAt(const SongData& song, uint32_t tick) {
        uint64_t time = 0;
        uint32_t from = 0;
        uint32_t tempo = kDefaultTempo;
        for (const GlobalEvent& g : song.globalEvents) {
            if (g.tick >= tick) break;
            time += uint64_t{g.tick - from} * tempo;
            from = g.tick;
            tempo = g.tempo;
        }
        return time + uint64_t{tick - from} * tempo;
    }

    // The tick at which `seconds` have passed since `tick` (rounded up).
    static uint32_t tickAfter(const SongData& song, uint32_t tick, double seconds) {
        uint32_t tempo = kDefaultTempo;
        for (const GlobalEvent& g : song.globalEvents) {
            if (g.tick > tick) break;
            tempo = g.tempo;
        }
        // Tempo changes after the end are none of the ring-out's business.
        const double ticks = std::ceil(seconds * 1e6 / tempo * song.ticksPerBeat);
        return static_cast<uint32_t>(std::min<double>(tick + ticks, 0xFFFFFFF0u));
    }

    // The tick of two samples nearest the time of `tick`, by the tempo
    // events and ticks per beat of `timing`.
    static uint32_t exactTickOf(const SongData& timing, uint32_t tick) {
        const uint64_t divisor = uint64_t{20000} * timing.ticksPerBeat;
        return static_cast<uint32_t>((timeAt(timing, tick) * 441 + divisor / 2) / divisor);
    }

    // Every event moves to its time in ticks of two samples (at 44100 Hz)
    // and one tempo: each gap between events is then a whole number of
    // samples, so the player's dropped fractions of a sample cannot add up.
    // A file whose events lie too far apart for the image at that grain
    // keeps its own ticks.
    void keepTimeExactly(SongData& song) {
        const auto at = [&](uint32_t tick) { return exactTickOf(song, tick); };
        SongData out = song;
        bool fits = true;
        const auto move = [&](auto& list) {
            uint32_t previous = 0;
            for (auto& e : list) {
                e.tick = at(e.tick);
                fits = fits && e.tick - previous <= kMaxDeltaTick;
                previous = e.tick;
            }
        };
        uint32_t first = 0xFFFFFFFFu;
        for (ChannelEvents& ch : out.channels) {
            move(ch.notes);
            move(ch.programs);
            move(ch.pitchBends);
            for (auto& list : ch.controllers) move(list);
            if (!ch.notes.empty()) first = std::min(first, ch.notes.front().tick);
            if (!ch.programs.empty()) first = std::min(first, ch.programs.front().tick);
            if (!ch.pitchBends.empty()) first = std::min(first, ch.pitchBends.front().tick);
            for (auto& list : ch.controllers) {
                if (!list.empty()) first = std::min(first, list.front().tick);
            }
        }
        // Notes of different ticks of the file can meet at one tick here (a
        // tempo of 0, or ticks finer than two samples): they are ordered
        // again as the notes of one tick, as the image's ticks are all that
        // the player, and a compile of the decompiled song, go by.
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const std::vector<NoteEvent>& was = song.channels[c].notes;
            std::vector<NoteEvent>& now = out.channels[c].notes;
            bool met = false;
            for (size_t i = 1; i < now.size() && !met; ++i) {
                met = now[i].tick == now[i - 1].tick && was[i].tick != was[i - 1].tick;
            }
            if (!met) continue;
            std::vector<PendingNote> pending;
            pending.reserve(now.size());
            for (const NoteEvent& n : now) pending.push_back({n.tick, n.key, n.velocity, 0});
            orderSameTickNotes(pending);
            for (size_t i = 0; i < now.size(); ++i) now[i] = pending[i].note();
        }
        move(out.globalEvents);
        for (GlobalEvent& g : out.globalEvents) g.tempo = kExactTempo;
        // The one tempo holds from the first event on.
        if (out.globalEvents.empty() || (first != 0xFFFFFFFFu && out.globalEvents.front().tick > first)) {
            out.globalEvents.insert(out.globalEvents.begin(), {first == 0xFFFFFFFFu ? 0 : first, kExactTempo, 4, 4, 8});
            fits = fits && (out.globalEvents.size() < 2 || out.globalEvents[1].tick - first <= kMaxDeltaTick);
        }
        out.endTick = at(song.endTick);
        out.ticksPerBeat = kExactTicksPerBeat;
        if (!fits) {
            report_.warnings.push_back("events lie too far apart to time them to the sample; the song keeps the "
                                       "file's ticks, and its timing may drift by a few hundredths of a percent");
            return;
        }
        // Kept to find a place in the file from a tick of the image.
        fileTiming_.globalEvents = std::move(song.globalEvents);
        fileTiming_.ticksPerBeat = song.ticksPerBeat;
        timedExactly_ = true;
        song = std::move(out);
    }

    // The image's tick of a tick of the file.
    uint32_t imageTickOf(uint32_t tick) const {
        return timedExactly_ ? exactTickOf(fileTiming_, tick) : tick;
    }

    // The first tick of the file that lands on the image's `tick` or after.
    uint32_t fileTickOf(uint32_t tick) const {
        uint64_t low = 0, high = 0xFFFFFFFFu;
        while (low < high) {
            const uint64_t middle = (low + high) / 2;
            if (imageTickOf(static_cast<uint32_t>(middle)) >= tick) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return static_cast<uint32_t>(low);
    }

    // The first event of the file at `tick` or after it (strictly after:
    // `after`), or the song's end-of-track.
    Origin eventFrom(uint32_t tick, bool after) {
        midi_.restart();
        const MidiEvent* e = nullptr;
        uint32_t track = 0;
        while (midi_.next(e, track)) {
            if (e->tick > tick || (!after && e->tick == tick)) return {track, e->tick};
        }
        return {endTrack_, fileEndTick_};
    }

    // The last tick of any event.
    static uint32_t lastEventTick(const SongData& song) {
        uint32_t last = song.globalEvents.empty() ? 0 : song.globalEvents.back().tick;
        for (const ChannelEvents& ch : song.channels) {
            if (!ch.notes.empty()) last = std::max(last, ch.notes.back().tick);
            if (!ch.programs.empty()) last = std::max(last, ch.programs.back().tick);
            if (!ch.pitchBends.empty()) last = std::max(last, ch.pitchBends.back().tick);
            for (const auto& list : ch.controllers) {
                if (!list.empty()) last = std::max(last, list.back().tick);
            }
        }
        return last;
    }

    // The song plays until its last end-of-track, `ringTicks` more to let the
    // sound die away: an event there (the tempo again) holds the player.
    static void endAtEndOfTrack(SongData& song, uint32_t ringTicks) {
        song.endTick += ringTicks;
        if (lastEventTick(song) >= song.endTick) return;
        GlobalEvent g = song.globalEvents.empty() ? GlobalEvent{0, kDefaultTempo, 4, 4, 8} : song.globalEvents.back();
        // Repeats on the way where the end lies further than one step of the list reaches.
        uint32_t from = song.globalEvents.empty() ? 0 : g.tick;
        while (song.endTick - from > kMaxDeltaTick) {
            from += kMaxDeltaTick;
            g.tick = from;
            song.globalEvents.push_back(g);
        }
        g.tick = song.endTick;
        song.globalEvents.push_back(g);
    }

    // How long after its end the song's sound takes to fall below −90 dBFS,
    // in ticks, at most the bank's ring-out: the song's last seconds are
    // played from the state they start in (programs, controllers, bends and
    // the notes that sound then) and listened to past the end.
    uint32_t ringOut(const SongData& song) {
        const int32_t cap = bank_.midiFiles.ringOutSeconds;
        if (cap <= 0) return 0;
        const uint32_t end = song.endTick;
        const uint32_t capEnd = tickAfter(song, end, cap);
        uint32_t from = 0;
        {
            // The window's first tick: far enough back for the notes to build up.
            const uint64_t endTime = timeAt(song, end);
            const auto window = static_cast<uint64_t>(kRingOutWindowSeconds * 1e6 * song.ticksPerBeat);
            uint32_t lo = 0, hi = end;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (endTime - timeAt(song, mid) > window) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            from = lo;
        }
        SongData tail;
        tail.ticksPerBeat = song.ticksPerBeat;
        tail.endTick = capEnd;
        tail.globals = song.globals;
        tail.patches = song.patches;
        tail.speech = song.speech;
        GlobalEvent now{from, kDefaultTempo, 4, 4, 8};
        for (const GlobalEvent& g : song.globalEvents) {
            if (g.tick <= from) {
                now = g;
                now.tick = from;
            }
        }
        tail.globalEvents.push_back(now);
        for (const GlobalEvent& g : song.globalEvents) {
            if (g.tick > from && g.tick <= end) tail.globalEvents.push_back(g);
        }
        // Events at the end and at the cap: the first tells where the end
        // lies in the render, the second holds the player until the cap.
        for (const uint32_t tick : {end, capEnd}) {
            if (tail.globalEvents.back().tick == tick) continue;
            GlobalEvent g = tail.globalEvents.back();
            g.tick = tick;
            tail.globalEvents.push_back(g);
        }
        const auto state = [from](const auto& list, auto& out) {
            const auto* last = static_cast<decltype(&list.front())>(nullptr);
            for (const auto& e : list) {
                if (e.tick < from) last = &e;
            }
            if (last != nullptr) {
                out.push_back(*last);
                out.back().tick = from;
            }
            for (const auto& e : list) {
                if (e.tick >= from) out.push_back(e);
            }
        };
        for (int32_t c = 0; c < kChannelCount; ++c) {
            const ChannelEvents& ch = song.channels[c];
            ChannelEvents& out = tail.channels[c];
            if (ch.notes.empty()) continue;
            state(ch.programs, out.programs);
            state(ch.pitchBends, out.pitchBends);
            for (int32_t k = 0; k < kControllerCount; ++k) state(ch.controllers[k], out.controllers[k]);
            std::array<std::vector<uint8_t>, 128> sounding;  // velocities of the notes held at `from`
            for (const NoteEvent& n : ch.notes) {
                if (n.tick >= from) break;
                std::vector<uint8_t>& v = sounding[n.key];
                if (n.velocity != 0) {
                    v.push_back(n.velocity);
                } else if (!v.empty()) {
                    v.erase(v.begin());
                }
            }
            for (int32_t key = 0; key < 128; ++key) {
                for (uint8_t v : sounding[key]) out.notes.push_back({from, static_cast<uint8_t>(key), v});
            }
            for (const NoteEvent& n : ch.notes) {
                if (n.tick >= from) out.notes.push_back(n);
            }
            if (out.notes.empty()) out = ChannelEvents{};
        }
        std::vector<uint8_t> image;
        std::string error;
        if (!writeSongImage(tail, image, error)) return capEnd - end;
        auto player = std::make_unique<SongPlayer>();
        player->engine.setRandomSeed(1);
        player->exportThreads = 1;
        if (!player->open(image.data(), image.size(), kMeasureRate)) return capEnd - end;
        player->play(0);
        std::vector<StereoFrame> block(256);
        uint64_t frame = 0, endFrame = UINT64_MAX, lastLoud = 0;
        while (player->state() == PlayState::Playing) {
            const uint32_t n = std::min<uint32_t>(player->samplesToNext, 256);
            if (n != 0) {
                player->renderEngine(&block[0].left, n, false);
                player->samplesToNext -= n;
                for (uint32_t i = 0; i < n; ++i) {
                    if (std::fabs(block[i].left) > kSilence || std::fabs(block[i].right) > kSilence) {
                        lastLoud = frame + i;
                    }
                }
                frame += n;
            }
            if (player->samplesToNext == 0) {
                player->advance();
                if (endFrame == UINT64_MAX && player->currentTick >= end) endFrame = frame;
            }
        }
        if (endFrame == UINT64_MAX || lastLoud < endFrame) return 0;
        const double seconds = static_cast<double>(lastLoud - endFrame) / kMeasureRate + kRingOutMarginSeconds;
        return std::min(tickAfter(song, end, seconds), capEnd) - end;
    }

    MergedEvents& midi_;
    const Bank& bank_;
    const std::string& name_;
    CompileReport& report_;
    std::string& error_;
    MidiRoutes routes_;
    MidiRouting routing_;
    SongData* song_ = nullptr;
    Origin at_{};               // the event being translated
    int32_t midiChannel_ = 0;   // its MIDI channel
    std::array<std::vector<PendingNote>, kChannelCount> notes_;
    std::array<bool, kMidiChannels> used_{};       // channels with any channel message
    std::array<bool, kMidiChannels> notesOn_{};    // channels with note messages
    std::array<bool, kMaxDrumGroups> played_{};    // drum groups the drum channel strikes
    bool speechNotes_ = false;                     // MIDI channel 16 plays notes
    bool counting_ = true;
    uint64_t imageBase_ = 0;                       // what an image takes without events
    uint64_t bytes_ = 0, events_ = 0;              // the image so far, while counting
    size_t globals_ = 0;                           // global events
    std::array<ListCounts, kChannelCount> lists_;  // this pass
    std::array<ListCounts, kChannelCount> counted_;  // the counting pass
    std::array<std::array<int32_t, 128>, kChannelCount> sounding_{};  // notes on per key
    std::array<Origin, kChannelCount> firstProgram_{};
    uint32_t endTrack_ = 1;
    uint32_t fileEndTick_ = 0;     // the file's last end-of-track
    SongData fileTiming_;          // the file's tempo map, once the image is timed exactly
    bool timedExactly_ = false;
    std::map<int32_t, size_t> droppedControllers_;
    size_t droppedPressure_ = 0;
    size_t unheardBends_ = 0;
    size_t droppedSysex_ = 0;
    size_t malformedTimings_ = 0;  // tempo events not of 3 bytes, time signatures of fewer than 4
    Origin firstMalformedTiming_{0, 0};
    bool zeroTempoTold_ = false;
};

// The caller puts the channel in the low four bits of the status.
MidiEvent channelEvent(uint32_t tick, uint8_t status, uint8_t a, uint8_t b) {
    MidiEvent e{};
    e.tick = tick;
    e.status = status;
    e.data1 = a;
    e.data2 = b;
    return e;
}

// The payload packs the data bytes with the first one highest, and length says how many there are;
// the compiling pass checks that length before it accepts a tempo or signature.
MidiEvent metaEvent(uint32_t tick, uint8_t type, uint32_t payload, uint32_t length) {
    MidiEvent e{};
    e.tick = tick;
    e.status = kMetaStatus;
    e.data1 = type;
    e.payload = payload;
    e.length = length;
    return e;
}

}  // namespace

namespace {

// A file with lyrics is compiled from its events in memory, which the lyrics
// rewrite: `midi` is changed.
bool compileSung(MidiFile& midi, const Bank& bank, const std::string& midiName, SongData& song,
                 CompileReport& report, std::string& error) {
    Bank sungBank = bank;
    LyricsReport lyrics;
    const bool placed = applyLyrics(midi, sungBank, bank.lyrics, midiName, LyricTiming{}, lyrics, error);
    report.warnings = lyrics.warnings;
    report.unpronounced = lyrics.slips;
    report.unpronouncedCount = lyrics.slipCount;
    report.sungChannel = lyrics.sungChannel;
    if (!placed) return false;
    HeldEvents events(midi);
    Compiler compiler(events, sungBank, midiName, report, error);
    return compiler.compile(song);
}

}  // namespace

bool compileSong(const MidiFile& midi, const Bank& bank, const std::string& midiName, SongData& song,
                 CompileReport& report, std::string& error) {
    report = CompileReport{};
    if (hasLyrics(midi, bank.lyrics)) {
        MidiFile sung = midi;
        return compileSung(sung, bank, midiName, song, report, error);
    }
    HeldEvents events(midi);
    Compiler compiler(events, bank, midiName, report, error);
    return compiler.compile(song);
}

namespace {

// The song's lists are let go once the image holds them.
bool written(SongData& song, const std::string& midiName, std::vector<uint8_t>& image, std::string& error) {
    std::string writeError;
    const bool made = writeSongImage(song, image, writeError);
    song = SongData{};
    if (!made) error = midiName + ": " + writeError;
    return made;
}

}  // namespace

std::vector<std::string> unpronouncedMessages(const CompileReport& report, const std::string& midiName,
                                              const std::string& remedy, const std::string& remedyForMore) {
    constexpr size_t kTold = LyricsReport::kSlipsKept;
    const std::vector<LyricSlip>& slips = report.unpronounced;
    std::vector<std::string> messages;
    for (size_t i = 0; i < slips.size() && i < kTold; ++i) {
        messages.push_back(midiName + ": " + slips[i].where + ": cannot sing \"" + slips[i].word + "\": " +
                           slips[i].why + remedy);
    }
    if (report.unpronouncedCount > kTold) {
        messages.push_back(midiName + ": " + slips.back().where + ": and " +
                           std::to_string(report.unpronouncedCount - kTold) +
                           " more words up to here the singer cannot say" + remedyForMore);
    }
    return messages;
}

bool compileSongImage(const uint8_t* midiData, size_t midiSize, const Bank& bank, const std::string& midiName,
                      std::vector<uint8_t>& image, CompileReport& report, std::string& error) {
    report = CompileReport{};
    // Checked whole first, so that a fault anywhere is told as reading the
    // file would tell it; then compiled straight from the bytes, which a
    // dense file holds in far less memory than its events would take.
    MidiFileBytes file;
    MidiError midiError;
    if (!scanMidiFile(midiData, midiSize, file, midiError)) {
        error = midiError.describe(midiName);
        return false;
    }
    SongData song;
    if (file.sungText || !bank.lyrics.empty()) {
        // Sung, still from the bytes: the lyrics keep only the sung track's
        // notes and their own plan, and the rewritten track is made as the
        // compiler reads it.
        Bank sungBank = bank;
        LyricsReport lyrics;
        SungTrackPlan plan;
        const bool placed =
            planLyrics(ByteTracks(file), sungBank, bank.lyrics, midiName, LyricTiming{}, lyrics, plan, error, false);
        report.warnings = lyrics.warnings;
        report.unpronounced = lyrics.slips;
        report.unpronouncedCount = lyrics.slipCount;
        report.sungChannel = lyrics.sungChannel;
        if (!placed) return false;
        SungFileEvents events(file, plan);
        Compiler compiler(events, sungBank, midiName, report, error);
        return compiler.compile(song) && written(song, midiName, image, error) && compiler.playable(image);
    }
    FileEvents events(file);
    Compiler compiler(events, bank, midiName, report, error);
    return compiler.compile(song) && written(song, midiName, image, error) && compiler.playable(image);
}

namespace {

// Where a decompile puts its tracks: a MIDI file in memory, or its bytes.
class TrackSink {
public:
    virtual void start(uint16_t division, uint16_t tracks) = 0;
    virtual void beginTrack(const std::string& name) = 0;
    virtual void add(const MidiEvent& event) = 0;
    virtual void endTrack() = 0;

protected:
    ~TrackSink() = default;
};

class FileSink final : public TrackSink {
public:
    explicit FileSink(MidiFile& midi) : midi_(midi) {}
    void start(uint16_t division, uint16_t) override {
        midi_ = MidiFile{};
        midi_.format = 1;
        midi_.division = division;
    }
    void beginTrack(const std::string& name) override {
        midi_.tracks.emplace_back();
        midi_.tracks.back().name = name;
    }
    void add(const MidiEvent& event) override { midi_.tracks.back().events.push_back(event); }
    void endTrack() override {}

private:
    MidiFile& midi_;
};

class BytesSink final : public TrackSink {
public:
    void start(uint16_t division, uint16_t tracks) override { writer_ = std::make_unique<MidiFileWriter>(division, tracks); }
    void beginTrack(const std::string& name) override { writer_->beginTrack(name); }
    void add(const MidiEvent& event) override { writer_->add(event); }
    void endTrack() override { writer_->endTrack(); }
    std::vector<uint8_t> take() { return writer_ ? writer_->take() : std::vector<uint8_t>{}; }

private:
    std::unique_ptr<MidiFileWriter> writer_;
};

// One list of a channel as the player steps through it: a step takes one
// event of a program, controller or bend list and every note of the tick,
// so a list's second event at one tick comes a step later.
struct SteppedList {
    size_t size = 0;
    bool stepped = true;  // false: the notes, all in the tick's first step
    std::function<uint32_t(size_t)> tick;
    std::function<MidiEvent(size_t)> event;
    size_t next = 0;
    uint32_t step = 0;

    bool done() const { return next >= size; }
    void advance() {
        ++next;
        if (!stepped || done()) return;
        step = tick(next) == tick(next - 1) ? step + 1 : 0;
    }
};

bool decompileInto(const SongData& song, TrackSink& sink, Bank& bank, std::vector<std::string>& warnings,
                   std::string& error) {
    if (!bankFromBlocks(song.patches, song.globals, song.speech, bank, warnings, error)) return false;
    if (song.ticksPerBeat == 0) {
        error = "0 ticks per beat cannot be played or written to a MIDI file";
        return false;
    }
    uint16_t division = 0;
    if (song.ticksPerBeat > kMaxMidiDivision) {
        // The header holds 15 bits: the bank carries the true count, and the
        // compiler takes it from there.
        bank.ticksPerBeat = song.ticksPerBeat;
        division = kMaxMidiDivision;
        warnings.push_back("the song counts " + std::to_string(song.ticksPerBeat) +
                           " ticks per beat, more than a MIDI file's header holds: song.mid says " +
                           std::to_string(kMaxMidiDivision) + " and bank.toml's ticks-per-beat gives the true "
                           "count, so that the two compile back to the same image; other programs play song.mid "
                           "at another speed");
    } else {
        division = static_cast<uint16_t>(song.ticksPerBeat);
    }
    for (const GlobalEvent& g : song.globalEvents) {
        if (g.tick <= song.endTick && g.tempo > kMaxMidiTempo) {
            error = "the tempo " + std::to_string(g.tempo) + " at tick " + std::to_string(g.tick) +
                    " cannot be written to a MIDI file (1.." + std::to_string(kMaxMidiTempo) + " microseconds per beat)";
            return false;
        }
    }
    uint16_t tracks = 1;
    for (const ChannelEvents& ch : song.channels) tracks += ch.notes.empty() ? 0 : 1;
    sink.start(division, tracks);
    size_t unplayed = 0;
    std::vector<uint32_t> oddSignatures;  // ticks of time signatures whose denominator is no power of two

    sink.beginTrack("tempo");
    for (const GlobalEvent& g : song.globalEvents) {
        if (g.tick > song.endTick) {
            ++unplayed;
            continue;
        }
        int32_t power = 0;
        while (power < 8 && (1u << power) != g.denominator) ++power;
        if (power == 8) {
            // Never heard: the player keeps the signature but does not use it.
            power = 0;
            while (power < 7 && (2u << power) <= g.denominator) ++power;
            oddSignatures.push_back(g.tick);
        }
        sink.add(metaEvent(g.tick, kMetaTempo, g.tempo, 3));
        const uint32_t signature = (uint32_t{g.numerator} << 24) | (static_cast<uint32_t>(power) << 16) |
                                   (24u << 8) | g.third;
        sink.add(metaEvent(g.tick, kMetaTimeSignature, signature, 4));
    }
    sink.add(metaEvent(song.endTick, kMetaEndOfTrack, 0, 0));
    sink.endTrack();

    // The synthesizer ignores a change to a program past the end of the
    // patch table (the channel keeps its program), and a MIDI file's change
    // to it would name a program the bank does not have: such changes are
    // left out. The table ends where the first patch begins.
    size_t tableEntries = 0;
    for (size_t limit = song.patches.size() / 4; tableEntries < limit; ++tableEntries) {
        limit = std::min<size_t>(limit, patchOffset(song.patches.data(), static_cast<int32_t>(tableEntries)) / 4);
    }
    size_t pastTable = 0;
    std::string firstPastTable;

    for (int32_t c = 0; c < kChannelCount; ++c) {
        const ChannelEvents& ch = song.channels[c];
        if (ch.notes.empty()) continue;
        // Lists in the order a step sends them: program, controllers 1..7,
        // pitch bend, notes; merged by tick and step, the earlier list first
        // (so a list's second event at one tick follows the notes). Merged as
        // they are written: an image holds millions of events.
        const auto channel = static_cast<uint8_t>(c);
        std::vector<SteppedList> lists;
        const auto list = [&lists](const auto& events, auto make, bool stepped) {
            SteppedList l;
            l.size = events.size();
            l.stepped = stepped;
            const auto* all = &events;
            l.tick = [all](size_t i) { return (*all)[i].tick; };
            l.event = [all, make](size_t i) { return make((*all)[i]); };
            lists.push_back(std::move(l));
        };
        std::vector<ProgramEvent> programs;  // held until the channel is written: its list reads it
        programs.reserve(ch.programs.size());
        for (const ProgramEvent& p : ch.programs) {
            if (p.program < tableEntries) {
                programs.push_back(p);
            } else if (pastTable++ == 0) {
                firstPastTable = "channel " + std::to_string(c + 1) + " at tick " + std::to_string(p.tick);
            }
        }
        list(programs, [channel](const ProgramEvent& p) { return channelEvent(p.tick, 0xC0 | channel, p.program, 0); },
             true);
        for (int32_t k = 0; k < kControllerCount; ++k) {
            const auto cc = static_cast<uint8_t>(bank.controllers[k]);
            list(ch.controllers[k],
                 [channel, cc](const ControllerEvent& e) { return channelEvent(e.tick, 0xB0 | channel, cc, e.value); },
                 true);
        }
        list(ch.pitchBends,
             [channel](const PitchBendEvent& b) { return channelEvent(b.tick, 0xE0 | channel, b.low, b.high); }, true);
        list(ch.notes,
             [channel](const NoteEvent& n) {
                 return n.velocity == 0 ? channelEvent(n.tick, 0x80 | channel, n.key, kNoteOffVelocity)
                                        : channelEvent(n.tick, 0x90 | channel, n.key, n.velocity);
             },
             false);
        sink.beginTrack("channel " + std::to_string(c + 1));
        uint32_t last = 0;
        while (true) {
            SteppedList* first = nullptr;
            uint32_t firstTick = 0;
            for (SteppedList& l : lists) {
                if (l.done()) continue;
                const uint32_t t = l.tick(l.next);
                if (first == nullptr || t < firstTick || (t == firstTick && l.step < first->step)) {
                    first = &l;
                    firstTick = t;
                }
            }
            if (first == nullptr) break;
            if (firstTick > song.endTick) {
                ++unplayed;
            } else {
                sink.add(first->event(first->next));
                last = firstTick;
            }
            first->advance();
        }
        sink.add(metaEvent(last, kMetaEndOfTrack, 0, 0));
        sink.endTrack();
    }
    if (!oddSignatures.empty()) {
        warnings.push_back(std::to_string(oddSignatures.size()) + " time signatures (the first at tick " +
                           std::to_string(oddSignatures.front()) +
                           ") have a denominator that is no power of two, which a MIDI file cannot hold; song.mid "
                           "gives the power of two below it. The time signature is never heard: the recompiled "
                           "image plays the same but its bytes differ");
    }
    if (pastTable != 0) {
        warnings.push_back(std::to_string(pastTable) + " program changes (the first on " + firstPastTable +
                           ") select a program past the end of the patch table, which the synthesizer ignores; they "
                           "are left out, and the recompiled image plays the same but its bytes differ");
    }
    if (unplayed != 0) {
        warnings.push_back(std::to_string(unplayed) + " events after the end tick " + std::to_string(song.endTick) +
                           " are never played and are left out; the recompiled image plays the same but its bytes "
                           "differ");
    }
    if (!song.channels[kSpeechChannel].notes.empty() && bank.speech.empty()) {
        bank.speechChannel = SpeechChannel::Sing;
    }
    return true;
}

}  // namespace

bool decompileSong(const SongData& song, MidiFile& midi, Bank& bank, std::vector<std::string>& warnings,
                   std::string& error) {
    FileSink sink(midi);
    return decompileInto(song, sink, bank, warnings, error);
}

bool decompileSongToFile(const SongData& song, std::vector<uint8_t>& midiFile, Bank& bank,
                         std::vector<std::string>& warnings, std::string& error) {
    BytesSink sink;
    if (!decompileInto(song, sink, bank, warnings, error)) return false;
    midiFile = sink.take();
    return true;
}

}  // namespace ml::authoring
