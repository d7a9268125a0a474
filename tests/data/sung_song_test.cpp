// The singing of the embedded song: channel 15 alone, rendered over the whole
// song. Every sung note must find the speech reader waiting for it (a note
// that arrives while the reader is still busy is lost, and every syllable
// after it lands on the wrong note), and the sung vowels must peak on the
// first two formants of their speech frames, so the words stay intelligible
// whatever happens to the singer's patch or the song's notes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_image_writer.h"
#include "player/song_player.h"
#include "synth/speech/phoneme_table.h"

namespace ml {
namespace {

constexpr int32_t kSpeech = kSpeechChannel;
constexpr int32_t kWindow = 2048;  // frames measured at the end of each sung vowel

// The embedded song with every channel but the speech channel emptied: the
// tempo map, the patches, the master section (but for the reverb and the
// echo) and the texts stay.
std::vector<uint8_t> singerAlone() {
    const EmbeddedSong song = embeddedSongImage();
    SongImage image;
    SongImageError error;
    EXPECT_TRUE(readSongImage(song.data, song.size, image, error)) << error.message;
    SongData data = decodeSongImage(image);
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (c != kSpeech) data.channels[c] = ChannelEvents{};
    }
    // Dry: no reverb input, global delay bypassed, so earlier syllables'
    // tails do not blur the one measured.
    data.globals[3] = 0;
    data.globals[4] = 64;
    std::vector<uint8_t> bytes;
    std::string why;
    EXPECT_TRUE(writeSongImage(data, bytes, why)) << why;
    return bytes;
}

struct SungNote {
    uint8_t key;
    uint64_t on;          // frame of the note-on
    uint64_t off = 0;     // frame of the note-off
    bool readerWaited;    // the reader was parked on '!' when the note arrived
    bool vowelHeld = false;  // the reader was holding a vowel ('_') when the note ended
    uint64_t heldFrom = 0;   // frame from which the reader held the vowel
    int32_t frame = -1;   // the speech frame it held
};

// What the speech reader was doing right before a message buffer reached the
// engine.
struct ReaderState {
    int32_t waitNoteOn;
    int32_t waitNoteOff;
    int32_t curFrame;
};

struct Watch {
    ReaderState before{};
    std::vector<SungNote> notes;
    bool onAndOffTogether = false;  // one step held a note-on and a note-off of the speech channel
};

// Reads the speech channel's notes out of each message buffer.
void watchMessages(void* context, const uint8_t* m, uint32_t length, uint64_t frame) {
    Watch& w = *static_cast<Watch*>(context);
    const ReaderState& speech = w.before;
    uint8_t status = 0;
    bool on = false, off = false;
    for (uint32_t i = 0; i < length && m[i] != 0xFD;) {
        if (m[i] & 0x80) status = m[i++];
        const int32_t kind = status >> 4;
        const int32_t dataBytes = kind == 0xC ? 1 : 2;
        if ((status & 0x0F) == kSpeech && kind == 0x9 && i + 1 < length) {
            const uint8_t key = m[i];
            (m[i + 1] != 0 ? on : off) = true;
            if (m[i + 1] != 0) {
                w.notes.push_back({key, frame, 0, speech.waitNoteOn != 0});
            } else {
                for (auto it = w.notes.rbegin(); it != w.notes.rend(); ++it) {
                    if (it->key == key && it->off == 0) {
                        it->off = frame;
                        it->vowelHeld = speech.waitNoteOff != 0;
                        it->frame = speech.curFrame;
                        break;
                    }
                }
            }
        }
        i += dataBytes;
    }
    w.onAndOffTogether = w.onAndOffTogether || (on && off);
}

// Amplitudes of the harmonics of `f0` up to 5 kHz (entry k − 1 for harmonic
// k), from a Hann-windowed DFT of the left samples before `end`. Harmonic k
// is weighted by k, which takes off the 6 dB per octave that a saw's
// harmonics fall, so the formants alone shape what is left.
std::vector<double> harmonics(const std::vector<float>& left, uint64_t end, double f0) {
    const uint64_t first = end - kWindow;
    std::vector<double> amps;
    for (int32_t k = 1; k * f0 < 5000.0; ++k) {
        const double w = 2.0 * std::numbers::pi * k * f0 / 44100.0;
        double re = 0.0, im = 0.0;
        for (int32_t i = 0; i < kWindow; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kWindow);
            const double x = left[first + i] * hann;
            re += x * std::cos(w * i);
            im -= x * std::sin(w * i);
        }
        amps.push_back(std::hypot(re, im) * k);
    }
    return amps;
}

// Frequency of the strongest harmonic between `low` and `high` Hz.
double strongestBetween(const std::vector<double>& amps, double f0, double low, double high) {
    double best = 0.0, at = 0.0;
    for (size_t k = 0; k < amps.size(); ++k) {
        const double f = (k + 1) * f0;
        if (f >= low && f <= high && amps[k] > best) {
            best = amps[k];
            at = f;
        }
    }
    return at;
}

// The first formant is the strongest harmonic of the band vowels put it in;
// the second the strongest above it, far enough not to be its other flank.
std::pair<double, double> formantPeaks(const std::vector<float>& left, uint64_t end, double f0) {
    const std::vector<double> amps = harmonics(left, end, f0);
    const double f1 = strongestBetween(amps, f0, 150.0, 900.0);
    const double f2 = strongestBetween(amps, f0, std::max(f1 + 1.5 * f0, 700.0), 2600.0);
    return {f1, f2};
}

// A stretch in which the reader's current frame was a vowel's, while a note
// sounded: the vowel sung on the beat.
struct VowelSpan {
    int32_t frame;
    uint64_t begin, end;  // samples
    size_t note;          // index into the sung notes
};

struct SungRender {
    std::vector<uint8_t> image;
    std::vector<SungNote> notes;
    std::vector<VowelSpan> vowels;
    std::vector<float> left;
    double pitchOffset = 0.0;  // semitones the singer's patch adds to the key
    bool onAndOffTogether = false;
    SpeechSynth endState;
};

const SungRender& sungRender() {
    static const SungRender render = [] {
        SungRender r;
        r.image = singerAlone();
        auto player = std::make_unique<SongPlayer>();
        player->engine.setRandomSeed(1);
        SongImageError error;
        EXPECT_TRUE(player->open(r.image.data(), r.image.size(), 44100, &error)) << error.message;
        Watch watch;
        player->messageObserver = watchMessages;
        player->messageObserverContext = &watch;
        player->play(0);
        r.left.reserve(player->songFrames);
        // The player's own render loop, with a look at the reader before each step.
        std::vector<StereoFrame> block(128);
        bool wasHolding = false;
        int32_t spanFrame = -1;
        uint64_t spanBegin = 0;
        const SpeechTable& table = speechTable();
        while (player->state() == PlayState::Playing) {
            // A control block at a time, to see when each vowel is reached.
            const uint32_t n = std::min<uint32_t>(player->samplesToNext, 128);
            if (n != 0) {
                player->renderEngine(&block[0].left, n, false);
                player->samplesToNext -= n;
                for (uint32_t i = 0; i < n; ++i) r.left.push_back(block[i].left);
                const bool holding = player->engine.speech.waitNoteOff != 0;
                if (holding && !wasHolding && !watch.notes.empty()) watch.notes.back().heldFrom = r.left.size();
                wasHolding = holding;
                const int32_t frame = player->engine.speech.curFrame;
                if (frame != spanFrame) {
                    const bool sounding = !watch.notes.empty() && watch.notes.back().off == 0;
                    if (spanFrame >= 0 && table.frames[spanFrame][Blend] == 2.0f && sounding) {
                        r.vowels.push_back({spanFrame, spanBegin, r.left.size() - n, watch.notes.size() - 1});
                    }
                    spanFrame = frame;
                    spanBegin = r.left.size() - n;
                }
            }
            if (player->samplesToNext == 0) {
                const SpeechSynth& s = player->engine.speech;
                watch.before = {s.waitNoteOn, s.waitNoteOff, s.curFrame};
                player->advance();
            }
        }
        r.notes = watch.notes;
        r.onAndOffTogether = watch.onAndOffTogether;
        r.endState = player->engine.speech;
        // The singer's voice transpose (its program's patch byte 1); its
        // oscillators play at the voice's pitch.
        const uint8_t* map = player->image.patches;
        const uint32_t program = player->engine.channels[kSpeech].program;
        uint32_t offset;
        std::memcpy(&offset, map + 4 * program, 4);
        r.pitchOffset = double(map[offset + 1]) - 64.0;
        return r;
    }();
    return render;
}

// A note that arrives while the reader is still busy with the syllable
// before is lost, and from then on the words run one note behind the music.
TEST(SungSong, EveryNoteSingsItsOwnSyllable) {
    const SungRender& r = sungRender();
    ASSERT_GE(r.notes.size(), 100u) << "the song sings at least a hundred syllables";
    EXPECT_FALSE(r.onAndOffTogether) << "a step ends one sung note and starts the next";
    // Every text was sung to its end: the reader is parked on the closing
    // '!' of the last one.
    EXPECT_EQ(r.endState.waitNoteOn, 1);
    ASSERT_NE(r.endState.textPos, nullptr);
    EXPECT_EQ(*r.endState.textPos, '\0');
    for (size_t i = 0; i < r.notes.size(); ++i) {
        const SungNote& n = r.notes[i];
        SCOPED_TRACE("sung note " + std::to_string(i) + " at " + std::to_string(double(n.on) / 44100.0) + " s");
        EXPECT_TRUE(n.readerWaited) << "the reader was still busy with the syllable before";
        EXPECT_TRUE(n.vowelHeld) << "the note ended before its vowel was reached";
    }
}

// Each syllable's vowel is sung on the beat, at twice its speech length,
// before a breath carries the rest of the note: measured over the end of
// each vowel's stretch, where the glide from the consonant before is over.
// Formants found on a harmonic spectrum can miss by a harmonic where a
// formant falls between two of them, so a few misses are allowed; a patch
// or a change of the speech channel that blurs the vowels makes most of
// them miss.
TEST(SungSong, SungVowelsPeakOnTheirFormants) {
    const SungRender& r = sungRender();
    const SpeechTable& table = speechTable();
    int32_t measured = 0;
    std::vector<std::string> misses;
    for (const VowelSpan& v : r.vowels) {
        // Diphthongs glide through their frames; the plain vowels hold theirs.
        const bool diphthong = v.frame == 2 || (v.frame >= 20 && v.frame <= 25);
        if (diphthong || v.end - v.begin < uint64_t(kWindow)) continue;
        const SungNote& n = r.notes[v.note];
        const double f0 = 130.8127899 * std::pow(2.0, (double(n.key) + r.pitchOffset - 60.0) / 12.0);
        const SpeechFrame& frame = table.frames[v.frame];
        // The peaks of two formants closer than three harmonics merge.
        if (frame[Freq2] - frame[Freq1] < 3.0 * f0) continue;
        const auto [low, high] = formantPeaks(r.left, v.end, f0);
        ++measured;
        if (std::fabs(low - frame[Freq1]) > f0 || std::fabs(high - frame[Freq2]) > f0) {
            char line[160];
            std::snprintf(line, sizeof line, "%.2f s, pitch %.1f Hz, frame %d: peaks %.0f and %.0f Hz for %.0f and %.0f",
                          double(v.begin) / 44100.0, f0, v.frame, low, high, frame[Freq1], frame[Freq2]);
            misses.emplace_back(line);
        }
    }
    EXPECT_GE(measured, 40) << "too few sung vowels to judge the singing";
    std::string list;
    for (const std::string& m : misses) list += "\n  " + m;
    EXPECT_LE(misses.size() * 10, size_t(measured)) << misses.size() << " of " << measured
                                                    << " sung vowels miss their formants:" << list;
}

}  // namespace
}  // namespace ml
