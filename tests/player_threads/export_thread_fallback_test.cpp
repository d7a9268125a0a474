// The export when the system will not start threads: it falls back to fewer
// (the pipeline, then the worker pool, then the calling thread alone),
// writes the same bytes, and says with how many threads it rendered. The
// system's refusal is made here: this program's pthread_create stands in for
// the C library's and refuses once its budget of threads is spent.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "player/song_player.h"
#include "support/memory_output.h"
#include "support/test_songs.h"

namespace {
std::atomic<int> gThreadsLeft{INT_MAX};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gThreadsLeft.fetch_sub(1) <= 0) {
        gThreadsLeft.fetch_add(1);
        return EAGAIN;
    }
    return real(thread, attributes, start, argument);
}

namespace ml {
namespace {

// A second of four notes on two channels: enough for every path to share work.
std::vector<uint8_t> shortSong() {
    SongData song = test::emptySong();
    song.endTick = 192;
    song.globalEvents = {{0, 500000, 4, 4, 8}};
    song.channels[0].notes = {{0, 60, 100}, {0, 64, 100}, {96, 60, 0}, {96, 64, 0}};
    song.channels[1].notes = {{0, 48, 90}, {150, 48, 0}};
    return test::imageOf(song);
}

TEST(ExportThreadFallback, FewerThreadsThanAskedWriteTheSameFileAndSaySo) {
    const std::vector<uint8_t> image = shortSong();
    struct Case {
        int32_t asked;
        int allowed;  // threads the system starts
        int32_t used;
    };
    std::vector<uint8_t> reference;
    for (const Case& c : {Case{1, INT_MAX, 1}, Case{8, INT_MAX, 8}, Case{2, INT_MAX, 2}, Case{8, 0, 1},
                          Case{8, 3, 1}, Case{2, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.asked << " asked, " << c.allowed << " allowed");
        auto player = test::openPlayer(image);
        player->outputOpener = test::memoryOutput;
        player->exportThreads = c.asked;
        gThreadsLeft.store(c.allowed);
        const bool written = player->renderToWave("song.wav", nullptr);
        gThreadsLeft.store(INT_MAX);
        ASSERT_TRUE(written);
        EXPECT_EQ(player->exportThreadsWanted, c.asked);
        EXPECT_EQ(player->exportThreadsUsed, c.used);
        if (reference.empty()) reference = test::memoryOutputBytes();
        EXPECT_EQ(test::memoryOutputBytes(), reference);
    }
    EXPECT_GT(reference.size(), 44u);
}

}  // namespace
}  // namespace ml
