// The instrument in a host gives the player's samples for the player's events.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lv2/bank_codec.h"
#include "lv2/instrument.h"
#include "lv2_host.h"
#include "support/test_songs.h"

namespace ml {
namespace {

using test::PluginHost;
using Events = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

// The player's message buffers as the MIDI messages a host sends: running
// status spelled out, controller k as the MIDI controller the bank maps to it.
Events midiOf(const test::MessageRecorder& recorder, const uint8_t midiControllerOf[8]) {
    Events events;
    for (const test::ReceivedStep& step : recorder.steps) {
        uint8_t status = 0;
        size_t i = 0;
        while (i < step.bytes.size() && step.bytes[i] != 0xFD) {
            if (step.bytes[i] & 0x80) status = step.bytes[i++];
            const uint8_t kind = status & 0xF0;
            const size_t dataBytes = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            std::vector<uint8_t> message = {status};
            for (size_t k = 0; k < dataBytes; ++k) message.push_back(step.bytes[i++]);
            if (kind == 0xB0) message[1] = midiControllerOf[message[1]];
            events.emplace_back(step.frame, message);
        }
    }
    return events;
}

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
};

// The player's output for `song` at 44100 Hz, and its messages.
Rendered playerRender(const SongData& song, uint64_t frames, test::MessageRecorder& recorder) {
    const std::vector<uint8_t> image = test::imageOf(song);
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(lv2::kLiveSeed);
    SongImageError error;
    EXPECT_TRUE(player->open(image.data(), image.size(), 44100, &error)) << error.message;
    recorder.attach(*player);
    player->play(0);
    std::vector<StereoFrame> out(frames);
    player->render(out.data(), static_cast<uint32_t>(frames), false);
    Rendered r;
    for (const StereoFrame& f : out) {
        r.left.push_back(f.left);
        r.right.push_back(f.right);
    }
    return r;
}

void expectSameSamples(const Rendered& expected, const std::vector<float>& left, const std::vector<float>& right) {
    ASSERT_EQ(expected.left.size(), left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::memcmp(&expected.left[i], &left[i], sizeof(float)) != 0 ||
            std::memcmp(&expected.right[i], &right[i], sizeof(float)) != 0) {
            FAIL() << "frame " << i << " differs: player (" << expected.left[i] << ", " << expected.right[i]
                   << "), plugin (" << left[i] << ", " << right[i] << ")";
        }
    }
}

double peak(const std::vector<float>& samples) {
    double p = 0.0;
    for (float s : samples) p = std::max(p, std::fabs(static_cast<double>(s)));
    return p;
}

TEST(InstrumentHost, OutputEqualsThePlayersAt44100) {
    const std::unique_ptr<lv2::InstrumentBank> bank = lv2::defaultBank();
    SongData song = test::emptySong();
    song.patches = bank->patchMap;
    song.globals.assign(bank->globals, bank->globals + lv2::kGlobalsSize + 1);
    // 125 ms per beat over 96 ticks: events land on frames that no cycle
    // length below divides, and inside control blocks.
    song.globalEvents = {{0, 125000, 4, 4, 8}};
    song.endTick = 2000;
    for (uint32_t t = 0; t < 1600; t += 37) {
        song.channels[0].notes.push_back({t, static_cast<uint8_t>(48 + t % 24), 100});
        song.channels[0].notes.push_back({t + 20, static_cast<uint8_t>(48 + t % 24), 0});
    }
    song.channels[3].notes = {{5, 60, 90}, {6, 67, 80}, {400, 60, 0}, {401, 67, 0}, {900, 72, 127}, {1500, 72, 0}};
    song.channels[3].controllers[0] = {{100, 64}, {700, 3}};
    song.channels[3].controllers[6] = {{300, 90}};
    song.channels[3].programs = {{0, 2}, {800, 5}};

    constexpr uint64_t kFrames = 44100 * 3;
    test::MessageRecorder recorder;
    const Rendered expected = playerRender(song, kFrames, recorder);
    ASSERT_GT(peak(expected.left), 0.01) << "the song is silent";

    uint8_t midiControllerOf[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const Events events = midiOf(recorder, midiControllerOf);
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    std::vector<float> left, right;

    host.render(kFrames, {512, 1000, 17, 4096, 1, 333}, events, left, right);
    expectSameSamples(expected, left, right);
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
    // The engine sounds key 60 at 130.8127899 Hz, so key 69 on the default
    // bank's sine is 220 Hz, at 44100 as at 48000 Hz.
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        PluginHost host(rate);
        ASSERT_TRUE(host.ok());
        const uint64_t frames = static_cast<uint64_t>(rate);
        std::vector<float> left, right;
        host.render(frames, {512}, {{0, {0x90, 69, 100}}}, left, right);
        EXPECT_NEAR(frequencyOf(left, rate, frames / 4, frames), 130.8127899 * std::pow(2.0, 9.0 / 12.0), 0.05);
    }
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
