// The lane render, on one thread or spread over workers, with the baseline or
// the AVX2 kernels, gives exactly the bytes of the plain serial render.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_player.h"
#include "support/busy_songs.h"
#include "support/file_bytes.h"
#include "synth/core/worker_pool.h"
#include "synth/engine/block_pipeline.h"
#include "synth/engine/synth_engine.h"

namespace ml {
namespace {

struct RenderPath {
    const char* name;
    bool reference;
    LaneIsa isa;
    int32_t threads;  // 1: the calling thread alone
    bool pipeline = false;  // blocks in flight side by side (export render)
};

constexpr RenderPath kPaths[] = {
    {"lanes, baseline, 1 thread", false, LaneIsa::Baseline, 1},
    {"lanes, AVX2, 1 thread", false, LaneIsa::Avx2, 1},
    {"lanes, baseline, 3 threads", false, LaneIsa::Baseline, 3},
    {"lanes, AVX2, 2 threads", false, LaneIsa::Avx2, 2},
    {"lanes, AVX2, 3 threads", false, LaneIsa::Avx2, 3},
    {"lanes, AVX2, 8 threads", false, LaneIsa::Avx2, 8},
    {"lanes, AVX2, 15 threads", false, LaneIsa::Avx2, 15},
    {"pipeline, baseline, 2 threads", false, LaneIsa::Baseline, 2, true},
    {"pipeline, AVX2, 3 threads", false, LaneIsa::Avx2, 3, true},
    {"pipeline, AVX2, 8 threads", false, LaneIsa::Avx2, 8, true},
    {"pipeline, AVX2, 15 threads", false, LaneIsa::Avx2, 15, true},
};

constexpr int32_t kBlocks = 600;  // 1.7 s

bool appendFrames(void* context, const StereoFrame* frames, int32_t count) {
    auto* out = static_cast<std::vector<float>*>(context);
    for (int32_t i = 0; i < count; ++i) {
        out->push_back(frames[i].left);
        out->push_back(frames[i].right);
    }
    return true;
}

// The control engine takes the messages; the pipeline renders on its own engine.
std::vector<float> renderPipelined(const test::BusySong& song, const RenderPath& path, int32_t rate) {
    auto control = std::make_unique<SynthEngine>();
    auto sound = std::make_unique<SynthEngine>();
    control->setLaneIsa(path.isa);
    test::startBusySong(*control, song, rate);
    test::startBusySong(*sound, song, rate);
    std::vector<float> out;
    BlockPipeline pipeline(*control, *sound, path.threads, appendFrames, &out);
    for (const std::vector<uint8_t>& messages : song.messages) {
        if (!messages.empty()) control->processMessages(messages.data());
        EXPECT_TRUE(pipeline.render(control->controlBlockLength()));
    }
    EXPECT_TRUE(pipeline.finish());
    return out;
}

std::vector<float> render(const test::BusySong& song, const RenderPath& path, int32_t rate = 44100) {
    if (path.pipeline) return renderPipelined(song, path, rate);
    auto engine = std::make_unique<SynthEngine>();
    std::unique_ptr<WorkerPool> pool;
    if (path.threads > 1) pool = std::make_unique<WorkerPool>(path.threads);
    engine->setReferenceRender(path.reference);
    engine->setLaneIsa(path.isa);
    engine->setWorkers(pool.get());
    test::startBusySong(*engine, song, rate);
    const size_t n = static_cast<size_t>(engine->controlBlockLength());
    std::vector<float> out(2 * n * song.messages.size());
    for (size_t b = 0; b < song.messages.size(); ++b) test::renderBusyBlock(*engine, song, b, out.data() + 2 * n * b);
    return out;
}

// Bit for bit, naming the first frame that differs.
void expectSameBytes(const std::vector<float>& expected, const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::memcmp(&expected[i], &actual[i], sizeof(float)) != 0) {
            FAIL() << "first difference at frame " << i / 2 << (i % 2 ? " right: " : " left: ") << actual[i]
                   << " instead of " << expected[i];
        }
    }
}

struct SongCase {
    const char* name;
    test::BusySong (*make)(int32_t blocks);
};

class RenderPathsMatch : public testing::TestWithParam<SongCase> {};

TEST_P(RenderPathsMatch, EveryPathGivesTheReferenceBytes) {
    const test::BusySong song = GetParam().make(kBlocks);
    const std::vector<float> reference = render(song, {"reference", true, LaneIsa::Baseline, 1});
    // A silent render would match trivially.
    float peak = 0.0f;
    for (float x : reference) peak = std::max(peak, std::abs(x));
    ASSERT_GT(peak, 0.01f);
    for (const RenderPath& path : kPaths) {
        SCOPED_TRACE(path.name);
        if (!laneIsaSupported(path.isa)) continue;
        expectSameBytes(reference, render(song, path));
    }
}

INSTANTIATE_TEST_SUITE_P(BusySongs, RenderPathsMatch,
                         testing::Values(SongCase{"dense", test::denseSong}, SongCase{"full", test::fullSong}),
                         [](const testing::TestParamInfo<SongCase>& info) { return std::string(info.param.name); });

// Control blocks that are no multiple of the lanes: 140 samples at 48000 Hz,
// 279 at 96000 Hz, 64 at 22050 Hz.
TEST(RenderPathsRates, BlocksOfEveryLengthGiveTheReferenceBytes) {
    const test::BusySong song = test::denseSong(300);
    for (int32_t rate : {22050, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const std::vector<float> reference = render(song, {"reference", true, LaneIsa::Baseline, 1}, rate);
        expectSameBytes(reference, render(song, {"lanes, 1 thread", false, LaneIsa::Automatic, 1}, rate));
        expectSameBytes(reference, render(song, {"lanes, 3 threads", false, LaneIsa::Automatic, 3}, rate));
        expectSameBytes(reference, render(song, {"pipeline, 4 threads", false, LaneIsa::Automatic, 4, true}, rate));
    }
}

// The control and the sound engine of a pipeline, started alike on `song`.
struct PipelineEngines {
    explicit PipelineEngines(const test::BusySong& song) {
        test::startBusySong(*control, song);
        test::startBusySong(*sound, song);
    }
    std::unique_ptr<SynthEngine> control = std::make_unique<SynthEngine>();
    std::unique_ptr<SynthEngine> sound = std::make_unique<SynthEngine>();
};

// More messages at the end of a block's, before its end mark.
void appendMessages(test::BusySong& song, size_t block, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t>& m = song.messages[block];
    if (!m.empty()) m.pop_back();  // the 0xFD
    m.insert(m.end(), bytes);
    m.push_back(0xFD);
}

// The control side's rarer turns: a whole channel silenced (one with
// aux-reading voices), the speech channel's notes let go, and a system reset
// in the middle of a block, which cuts that block short. The reference and
// the pipeline take the same messages after the same frames.
TEST(RenderPathsPipeline, ResetsAndSilencedChannelsGiveTheReferenceBytes) {
    test::BusySong song = test::fullSong(400);
    appendMessages(song, 120, {0xB8, 120, 0});  // all sound off on channel 8 (its voices read aux bus 1)
    appendMessages(song, 130, {0xBF, 123, 0});  // all notes off on the speech channel
    const size_t resetBlock = 250;
    const std::vector<uint8_t> reset = {0xFF, 0xC2, 2, 0x92, 60, 100, 0xCD, 13, 0x9D, 48, 90, 0xFD};
    const auto drive = [&](SynthEngine& engine, const auto& renderFrames) {
        const int32_t n = engine.controlBlockLength();
        for (size_t b = 0; b < song.messages.size(); ++b) {
            if (!song.messages[b].empty()) engine.processMessages(song.messages[b].data());
            if (b == resetBlock) {
                renderFrames(n / 3);
                engine.processMessages(reset.data());
                renderFrames(n - n / 3);
            } else {
                renderFrames(n);
            }
        }
    };
    auto referenceEngine = std::make_unique<SynthEngine>();
    referenceEngine->setReferenceRender(true);
    test::startBusySong(*referenceEngine, song);
    std::vector<float> reference;
    drive(*referenceEngine, [&](int32_t frames) {
        const size_t at = reference.size();
        reference.resize(at + 2 * static_cast<size_t>(frames));
        referenceEngine->render(reference.data() + at, frames, nullptr, false);
    });
    for (int32_t threads : {2, 4, 15}) {
        SCOPED_TRACE(threads);
        PipelineEngines engines(song);
        auto& [control, sound] = engines;
        std::vector<float> out;
        {
            BlockPipeline pipeline(*control, *sound, threads, appendFrames, &out);
            drive(*control, [&](int32_t frames) { EXPECT_TRUE(pipeline.render(frames)); });
            EXPECT_TRUE(pipeline.finish());
        }
        EXPECT_EQ(control->pipeline, nullptr);
        expectSameBytes(reference, out);
    }
}

// The export's floor moves the render between the pipeline and the control
// engine alone at control-block starts. Switches both ways after stretches
// of many lengths (one block on), mid-note, while the speech channel speaks
// and through the effects' tails after every note has ended, some asked for
// in the middle of a block (they take the next block start), with messages
// and a system reset inside blocks: the bytes stay the serial render's.
TEST(RenderPathsPipeline, SwitchesToTheCallingThreadAloneAndBackKeepTheBytes) {
    test::BusySong song = test::fullSong(520);
    appendMessages(song, 150, {0xB8, 120, 0});  // all sound off on channel 8 (aux-reading voices)
    // Every note let go: the reverb, delays and chorus ring on alone.
    for (size_t b = 430; b < song.messages.size(); ++b) song.messages[b].clear();
    for (uint8_t c = 0; c < kChannelCount; ++c) appendMessages(song, 430, {static_cast<uint8_t>(0xB0 | c), 123, 0});
    // A reset silences the rest (the globals go too): near the end.
    const size_t resetBlock = 505;
    const std::vector<uint8_t> reset = {0xFF, 0xC2, 2, 0x92, 60, 100, 0xCD, 13, 0x9D, 48, 90, 0xFD};
    // Blocks between switches, round and round; an odd count of stretches so
    // that each length is met on both paths.
    constexpr int32_t kStretches[] = {1, 2, 3, 1, 5, 8, 1, 13, 4, 33, 2, 7, 21};
    const auto drive = [&](SynthEngine& engine, const auto& renderFrames, const auto& toggle) {
        const int32_t n = engine.controlBlockLength();
        size_t stretch = 0;
        int32_t left = kStretches[0];
        for (size_t b = 0; b < song.messages.size(); ++b) {
            // Every third switch is asked for a third into the block before.
            const bool midBlock = --left == 0 && stretch % 3 == 2;
            if (!song.messages[b].empty()) engine.processMessages(song.messages[b].data());
            if (b == resetBlock || midBlock || b % 11 == 5) {
                renderFrames(n / 3);
                if (b == resetBlock) engine.processMessages(reset.data());
                if (midBlock) toggle();
                // The block before's messages again, inside this one.
                if (b % 11 == 5 && !song.messages[b - 1].empty()) engine.processMessages(song.messages[b - 1].data());
                renderFrames(n - n / 3);
            } else {
                renderFrames(n);
            }
            if (left == 0) {
                if (!midBlock) toggle();
                stretch = (stretch + 1) % std::size(kStretches);
                left = kStretches[stretch];
            }
        }
    };
    auto referenceEngine = std::make_unique<SynthEngine>();
    referenceEngine->setReferenceRender(true);
    test::startBusySong(*referenceEngine, song);
    std::vector<float> reference;
    int32_t toggles = 0;
    drive(
        *referenceEngine,
        [&](int32_t frames) {
            const size_t at = reference.size();
            reference.resize(at + 2 * static_cast<size_t>(frames));
            referenceEngine->render(reference.data() + at, frames, nullptr, false);
        },
        [&] { ++toggles; });
    // The tail is heard, and the speech channel sounds.
    float tailPeak = 0.0f;
    const size_t n = static_cast<size_t>(referenceEngine->controlBlockLength());
    for (size_t i = 2 * 440 * n; i < 2 * resetBlock * n; ++i) tailPeak = std::max(tailPeak, std::abs(reference[i]));
    ASSERT_GT(tailPeak, 1e-4f);
    ASSERT_GT(toggles, 40);
    for (int32_t threads : {4, 15}) {
        for (bool startAlone : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (startAlone ? " threads, alone first" : " threads, shared first"));
            PipelineEngines engines(song);
        auto& [control, sound] = engines;
            std::vector<float> out;
            {
                BlockPipeline pipeline(*control, *sound, threads, appendFrames, &out);
                bool alone = startAlone;
                const auto steer = [&] {
                    pipeline.setRoute(alone ? BlockPipeline::Route::Alone : BlockPipeline::Route::Shared);
                };
                steer();
                drive(
                    *control, [&](int32_t frames) { EXPECT_TRUE(pipeline.render(frames)); },
                    [&] {
                        alone = !alone;
                        steer();
                    });
                EXPECT_TRUE(pipeline.finish());
                EXPECT_EQ(pipeline.pathSwitches(), toggles + (startAlone ? 1 : 0));
                EXPECT_GT(pipeline.blocksAlone(), 150);
                EXPECT_LT(pipeline.blocksAlone(), 370);
            }
            EXPECT_EQ(control->pipeline, nullptr);
            expectSameBytes(reference, out);
        }
    }
}

// The songs reach what they are meant to: many voices, every channel, aux
// reads on both buses, strips that wait for lower channels.
TEST(BusySongs, KeepTheVoicesBusy) {
    const test::BusySong song = test::fullSong(kBlocks);
    auto engine = std::make_unique<SynthEngine>();
    test::startBusySong(*engine, song);
    std::vector<float> out(2 * static_cast<size_t>(engine->controlBlockLength()));
    int32_t fullBlocks = 0;
    int32_t orderedBlocks = 0;
    for (size_t b = 0; b < song.messages.size(); ++b) {
        test::renderBusyBlock(*engine, song, b, out.data());
        int32_t counts[kChannelCount + 1];
        engine->getVoiceCounts(counts);
        if (counts[kChannelCount] == kVoiceCount) ++fullBlocks;
        // Strips that hear a lower channel wait a wave; 3 hears no lower sender.
        if (engine->planWave[3] == 0 && engine->planWave[7] > 0 && engine->planWave[8] > 0 &&
            engine->planWave[13] > 0) {
            ++orderedBlocks;
        }
    }
    EXPECT_GT(fullBlocks, kBlocks / 2);
    EXPECT_GT(orderedBlocks, kBlocks / 2);
}

// The export shares its control blocks with workers, or renders them side by
// side, and writes the file a single thread writes; afterwards playback
// renders on its own thread again.
TEST(RenderPathsExport, ThreadCountsWriteTheSameFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ml-threads-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const EmbeddedSong song = embeddedSongImage();
    std::vector<uint8_t> first;
    // One thread; workers sharing each block; blocks side by side.
    for (int32_t threads : {1, 3, 4, 15}) {
        SCOPED_TRACE(threads);
        auto player = std::make_unique<SongPlayer>();
        player->engine.setRandomSeed(99);
        SongImageError error;
        ASSERT_TRUE(player->open(song.data, song.size, 44100, &error)) << error.message;
        player->exportThreads = threads;
        const fs::path out = dir / ("song" + std::to_string(threads) + ".wav");
        std::string message;
        ASSERT_TRUE(player->renderToWave(out.string().c_str(), nullptr, nullptr, &message)) << message;
        EXPECT_EQ(player->engine.workers, nullptr);
        EXPECT_EQ(player->engine.pipeline, nullptr);
        const std::vector<uint8_t> bytes = test::fileBytes(out);
        ASSERT_GT(bytes.size(), 44u + 44100u * 4);
        if (first.empty()) {
            first = bytes;
        } else {
            EXPECT_TRUE(bytes == first);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ml
