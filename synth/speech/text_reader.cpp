// Render path: no allocation, no locks, no logging, no exceptions.
//
// The timing half of the speech channel: reads the phoneme text token by token
// and hands the formant generator one target per control block.

#include <algorithm>
#include <cmath>

#include "synth/speech/phoneme_table.h"
#include "synth/speech/speech_synth.h"
#include "synth/core/synth_math.h"

namespace ml {

namespace {

constexpr float kGlideLimit = 8.0f;  // blend weights further apart than this switch at once

inline bool isDigit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// Length of the entry's name when the text at pos starts with it (letters
// compared with bit 0x20 set, so case does not matter), else 0. Stops at the
// first difference, so it never reads past the text's terminator: no name
// character matches a zero byte.
int32_t matchName(const PhonemeEntry& entry, const char* pos) noexcept {
    int32_t i = 0;
    for (; i < 4 && entry.name[i] != 0; ++i) {
        if ((pos[i] | 0x20) != (entry.name[i] | 0x20)) return 0;
    }
    return i;
}

}  // namespace

// Reads the next token. Returns false when the token is a pause mark (the
// reader then waits), true when a segment of `phoneme` starting at slot
// `segment` is to start.
bool SpeechSynth::readToken() noexcept {
    char ch = *textPos;
    if (ch == '!') {
        waitNoteOn = 1;
        textPos += 1;
        stepsLeft = 0;
        blocksLeft = 0;
        return false;
    }
    if (ch == '_') {
        waitNoteOff = 1;
        textPos += 1;
        stepsLeft = 0;
        blocksLeft = 0;
        return false;
    }
    if (ch == 0) {
        // Wrap. The first step of the next segment lasts one control block;
        // before a mark or in an empty text one silence segment plays first.
        textPos = textStart;
        multiplier = 1;
        blocksLeft = 1;
        phoneme = kFallbackPhoneme;
        segment = 0;
        ch = *textPos;
        if (ch == 0 || ch == '!' || ch == '_') return true;
    }
    // Digits multiply the phoneme's durations; a run too long for the step
    // counters saturates, and all of its digits are consumed.
    int32_t m = 0;
    while (isDigit(*textPos)) {
        m = m * 10 + (*textPos - '0');
        if (m > kMaxMultiplier) m = kMaxMultiplier;
        textPos += 1;
    }
    multiplier = m == 0 ? 1 : m;
    if (*textPos == 0) {
        // Digits at the end of the text: a silence with that multiplier; the
        // next read wraps from here.
        phoneme = kFallbackPhoneme;
    } else {
        const SpeechTable& table = speechTable();
        phoneme = kFallbackPhoneme;
        int32_t length = 1;
        for (int32_t e = 0; e < kPhonemeSearchCount; ++e) {
            const int32_t n = matchName(table.entries[e], textPos);
            if (n > 0) {
                phoneme = e;
                length = n;
                break;
            }
        }
        textPos += length;
    }
    segment = 0;
    return true;
}

void SpeechSynth::advanceBlock() noexcept {
    // Paused or idle: the generator keeps its last target.
    if (waitNoteOff != 0 || waitNoteOn != 0 || textPos == nullptr) return;
    const SpeechTable& table = speechTable();
    // Count down blocks, then steps; when the segment is used up, take the
    // phoneme's next segment or read the next token.
    if (blocksLeft <= 0) {
        blocksLeft = blocksPerStep;
        if (stepsLeft > 0) {
            stepsLeft -= 1;
        } else {
            segment += 1;
            const bool sameEntry = segment < kPhonemeSlotCount && table.entries[phoneme].frames[segment] != -1;
            if (!sameEntry && !readToken()) return;
            // Start the segment.
            prevFrame = curFrame;
            curFrame = table.entries[phoneme].frames[segment];
            int32_t steps = roundToInt(static_cast<float>(multiplier) * table.frames[curFrame][Duration]);
            if (steps == 0) steps = 1;
            invTotal = 1.0f / static_cast<float>(steps * blocksPerStep);
            stepsLeft = steps - 1;
        }
    }
    // Share of the segment still to come after this block. A speed change
    // in the middle of a segment can make it exceed 1; it is held at 1 so that
    // the glide never reaches beyond its source frame.
    blocksLeft -= 1;
    float x = static_cast<float>(stepsLeft * blocksPerStep + blocksLeft) * invTotal;
    x = std::min(x, 1.0f);
    // The two frames' blends shape the glide; frames whose blends lie far
    // apart do not glide, and the segment starts at its own values.
    const float blendPrev = table.frames[prevFrame][Blend];
    const float blendCur = table.frames[curFrame][Blend];
    const float t = x == 0.0f ? 0.0f : powXY(x, blendPrev / blendCur);
    const int32_t source = std::fabs(blendCur - blendPrev) <= kGlideLimit ? prevFrame : curFrame;
    // From the source frame's values (t = 1) to the current frame's (t = 0).
    interpolateFrames(curFrame, source, t, target);
}

}  // namespace ml
