// The master reverb's left/right balance on the embedded song: renders it with
// and without reverb input (compressor and delay off, so the difference is
// the reverb's return) and compares the sides, for the whole song and for
// broadband sources alone. Built by hand against a build:
//   g++ -std=c++20 -O2 -ffp-contract=off -I. scripts/reverb_balance.cpp \
//     build-test/data/libmeadowlights_song.a build-test/libmeadowlights_core.a -o /tmp/reverb_balance
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>
#include "data/embedded_song.h"
#include "player/song_image.h"
#include "player/song_image_writer.h"
#include "player/song_player.h"
using namespace ml;
static std::vector<StereoFrame> render(SongData d) {
    std::vector<uint8_t> img; std::string why; writeSongImage(d, img, why);
    auto p = std::make_unique<SongPlayer>(); p->engine.setRandomSeed(1);
    p->open(img.data(), img.size(), 44100, nullptr); p->play(0);
    std::vector<StereoFrame> out(p->songFrames); 
    for (size_t i = 0; i < out.size(); i += 4096) p->render(out.data() + i, (uint32_t)std::min<size_t>(4096, out.size() - i), false);
    return out;
}
int main() {
    const EmbeddedSong s = embeddedSongImage(); SongImage im; SongImageError e; readSongImage(s.data, s.size, im, e);
    SongData d = decodeSongImage(im);
    d.globals[13] = 0; d.globals[4] = 64; // compressor off, delay off
    const char* names[] = {"whole song", "pad alone", "wind, hats and snare alone"};
    for (int pass = 0; pass < 3; ++pass) {
        SongData a = d;
        for (int c = 0; c < 16; ++c) {
            const bool keep = pass == 0 || (pass == 1 && c == 0) || (pass == 2 && (c == 3 || c == 4 || c == 9));
            if (!keep) a.channels[c] = ChannelEvents{};
        }
        SongData b = a; b.globals[3] = 0;
        auto x = render(a), y = render(b);
        double l = 0, r = 0;
        for (size_t i = 0; i < x.size(); ++i) { double dl = x[i].left - y[i].left, dr = x[i].right - y[i].right; l += dl*dl; r += dr*dr; }
        std::printf("%s: reverb return L %.2f dB, R %.2f dB, L-R %.2f dB\n", names[pass], 10*log10(l/x.size()), 10*log10(r/x.size()), 10*log10(l/r));
    }
}
