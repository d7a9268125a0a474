// Ordinary General MIDI files through the built-in bank: drum keys on free
// channels, volume on General MIDI's curve, pitch bend with its range, pan,
// endings that ring out, timing held to the sample and an export level like
// a release's. The translation is
// checked in the image's lists against values worked out by hand; what it
// must sound like is checked in renders.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "midi_builder.h"
#include "player/song_image.h"
#include "player/song_player.h"

namespace ml::authoring {
namespace {

using test::midiFile;
using test::Track;

constexpr uint16_t kTicks = 480;  // per quarter note; 120 beats per minute unless a test sets a tempo

struct Compiled {
    SongData song;
    CompileReport report;
};

Compiled compileWith(const std::vector<uint8_t>& bytes, const Bank& bank) {
    Compiled c;
    MidiFile midi;
    MidiError midiError;
    EXPECT_TRUE(readMidiFile(bytes.data(), bytes.size(), midi, midiError)) << midiError.describe("song.mid");
    std::string error;
    EXPECT_TRUE(compileSong(midi, bank, "song.mid", c.song, c.report, error)) << error;
    return c;
}

Compiled compile(const std::vector<uint8_t>& bytes) { return compileWith(bytes, defaultBank()); }

Bank bankOf(const std::string& text) {
    Bank bank;
    std::string error;
    EXPECT_TRUE(readBank(text, "test.toml", bank, error)) << error;
    return bank;
}

struct Render {
    std::vector<float> left, right;
    uint64_t songFrames = 0;
};

Render render(const SongData& song) {
    Render r;
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(writeSongImage(song, image, error)) << error;
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(1);
    SongImageError rejected;
    EXPECT_TRUE(player->open(image.data(), image.size(), 44100, &rejected)) << rejected.message;
    r.songFrames = player->songFrames;
    player->play(0);
    std::vector<StereoFrame> block(512);
    for (uint64_t done = 0; done < r.songFrames;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(block.size(), r.songFrames - done));
        player->render(block.data(), n, false);
        for (uint32_t i = 0; i < n; ++i) {
            r.left.push_back(block[i].left);
            r.right.push_back(block[i].right);
        }
        done += n;
    }
    return r;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) sum += double{x[i]} * x[i];
    return sum;
}

double db(double ratio) { return 10 * std::log10(ratio); }

// Strength of one frequency in a stretch of samples (a single DFT bin).
double strengthAt(const std::vector<float>& x, size_t from, size_t to, double hz) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        const double phase = 2 * 3.14159265358979 * hz * static_cast<double>(i) / 44100.0;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return re * re + im * im;
}

const std::vector<ControllerEvent>& controller(const Compiled& c, int32_t channel, int32_t k) {
    return c.song.channels[channel].controllers[k - 1];
}

// ---- drums -------------------------------------------------------------------

TEST(GeneralMidiDrumsTest, KeyGroupsPlayOnChannelsTheFileLeavesFree) {
    // Melodies on MIDI channels 1 and 2; channel 3 only sets a volume, so it
    // counts as free and that volume must not reach the drum group there.
    // Drums: kick 36, snare 38, closed 42 and open 46 hi-hat, crash 49, and
    // key 30, which belongs to no group.
    const std::vector<uint8_t> bytes = midiFile(
        1, kTicks,
        {Track{}.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end(),
         Track{}.at(0, {0x91, 48, 100}).at(480, {0x81, 48, 0}).end(),
         Track{}.at(0, {0xB2, 7, 5}).end(),
         Track{}
             .at(0, {0xB9, 7, 127})
             .at(0, {91, 40})  // a reverb send: left out, and counted once, not once per group
             .at(0, {0x99, 36, 100})
             .at(0, {38, 90})
             .at(0, {42, 80})
             .at(0, {49, 110})
             .at(0, {30, 70})
             .at(240, {46, 80})
             .at(120, {0x89, 36, 0})
             .end()});
    const Compiled c = compile(bytes);
    const Bank& bank = defaultBank();
    // The groups the file plays, in the bank's order, go to the free engine
    // channels 2, 3, 4 and 5 (0 and 1 play notes; 2 only set a volume).
    struct Want { int32_t channel; int32_t program; std::vector<uint8_t> keys; };
    const Want kWant[] = {
        // Only the kick has a note-off in the file; the others end at its end.
        {2, bank.drumGroups[0].program, {36, 36}},
        {3, bank.drumGroups[1].program, {38, 38}},
        {4, bank.drumGroups[2].program, {42, 60, 42, 60}},  // the open hi-hat plays as key 60
        {5, bank.drumGroups[4].program, {60, 60}},          // the crash plays as key 60 of the cymbals
    };
    for (const Want& w : kWant) {
        SCOPED_TRACE(w.channel);
        const ChannelEvents& ch = c.song.channels[w.channel];
        ASSERT_FALSE(ch.programs.empty());
        EXPECT_EQ(ch.programs.front().tick, 0u);
        EXPECT_EQ(ch.programs.front().program, w.program);
        std::vector<uint8_t> keys;
        for (const NoteEvent& n : ch.notes) keys.push_back(n.key);
        EXPECT_EQ(keys, w.keys);
        // The drum channel's volume (127 on the curve: 127), not channel 3's 5.
        ASSERT_FALSE(controller(c, w.channel, 7).empty());
        EXPECT_EQ(controller(c, w.channel, 7).back().value, 127);
    }
    // Key 30 stays on the drum channel's kit; the toms and percussion groups
    // are not played, so they take no channel.
    const ChannelEvents& kit = c.song.channels[9];
    ASSERT_EQ(kit.notes.size(), 2u);
    EXPECT_EQ(kit.notes[0].key, 30);
    for (int32_t channel : {6, 7, 8, 10, 11, 12, 13, 14, 15}) EXPECT_TRUE(c.song.channels[channel].notes.empty()) << channel;
    ASSERT_EQ(c.report.warnings.size(), 1u);
    EXPECT_EQ(c.report.warnings[0].rfind("1 controller events left out: controllers 91 ", 0), 0u) << c.report.warnings[0];
}

TEST(GeneralMidiDrumsTest, WithoutFreeChannelsTheKitPlaysEverythingAndSaysSo) {
    // Fifteen melodic channels (all but 10 and 16) and channel 16 as well:
    // 16 moves nowhere (no free channel), so use 1..9 and 11..15 and leave 16
    // out; that leaves nothing but 16 itself, which drums never take.
    std::vector<Track> tracks;
    for (uint8_t ch = 0; ch < 15; ++ch) {
        if (ch == 9) continue;
        tracks.push_back(Track{}.at(0, {static_cast<uint8_t>(0x90 | ch), 60, 100}).at(480, {60, 0}).end());
    }
    tracks.push_back(Track{}.at(0, {0x99, 36, 100}).at(0, {42, 100}).at(240, {0x89, 36, 0}).end());
    const Compiled c = compile(midiFile(1, kTicks, tracks));
    EXPECT_EQ(c.song.channels[9].notes.size(), 4u);  // the hi-hat ends at the end
    EXPECT_TRUE(c.song.channels[15].notes.empty());
    ASSERT_EQ(c.report.warnings.size(), 1u);
    EXPECT_EQ(c.report.warnings[0],
              "2 of the drum channel's key groups share its one kit sound: the file leaves no channel free for drums");
}

TEST(GeneralMidiDrumsTest, ChannelSixteenMovesFirstAndDrumsTakeWhatIsLeft) {
    // Channel 16 plays (the built-in bank does not sing): it moves to the
    // first free channel, engine channel 1; the kick takes the next, 2.
    const Compiled c = compile(midiFile(
        1, kTicks,
        {Track{}.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end(),
         Track{}.at(0, {0x9F, 62, 100}).at(480, {0x8F, 62, 0}).end(),
         Track{}.at(0, {0x99, 36, 100}).at(240, {0x89, 36, 0}).end()}));
    EXPECT_EQ(c.report.movedChannel, 1);
    ASSERT_EQ(c.song.channels[1].notes.size(), 2u);
    EXPECT_EQ(c.song.channels[1].notes[0].key, 62);
    ASSERT_EQ(c.song.channels[2].notes.size(), 2u);
    EXPECT_EQ(c.song.channels[2].notes[0].key, 36);
}

TEST(GeneralMidiDrumsTest, ClosedHiHatCutsTheOpenOneAndTheKitStaysShortAndBelowTheMusic) {
    // An open hi-hat, cut after 100 ms by a closed one; then, alone, an open
    // one that rings. Then a band's bar: kick and snare against a piano chord.
    const auto hat = [](bool cut) {
        Track t;
        t.at(0, {0x99, 46, 100});
        if (cut) t.at(48, {42, 100});  // 50 ms at 120 bpm: 48 ticks of 480
        return midiFile(0, kTicks, {t.at(1920, {0x89, 46, 0}).end()});
    };
    const Render cut = render(compile(hat(true)).song);
    const Render open = render(compile(hat(false)).song);
    // From 0.5 s to 1 s the cut hat is over, the open one still sounds.
    const double cutLate = energy(cut.left, 22050, 44100);
    const double openLate = energy(open.left, 22050, 44100);
    EXPECT_GT(db(openLate / (cutLate + 1e-30)), 30.0);
    // A General MIDI kick is short: 300 ms after it, 30 dB down on its first 50 ms.
    const Render kick = render(compile(midiFile(0, kTicks, {Track{}.at(0, {0x99, 36, 127}).at(960, {0x89, 36, 0}).end()})).song);
    EXPECT_GT(db(energy(kick.left, 0, 2205) / 2205 / (energy(kick.left, 13230, 15435) / 2205 + 1e-30)), 30.0);

    // Kick and snare at velocity 100 against a piano chord at 80 with volume
    // 100: the General MIDI yardstick of scripts/gm-compare.py gives the drums
    // 71 % of this mix's energy (the old one-patch kit took over 95 %).
    Track drums, piano;
    piano.at(0, {0xB0, 7, 100});
    for (int beat = 0; beat < 8; ++beat) {
        drums.at(beat == 0 ? 0 : 360, {0x99, static_cast<uint8_t>(beat % 2 == 0 ? 36 : 38), 100}).at(120, {0x89, 36, 0});
    }
    for (uint8_t key : {60, 64, 67}) piano.at(0, {0x90, key, 80});
    piano.at(3840, {0x80, 60, 0}).at(0, {0x80, 64, 0}).at(0, {0x80, 67, 0});
    const Compiled band = compile(midiFile(1, kTicks, {drums.end(), piano.end()}));
    SongData drumsOnly = band.song, pianoOnly = band.song;
    drumsOnly.channels[0] = ChannelEvents{};
    for (int32_t ch = 1; ch < kChannelCount; ++ch) pianoOnly.channels[ch] = ChannelEvents{};
    const Render d = render(drumsOnly), p = render(pianoOnly);
    const double drumShare = energy(d.left, 0, d.left.size()) / (energy(d.left, 0, d.left.size()) + energy(p.left, 0, p.left.size()));
    EXPECT_LT(drumShare, 0.8);
    EXPECT_GT(drumShare, 0.5);
}

// ---- volume, expression, velocity ------------------------------------------

TEST(GeneralMidiCurvesTest, VolumeAndExpressionFollowFortyLogTen) {
    // 127 × (v/127)² for the product of volume and expression over 127: the
    // level 40·log10 of the fraction gives, as a 7-bit value, for example
    // volume 64: -11.9 dB, 127 × 10^(-11.9/20) = 32.25, so 32.
    struct Case { uint8_t volume, expression, want; };
    const Case kCases[] = {{127, 127, 127}, {100, 127, 79}, {64, 127, 32}, {127, 64, 32}, {64, 64, 8},
                           {20, 127, 3},    {10, 127, 1},   {1, 127, 0},   {0, 127, 0}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(std::to_string(k.volume) + " " + std::to_string(k.expression));
        const Compiled c = compile(midiFile(
            0, kTicks,
            {Track{}.at(0, {0xB0, 7, k.volume}).at(0, {0xB0, 11, k.expression}).at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()}));
        ASSERT_FALSE(controller(c, 0, 7).empty());
        EXPECT_EQ(controller(c, 0, 7).back().value, k.want);
    }
    // A channel that never sets its volume starts at General MIDI's 100.
    const Compiled plain = compile(midiFile(0, kTicks, {Track{}.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()}));
    ASSERT_EQ(controller(plain, 0, 7).size(), 1u);
    EXPECT_EQ(controller(plain, 0, 7)[0].value, 79);
}

TEST(GeneralMidiCurvesTest, VelocityAndVolumeSpanWhatGeneralMidiRenderersSpan) {
    // A piano note at velocity 16 and at 127; a string note at volume 127 and 64.
    const auto level = [](uint8_t program, uint8_t volume, uint8_t velocity) {
        const Render r = render(compile(midiFile(
            0, kTicks,
            {Track{}.at(0, {0xC0, program}).at(0, {0xB0, 7, volume}).at(0, {0x90, 60, velocity}).at(960, {0x80, 60, 0}).end()})).song);
        return energy(r.left, 0, 44100);
    };
    const double velocityRange = db(level(0, 127, 127) / level(0, 127, 16));
    EXPECT_GT(velocityRange, 30.0);
    EXPECT_LT(velocityRange, 42.0);
    EXPECT_NEAR(db(level(48, 127, 100) / level(48, 64, 100)), 11.9, 0.6);
}

// ---- pitch bend and pan ------------------------------------------------------

TEST(GeneralMidiBendTest, BendsBecomeHalfSemitonesAndSixtyFourthsByTheRange) {
    // Controller 2: 64 + half semitones (floor), controller 6: the rest in
    // 1/64 semitone; the bend moves range × (bend - 8192) / 8192 semitones.
    struct Case { const char* what; uint16_t bend; uint8_t rangeSemitones; uint8_t coarse, fine; };
    const Case kCases[] = {
        {"centre", 8192, 2, 64, 0},
        {"full up by 2: 127.98/64 semitone", 16383, 2, 68, 0},
        {"full down by 2", 0, 2, 60, 0},
        {"half up by 2", 12288, 2, 66, 0},
        {"808/8192 of 2 = 12.6/64", 9000, 2, 64, 13},
        {"-1192/8192 of 2 = -18.6/64: one half down, 13/64 up", 7000, 2, 63, 13},
        {"full up by 12 (RPN 0)", 16383, 12, 88, 0},
        {"full down by 24 (RPN 0)", 0, 24, 16, 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        Track t;
        if (k.rangeSemitones != 2) t.at(0, {0xB0, 101, 0}).at(0, {0xB0, 100, 0}).at(0, {0xB0, 6, k.rangeSemitones}).at(0, {0xB0, 38, 0});
        t.at(0, {0xE0, static_cast<uint8_t>(k.bend & 127), static_cast<uint8_t>(k.bend >> 7)});
        const Compiled c = compile(midiFile(0, kTicks, {t.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()}));
        ASSERT_FALSE(controller(c, 0, 2).empty());
        ASSERT_FALSE(controller(c, 0, 6).empty());
        EXPECT_EQ(controller(c, 0, 2).back().value, k.coarse);
        EXPECT_EQ(controller(c, 0, 6).back().value, k.fine);
        EXPECT_TRUE(c.report.warnings.empty()) << c.report.warnings[0];
    }
    // Data entry for a non-registered parameter leaves the range alone and is
    // counted among the controllers left out.
    const Compiled nrpn = compile(midiFile(
        0, kTicks,
        {Track{}.at(0, {0xB0, 99, 1}).at(0, {0xB0, 98, 2}).at(0, {0xB0, 6, 12}).at(0, {0xE0, 127, 127})
             .at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()}));
    EXPECT_EQ(controller(nrpn, 0, 2).back().value, 68);
    ASSERT_EQ(nrpn.report.warnings.size(), 1u);
    EXPECT_EQ(nrpn.report.warnings[0].rfind("3 controller events left out: controllers 6, 98, 99", 0), 0u)
        << nrpn.report.warnings[0];
}

TEST(GeneralMidiBendTest, ABentNoteSoundsAtThePitchItIsBentTo) {
    // Chromatic percussion (a sine) on key 69 bent up 2 semitones sounds at
    // key 71's 493.9 Hz, not at 440 Hz.
    const Render r = render(compile(midiFile(
        0, kTicks,
        {Track{}.at(0, {0xC0, 8}).at(0, {0xE0, 127, 127}).at(0, {0x90, 69, 110}).at(960, {0x80, 69, 0}).end()})).song);
    const double bent = strengthAt(r.left, 2000, 12000, 493.88);
    const double plain = strengthAt(r.left, 2000, 12000, 440.0);
    EXPECT_GT(db(bent / plain), 20.0);
}

TEST(GeneralMidiPanTest, PanStartsCentredMovesTheSoundAndOutlivesProgramChanges) {
    // Hard left from the start, a program change later: the pan is sent again
    // at the change (which clears controllers 1 to 6), so the note after it
    // is still on the left.
    const Compiled c = compile(midiFile(
        0, kTicks,
        {Track{}.at(0, {0xB0, 10, 0}).at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0})
             .at(0, {0xC0, 24}).at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()}));
    const std::vector<ControllerEvent>& pan = controller(c, 0, 3);
    ASSERT_EQ(pan.size(), 3u);
    EXPECT_EQ(pan[0].value, 64);  // the centre at the channel's first message
    EXPECT_EQ(pan[1].value, 0);
    ASSERT_EQ(c.song.channels[0].programs.size(), 1u);
    EXPECT_EQ(pan[2].tick, c.song.channels[0].programs[0].tick);
    EXPECT_EQ(pan[2].value, 0);
    const Render r = render(c.song);
    // The reverb returns in the middle, so the right side keeps some of it.
    EXPECT_GT(db(energy(r.left, 0, r.left.size()) / energy(r.right, 0, r.right.size())), 9.0);
    // Without a pan message the channel plays in the middle (the reverb's
    // right side is about 1 dB stronger than its left).
    const Render middle = render(compile(midiFile(0, kTicks, {Track{}.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()})).song);
    EXPECT_NEAR(db(energy(middle.left, 0, middle.left.size()) / energy(middle.right, 0, middle.right.size())), 0.0, 1.5);
}

TEST(GeneralMidiBendTest, BanksThatRouteNoBendSayTheirBendsAreUnheard) {
    const Compiled c = compileWith(
        midiFile(0, kTicks, {Track{}.at(0, {0xE0, 0, 70}).at(0, {0xE0, 0, 72}).at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end()}),
        bankOf("[[program]]\nnumber = 0\nosc1 = { mode = \"sine\", gain = 64 }\n"));
    EXPECT_EQ(c.song.channels[0].pitchBends.size(), 2u);
    for (const auto& list : c.song.channels[0].controllers) EXPECT_TRUE(list.empty());
    ASSERT_EQ(c.report.warnings.size(), 1u);
    EXPECT_EQ(c.report.warnings[0], "2 pitch bends kept but unheard: the bank routes no controller to the bend (see "
                                    "pitch-bend in the bank's [controllers])");
}

// ---- endings and timing --------------------------------------------------------

TEST(GeneralMidiEndingTest, SongsEndAtTheirEndOfTrackAndRingOutToSilence) {
    // A pad chord released at 1 s; the track ends at 3 s.
    const std::vector<uint8_t> bytes = midiFile(
        0, kTicks,
        {Track{}.at(0, {0xC0, 88}).at(0, {0x90, 60, 127}).at(0, {64, 127}).at(960, {0x80, 60, 0}).at(0, {0x80, 64, 0})
             .end(1920)});
    const Compiled c = compile(bytes);
    const Render r = render(c.song);
    // The song lasts past its end-of-track (3 s: 66150 frames from the first
    // event), by no more than the bank's six seconds.
    EXPECT_GE(r.songFrames, 3u * 44100);
    EXPECT_LE(r.songFrames, 9u * 44100 + 441);
    // Its last 10 ms lie below -60 dBFS (the measure aims at -90).
    float last = 0;
    for (size_t i = r.left.size() - 441; i < r.left.size(); ++i) last = std::max({last, std::fabs(r.left[i]), std::fabs(r.right[i])});
    EXPECT_LT(20 * std::log10(last + 1e-12f), -60.0f);

    // A note the file never ends is let go at the end-of-track and rings out.
    const Render hanging = render(compile(midiFile(0, kTicks, {Track{}.at(0, {0xC0, 16}).at(0, {0x90, 60, 127}).end(960)})).song);
    last = 0;
    for (size_t i = hanging.left.size() - 441; i < hanging.left.size(); ++i) last = std::max(last, std::fabs(hanging.left[i]));
    EXPECT_LT(20 * std::log10(last + 1e-12f), -60.0f);
    EXPECT_LT(hanging.songFrames, 8u * 44100);

    // With ring-out 0 the song ends exactly at its end-of-track; without the
    // key, at its last event, as before.
    const std::string program = "[[program]]\nnumber = 0\nosc1 = { mode = \"sine\", gain = 64 }\n";
    const std::vector<uint8_t> shortNote = midiFile(0, kTicks, {Track{}.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0}).end(1440)});
    EXPECT_EQ(render(compileWith(shortNote, bankOf("[midi-files]\nring-out = 0\n" + program)).song).songFrames, 2u * 44100);
    EXPECT_EQ(render(compileWith(shortNote, bankOf(program)).song).songFrames, 44100u / 2);
}

TEST(GeneralMidiTimingTest, ExactTimingHoldsEveryEventToTheSample) {
    // 3000 notes, each 3 ticks long, 4 ticks apart, at 120 bpm and 480 ticks
    // per beat: a tick is 45.9375 samples, so the gaps are 137.8125 and
    // 183.75 samples, and a player that drops the fraction at every gap runs
    // 1.5625 samples short per note (over 100 ms in all). The last note-off
    // lies at tick 7 × 2999 + 3 = 20996, 964503.75 samples after the first note.
    Track t;
    for (int i = 0; i < 3000; ++i) t.at(i == 0 ? 0 : 4, {0x90, 60, 100}).at(3, {0x80, 60, 0});
    const std::vector<uint8_t> bytes = midiFile(0, kTicks, {t.end()});
    const double wantFrames = 20996 * 45.9375;  // first to last event
    const std::string program = "[[program]]\nnumber = 0\nosc1 = { mode = \"sine\", gain = 64 }\n";
    const uint64_t exact =
        render(compileWith(bytes, bankOf("[midi-files]\nexact-timing = true\n" + program)).song).songFrames;
    const uint64_t plain = render(compileWith(bytes, bankOf(program)).song).songFrames;
    EXPECT_NEAR(static_cast<double>(exact), wantFrames, 2.0);       // within two samples, not 1 ms
    EXPECT_GT(wantFrames - static_cast<double>(plain), 44.1 * 50);  // the drift exact timing removes
    // The built-in bank times exactly too.
    const Compiled builtIn = compile(bytes);
    EXPECT_EQ(builtIn.song.ticksPerBeat, 22050u);
}

// ---- loudness ------------------------------------------------------------------

// Notes at absolute ticks, per MIDI channel, written as one track per channel.
struct Arrangement {
    std::map<int, std::vector<std::pair<uint32_t, std::vector<uint8_t>>>> events;

    void add(int ch, uint32_t tick, std::vector<uint8_t> bytes) { events[ch].emplace_back(tick, std::move(bytes)); }
    void setUp(int ch, uint8_t program, uint8_t volume, uint8_t pan = 64) {
        add(ch, 0, {static_cast<uint8_t>(0xC0 | ch), program});
        add(ch, 0, {static_cast<uint8_t>(0xB0 | ch), 7, volume});
        add(ch, 0, {static_cast<uint8_t>(0xB0 | ch), 10, pan});
    }
    void note(int ch, uint32_t tick, uint8_t key, uint32_t length, uint8_t velocity) {
        add(ch, tick, {static_cast<uint8_t>(0x90 | ch), key, velocity});
        add(ch, tick + length, {static_cast<uint8_t>(0x80 | ch), key, 0});
    }
    std::vector<uint8_t> file() const {
        std::vector<Track> tracks;
        for (const auto& [ch, list] : events) {
            auto sorted = list;
            // Note-offs before note-ons at one tick, as sequencers save them.
            std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
                const bool aOn = (a.second[0] & 0xF0) == 0x90, bOn = (b.second[0] & 0xF0) == 0x90;
                return a.first != b.first ? a.first < b.first : (!aOn && bOn);
            });
            Track t;
            uint32_t last = 0;
            for (const auto& [tick, bytes] : sorted) {
                test::appendVarLength(t.bytes, tick - last);
                t.bytes.insert(t.bytes.end(), bytes.begin(), bytes.end());
                last = tick;
            }
            tracks.push_back(t.end());
        }
        return midiFile(1, kTicks, tracks);
    }
};

struct Loudness {
    double integrated = 0;  // LUFS
    double truePeak = 0;    // dBTP, the louder side
    double samplePeak = 0;  // full scale 1
};

Loudness measure(const Render& r) {
    Loudness m;
    ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> frames;
    for (size_t i = 0; i < r.left.size(); ++i) {
        frames.push_back(r.left[i]);
        frames.push_back(r.right[i]);
        m.samplePeak = std::max({m.samplePeak, double{std::fabs(r.left[i])}, double{std::fabs(r.right[i])}});
    }
    ebur128_add_frames_float(st, frames.data(), r.left.size());
    ebur128_loudness_global(st, &m.integrated);
    double peak = 0;
    for (unsigned side = 0; side < 2; ++side) {
        double p = 0;
        ebur128_true_peak(st, side, &p);
        peak = std::max(peak, p);
    }
    m.truePeak = 20 * std::log10(peak);
    ebur128_destroy(&st);
    return m;
}

TEST(GeneralMidiLoudnessTest, OrdinaryFilesExportAtAReleasesLevelAndDenseOnesAreHeldUnderTheCeiling) {
    // Eight bars of a band at 120 bpm, as General MIDI files are written:
    // volumes 80 to 100, velocities 70 to 110. The built-in bank must export
    // it at a release's loudness (-16 to -12 LUFS; it gave -21.6 before the
    // master gain) with a true peak at most -1 dBTP.
    Arrangement band;
    band.setUp(0, 33, 100);      // fingered bass
    band.setUp(1, 27, 90, 40);   // clean guitar
    band.setUp(2, 0, 92, 80);    // piano
    band.setUp(3, 81, 96);       // saw lead
    band.setUp(4, 48, 80);       // strings
    band.add(9, 0, {0xB9, 7, 100});
    const uint8_t chords[4][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}};
    const uint8_t melody[8] = {72, 74, 76, 79, 77, 76, 74, 72};
    for (uint32_t bar = 0; bar < 8; ++bar) {
        const uint32_t t0 = bar * 4 * kTicks;
        const uint8_t* chord = chords[bar % 4];
        for (uint32_t beat = 0; beat < 4; ++beat) {
            const uint32_t t = t0 + beat * kTicks;
            band.note(9, t, beat % 2 == 0 ? 36 : 38, 120, beat % 2 == 0 ? 110 : 100);
            band.note(9, t, 42, 120, 84);
            band.note(9, t + kTicks / 2, 42, 120, 68);
            for (int k = 0; k < 3; ++k) band.note(1, t, chord[k] + 12, kTicks - 40, 80);
            band.note(3, t, melody[(bar * 4 + beat) % 8], kTicks - 40, 96);
        }
        if (bar % 4 == 0) band.note(9, t0, 49, 240, 110);
        for (uint32_t e = 0; e < 8; ++e) band.note(0, t0 + e * kTicks / 2, chord[0] - 12, kTicks / 2 - 20, 100);
        for (int k = 0; k < 3; ++k) band.note(2, t0, chord[k] + 12, 4 * kTicks - 20, 76);
        band.note(4, t0, chord[0] + 12, 4 * kTicks - 10, 70);
        band.note(4, t0, chord[2] + 12, 4 * kTicks - 10, 70);
    }
    const Loudness ordinary = measure(render(compile(band.file()).song));
    EXPECT_GT(ordinary.integrated, -16.0);
    EXPECT_LT(ordinary.integrated, -12.0);
    EXPECT_LE(ordinary.truePeak, -1.0);

    // Everything at full volume and near-full velocity: eight channels of
    // stacked chords, brass, organ and pad among them, over a kit struck at
    // 127. At the old unity gain its true peak was +12 dBTP; the limiter holds
    // it under the ceiling, the hard-left and hard-right parts too.
    Arrangement dense;
    const uint8_t programs[8] = {33, 29, 0, 81, 48, 61, 19, 89};
    const uint8_t pans[8] = {64, 0, 127, 64, 40, 88, 64, 64};
    for (int ch = 0; ch < 8; ++ch) {
        dense.setUp(ch, programs[ch], 127, pans[ch]);
        dense.add(ch, 0, {static_cast<uint8_t>(0xB0 | ch), 11, 127});
    }
    dense.add(9, 0, {0xB9, 7, 127});
    for (uint32_t bar = 0; bar < 4; ++bar) {
        const uint32_t t0 = bar * 4 * kTicks;
        const uint8_t* chord = chords[bar % 4];
        dense.note(9, t0, 49, 240, 127);
        for (uint32_t e = 0; e < 8; ++e) {
            const uint32_t t = t0 + e * kTicks / 2;
            dense.note(9, t, e % 2 == 0 ? 36 : 38, 120, 127);
            dense.note(9, t, 42, 100, 120);
            dense.note(0, t, chord[0] - 12, 220, 127);
            for (int k = 0; k < 3; ++k) dense.note(1, t, chord[k], 200, 124);
            dense.note(3, t, melody[e], 220, 127);
        }
        for (int ch : {2, 4, 5, 6, 7}) {
            for (int k = 0; k < 3; ++k) {
                dense.note(ch, t0, chord[k] + 12, 4 * kTicks - 10, 124);
                dense.note(ch, t0, chord[k] + 24, 4 * kTicks - 10, 124);
            }
        }
    }
    const Loudness loud = measure(render(compile(dense.file()).song));
    EXPECT_LE(loud.truePeak, -1.0);
    EXPECT_LT(loud.samplePeak, 1.0);
    EXPECT_GT(loud.integrated, ordinary.integrated);  // held, not turned down below an ordinary file
}

TEST(GeneralMidiDrumsTest, CrashesSoundAboveTheRide) {
    // Crash 1 (49), ride 1 (51) and crash 2 (57) at velocity 127, two seconds
    // apart. The General MIDI yardstick of scripts/gm-compare.py puts the
    // crashes' first 0.3 s 8.4 and 7.8 dB over the ride's (one level for
    // all three gave 1 dB).
    Track t;
    t.at(0, {0x99, 49, 127}).at(240, {0x89, 49, 0});
    t.at(1680, {0x99, 51, 127}).at(240, {0x89, 51, 0});
    t.at(1680, {0x99, 57, 127}).at(240, {0x89, 57, 0});
    const Render r = render(compile(midiFile(0, kTicks, {t.end(1920)})).song);
    const auto onset = [&](size_t second) {
        return energy(r.left, second * 88200, second * 88200 + 13230) + energy(r.right, second * 88200, second * 88200 + 13230);
    };
    const double crash = onset(0), ride = onset(1), crash2 = onset(2);
    EXPECT_NEAR(db(crash / ride), 8.4, 2.0);
    EXPECT_NEAR(db(crash2 / ride), 7.8, 2.0);
}

}  // namespace
}  // namespace ml::authoring
