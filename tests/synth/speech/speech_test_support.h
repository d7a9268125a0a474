#pragma once
// Helpers shared by the speech channel's tests.

#include <cstring>
#include <vector>

#include "synth/speech/phoneme_table.h"
#include "synth/speech/speech_synth.h"

namespace ml::test {

// A speech channel as the engine leaves it after init at 44100 Hz, playing
// `text` as text 0.
inline SpeechSynth makeSpeech(const char* text, int32_t sampleRate = 44100) {
    SpeechSynth s;
    std::memset(static_cast<void*>(&s), 0, sizeof(s));
    s.setSampleRate(sampleRate);
    s.init();
    const char* table[kSpeechTextSlots] = {text};
    s.setTexts(table);
    return s;
}

// What the reader did over a stretch of control blocks: a segment of `frame`
// lasting `blocks` control blocks, or a pause mark ('!' or '_', frame -1).
struct ReaderEvent {
    int32_t frame;
    int32_t blocks;
    char pause;
    bool operator==(const ReaderEvent&) const = default;
};

// Runs `blocks` control blocks. A pause is recorded and, when `release` is
// set, released before the next block by the note event it waits for.
inline std::vector<ReaderEvent> traceReader(SpeechSynth& s, int32_t blocks, bool release = true) {
    std::vector<ReaderEvent> events;
    for (int32_t b = 0; b < blocks; ++b) {
        const bool waiting = s.waitNoteOn != 0 || s.waitNoteOff != 0 || s.textPos == nullptr;
        const bool reads = !waiting && s.blocksLeft <= 0 && s.stepsLeft == 0;
        s.advanceBlock();
        if (reads && s.waitNoteOn != 0) {
            events.push_back({-1, 1, '!'});
        } else if (reads && s.waitNoteOff != 0) {
            events.push_back({-1, 1, '_'});
        } else if (reads) {
            events.push_back({s.curFrame, 1, 0});
        } else if (!waiting && !events.empty()) {
            events.back().blocks += 1;
        }
        if (release && s.waitNoteOn != 0) s.noteOn();
        if (release && s.waitNoteOff != 0) s.noteOff();
    }
    return events;
}

inline ReaderEvent segment(int32_t frame, int32_t blocks) { return {frame, blocks, 0}; }
inline ReaderEvent pauseMark(char mark) { return {-1, 1, mark}; }

inline int32_t durationOf(int32_t frame) {
    return static_cast<int32_t>(speechTable().frames[frame][Duration]);
}

inline bool sameSet(const CoefficientSet& a, const CoefficientSet& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace ml::test
