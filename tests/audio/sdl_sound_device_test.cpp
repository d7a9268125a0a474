#include "audio/sdl_sound_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "signal_match.h"
#include "sound_server.h"

namespace ml {
namespace {

using namespace std::chrono_literals;

// Low-passed noise from a fixed generator: no two stretches alike, so a
// stretch found in a recording can only be where it belongs, and smooth
// enough to be followed through a resampler.
struct NoiseSource {
    uint32_t seed = 20240601u;
    float y = 0.0f;
    std::atomic<uint64_t> frames{0};

    void next(StereoFrame* out, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float n = static_cast<float>(seed >> 8) * 0x1p-24f - 0.5f;
            y = 0.8f * y + 0.6f * n;
            out[i] = {y, -0.5f * y};
        }
        frames += count;
    }
    static void render(void* context, StereoFrame* buffer, uint32_t count) {
        static_cast<NoiseSource*>(context)->next(buffer, count);
    }
};

std::vector<int16_t> noiseReference(double seconds) {
    NoiseSource source;
    std::vector<StereoFrame> frames(static_cast<size_t>(seconds * kOutputRate));
    source.next(frames.data(), static_cast<uint32_t>(frames.size()));
    return test::convertLikeTheStream(frames);
}

class Folder {
public:
    Folder() : path_(test::makeTempFolder("meadowlights-audio-")) {}
    ~Folder() { test::removeFolder(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// SDL's disk driver writes what the device plays to a file, paced like a
// sound card: what the ring held, byte for byte.
class SdlDiskDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", folder.file("out.raw").c_str(), 1);
    }
    Folder folder;
};

TEST_F(SdlDiskDevice, PlaybackIsTheConvertedRenderAfterTheInitialSilence) {
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &NoiseSource::render, &source)) << device->lastError();
    std::this_thread::sleep_for(2500ms);
    stream.close();

    // The ring's first lap is silence; a device that was slow to start
    // playing may have played some silence of its own before it.
    const std::vector<int16_t> played = test::asSamples(test::readFile(folder.file("out.raw")));
    const std::vector<int16_t> reference = noiseReference(4.0);
    const size_t start = test::streamStart(played, reference);
    EXPECT_GE(start, kRingFrames);
    ASSERT_GT(played.size(), (start + 44100) * 2) << "less than a second of rendered sound was played";
    const size_t frames = played.size() / 2 - start;
    ASSERT_LE(frames, reference.size() / 2);

    // Exact up to the closing fade; then the fade (never louder than the
    // stream) and silence.
    const size_t run = test::matchingRun(played, start, reference);
    EXPECT_GE(run + 441 + 4410 + 2 * 2048, frames) << test::describeDeparture(played, start, reference, 0, run);
    for (size_t i = (start + run) * 2; i < played.size(); ++i)
        ASSERT_LE(std::abs(played[i]), std::abs(reference[i - start * 2])) << "sample " << i;
    EXPECT_EQ(played.back(), 0);
    EXPECT_EQ(device->underruns(), 0u);
}

TEST_F(SdlDiskDevice, StalledStreamIsCountedAsUnderrun) {
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &NoiseSource::render, &source)) << device->lastError();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(device->underruns(), 0u);
    // Holding the stream's lock for longer than the ring lasts starves it.
    stream.lock();
    std::this_thread::sleep_for(700ms);
    stream.unlock();
    std::this_thread::sleep_for(100ms);
    stream.close();
    EXPECT_GT(device->underruns(), 0u);
}

TEST_F(SdlDiskDevice, OpenFailureKeepsNothing) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    EXPECT_FALSE(stream.start(device, &NoiseSource::render, &source));
    EXPECT_FALSE(device->lastError().empty());
    uint32_t cursor = 0;
    EXPECT_EQ(device->playCursor(cursor), DeviceStatus::Failed);
}

// A sound server of the test's own with a null sink, recorded at its monitor.
class SdlSoundServer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ML_START_SOUND_SERVER(server, GetParam());
        server.useForSdl();
        std::string why;
        ASSERT_TRUE(server.startRecording(folder.file("recording.raw"), why)) << why;
    }

    std::vector<int16_t> stopAndReadRecording() {
        std::this_thread::sleep_for(100ms);
        server.stopRecording();
        return test::asSamples(test::readFile(folder.file("recording.raw")));
    }

    Folder folder;
    test::SoundServer server;
};

TEST_P(SdlSoundServer, PlaysTheStreamAtItsOwnSpeed) {
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &NoiseSource::render, &source)) << device->lastError();
    std::this_thread::sleep_for(5s);
    stream.close();
    const std::vector<int16_t> recording = stopAndReadRecording();
    const std::vector<int16_t> reference = noiseReference(8.0);
    EXPECT_EQ(device->underruns(), 0u);

    if (GetParam() == kOutputRate) {
        // Nothing in between changes a bit: the stream's samples arrive as written.
        const std::vector<int16_t> opening(reference.begin(), reference.begin() + 4096 * 2);
        const int64_t at = test::findExact(recording, opening);
        ASSERT_GE(at, 0) << "the opening samples are not in the recording";
        const size_t run = test::matchingRun(recording, static_cast<size_t>(at), reference);
        EXPECT_GE(run, 4u * 44100u) << test::describeDeparture(recording, static_cast<size_t>(at), reference, 0, run);
        return;
    }
    // Resampled: two stretches 3.5 s apart in the stream are 3.5 s apart in
    // the recording, at the recording's rate.
    const int rate = GetParam();
    const test::Match first = test::locateResampled(recording, rate, reference, 22050, 2048, 0,
                                                    static_cast<int64_t>(recording.size() / 2));
    ASSERT_GT(first.score, 0.95) << "the opening stretch is not in the recording";
    const int64_t expected = first.frame + static_cast<int64_t>(3.5 * rate);
    const test::Match second =
        test::locateResampled(recording, rate, reference, 22050 + 154350, 2048, expected - 2000, expected + 2000);
    ASSERT_GT(second.score, 0.95) << "the later stretch is not in the recording";
    EXPECT_NEAR(static_cast<double>(second.frame - first.frame), 3.5 * rate, 2.0);
}

TEST_P(SdlSoundServer, ClosingFadesOutInsteadOfCutting) {
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &NoiseSource::render, &source)) << device->lastError();
    std::this_thread::sleep_for(1500ms);
    stream.close();
    const std::vector<int16_t> recording = stopAndReadRecording();

    // The sound's last millisecond is at most a tenth as loud as the 100 ms
    // before the fade: it ends in a ramp, not a step.
    const int64_t end = test::lastLoudFrame(recording, 0);
    const int rate = GetParam();
    ASSERT_GT(end, rate / 2) << "too little was heard";
    const auto peak = [&](int64_t from, int64_t to) {
        int level = 0;
        for (int64_t f = from; f < to; ++f) level = std::max(level, std::abs(static_cast<int>(recording[f * 2])));
        return level;
    };
    const int before = peak(end - rate / 10 - rate / 100, end - rate / 100);
    const int last = peak(end - rate / 1000, end + 1);
    EXPECT_GT(before, 3000);
    EXPECT_LT(last, before / 10) << "the sound stops with a step";
}

TEST_P(SdlSoundServer, LostServerIsReopenedAndPlaybackGoesOn) {
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &NoiseSource::render, &source)) << device->lastError();
    std::this_thread::sleep_for(500ms);
    server.stopRecording();
    std::string why;
    ASSERT_TRUE(server.restart(why)) << why;
    ASSERT_TRUE(server.startRecording(folder.file("after.raw"), why)) << why;
    const uint64_t before = source.frames;
    std::this_thread::sleep_for(1500ms);
    const uint64_t after = source.frames;
    stream.close();
    server.stopRecording();
    // At least a second's worth has been rendered since the server came back,
    // and the new server hears it.
    EXPECT_GT(after - before, 44100u);
    EXPECT_GE(device->reopens(), 1u);
    const std::vector<int16_t> recording = test::asSamples(test::readFile(folder.file("after.raw")));
    EXPECT_GE(test::lastLoudFrame(recording, 100), 0) << "nothing was heard after the restart";
}

using SdlSoundServerSlow = SdlSoundServer;

TEST_P(SdlSoundServerSlow, ThirtySecondsUnderLoadWithoutUnderrun) {
    auto device = std::make_shared<SdlSoundDevice>();
    NoiseSource source;
    AudioStream stream;
    test::BusyCores load;
    ASSERT_TRUE(stream.start(device, &NoiseSource::render, &source)) << device->lastError();
    std::this_thread::sleep_for(30s);
    const int32_t position = stream.position();
    stream.close();
    EXPECT_EQ(device->underruns(), 0u);
    // The stream kept pace: nearly 30 s of rendered output were heard.
    EXPECT_GT(position, 29 * kOutputRate * static_cast<int32_t>(kFrameBytes) - static_cast<int32_t>(kRingBytes));
}

INSTANTIATE_TEST_SUITE_P(Rates, SdlSoundServerSlow, ::testing::Values(44100),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Rates, SdlSoundServer, ::testing::Values(44100, 48000),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

}  // namespace
}  // namespace ml
