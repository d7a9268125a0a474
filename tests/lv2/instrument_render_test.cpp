// The instrument in a host: the player's samples for the player's events, the
// pitch and the sung vowels at another rate, and rates it must refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <xmmintrin.h>
#include <vector>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "authoring/midi_file.h"
#include "data/embedded_song.h"
#include "authoring/song_compiler.h"
#include "lv2/instrument.h"
#include "lv2/plugin_uris.h"
#include "lv2_fixtures.h"

namespace ml {
namespace {

using test::PluginHost;

// MIDI controller that drives synthesizer controller k (1..7) in `bank`.
uint8_t ccFor(const authoring::Bank& bank, int k) { return static_cast<uint8_t>(bank.controllers[k - 1]); }

TEST(InstrumentHost, OutputEqualsThePlayersAt44100) {
    const authoring::Bank bank = test::testBank();
    SongData song = test::songWith(bank);
    song.endTick = 2000;
    // Channel 1: sines, overlapping, steady.
    for (uint32_t t = 0; t < 1600; t += 37) {
        song.channels[0].notes.push_back({t, static_cast<uint8_t>(48 + t % 24), 100});
        song.channels[0].notes.push_back({t + 20, static_cast<uint8_t>(48 + t % 24), 0});
    }
    // Channel 4 starts on the buzz (its start program, as a compiled song
    // sends it at tick 0), changes program twice and moves two controllers.
    song.channels[3].notes = {{5, 60, 90}, {6, 67, 80}, {400, 60, 0}, {401, 67, 0}, {900, 72, 127}, {1500, 72, 0}};
    song.channels[3].programs = {{0, 2}, {700, 0}, {850, 2}};
    song.channels[3].controllers[0] = {{100, 64}, {600, 3}};
    song.channels[3].controllers[6] = {{300, 90}};
    // Channel 16 sings its texts, switching from "ah" to "iy".
    song.channels[15].programs = {{0, 5}};
    song.channels[15].notes = {{10, 50, 100}, {1200, 50, 0}};
    song.channels[15].controllers[3] = {{600, 1}};

    constexpr uint64_t kFrames = 44100 * 3;
    test::MessageRecorder recorder;
    const test::Rendered expected = test::playerRender(song, 44100, kFrames, recorder);
    ASSERT_GT(test::peakOf(expected.left), 0.01) << "the song is silent";

    const test::Events events = test::midiOf(recorder, bank);
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, test::kTestBankFile);
    ASSERT_EQ(host.log(), std::vector<std::string>{});
    // Cycles of many lengths, some shorter than a control block.
    std::vector<float> left, right;
    host.render(kFrames, {512, 1000, 17, 4096, 1, 333}, events, left, right);
    test::expectSameSamples(expected.left, expected.right, left, right);
}

TEST(InstrumentHost, OutputEqualsTheCompiledMidiFile) {
    // A MIDI file as a sequencer writes it, compiled with the test bank and
    // rendered offline, against the same MIDI played live. 96 ticks per
    // quarter at 960000 microseconds per quarter make a tick 441 frames.
    using authoring::MidiEvent;
    auto channel = [](uint32_t tick, uint8_t status, uint8_t a, uint8_t b = 0) {
        return MidiEvent{tick, status, a, b, 0, 0, {}};
    };
    std::vector<MidiEvent> events = {
        {0, authoring::kMetaStatus, authoring::kMetaTempo, 0, 960000, 3, 0},
        channel(0, 0xC3, 10),             // channel 4: MIDI program 10 plays bank program 2
        channel(0, 0x90, 60, 100),
        channel(0, 0x93, 55, 90),
        channel(0, 0x9F, 50, 100),        // channel 16 sings
        channel(30, 0xB3, 1, 100),        // modulation wheel: controller 1
        channel(31, 0xB3, 74, 10),        // a controller the bank does not map
        channel(40, 0xE0, 0, 90),         // pitch bend changes nothing
        channel(50, 0x80, 60, 0),         // the same key ends, then starts again
        channel(50, 0x90, 60, 70),
        channel(80, 0xBF, 16, 1),         // controller 4: the singer's second text
        channel(90, 0xB3, 7, 40),         // volume: controller 7
        channel(100, 0xB3, 11, 90),       // expression scales it
        channel(120, 0xC3, 0),            // back to the sine
        channel(121, 0x93, 67, 110),
        channel(150, 0xB0, 64, 127),      // sustain pedal down on channel 1
        channel(160, 0x90, 64, 90),
        channel(170, 0x80, 64, 0),        // held by the pedal
        channel(180, 0x90, 64, 80),       // struck again: the held note ends first
        channel(190, 0x80, 64, 0),
        channel(200, 0x80, 60, 0),
        channel(200, 0x83, 55, 0),
        channel(200, 0x83, 67, 0),
        channel(210, 0xB0, 64, 0),        // pedal up: 60 and 64 end here
        channel(220, 0x8F, 50, 0),
        {260, authoring::kMetaStatus, authoring::kMetaEndOfTrack, 0, 0, 0, 0},
    };
    authoring::MidiFile file;
    file.format = 1;
    file.division = 96;
    file.tracks.push_back({"", events});
    const std::vector<uint8_t> midi = authoring::writeMidiFile(file);

    const authoring::Bank bank = test::testBank();
    std::vector<uint8_t> image;
    authoring::CompileReport report;
    std::string error;
    ASSERT_TRUE(authoring::compileSongImage(midi.data(), midi.size(), bank, "test.mid", image, report, error)) << error;
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(lv2::kLiveSeed);
    SongImageError imageError;
    ASSERT_TRUE(player->open(image.data(), image.size(), 44100, &imageError)) << imageError.message;
    player->play(0);
    constexpr uint64_t kFrames = 300 * 441;
    std::vector<StereoFrame> offline(kFrames);
    player->render(offline.data(), kFrames, false);
    test::Rendered expected;
    for (const StereoFrame& f : offline) {
        expected.left.push_back(f.left);
        expected.right.push_back(f.right);
    }
    ASSERT_GT(test::peakOf(expected.left), 0.01) << "the song is silent";

    test::Events live;
    for (const MidiEvent& e : events) {
        if (e.status >= 0xF0) continue;
        std::vector<uint8_t> bytes = {e.status, e.data1};
        if ((e.status & 0xF0) != 0xC0 && (e.status & 0xF0) != 0xD0) bytes.push_back(e.data2);
        live.emplace_back(uint64_t{e.tick} * 441, bytes);
    }
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, test::kTestBankFile);
    std::vector<float> left, right;
    // Hosts often run their audio thread with denormals flushed to zero (and
    // could round otherwise); the engine's output is defined without either.
    const unsigned hostMode = _mm_getcsr();
    _mm_setcsr((hostMode & ~_MM_ROUND_MASK) | _MM_FLUSH_ZERO_ON | 0x0040 /* denormals are zero */ | _MM_ROUND_UP);
    host.render(kFrames, {256, 700, 3}, live, left, right);
    const unsigned modeAfter = _mm_getcsr();
    _mm_setcsr(hostMode);
    EXPECT_EQ(modeAfter & (_MM_ROUND_MASK | _MM_FLUSH_ZERO_MASK | 0x0040u), _MM_ROUND_UP | _MM_FLUSH_ZERO_ON | 0x0040u)
        << "the plugin must leave the host's floating-point mode as it found it";
    test::expectSameSamples(expected.left, expected.right, left, right);
}

TEST(InstrumentHost, OutputEqualsTheEmbeddedSong) {
    // The program's own song, its sounds given to the plugin as a bank file:
    // the first twenty seconds, every part, the singer and the master section.
    const EmbeddedSong embedded = embeddedSongImage();
    SongImage image;
    SongImageError imageError;
    ASSERT_TRUE(readSongImage(embedded.data, embedded.size, image, imageError)) << imageError.message;
    authoring::Bank bank;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(authoring::bankFromBlocks(std::vector<uint8_t>(image.patches, image.patches + image.patchSize),
                                          std::vector<uint8_t>(image.globals, image.globals + image.globalsSize),
                                          std::vector<uint8_t>(image.speech, image.speech + image.speechSize), bank,
                                          warnings, error))
        << error;
    const std::filesystem::path bankFile =
        std::filesystem::temp_directory_path() / ("meadowlights-lv2-song-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(bankFile) << authoring::writeBank(bank);

    constexpr uint64_t kFrames = 44100 * 20;
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(lv2::kLiveSeed);
    ASSERT_TRUE(player->open(embedded.data, embedded.size, 44100, &imageError)) << imageError.message;
    test::MessageRecorder recorder;
    recorder.attach(*player);
    player->play(0);
    std::vector<StereoFrame> offline(kFrames);
    player->render(offline.data(), kFrames, false);
    test::Rendered expected;
    for (const StereoFrame& f : offline) {
        expected.left.push_back(f.left);
        expected.right.push_back(f.right);
    }

    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, bankFile.string());
    std::filesystem::remove(bankFile);
    ASSERT_EQ(host.log(), std::vector<std::string>{});
    std::vector<float> left, right;
    host.render(kFrames, {1024, 300}, test::midiOf(recorder, bank), left, right);
    test::expectSameSamples(expected.left, expected.right, left, right);
}

// Frequency from the upward zero crossings of samples [from, to), with the
// crossing times interpolated between samples.
double frequencyOf(const std::vector<float>& s, double rate, size_t from, size_t to) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

TEST(InstrumentHost, SinePitchHoldsAtEveryRate) {
    // The engine sounds key 60 at 130.8127899 Hz, so key 69 on the test
    // bank's sine is 220 Hz, at 44100 as at 48000 Hz.
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        PluginHost host(rate);
        ASSERT_TRUE(host.ok());
        test::loadBank(host, test::kTestBankFile);
        const uint64_t frames = static_cast<uint64_t>(rate);
        std::vector<float> left, right;
        host.render(frames, {512}, {{0, {0x90, 69, 100}}}, left, right);
        EXPECT_NEAR(frequencyOf(left, rate, frames / 4, frames), 130.8127899 * std::pow(2.0, 9.0 / 12.0), 0.05);
    }
}

// Level in dB of each harmonic of f0 up to 3 kHz over samples [from, to).
std::vector<double> harmonicLevels(const std::vector<float>& s, double rate, double f0, size_t from, size_t to) {
    std::vector<double> levels;
    for (int k = 1; k * f0 < 3000.0; ++k) {
        const double w = 2.0 * M_PI * k * f0 / rate;
        double re = 0.0, im = 0.0;
        for (size_t i = from; i < to; ++i) {
            // A Hann window keeps neighbouring harmonics apart.
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i - from) / (to - from));
            re += hann * s[i] * std::cos(w * i);
            im += hann * s[i] * std::sin(w * i);
        }
        levels.push_back(10.0 * std::log10(re * re + im * im + 1e-30));
    }
    return levels;
}

size_t strongestIn(const std::vector<double>& levels, double f0, double low, double high) {
    size_t best = 0;
    for (size_t k = 0; k < levels.size(); ++k) {
        const double f = (k + 1) * f0;
        if (f >= low && f < high && (best == 0 || levels[k] > levels[best])) best = k;
    }
    return best;
}

TEST(InstrumentHost, SungVowelsKeepTheirFormantsAt48000) {
    // The singer's key 50 (73.4 Hz here) sounds each text's vowel for seconds.
    // At 48000 Hz the resonances must sit where the vowel has them, on the same
    // harmonics and with the same levels as at the player's 44100 Hz.
    const double f0 = 130.8127899 * std::pow(2.0, (50.0 - 60.0) / 12.0);
    // Where the first two resonances lie: "ah" from its speech frame (700 and
    // 1360 Hz), "iy" low and high as a closed front vowel is.
    struct Vowel {
        const char* name;
        uint8_t text;
        double f1Low, f1High, f2Low, f2High;
    };
    for (const Vowel vowel : {Vowel{"ah", 0, 700 - f0, 700 + f0, 1360 - f0, 1360 + f0},
                              Vowel{"iy", 1, 150, 400, 2000, 2800}}) {
        SCOPED_TRACE(vowel.name);
        std::vector<std::vector<double>> byRate;
        for (double rate : {44100.0, 48000.0}) {
            PluginHost host(rate);
            ASSERT_TRUE(host.ok());
            test::loadBank(host, test::kTestBankFile);
            const authoring::Bank bank = test::testBank();
            const uint64_t frames = static_cast<uint64_t>(rate * 1.5);
            std::vector<float> left, right;
            host.render(frames, {256},
                        {{0, {0xBF, ccFor(bank, 4), vowel.text}}, {0, {0x9F, 50, 100}}}, left, right);
            ASSERT_GT(test::peakOf(left), 0.01);
            byRate.push_back(harmonicLevels(left, rate, f0, frames / 2, frames));
        }
        const std::vector<double>& at44 = byRate[0];
        const std::vector<double>& at48 = byRate[1];
        const double f1 = (strongestIn(at48, f0, 150, 1000) + 1) * f0;
        const double f2 = (strongestIn(at48, f0, 1000, 2800) + 1) * f0;
        EXPECT_GE(f1, vowel.f1Low);
        EXPECT_LE(f1, vowel.f1High);
        EXPECT_GE(f2, vowel.f2Low);
        EXPECT_LE(f2, vowel.f2High);
        EXPECT_EQ(strongestIn(at44, f0, 150, 1000), strongestIn(at48, f0, 150, 1000));
        EXPECT_EQ(strongestIn(at44, f0, 1000, 2800), strongestIn(at48, f0, 1000, 2800));
        const double peak44 = at44[strongestIn(at44, f0, 200, 1000)];
        const double peak48 = at48[strongestIn(at48, f0, 200, 1000)];
        for (size_t k = 0; k < at44.size(); ++k) {
            // Harmonics within 30 dB of the peak: the shape of the vowel.
            if (at44[k] < peak44 - 30.0) continue;
            EXPECT_NEAR(at44[k] - peak44, at48[k] - peak48, 2.0) << "harmonic " << k + 1 << " at " << (k + 1) * f0 << " Hz";
        }
    }
}

TEST(InstrumentHost, InstancesAtTwoRatesPlaySideBySide) {
    // A host runs one instance per track, at the session's rate or not: each
    // keeps its own engine, whatever the other does between its cycles.
    const test::Events phrase = {{0, {0x93, 60, 100}}, {0, {0x9F, 50, 100}}, {30000, {0x83, 60, 0}}};
    constexpr uint64_t kFrames = 40000;
    std::vector<float> aloneLeft, aloneRight;
    {
        PluginHost alone(44100);
        test::loadBank(alone, test::kTestBankFile);
        alone.render(kFrames, {512}, phrase, aloneLeft, aloneRight);
    }
    PluginHost first(44100);
    PluginHost second(48000);
    test::loadBank(first, test::kTestBankFile);
    test::loadBank(second, test::kTestBankFile);
    std::vector<float> left(kFrames), right(kFrames), otherLeft(512), otherRight(512);
    float otherPeak = 0.0f;
    for (uint64_t at = 0; at < kFrames; at += 512) {
        std::vector<test::MidiAt> due;
        for (const auto& [frame, bytes] : phrase) {
            if (frame >= at && frame < at + 512) due.push_back({static_cast<uint32_t>(frame - at), bytes});
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(512, kFrames - at));
        first.run(n, due, left.data() + at, right.data() + at);
        second.run(512, due, otherLeft.data(), otherRight.data());
        for (float v : otherLeft) otherPeak = std::max(otherPeak, std::fabs(v));
    }
    test::expectSameSamples(aloneLeft, aloneRight, left, right);
    // Equal renders prove nothing if both are silent: both instances sound.
    float alonePeak = 0.0f;
    for (float v : aloneLeft) alonePeak = std::max(alonePeak, std::fabs(v));
    EXPECT_GT(alonePeak, 0.01f);
    EXPECT_GT(otherPeak, 0.01f);
}

TEST(InstrumentHost, RefusesRatesTheEngineCannotRun) {
    for (double rate : {192000.0, 44100.5, 0.0}) {
        SCOPED_TRACE(rate);
        PluginHost host(rate);
        EXPECT_FALSE(host.ok());
        ASSERT_EQ(host.log().size(), 1u);
        EXPECT_NE(host.log()[0].find("meadowlights.lv2: the sample rate"), std::string::npos) << host.log()[0];
        EXPECT_NE(host.log()[0].find("is not supported"), std::string::npos) << host.log()[0];
    }
    for (double rate : {22050.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        EXPECT_TRUE(PluginHost(rate).ok());
    }
}

}  // namespace
}  // namespace ml
