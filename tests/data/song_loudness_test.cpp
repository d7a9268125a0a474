// The embedded song is mastered like a release, measured on what the WAV
// export writes: integrated loudness -14 LUFS within 1 LU, true peak at most
// -1 dBTP, no sample clipped by the 16-bit conversion, no DC, no gap of
// silence, and a length of three and a half to four minutes. A patch or
// master change that breaks any of these fails here.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_player.h"
#include "player/wave_export.h"

namespace ml {
namespace {

constexpr uint32_t kRate = 44100;

struct Master {
    uint64_t frames = 0;
    double loudness = 0.0;   // LUFS, integrated
    double truePeak = 0.0;   // dBTP, the louder side
    uint64_t clipped = 0;    // samples beyond full scale before the 16-bit conversion
    double dc[2] = {0.0, 0.0};  // mean of each side, full scale 1
    double longestSilence = 0.0;  // seconds, before the last sound
};

Master measureEmbeddedSong() {
    Master m;
    const EmbeddedSong song = embeddedSongImage();
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(20261222u);
    SongImageError error;
    EXPECT_TRUE(player->open(song.data, song.size, kRate, &error)) << error.message;
    player->play(0);
    m.frames = player->songFrames;

    ebur128_state* meter = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    EXPECT_NE(meter, nullptr);
    // Silence: 50 ms windows whose loudest sample stays below -60 dBFS.
    constexpr uint32_t kWindow = kRate / 20;
    const float kQuiet = 0.001f;
    std::vector<StereoFrame> block(kWindow);
    std::vector<int16_t> pcm(2 * kWindow);
    double sum[2] = {0.0, 0.0};
    uint64_t silentRun = 0, longestRun = 0;
    for (uint64_t done = 0; done < m.frames; done += kWindow) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kWindow, m.frames - done));
        player->render(block.data(), n, false);
        float peak = 0.0f;
        for (uint32_t i = 0; i < n; ++i) {
            const float side[2] = {block[i].left, block[i].right};
            for (int s = 0; s < 2; ++s) {
                if (std::fabs(side[s]) > 1.0f) ++m.clipped;
                peak = std::max(peak, std::fabs(side[s]));
                sum[s] += side[s];
                pcm[2 * i + s] = waveSample(side[s]);
            }
        }
        ebur128_add_frames_short(meter, pcm.data(), n);
        if (peak < kQuiet) {
            ++silentRun;
        } else {
            longestRun = std::max(longestRun, silentRun);
            silentRun = 0;
        }
    }
    // A silent run at the very end is the ending, not a gap.
    m.longestSilence = double(longestRun * kWindow) / kRate;
    for (int s = 0; s < 2; ++s) m.dc[s] = sum[s] / double(m.frames);
    ebur128_loudness_global(meter, &m.loudness);
    double peaks[2] = {0.0, 0.0};
    ebur128_true_peak(meter, 0, &peaks[0]);
    ebur128_true_peak(meter, 1, &peaks[1]);
    m.truePeak = 20.0 * std::log10(std::max(peaks[0], peaks[1]));
    ebur128_destroy(&meter);
    return m;
}

TEST(SongLoudness, MasteredLikeARelease) {
    const Master m = measureEmbeddedSong();
    std::printf("integrated loudness %.1f LUFS, true peak %.1f dBTP, %llu samples clipped\n", m.loudness, m.truePeak,
                static_cast<unsigned long long>(m.clipped));
    const double seconds = double(m.frames) / kRate;
    EXPECT_GE(seconds, 210.0);
    EXPECT_LE(seconds, 240.0);
    EXPECT_NEAR(m.loudness, -14.0, 1.0) << "integrated loudness in LUFS";
    EXPECT_LE(m.truePeak, -1.0) << "true peak in dBTP";
    EXPECT_EQ(m.clipped, 0u);
    for (int s = 0; s < 2; ++s) {
        EXPECT_LT(20.0 * std::log10(std::fabs(m.dc[s]) + 1e-12), -60.0) << "DC offset of side " << s << " in dBFS";
    }
    EXPECT_LE(m.longestSilence, 2.0) << "seconds of silence before the end";
}

}  // namespace
}  // namespace ml
