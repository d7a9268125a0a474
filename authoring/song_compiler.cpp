#include "authoring/song_compiler.h"

#include "authoring/midi_routing.h"

#include <algorithm>
#include <array>
#include <cmath>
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
    uint32_t track;
    uint32_t tick;
};

struct ChannelOrigins {
    std::vector<Origin> notes, programs, pitchBends;
    std::array<std::vector<Origin>, kControllerCount> controllers;
};

// Note events of one channel with their origins, in merged order.
struct PendingNote {
    NoteEvent note;
    Origin origin;
};

// A note-off that ends a note sounding since an earlier tick moves before a
// note-on of its key at the same tick; everything else keeps its order. Such
// offs go right before the first note-on of their key already placed at
// that tick (after any moved there before them), or at the end when there
// is none yet. In one pass per tick: a tick can hold hundreds of thousands.
void orderSameTickNotes(std::vector<PendingNote>& notes) {
    constexpr size_t kNone = SIZE_MAX;
    std::array<int32_t, 128> sounding{};
    std::array<int32_t, 128> earlyOffs{};
    std::array<size_t, 128> firstOn;                   // index in `placed` of the key's first note-on
    std::array<std::vector<PendingNote>, 128> before;  // offs that go before that note-on
    std::vector<PendingNote> placed;
    std::vector<PendingNote> out;
    out.reserve(notes.size());
    size_t i = 0;
    while (i < notes.size()) {
        size_t j = i;
        while (j < notes.size() && notes[j].note.tick == notes[i].note.tick) ++j;
        firstOn.fill(kNone);
        placed.clear();
        bool moved = false;
        for (size_t k = i; k < j; ++k) {
            const PendingNote& e = notes[k];
            const uint8_t key = e.note.key;
            if (e.note.velocity == 0 && sounding[key] > earlyOffs[key]) {
                ++earlyOffs[key];
                if (firstOn[key] != kNone) {
                    before[key].push_back(e);
                    moved = true;
                    continue;
                }
            } else if (e.note.velocity != 0 && firstOn[key] == kNone) {
                firstOn[key] = placed.size();
            }
            placed.push_back(e);
        }
        for (size_t k = 0; k < placed.size(); ++k) {
            const uint8_t key = placed[k].note.key;
            if (moved && firstOn[key] == k && !before[key].empty()) {
                out.insert(out.end(), before[key].begin(), before[key].end());
                before[key].clear();
            }
            out.push_back(placed[k]);
        }
        for (size_t k = i; k < j; ++k) {
            const uint8_t key = notes[k].note.key;
            earlyOffs[key] = 0;
            if (notes[k].note.velocity != 0) {
                ++sounding[key];
            } else if (sounding[key] > 0) {
                --sounding[key];
            }
        }
        i = j;
    }
    notes = std::move(out);
}

class Compiler : private RoutedSink {
public:
    Compiler(const MidiFile& midi, const Bank& bank, const std::string& name, CompileReport& report,
             std::string& error)
        : midi_(midi), bank_(bank), name_(name), report_(report), error_(error) {}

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
        if (bank_.ticksPerBeat == 0 && midi_.division == 0) return fail("the header gives 0 ticks per quarter note");
        if (bank_.programs.empty()) return fail("the bank has no programs");
        routes_ = midiRoutes(bank_);
        routing_.start(routes_, false);
        song = SongData{};
        song_ = &song;
        song.ticksPerBeat = bank_.ticksPerBeat != 0 ? bank_.ticksPerBeat : midi_.division;

        if (midi_.tracks.empty()) {
            report_.warnings.push_back("the file holds no tracks, so the song is silent and has no length; save it "
                                       "again from the sequencer with its tracks");
        }
        for (size_t t = 0; t < midi_.tracks.size(); ++t) {
            const MidiTrack& track = midi_.tracks[t];
            if (track.bytesAfterEnd == 0) continue;
            report_.warnings.push_back("track " + std::to_string(t + 1) + ", tick " +
                                       std::to_string(track.events.back().tick) + ": " +
                                       std::to_string(track.bytesAfterEnd) +
                                       " bytes after the track's end-of-track event are left out; move its events "
                                       "before the end of the track");
        }
        mergeTracks();
        if (!chooseChannels()) return false;
        placeDrums();
        if (!events(song)) return false;
        if (!fitsImage(song)) return false;
        if (!finishChannels(song)) return false;
        song.globals = buildGlobals(bank_);
        song.patches = buildPatchMap(bank_);
        song.speech = buildSpeech(bank_);
        if (bank_.midiFiles.exactTiming) keepTimeExactly(song);
        if (bank_.midiFiles.ringOutSeconds >= 0) endAtEndOfTrack(song, ringOut(song));
        warnAboutDropped();
        return true;
    }

private:
    // Eight bytes an event: a dense file holds millions of them.
    struct Merged {
        uint32_t track;  // from 1
        uint32_t index;  // in the track's events
    };
    const MidiEvent& eventOf(const Merged& m) const { return midi_.tracks[m.track - 1].events[m.index]; }

    bool fail(const std::string& message) {
        error_ = name_ + ": " + message;
        return false;
    }

    bool failAt(const Origin& at, const std::string& message) {
        error_ = name_ + ": track " + std::to_string(at.track) + ", tick " + std::to_string(at.tick) + ": " + message;
        return false;
    }

    // Every track is in tick order already: merged by tick, the earlier
    // track first at a tick and each track in its own order. Merged in one
    // pass into a list made at its size, since a sort would want a second
    // list as large for millions of events.
    void mergeTracks() {
        size_t total = 0;
        for (const MidiTrack& t : midi_.tracks) total += t.events.size();
        merged_.reserve(total);
        struct Next {
            uint32_t tick;
            uint32_t track;  // from 0
            size_t index;
        };
        const auto later = [](const Next& a, const Next& b) { return a.tick != b.tick ? a.tick > b.tick : a.track > b.track; };
        std::vector<Next> heads;
        for (size_t t = 0; t < midi_.tracks.size(); ++t) {
            if (!midi_.tracks[t].events.empty()) heads.push_back({midi_.tracks[t].events[0].tick, static_cast<uint32_t>(t), 0});
        }
        std::make_heap(heads.begin(), heads.end(), later);
        while (!heads.empty()) {
            std::pop_heap(heads.begin(), heads.end(), later);
            Next& n = heads.back();
            const std::vector<MidiEvent>& events = midi_.tracks[n.track].events;
            // The rest of this track up to the next track's tick goes in one run.
            const uint32_t until = heads.size() > 1 ? heads.front().tick : UINT32_MAX;
            const uint32_t nextTrack = heads.size() > 1 ? heads.front().track : UINT32_MAX;
            while (n.index < events.size() &&
                   (events[n.index].tick < until || (events[n.index].tick == until && n.track < nextTrack))) {
                merged_.push_back({n.track + 1, static_cast<uint32_t>(n.index)});
                ++n.index;
            }
            if (n.index < events.size()) {
                n.tick = events[n.index].tick;
                std::push_heap(heads.begin(), heads.end(), later);
            } else {
                heads.pop_back();
            }
        }
    }

    // MIDI channel 16 sings when the bank has texts; otherwise its music moves
    // to a channel the file leaves unused.
    bool chooseChannels() {
        std::array<bool, kMidiChannels> used{};
        bool speechNotes = false;
        for (const Merged& m : merged_) {
            const uint8_t status = eventOf(m).status;
            if (status >= 0xF0) continue;
            used[status & 15] = true;
            speechNotes = speechNotes || ((status & 15) == kSpeechChannel && (status & 0xF0) == 0x90);
        }
        if (!speechNotes || bank_.sings()) {
            routing_.placeChannel16(kSpeechChannel);
            return true;
        }
        uint32_t usedChannels = 0;
        for (int32_t c = 0; c < kMidiChannels; ++c) usedChannels |= used[c] ? 1u << c : 0u;
        const int32_t target = routing_.freeChannelFor16(usedChannels);
        const std::string why = std::string("MIDI channel 16 is the singer's channel and the bank ") +
                                (bank_.speech.empty() ? "has no speech texts" : "keeps it off the singer");
        if (target < 0) {
            return fail(why + ", and every other channel is in use, so there is nowhere to move it; give the bank "
                              "speech texts or free a channel");
        }
        routing_.placeChannel16(target);
        report_.movedChannel = target;
        report_.warnings.push_back(why + "; its music plays on the unused channel " + std::to_string(target + 1) +
                                   " instead");
        return true;
    }

    // Each drum group the file plays gets a channel the file leaves free (no
    // notes, not the singer's, not where MIDI channel 16 went), in the bank's
    // order; groups beyond the free channels stay on the drum channel's kit.
    void placeDrums() {
        if (routes_.drumChannel < 0 || routes_.drumGroupCount == 0) return;
        std::array<bool, kMidiChannels> notes{};
        std::array<bool, kMaxDrumGroups> played{};
        for (const Merged& m : merged_) {
            const uint8_t status = eventOf(m).status;
            if (status >= 0xF0 || (status & 0xE0) != 0x80) continue;
            notes[status & 15] = true;
            if ((status & 15) == routes_.drumChannel && (status & 0xF0) == 0x90 && eventOf(m).data2 != 0) {
                const int32_t g = routes_.drumGroupOfKey[eventOf(m).data1 & 127];
                if (g >= 0) played[g] = true;
            }
        }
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

    bool events(SongData& song) {
        std::array<uint8_t, 3> signature = {4, 4, 8};
        uint32_t tempo = kDefaultTempo;
        bool tempoAtTick = false, signatureAtTick = false;
        uint32_t globalTick = 0;
        for (const Merged& m : merged_) {
            const MidiEvent& e = eventOf(m);
            const Origin at{m.track, e.tick};
            if (e.status == kMetaStatus) {
                if (e.data1 == kMetaEndOfTrack) {
                    if (e.tick >= song.endTick) endTrack_ = m.track;
                    song.endTick = std::max(song.endTick, e.tick);
                    continue;
                }
                const bool isTempo = e.data1 == kMetaTempo && e.length == 3;
                const bool isSignature = e.data1 == kMetaTimeSignature && e.length >= 4;
                if (!isTempo && !isSignature) continue;
                if (song.globalEvents.empty() || globalTick != e.tick) {
                    tempoAtTick = signatureAtTick = false;
                }
                if (isTempo) {
                    // The player plays it as no time at all (a decompiled image
                    // can hold it): what follows up to the next tempo sounds at once.
                    if (e.payload == 0 && !zeroTempoTold_) {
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
                                              "; at most 2^7 (128) fits");
                    }
                    signature = {static_cast<uint8_t>(e.payload >> 24), static_cast<uint8_t>(1u << power),
                                 static_cast<uint8_t>(e.payload & 0xFF)};
                }
                // A tempo and a time signature at one tick make one event; a
                // second of the same kind there makes another.
                const bool merge = !song.globalEvents.empty() && globalTick == e.tick &&
                                   (isTempo ? !tempoAtTick : !signatureAtTick);
                if (!merge) {
                    if (!checkGap(globalOrigins_, at, "tempo or time-signature event")) return false;
                    song.globalEvents.push_back({e.tick, tempo, signature[0], signature[1], signature[2]});
                    globalOrigins_.push_back(at);
                    tempoAtTick = signatureAtTick = false;
                }
                GlobalEvent& g = song.globalEvents.back();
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
        // Notes the pedal still holds when the file ends stop with the song.
        at_ = {endTrack_, song.endTick};
        if (!routing_.releaseHeld(*this)) return false;
        if (bank_.midiFiles.ringOutSeconds >= 0) endHangingNotes();
        return true;
    }

    // A song that rings out lets go of the notes its file never ended at its
    // end-of-track, so they ring out too rather than stop at the cap.
    void endHangingNotes() {
        for (int32_t c = 0; c < kChannelCount; ++c) {
            std::array<int32_t, 128> sounding{};
            for (const PendingNote& n : notes_[c]) {
                int32_t& count = sounding[n.note.key];
                count = n.note.velocity != 0 ? count + 1 : std::max(0, count - 1);
            }
            for (int32_t key = 0; key < 128; ++key) {
                for (int32_t i = 0; i < sounding[key]; ++i) {
                    notes_[c].push_back({{at_.tick, static_cast<uint8_t>(key), 0}, at_});
                }
            }
        }
    }

    // Where the translator's messages go: the channel's lists of the image.
    bool emit(const RoutedMessage& m) override {
        const int32_t c = m.channel();
        ChannelEvents& ch = song_->channels[c];
        ChannelOrigins& origins = origins_[c];
        switch (m.kind) {
            case Routed::Note:
                notes_[c].push_back({{at_.tick, m.first, m.endsNote() ? uint8_t{0} : m.second}, at_});
                return true;
            case Routed::Controller: {
                const int32_t k = m.first - 1;
                if (!checkGap(origins.controllers[k], at_, "controller event")) return false;
                ch.controllers[k].push_back({at_.tick, m.second});
                origins.controllers[k].push_back(at_);
                return true;
            }
            case Routed::Program:
                if (!checkGap(origins.programs, at_, "program change")) return false;
                ch.programs.push_back({at_.tick, m.first});
                origins.programs.push_back(at_);
                return true;
            case Routed::PitchBend:
                if (routes_.bendCoarseMask == 0 && routes_.bendFineMask == 0 && routing_.drumGroupOn(c) < 0) {
                    ++unheardBends_;
                }
                if (!checkGap(origins.pitchBends, at_, "pitch bend")) return false;
                ch.pitchBends.push_back({at_.tick, m.first, m.second});
                origins.pitchBends.push_back(at_);
                return true;
            case Routed::MissingProgram:
                return failAt(at_, "channel " + std::to_string(midiChannel_ + 1) + " changes to program " +
                                       std::to_string(m.first) + ", which the bank does not have");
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
    bool checkGap(const std::vector<Origin>& list, const Origin& at, const char* what) {
        const uint32_t previous = list.empty() ? 0 : list.back().tick;
        if (at.tick - previous <= kMaxDeltaTick) return true;
        return failAt(at, "this " + std::string(what) + " comes " + std::to_string(at.tick - previous) +
                              " ticks after the previous one; the song image stores at most " +
                              std::to_string(kMaxDeltaTick));
    }

    // Told before the lists are built: a MIDI file as large as a song image
    // may hold gives an image larger than that.
    bool fitsImage(const SongData& song) {
        uint64_t bytes = 12 + 10 * uint64_t{song.globalEvents.size()};
        uint64_t events = song.globalEvents.size();
        for (int32_t c = 0; c < kChannelCount; ++c) {
            bytes += 4;
            if (notes_[c].empty()) continue;
            const ChannelEvents& ch = song.channels[c];
            bytes += 5 * uint64_t{notes_[c].size()} + 4 + 4 * (uint64_t{ch.programs.size()} + 1) + 4 +
                     5 * uint64_t{ch.pitchBends.size()};
            events += notes_[c].size() + ch.programs.size() + ch.pitchBends.size();
            for (const auto& list : ch.controllers) {
                bytes += 4 + 4 * uint64_t{list.size()};
                events += list.size();
            }
        }
        bytes += 12 + kGlobalsBlockSize + buildPatchMap(bank_).size() + buildSpeech(bank_).size();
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
            std::vector<Origin> noteOrigins;
            for (const PendingNote& n : notes) {
                if (!checkGap(noteOrigins, n.origin, "note event")) return false;
                noteOrigins.push_back(n.origin);
                ch.notes.push_back(n.note);
            }
            ChannelSetup setup = bank_.channels[routing_.setupOf(c)];
            if (routing_.drumGroupOn(c) >= 0) setup.program = routes_.drumProgram[routing_.drumGroupOn(c)];
            const bool startsBeforeChange = ch.programs.empty() || ch.programs.front().tick > ch.notes.front().tick;
            if (setup.program != 0 && (ch.programs.empty() || ch.programs.front().tick != 0)) {
                ch.programs.insert(ch.programs.begin(), {0, static_cast<uint8_t>(setup.program)});
                if (ch.programs.size() > 1 && ch.programs[1].tick > kMaxDeltaTick) {
                    return failAt(origins_[c].programs.front(), "this program change comes too long after the start");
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

    // Every event moves to its time in ticks of two samples (at 44100 Hz)
    // and one tempo: each gap between events is then a whole number of
    // samples, so the player's dropped fractions of a sample cannot add up.
    // A file whose events lie too far apart for the image at that grain
    // keeps its own ticks.
    void keepTimeExactly(SongData& song) {
        const uint64_t divisor = uint64_t{20000} * song.ticksPerBeat;
        const auto at = [&](uint32_t tick) {
            return static_cast<uint32_t>((timeAt(song, tick) * 441 + divisor / 2) / divisor);
        };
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
            for (const NoteEvent& n : now) pending.push_back({n, Origin{}});
            orderSameTickNotes(pending);
            for (size_t i = 0; i < now.size(); ++i) now[i] = pending[i].note;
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
        song = std::move(out);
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

    const MidiFile& midi_;
    const Bank& bank_;
    const std::string& name_;
    CompileReport& report_;
    std::string& error_;
    std::vector<Merged> merged_;
    MidiRoutes routes_;
    MidiRouting routing_;
    SongData* song_ = nullptr;
    Origin at_{};               // the event being translated
    int32_t midiChannel_ = 0;   // its MIDI channel
    std::array<std::vector<PendingNote>, kChannelCount> notes_;
    std::array<ChannelOrigins, kChannelCount> origins_;
    std::vector<Origin> globalOrigins_;
    uint32_t endTrack_ = 1;
    std::map<int32_t, size_t> droppedControllers_;
    size_t droppedPressure_ = 0;
    size_t unheardBends_ = 0;
    size_t droppedSysex_ = 0;
    bool zeroTempoTold_ = false;
};

MidiEvent channelEvent(uint32_t tick, uint8_t status, uint8_t a, uint8_t b) {
    MidiEvent e{};
    e.tick = tick;
    e.status = status;
    e.data1 = a;
    e.data2 = b;
    return e;
}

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

bool compileSong(const MidiFile& midi, const Bank& bank, const std::string& midiName, SongData& song,
                 CompileReport& report, std::string& error) {
    report = CompileReport{};
    if (hasLyrics(midi, bank.lyrics)) {
        MidiFile sung = midi;
        Bank sungBank = bank;
        LyricsReport lyrics;
        const bool placed = applyLyrics(sung, sungBank, bank.lyrics, midiName, LyricTiming{}, lyrics, error);
        report.warnings = lyrics.warnings;
        report.unpronounced = lyrics.slips;
        report.sungChannel = lyrics.sungChannel;
        if (!placed) return false;
        Compiler compiler(sung, sungBank, midiName, report, error);
        return compiler.compile(song);
    }
    Compiler compiler(midi, bank, midiName, report, error);
    return compiler.compile(song);
}

bool compileSongImage(const uint8_t* midiData, size_t midiSize, const Bank& bank, const std::string& midiName,
                      std::vector<uint8_t>& image, CompileReport& report, std::string& error) {
    MidiFile midi;
    MidiError midiError;
    if (!readMidiFile(midiData, midiSize, midi, midiError)) {
        error = midiError.describe(midiName);
        return false;
    }
    SongData song;
    if (!compileSong(midi, bank, midiName, song, report, error)) return false;
    std::string writeError;
    if (!writeSongImage(song, image, writeError)) {
        error = midiName + ": " + writeError;
        return false;
    }
    return true;
}

bool decompileSong(const SongData& song, MidiFile& midi, Bank& bank, std::vector<std::string>& warnings,
                   std::string& error) {
    if (!bankFromBlocks(song.patches, song.globals, song.speech, bank, warnings, error)) return false;
    if (song.ticksPerBeat == 0) {
        error = "0 ticks per beat cannot be played or written to a MIDI file";
        return false;
    }
    midi = MidiFile{};
    midi.format = 1;
    if (song.ticksPerBeat > kMaxMidiDivision) {
        // The header holds 15 bits: the bank carries the true count, and the
        // compiler takes it from there.
        bank.ticksPerBeat = song.ticksPerBeat;
        midi.division = kMaxMidiDivision;
        warnings.push_back("the song counts " + std::to_string(song.ticksPerBeat) +
                           " ticks per beat, more than a MIDI file's header holds: song.mid says " +
                           std::to_string(kMaxMidiDivision) + " and bank.toml's ticks-per-beat gives the true "
                           "count, so that the two compile back to the same image; other programs play song.mid "
                           "at another speed");
    } else {
        midi.division = static_cast<uint16_t>(song.ticksPerBeat);
    }
    size_t unplayed = 0;
    std::vector<uint32_t> oddSignatures;  // ticks of time signatures whose denominator is no power of two

    MidiTrack conductor;
    conductor.name = "tempo";
    for (const GlobalEvent& g : song.globalEvents) {
        if (g.tick > song.endTick) {
            ++unplayed;
            continue;
        }
        if (g.tempo > kMaxMidiTempo) {
            error = "the tempo " + std::to_string(g.tempo) + " at tick " + std::to_string(g.tick) +
                    " cannot be written to a MIDI file (1.." + std::to_string(kMaxMidiTempo) + " microseconds per beat)";
            return false;
        }
        int32_t power = 0;
        while (power < 8 && (1u << power) != g.denominator) ++power;
        if (power == 8) {
            // Never heard: the player keeps the signature but does not use it.
            power = 0;
            while (power < 7 && (2u << power) <= g.denominator) ++power;
            oddSignatures.push_back(g.tick);
        }
        conductor.events.push_back(metaEvent(g.tick, kMetaTempo, g.tempo, 3));
        const uint32_t signature = (uint32_t{g.numerator} << 24) | (static_cast<uint32_t>(power) << 16) |
                                   (24u << 8) | g.third;
        conductor.events.push_back(metaEvent(g.tick, kMetaTimeSignature, signature, 4));
    }
    conductor.events.push_back(metaEvent(song.endTick, kMetaEndOfTrack, 0, 0));
    midi.tracks.push_back(std::move(conductor));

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
        // pitch bend, notes; merged by tick and step, stable. A step takes one
        // event of a program, controller or bend list and every note of the
        // tick, so a list's second event at one tick follows the notes.
        std::vector<std::pair<uint32_t, MidiEvent>> stepped;  // step within the tick, event
        size_t count = ch.programs.size() + ch.pitchBends.size() + ch.notes.size();
        for (const auto& list : ch.controllers) count += list.size();
        stepped.reserve(count);  // made at its size: an image holds millions of events
        const auto channel = static_cast<uint8_t>(c);
        const auto addList = [&stepped](auto const& list, auto&& make) {
            uint32_t step = 0;
            for (size_t i = 0; i < list.size(); ++i) {
                step = (i > 0 && list[i].tick == list[i - 1].tick) ? step + 1 : 0;
                stepped.emplace_back(step, make(list[i]));
            }
        };
        std::vector<ProgramEvent> programs;
        programs.reserve(ch.programs.size());
        for (const ProgramEvent& p : ch.programs) {
            if (p.program < tableEntries) {
                programs.push_back(p);
            } else if (pastTable++ == 0) {
                firstPastTable = "channel " + std::to_string(c + 1) + " at tick " + std::to_string(p.tick);
            }
        }
        addList(programs, [&](const ProgramEvent& p) { return channelEvent(p.tick, 0xC0 | channel, p.program, 0); });
        for (int32_t k = 0; k < kControllerCount; ++k) {
            const auto cc = static_cast<uint8_t>(bank.controllers[k]);
            addList(ch.controllers[k],
                    [&](const ControllerEvent& e) { return channelEvent(e.tick, 0xB0 | channel, cc, e.value); });
        }
        addList(ch.pitchBends,
                [&](const PitchBendEvent& b) { return channelEvent(b.tick, 0xE0 | channel, b.low, b.high); });
        for (const NoteEvent& n : ch.notes) {
            stepped.emplace_back(0, n.velocity == 0 ? channelEvent(n.tick, 0x80 | channel, n.key, kNoteOffVelocity)
                                                    : channelEvent(n.tick, 0x90 | channel, n.key, n.velocity));
        }
        std::stable_sort(stepped.begin(), stepped.end(), [](const auto& a, const auto& b) {
            return a.second.tick != b.second.tick ? a.second.tick < b.second.tick : a.first < b.first;
        });
        std::vector<MidiEvent> events;
        events.reserve(stepped.size());
        for (auto& s : stepped) events.push_back(std::move(s.second));
        std::vector<std::pair<uint32_t, MidiEvent>>().swap(stepped);  // not held while the next channel is built
        MidiTrack track;
        track.name = "channel " + std::to_string(c + 1);
        for (const MidiEvent& e : events) {
            if (e.tick > song.endTick) {
                ++unplayed;
                continue;
            }
            track.events.push_back(e);
        }
        const uint32_t last = track.events.empty() ? 0 : track.events.back().tick;
        track.events.push_back(metaEvent(last, kMetaEndOfTrack, 0, 0));
        midi.tracks.push_back(std::move(track));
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

}  // namespace ml::authoring
