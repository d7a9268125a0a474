#include "player/wave_export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_player.h"
#include "support/file_bytes.h"
#include "support/memory_output.h"
#include "support/test_songs.h"

namespace ml {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// `count` notes, `spacing` ticks apart. With the default tempo one tick is
// 441 samples at 44100 Hz; with 500000 a beat of 96 ticks is 22050 samples.
SongData spacedSong(uint32_t count, uint32_t spacing, uint32_t tempo) {
    SongData song = test::emptySong();
    song.globalEvents = {{0, tempo, 4, 4, 8}};
    for (uint32_t i = 0; i < count; ++i) {
        song.channels[0].notes.push_back({i * spacing, 60, static_cast<uint8_t>(i % 2)});
    }
    return song;
}

SongData tickSong(uint32_t count, uint32_t tempo = 960000) { return spacedSong(count, 1, tempo); }

// Two notes a beat apart: 22050 frames, 88200 bytes of samples.
SongData beatSong() { return spacedSong(2, 96, 500000); }

void writeFile(const fs::path& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t loadU32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// A fresh folder per test, removed with everything in it.
class WaveExportTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "wave-export-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names in the folder other than `keep`.
    std::vector<std::string> strayFiles(const std::string& keep) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path dir_;
};

struct ProgressLog {
    std::vector<float> values;
    static void record(void* context, float fraction) { static_cast<ProgressLog*>(context)->values.push_back(fraction); }
};

TEST(WaveSample, ConversionRoundsToEvenAndClamps) {
    struct Case {
        float x;
        int16_t sample;
    };
    const Case kCases[] = {
        {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},  {-2.0f, -32767}, {0.25f, 8192},
        {0.0f, 0},       {1e30f, 32767},  {-1e30f, -32767},
        {std::numeric_limits<float>::infinity(), 32767},  {std::nanf(""), 0},
        // Products that are exactly halfway between two integers go to the
        // even one: down from an even integer plus one half (away from zero
        // would go up), up from an odd one (truncation would go down).
        {0x1.0002p-16f, 0},        {-0x1.0002p-16f, 0},        // ±0.5
        {0x1.40028p-14f, 2},       {-0x1.40028p-14f, -2},      // ±2.5
        {0x1.920324p-9f, 100},     {-0x1.920324p-9f, -100},    // ±100.5
        {0x1.fff8p-2f, 16382},     {-0x1.fff8p-2f, -16382},    // ±16382.5
        {0x1.fffep-1f, 32766},     {-0x1.fffep-1f, -32766},    // ±32766.5
        {0x1.8003p-15f, 2},        {-0x1.8003p-15f, -2},       // ±1.5
        {0.5f, 16384},             {-0.5f, -16384},            // ±16383.5
        {0x1.fffap-1f, 32766},     {-0x1.fffap-1f, -32766},    // ±32765.5
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(waveSample(c.x), c.sample);
    }
}

TEST_F(WaveExportTest, HeaderAndSizesAreExact) {
    const Bytes image = test::imageOf(tickSong(11));  // 10 gaps of 441 samples
    auto player = test::openPlayer(image);
    ASSERT_EQ(player->songFrames, 4410u);
    const fs::path out = dir_ / "song.wav";
    std::string error;
    ASSERT_TRUE(player->renderToWave(out.c_str(), nullptr, nullptr, &error)) << error;

    const Bytes file = test::fileBytes(out);
    ASSERT_EQ(file.size(), 44u + 4410u * 4);
    Bytes header(kWaveHeaderTemplate, kWaveHeaderTemplate + kWaveHeaderSize);
    const Bytes expectedStart{'R', 'I', 'F', 'F', 0x0C, 0x45, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                              16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0,
                              'd', 'a', 't', 'a', 0xE8, 0x44, 0, 0};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), expectedStart);
    EXPECT_EQ(loadU32(file, 40), 17640u);
    EXPECT_EQ(loadU32(file, 4), 17676u);
    EXPECT_EQ(loadU32(header, 4), 40036u);  // the template's placeholders
    EXPECT_EQ(loadU32(header, 40), 40000u);

    // Afterwards: ready, Ended, rewound.
    EXPECT_TRUE(player->ready.load());
    EXPECT_EQ(player->state(), PlayState::Ended);
    EXPECT_EQ(player->currentTick, 0u);
    EXPECT_EQ(player->enginePosition, 0u);
    EXPECT_TRUE(strayFiles("song.wav").empty());
}

// Ties to even, worked out here from the float product rather than taken
// from the export's own conversion.
int32_t roundHalfToEven(float product) {
    const double p = product;
    const double below = std::floor(p);
    const double rest = p - below;
    int64_t n = static_cast<int64_t>(below);
    if (rest > 0.5 || (rest == 0.5 && n % 2 != 0)) ++n;
    return static_cast<int32_t>(std::clamp<int64_t>(n, -32767, 32767));
}

// The embedded song, so that the samples are loud and varied: every sample of
// the export is the render's float, converted. A few frames are written out
// as numbers, which also fixes the byte order and which channel comes first.
TEST_F(WaveExportTest, SamplesAreTheRenderOutputConverted) {
    const EmbeddedSong song = embeddedSongImage();
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(7);
    ASSERT_TRUE(player->open(song.data, song.size, 44100));
    player->outputOpener = test::memoryOutput;
    ASSERT_TRUE(player->renderToWave("song.wav", nullptr));
    const Bytes file = test::memoryOutputBytes();
    ASSERT_EQ(file.size(), 44u + player->songFrames * 4);

    // Seed 7; the products × 32767 in brackets.
    struct Frame {
        size_t index;
        uint8_t bytes[4];  // left low, left high, right low, right high
    };
    const Frame kFrames[] = {
        {8788, {0x9A, 0xF4, 0xD0, 0xF8}},     // -2918 (-2918.13), -1840 (-1839.50)
        {11371, {0xA2, 0x04, 0x93, 0xFE}},    // 1186 (1185.50), -365 (-365.28)
        {21944, {0x38, 0x10, 0x46, 0x09}},    // 4152 (4152.50), 2374 (2373.86)
        {36229, {0xE6, 0xEE, 0xAC, 0xEB}},    // -4378 (-4377.56), -5204 (-5204.50)
        {1007084, {0x60, 0xE5, 0xD0, 0xDF}},  // -6816 (-6816.25), -8240 (-8240.50)
    };
    for (const Frame& f : kFrames) {
        SCOPED_TRACE(f.index);
        EXPECT_EQ(Bytes(file.begin() + 44 + 4 * f.index, file.begin() + 48 + 4 * f.index),
                  Bytes(f.bytes, f.bytes + 4));
    }

    player->play(0);
    std::vector<StereoFrame> frames(player->songFrames);
    player->render(frames.data(), static_cast<uint32_t>(frames.size()), false);
    size_t ties = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const float samples[2] = {frames[i].left, frames[i].right};
        for (int c = 0; c < 2; ++c) {
            const float product = samples[c] * 32767.0f;
            if (product - std::floor(product) == 0.5f) ++ties;
            const size_t at = 44 + 4 * i + 2 * c;
            const int16_t written = static_cast<int16_t>(file[at] | (file[at + 1] << 8));
            if (written != roundHalfToEven(product)) {
                FAIL() << "frame " << i << (c == 0 ? " left" : " right") << ": " << samples[c] << " × 32767 = "
                       << product << " was written as " << written;
            }
        }
    }
    EXPECT_GT(ties, 0u) << "the song holds no sample halfway between two integers";
}

TEST_F(WaveExportTest, BlocksAndProgress) {
    struct Case {
        SongData song;
        std::vector<uint32_t> blockBytes;  // data bytes after each block
    };
    // At 44100 Hz a block holds at most 5512 frames and ends at every event.
    const Case kCases[] = {
        {tickSong(3), {441 * 4, 882 * 4}},
        {beatSong(), {5512 * 4, 11024 * 4, 16536 * 4, 22048 * 4, 22050 * 4}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.blockBytes.size());
        const Bytes image = test::imageOf(c.song);
        auto player = test::openPlayer(image);
        // One thread: blocks in flight side by side hand out whole eighths.
        player->exportThreads = 1;
        ProgressLog log;
        ASSERT_TRUE(player->renderToWave((dir_ / "p.wav").c_str(), &ProgressLog::record, &log));
        ASSERT_EQ(log.values.size(), c.blockBytes.size());
        // Songs under a second measure 0 ms; progress then counts frames.
        for (size_t i = 0; i < log.values.size(); ++i) {
            EXPECT_EQ(log.values[i], static_cast<float>(double(c.blockBytes[i]) / (4.0 * double(player->songFrames))));
        }
    }
    // Five beats, 2.5 s, measure 2000 ms, so progress runs on to 1.25.
    const Bytes image = test::imageOf(spacedSong(2, 480, 500000));
    auto player = test::openPlayer(image);
    player->exportThreads = 1;
    ASSERT_EQ(player->songLength, 2000u);
    ProgressLog log;
    ASSERT_TRUE(player->renderToWave((dir_ / "p.wav").c_str(), &ProgressLog::record, &log));
    EXPECT_EQ(log.values.size(), 21u);
    EXPECT_EQ(log.values.back(), 1.25f);
}

TEST_F(WaveExportTest, ReplacesAnEarlierFileAndWritesWithoutProgress) {
    const fs::path out = dir_ / "song.wav";
    writeFile(out, Bytes(100000, 0x55));
    const Bytes image = test::imageOf(tickSong(3));
    auto player = test::openPlayer(image);
    ASSERT_TRUE(player->renderToWave(out.c_str(), nullptr));
    EXPECT_EQ(fs::file_size(out), 44u + 882u * 4);
}

TEST_F(WaveExportTest, FailuresKeepEverythingOnDisk) {
    const Bytes image = test::imageOf(tickSong(3));
    struct Case {
        const char* name;
        fs::path target;
        const char* words;
    };
    fs::create_directory(dir_ / "folder");
    writeFile(dir_ / "folder" / "inside", Bytes{1, 2, 3});
    const Case kCases[] = {
        {"missing folder", dir_ / "missing" / "song.wav", "cannot create"},
        {"target is a folder", dir_ / "folder", "it is a folder"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto player = test::openPlayer(image);
        player->play(0);
        std::string error;
        EXPECT_FALSE(player->renderToWave(c.target.c_str(), nullptr, nullptr, &error));
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
        EXPECT_TRUE(player->ready.load());
        EXPECT_EQ(player->state(), PlayState::Stopped);
        EXPECT_EQ(test::fileBytes(dir_ / "folder" / "inside"), (Bytes{1, 2, 3}));
        EXPECT_EQ(strayFiles("folder"), std::vector<std::string>{});
    }
}

// Open refuses what would make the mix not finite; with that check out of the
// way, the export still counts every such sample, so the caller can say so.
TEST_F(WaveExportTest, CountsSamplesThatAreNotFinite) {
    for (uint8_t pan : {64, 186}) {
        SCOPED_TRACE(static_cast<int>(pan));
        SongData song = test::emptySong();
        song.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
        song.patches[512] = pan;  // the shared patch's voicePan
        const Bytes image = test::imageOf(song);
        auto player = std::make_unique<SongPlayer>();
        player->patchValidator = nullptr;
        ASSERT_TRUE(player->open(image.data(), image.size(), 44100));
        ASSERT_TRUE(player->renderToWave((dir_ / "out.wav").string().c_str(), nullptr));
        if (pan <= 128) {
            EXPECT_EQ(player->nonFiniteSamples, 0u);
        } else {
            EXPECT_GT(player->nonFiniteSamples, 0u);
        }
    }
}

TEST_F(WaveExportTest, NotReadyCreatesNoFile) {
    SongPlayer* player = new SongPlayer();
    std::string error;
    EXPECT_FALSE(player->renderToWave((dir_ / "song.wav").c_str(), nullptr, nullptr, &error));
    EXPECT_EQ(error, "no song is open");
    EXPECT_TRUE(strayFiles("").empty());
    delete player;
}

// Below 8 Hz an eighth of a second holds no whole frame; the export still
// moves on one frame at a time and finishes.
TEST_F(WaveExportTest, RatesBelowEightHertzStillFinish) {
    SongData song = test::emptySong();  // no tempo event: 120 beats per minute
    song.channels[0].notes = {{0, 60, 1}, {96, 60, 0}, {192, 62, 1}};
    const Bytes image = test::imageOf(song);
    auto player = test::openPlayer(image, 4);
    ASSERT_EQ(player->songFrames, 4u);  // a beat is 2 frames at 4 Hz
    const fs::path out = dir_ / "song.wav";
    ProgressLog log;
    ASSERT_TRUE(player->renderToWave(out.c_str(), &ProgressLog::record, &log));
    EXPECT_EQ(fs::file_size(out), 44u + 4u * 4);
    EXPECT_EQ(log.values.size(), 4u);  // one frame per block
}

// A file-size limit makes the writes fail part-way, as a full disk does.
TEST_F(WaveExportTest, FailedWriteKeepsTheEarlierFile) {
    const fs::path out = dir_ / "song.wav";
    const Bytes earlier(3000, 0x77);
    writeFile(out, earlier);
    const Bytes image = test::imageOf(beatSong());  // 88244 bytes
    auto player = test::openPlayer(image);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 40000;
    auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool written = player->renderToWave(out.c_str(), nullptr, nullptr, &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_NE(error.find("cannot"), std::string::npos) << error;
    EXPECT_EQ(test::fileBytes(out), earlier);
    EXPECT_TRUE(strayFiles("song.wav").empty());
    EXPECT_TRUE(player->ready.load());
    EXPECT_EQ(player->state(), PlayState::Stopped);
    // The player can export again once there is room.
    EXPECT_TRUE(player->renderToWave(out.c_str(), nullptr));
    EXPECT_EQ(fs::file_size(out), 44u + 22050u * 4);
}

// A real full disk: a 64 KiB tmpfs, where the system allows mounting one.
TEST_F(WaveExportTest, FullDiskKeepsTheEarlierFile) {
    const fs::path mount = dir_ / "small";
    fs::create_directory(mount);
    const std::string mountCommand = "mount -t tmpfs -o size=64k tmpfs '" + mount.string() + "' 2>/dev/null";
    if (geteuid() != 0 || std::system(mountCommand.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    const fs::path out = mount / "song.wav";
    const Bytes earlier(2000, 0x42);
    writeFile(out, earlier);
    const Bytes image = test::imageOf(beatSong());  // 88244 bytes do not fit 64 KiB
    auto player = test::openPlayer(image);
    std::string error;
    const bool written = player->renderToWave(out.c_str(), nullptr, nullptr, &error);
    const Bytes after = test::fileBytes(out);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(mount)) ++files;
    std::system(("umount '" + mount.string() + "'").c_str());

    EXPECT_FALSE(written);
    EXPECT_NE(error.find("No space left"), std::string::npos) << error;
    EXPECT_EQ(after, earlier);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(player->state(), PlayState::Stopped);
}

}  // namespace
}  // namespace ml
