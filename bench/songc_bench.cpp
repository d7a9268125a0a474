// Compiling a 1 MB MIDI file (eight tracks of notes, controllers and pitch
// bends, written with running status) into a song image with the built-in
// bank: reading, merging, mapping and writing the image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "tests/authoring/midi_builder.h"

namespace {

using ml::test::appendBig;
using ml::test::appendVarLength;

// Builds the file in memory from a fixed seed, so every run compiles the same bytes.
std::vector<uint8_t> megabyteMidiFile() {
    constexpr int kTracks = 8;
    // 1048576 / 8 = 131072 bytes of events for each note track.
    constexpr size_t kTrackBytes = (1u << 20) / kTracks;
    // Format 1, with one track more than kTracks for the tempo, and 0x01E0 = 480 ticks to the
    // quarter note.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, kTracks + 1, 0x01, 0xE0};
    // One tempo event, 0x07A120 = 500000 microseconds per quarter note or 120 beats per minute,
    // then the end of the track.
    std::vector<uint8_t> conductor = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00};
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    appendBig(file, static_cast<uint32_t>(conductor.size()), 4);
    file.insert(file.end(), conductor.begin(), conductor.end());
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // Drops the low eight bits, which repeat after short periods in a generator that wraps at
        // a power of two.
        return seed >> 8;
    };
    for (int t = 0; t < kTracks; ++t) {
        // The last track plays on channel 9 counted from zero, the General MIDI drum channel; the
        // others use 0 to 6.
        const uint8_t channel = static_cast<uint8_t>(t == 7 ? 9 : t);
        std::vector<uint8_t> body;
        body.insert(body.end(), {0x00, static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(t * 8)});
        // The size is checked before each pass, so a track can end a few bytes over kTrackBytes.
        while (body.size() < kTrackBytes) {
            const uint8_t key = static_cast<uint8_t>(36 + next() % 48);
            appendVarLength(body, next() % 120);
            // The status byte is written out for each note, because a controller or pitch bend in
            // the pass before would have replaced the running status. Velocity runs from 40 to
            // 119, never 0, which would mean note-off.
            body.insert(body.end(), {static_cast<uint8_t>(0x90 | channel), key, static_cast<uint8_t>(40 + next() % 80)});
            // At least one tick, so no note has zero length.
            appendVarLength(body, 1 + next() % 240);
            body.insert(body.end(), {key, 0});  // running status: note-on with velocity 0
            // About one pass in eight adds a modulation wheel move and a pitch bend at the tick of
            // the note's end.
            if (next() % 8 == 0) {
                appendVarLength(body, 0);
                body.insert(body.end(), {static_cast<uint8_t>(0xB0 | channel), 1, static_cast<uint8_t>(next() % 128)});
                appendVarLength(body, 0);
                body.insert(body.end(), {static_cast<uint8_t>(0xE0 | channel), 0, static_cast<uint8_t>(next() % 128)});
            }
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        // The length comes before the events in the file, so the track is built in body first.
        appendBig(file, static_cast<uint32_t>(body.size()), 4);
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

// The MIDI file and the bank are made ready before the loop. Each pass starts with an empty image
// and report, so their allocations are part of the time.
void BM_CompileMegabyteMidiFile(benchmark::State& state) {
    const std::vector<uint8_t> midi = megabyteMidiFile();
    const ml::authoring::Bank& bank = ml::authoring::defaultBank();
    size_t imageBytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> image;
        ml::authoring::CompileReport report;
        std::string error;
        if (!ml::authoring::compileSongImage(midi.data(), midi.size(), bank, "bench.mid", image, report, error)) {
            // A refused file ends the benchmark with the compiler's message instead of a figure.
            state.SkipWithError(error.c_str());
            return;
        }
        imageBytes = image.size();
        benchmark::DoNotOptimize(image.data());
    }
    // The rate counts MIDI bytes read, not image bytes written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(midi.size()));
    state.counters["midi_bytes"] = static_cast<double>(midi.size());
    state.counters["image_bytes"] = static_cast<double>(imageBytes);
}
BENCHMARK(BM_CompileMegabyteMidiFile)->Unit(benchmark::kMillisecond);

}  // namespace
