#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>

#include "synth/speech/speech_synth.h"
#include "speech_test_support.h"
#include "synth/core/synth_math.h"

namespace ml {
namespace {

using test::ReaderEvent;
using test::durationOf;
using test::makeSpeech;
using test::pauseMark;
using test::segment;
using test::traceReader;

// Segments of an entry at multiplier 1 and 3 blocks per step; `afterWrap`
// shortens the first step to one block.
std::vector<ReaderEvent> entrySegments(int32_t entry, bool afterWrap = false) {
    std::vector<ReaderEvent> out;
    for (int8_t frame : speechTable().entries[entry].frames) {
        if (frame < 0) break;
        const int32_t steps = std::max(durationOf(frame), 1);
        out.push_back(segment(frame, steps * 3 - (afterWrap && out.empty() ? 2 : 0)));
    }
    return out;
}

std::vector<ReaderEvent> concat(std::initializer_list<std::vector<ReaderEvent>> parts) {
    std::vector<ReaderEvent> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

int32_t totalBlocks(const std::vector<ReaderEvent>& events) {
    int32_t n = 0;
    for (const ReaderEvent& e : events) n += e.blocks;
    return n;
}

constexpr int32_t kB = 36, kR = 46, kK = 35, kW = 47, kIh = 7, kDh = 4, kAx = 13, kJ = 50;

TEST(TextReaderTiming, FollowsTheExamples) {
    struct Case { const char* text; std::vector<ReaderEvent> expected; };
    const Case kCases[] = {
        // The digit applies to "ah" only: 4 × 6 steps. After the wrap the
        // first step of "b" lasts one block.
        {"br4AH", concat({entrySegments(kB), entrySegments(kR), {segment(60, 72)}, entrySegments(kB, true)})},
        {"p", {segment(47, 24), segment(48, 3), segment(49, 6), segment(47, 22), segment(48, 3), segment(49, 6)}},
        // Frame 51 has duration 0 and lasts one step.
        {"j", concat({entrySegments(kJ), entrySegments(kJ, true)})},
        // Digits before "!": a silence of 5 × 5 steps and no pause.
        {"5!", {segment(18, 75), segment(18, 73), segment(18, 73)}},
        {"0ah", {segment(60, 18), segment(60, 16), segment(60, 16)}},
        // A text that ends in digits ends in a silence of that length.
        {"ah4", {segment(60, 18), segment(18, 60), segment(60, 16), segment(18, 60)}},
        // Empty text: silence segments of 5 steps, each starting with a one-block step.
        {"", {segment(18, 13), segment(18, 13), segment(18, 13)}},
        {"!!ah", {pauseMark('!'), pauseMark('!'), segment(60, 18), segment(18, 13), pauseMark('!'), pauseMark('!')}},
        {"!DHAX_ !kwIH_k",
         concat({{pauseMark('!')}, entrySegments(kDh), entrySegments(kAx), {pauseMark('_'), segment(18, 15), pauseMark('!')},
                 entrySegments(kK), entrySegments(kW), entrySegments(kIh), {pauseMark('_')}, entrySegments(kK),
                 {segment(18, 13), pauseMark('!')}, entrySegments(kDh)})},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        SpeechSynth s = makeSpeech(c.text);
        const std::vector<ReaderEvent> got = traceReader(s, totalBlocks(c.expected));
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].frame, c.expected[i].frame);
            EXPECT_EQ(got[i].blocks, c.expected[i].blocks);
            EXPECT_EQ(got[i].pause, c.expected[i].pause);
        }
    }
}

// Every name reads as its own entry, whatever the case, so longer names that
// come earlier win over the one-letter names that start them.
TEST(TextReaderNames, MatchEveryEntryInAnyCase) {
    const SpeechTable& table = speechTable();
    for (int32_t e = 0; e < kPhonemeSearchCount; ++e) {
        for (bool upper : {false, true}) {
            std::string text = table.entries[e].name;
            if (upper) for (char& ch : text) ch = static_cast<char>(std::toupper(ch));
            text += "!";
            SCOPED_TRACE(text);
            SpeechSynth s = makeSpeech(text.c_str());
            s.advanceBlock();
            EXPECT_EQ(s.phoneme, e);
            EXPECT_EQ(s.curFrame, table.entries[e].frames[0]);
            EXPECT_EQ(s.textPos, s.textStart + text.size() - 1);
        }
    }
    SpeechSynth s = makeSpeech("Dh#TH");
    s.advanceBlock();
    EXPECT_EQ(s.phoneme, 4);
    for (int32_t b = 0; b < 200 && s.phoneme == 4; ++b) s.advanceBlock();
    EXPECT_EQ(s.phoneme, kFallbackPhoneme);  // "#" is one silence
    EXPECT_EQ(s.textPos, s.textStart + 3);
    for (int32_t b = 0; b < 200 && s.phoneme == kFallbackPhoneme; ++b) s.advanceBlock();
    EXPECT_EQ(s.phoneme, 2);  // "TH" is "th", not "t" then "h"
}

TEST(TextReaderPauses, AreReleasedOnlyByTheMatchingNoteEvent) {
    SpeechSynth s = makeSpeech("ah!_ih");
    traceReader(s, 18);  // "ah"
    s.advanceBlock();
    ASSERT_EQ(s.waitNoteOn, 1);
    const CoefficientSet held = s.target;
    const SpeechSynth before = s;
    s.noteOff();
    for (int32_t b = 0; b < 50; ++b) s.advanceBlock();
    EXPECT_EQ(0, std::memcmp(&s, &before, sizeof(s))) << "nothing moves while paused";
    EXPECT_TRUE(test::sameSet(s.target, held));
    s.noteOn();
    s.advanceBlock();
    EXPECT_EQ(s.waitNoteOn, 0);
    EXPECT_EQ(s.waitNoteOff, 1);
    s.noteOn();
    s.advanceBlock();
    EXPECT_EQ(s.waitNoteOff, 1);
    s.noteOff();
    s.advanceBlock();
    EXPECT_EQ(s.curFrame, 7);
}

TEST(TextReaderPauses, DoNotRememberEarlierNotes) {
    SpeechSynth s = makeSpeech("ah!ih");
    s.advanceBlock();
    s.noteOn();  // while "ah" plays: only excitation
    s.noteOff();
    traceReader(s, 17, false);
    s.advanceBlock();
    EXPECT_EQ(s.waitNoteOn, 1);
    for (int32_t b = 0; b < 10; ++b) s.advanceBlock();
    EXPECT_EQ(s.waitNoteOn, 1);
    EXPECT_EQ(s.curFrame, 60);
}

TEST(TextReaderPauses, NullTextLeavesTheReaderIdle) {
    SpeechSynth s = makeSpeech(nullptr);
    ASSERT_EQ(s.textPos, nullptr);
    const SpeechSynth before = s;
    for (int32_t b = 0; b < 20; ++b) s.advanceBlock();
    EXPECT_EQ(0, std::memcmp(&s, &before, sizeof(s)));
}

// Glide rules: weights within 8 glide with t = x^(prev/cur); further apart
// the segment starts at its own values.
TEST(TextReaderGlide, FollowsTheBlendWeights) {
    const SpeechTable& table = speechTable();
    struct Case { const char* text; int32_t prevFrame; int32_t frame; bool glides; };
    const Case kCases[] = {
        {"rAA!", 44, 16, true},   // glide 10 → vowel 2: fast move into the vowel
        {"aaiy!", 16, 14, true},  // vowel to vowel: a straight line
        {"bAA!", 62, 16, false},  // stop onset 20 → vowel 2: switches at once
        {"mAA!", 36, 16, false},  // nasal 11 → vowel 2
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        SpeechSynth s = makeSpeech(c.text);
        while (s.curFrame != c.frame) s.advanceBlock();
        ASSERT_EQ(s.prevFrame, c.prevFrame);
        const int32_t total = durationOf(c.frame) * 3;
        const float exponent = table.frames[c.prevFrame][Blend] / table.frames[c.frame][Blend];
        for (int32_t left = total - 1; left >= 0; --left) {
            SCOPED_TRACE(left);
            const float x = static_cast<float>(left) * (1.0f / static_cast<float>(total));
            const float t = left == 0 ? 0.0f : powXY(x, exponent);
            CoefficientSet expected;
            s.interpolateFrames(c.frame, c.glides ? c.prevFrame : c.frame, t, expected);
            EXPECT_TRUE(test::sameSet(s.target, expected));
            if (left > 0) s.advanceBlock();
        }
        CoefficientSet own;
        s.interpolateFrames(c.frame, c.frame, 0.0f, own);
        EXPECT_TRUE(test::sameSet(s.target, own)) << "the last block reaches the frame";
    }
}

TEST(TextReaderLimits, SaturatesHugeDigitRuns) {
    SpeechSynth s = makeSpeech("99999999999999999999999ah!");
    s.advanceBlock();
    EXPECT_EQ(s.multiplier, kMaxMultiplier);
    EXPECT_EQ(s.curFrame, 60);
    EXPECT_EQ(s.stepsLeft, kMaxMultiplier * 6 - 1);
    EXPECT_EQ(s.invTotal, 1.0f / static_cast<float>(kMaxMultiplier * 6 * 3));
    s.control(4, 127);  // slowest speed in the middle of the segment
    for (int32_t b = 0; b < 100; ++b) s.advanceBlock();
    EXPECT_EQ(s.curFrame, 60);
}

// Controller 4 value 63 would mean 0 blocks per step; it plays as 1.
TEST(TextReaderLimits, ZeroBlocksPerStepPlaysAsOne) {
    SpeechSynth s = makeSpeech("p");
    s.control(4, 63);
    EXPECT_EQ(s.blocksPerStep, 1);
    const std::vector<ReaderEvent> got = traceReader(s, 11);
    const std::vector<ReaderEvent> expected = {segment(47, 8), segment(48, 1), segment(49, 2)};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::isfinite(s.invTotal));
}

// A speed change in the middle of a glide never pushes the blend beyond the
// frame it glides from.
TEST(TextReaderLimits, SlowingDownMidGlideStaysBetweenTheFrames) {
    SpeechSynth s = makeSpeech("aaah!");
    while (s.curFrame != 60) s.advanceBlock();
    ASSERT_EQ(s.prevFrame, 16);
    s.control(4, 127);
    s.advanceBlock();
    CoefficientSet source;
    s.interpolateFrames(60, 16, 1.0f, source);
    EXPECT_TRUE(test::sameSet(s.target, source));
}

}  // namespace
}  // namespace ml
