#pragma once
// Listening with a speech recognizer: which of a song's lines does a stretch
// of audio sing? The recognizer (pocketsphinx with its US English model)
// only chooses among the lines, through a grammar of them, so a line counts
// as understood when the recognizer picks that line and no other.
//
// Audio is mixed to mono, resampled to the model's 16 kHz and given a fixed,
// seeded noise floor at -60 dBFS before decoding: the recognizer's feature
// extraction fails on runs of exact digital zeros, which a dry render of the
// singer is full of. The same audio always gives the same answer.

#include <cstdint>
#include <string>
#include <vector>

namespace ml::listening {

struct Line {
    double start = 0.0;  // seconds into the audio
    double end = 0.0;
    std::string words;   // what was sung, any case and punctuation; hyphens join syllables
};

struct Heard {
    std::string expected;  // the line's words as the grammar has them
    std::string heard;     // the recognizer's answer, empty for none
    bool understood = false;
};

// The line's words as the grammar holds them: lower case, letters and
// apostrophes only, one space between words ("Mea-dow lights," -> "meadow lights").
std::string grammarWords(const std::string& words);

// Decodes each line's stretch of `mono` (at `rate` Hz) against a grammar of
// `choices` (the lines that can be told apart; the lines' own words when
// empty). False with `why` when the recognizer or its model is missing.
bool listen(const std::vector<float>& mono, uint32_t rate, const std::vector<Line>& lines,
            const std::vector<std::string>& choices, std::vector<Heard>& heard, std::string& why);

int32_t understoodCount(const std::vector<Heard>& heard);

}  // namespace ml::listening
