// The guard against changed output: the embedded song rendered in full, with
// the LFO random waves seeded, must give the stored hashes block by block,
// and its WAV export the stored hashes of its bytes (the 16-bit conversion
// and the header included). A deliberate change of the sound regenerates the
// files with (one command line)
//   MEADOWLIGHTS_WRITE_GOLDEN=tests/data/embedded_song.golden
//   MEADOWLIGHTS_WRITE_WAV_GOLDEN=tests/data/embedded_song_wav.golden
//   build-test/tests/core_tests --gtest_filter='GoldenRender.*'
// and says why in the commit message.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_player.h"
#include "support/memory_output.h"
#include "support/sample_hash.h"

#ifndef MEADOWLIGHTS_SOURCE_DIR
#error "MEADOWLIGHTS_SOURCE_DIR must name the source tree"
#endif

namespace ml {
namespace {

constexpr uint32_t kGoldenSeed = 20261222u;
constexpr uint32_t kBlockFrames = 44100;  // one hash per second of output

using test::Fnv;

// FNV-1a over bytes.
uint64_t fnvBytes(const uint8_t* bytes, size_t size) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

constexpr size_t kWaveChunk = 44100 * 4;  // bytes per hash of the WAV file: a second of frames

std::vector<uint64_t> readHashes(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::vector<uint64_t> hashes;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(std::strtoull(line.c_str(), nullptr, 16));
    }
    return hashes;
}

void writeHashes(const char* path, const std::string& comment, const std::vector<uint64_t>& hashes) {
    std::ofstream file(path);
    file << "# " << comment << "\n";
    for (uint64_t h : hashes) {
        char line[32];
        std::snprintf(line, sizeof line, "%016" PRIx64 "\n", h);
        file << line;
    }
}

struct Render {
    std::vector<uint64_t> hashes;
    std::vector<StereoFrame> firstFrames;  // the first frames of each block, for the report
};

Render renderEmbeddedSong() {
    const EmbeddedSong song = embeddedSongImage();
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(kGoldenSeed);
    SongImageError error;
    EXPECT_TRUE(player->open(song.data, song.size, 44100, &error)) << error.message;
    player->play(0);
    Render render;
    std::vector<StereoFrame> block(kBlockFrames);
    // The song's frames and two more seconds of its tail.
    const uint64_t total = player->songFrames + 2 * 44100;
    for (uint64_t done = 0; done < total; done += kBlockFrames) {
        player->render(block.data(), kBlockFrames, false);
        Fnv fnv;
        for (const StereoFrame& f : block) {
            fnv.add(f.left);
            fnv.add(f.right);
        }
        render.hashes.push_back(fnv.h);
        render.firstFrames.insert(render.firstFrames.end(), block.begin(), block.begin() + 4);
    }
    return render;
}

std::string goldenPath() { return std::string(MEADOWLIGHTS_SOURCE_DIR) + "/tests/data/embedded_song.golden"; }

TEST(GoldenRender, EmbeddedSongMatchesTheStoredHashes) {
    const Render render = renderEmbeddedSong();
    if (const char* out = std::getenv("MEADOWLIGHTS_WRITE_GOLDEN"); out && *out) {
        writeHashes(out,
                    "FNV-1a of each second of the embedded song's float output, seed " + std::to_string(kGoldenSeed),
                    render.hashes);
        GTEST_SKIP() << "wrote " << out;
    }
    const std::vector<uint64_t> expected = readHashes(goldenPath());
    ASSERT_EQ(render.hashes.size(), expected.size()) << "the song's length changed";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (render.hashes[i] != expected[i]) {
            const StereoFrame& f = render.firstFrames[4 * i];
            FAIL() << "output differs from the stored render in second " << i << " (frames " << i * kBlockFrames
                   << " to " << (i + 1) * kBlockFrames - 1 << "); its first frame is now " << f.left << ", "
                   << f.right << "; hash " << std::hex << render.hashes[i] << " instead of " << expected[i];
        }
    }
}

}  // namespace
}  // namespace ml

namespace ml {
namespace {

// The file exactly as the export writes it: a hash of each second's bytes,
// so that a failure says where the file changed.
TEST(GoldenRender, EmbeddedSongExportMatchesTheStoredWaveHashes) {
    const EmbeddedSong song = embeddedSongImage();
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(kGoldenSeed);
    ASSERT_TRUE(player->open(song.data, song.size, 44100));
    player->outputOpener = test::memoryOutput;
    std::string error;
    ASSERT_TRUE(player->renderToWave("embedded.wav", nullptr, nullptr, &error)) << error;
    const std::vector<uint8_t>& bytes = test::memoryOutputBytes();
    ASSERT_EQ(bytes.size(), 44u + player->songFrames * 4);
    std::vector<uint64_t> hashes;
    for (size_t at = 0; at < bytes.size(); at += kWaveChunk) {
        hashes.push_back(fnvBytes(bytes.data() + at, std::min(kWaveChunk, bytes.size() - at)));
    }
    if (const char* out = std::getenv("MEADOWLIGHTS_WRITE_WAV_GOLDEN"); out && *out) {
        writeHashes(out,
                    "FNV-1a of each 176400 bytes of the embedded song's WAV export, header first, seed " +
                        std::to_string(kGoldenSeed),
                    hashes);
        GTEST_SKIP() << "wrote " << out;
    }
    const std::vector<uint64_t> expected =
        readHashes(std::string(MEADOWLIGHTS_SOURCE_DIR) + "/tests/data/embedded_song_wav.golden");
    ASSERT_EQ(hashes.size(), expected.size()) << "the exported file's length changed";
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(hashes[i], expected[i]) << "the exported file differs from the stored one in bytes " << i * kWaveChunk
                                          << " to " << std::min((i + 1) * kWaveChunk, bytes.size()) - 1;
    }
}

}  // namespace
}  // namespace ml
