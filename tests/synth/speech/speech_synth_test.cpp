/*
 * Drives a speech synth block by block and checks which text it reads, which frames it plays and
 * for how long, and the resonator coefficients it builds. Most tests start from makeSpeech with a
 * short text, send control or noteOn, then either step advanceBlock and look at the fields or let
 * traceReader collect frames with their lengths in blocks. Float comparisons are exact, so the
 * expected values must round in the same places as the synth.
 */
#include "synth/speech/speech_synth.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech_test_support.h"
#include "synth/engine/engine_types.h"  // the player's table is larger than the channel's
#include "synth/core/synth_math.h"

namespace ml {
namespace {

using test::ReaderEvent;
using test::makeSpeech;
using test::segment;
using test::traceReader;

TEST(SpeechSynthInit, StartsSilentOnTheEmptyText) {
    SpeechSynth fresh;
    // Zeroed bytes give init a known start, including a formant scale of 0, which the start-up
    // sets below depend on.
    std::memset(static_cast<void*>(&fresh), 0, sizeof(fresh));
    fresh.setSampleRate(44100);
    fresh.init();
    EXPECT_EQ(fresh.blocksPerStep, 3);
    EXPECT_EQ(fresh.formantScale, 1.0f);
    EXPECT_EQ(fresh.segment, 4);
    EXPECT_EQ(fresh.curFrame, kSilenceFrame);
    EXPECT_EQ(fresh.prevFrame, kSilenceFrame);
    ASSERT_NE(fresh.textPos, nullptr);
    EXPECT_EQ(fresh.textPos, fresh.textStart);
    EXPECT_EQ(*fresh.textPos, 0) << "no text yet: the empty text";
    // The start-up sets are built before the formant scale is 1, with scale 0.
    SpeechSynth scaleZero = fresh;
    // Rebuilding the silence frame on a copy at scale 0 gives the sets init must have left, while
    // fresh keeps its scale of 1.
    scaleZero.formantScale = 0.0f;
    CoefficientSet expected;
    scaleZero.interpolateFrames(kSilenceFrame, kSilenceFrame, 0.0f, expected);
    EXPECT_TRUE(test::sameSet(fresh.current, expected));
    EXPECT_TRUE(test::sameSet(fresh.target, expected));
    CoefficientSet scaleOne;
    fresh.interpolateFrames(kSilenceFrame, kSilenceFrame, 0.0f, scaleOne);
    // Shows that the scale changes the silence set at all; otherwise the two matches above would
    // prove nothing.
    EXPECT_FALSE(test::sameSet(fresh.current, scaleOne));
}

TEST(SpeechSynthTexts, SetTextsSelectsTextZeroAndKeepsTheCounters) {
    SpeechSynth s = makeSpeech("!ah");
    s.advanceBlock();
    ASSERT_EQ(s.waitNoteOn, 1);
    const char* table[kSpeechTextCount] = {"iy", "uw"};
    // Entries without an initialiser are null. This one lies past the channel's last slot, so the
    // copy must stop before it.
    table[64] = "beyond the 64 the channel keeps";
    s.setTexts(table);
    // Pointers are compared, not characters: the synth reads the caller's strings in place, so
    // they must outlive it.
    EXPECT_EQ(s.textStart, table[0]);
    EXPECT_EQ(s.textPos, table[0]);
    EXPECT_EQ(s.texts[1], table[1]);
    EXPECT_EQ(s.waitNoteOn, 1) << "no reset";
    s.noteOn();
    s.advanceBlock();
    // Frame 14 belongs to "iy", so the note-on released the wait into the new text zero, not into
    // the old "ah".
    EXPECT_EQ(s.curFrame, 14);
}

TEST(SpeechSynthControl, FourSwitchesTextsAfterTheRunningSegment) {
    SpeechSynth s = makeSpeech("4ah");
    const char* table[kSpeechTextSlots] = {"4ah", "iy", nullptr};
    s.setTexts(table);
    // Stops 10 blocks into the 72-block segment, which leaves the 62 blocks traced after the
    // switch.
    traceReader(s, 10);
    s.control(4, 1);
    CoefficientSet silence;
    s.interpolateFrames(kSilenceFrame, kSilenceFrame, 0.0f, silence);
    EXPECT_TRUE(test::sameSet(s.target, silence)) << "silenced at once";
    EXPECT_EQ(s.textPos, table[1]);
    // The rest of the 72-block segment runs out on silence, then "iy" starts.
    const std::vector<ReaderEvent> got = traceReader(s, 62 + 21);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], segment(14, 21));
    s.control(4, 2);  // a null entry plays the empty text
    ASSERT_NE(s.textPos, nullptr);
    EXPECT_EQ(*s.textPos, 0);
}

TEST(SpeechSynthControl, FourWaitsForThePendingNoteOn) {
    SpeechSynth s = makeSpeech("!ah");
    const char* table[kSpeechTextSlots] = {"!ah", "uw"};
    s.setTexts(table);
    s.advanceBlock();
    ASSERT_EQ(s.waitNoteOn, 1);
    s.control(4, 1);
    // The new text is already selected but stays unread: its position must not move until the
    // note-on, after which "uw" gives frame 19.
    for (int32_t b = 0; b < 10; ++b) s.advanceBlock();
    EXPECT_EQ(s.curFrame, kSilenceFrame);
    EXPECT_EQ(s.textPos, table[1]);
    s.noteOn();
    s.advanceBlock();
    EXPECT_EQ(s.curFrame, 19);
}

TEST(SpeechSynthControl, FourSetsTheSpeed) {
    struct Case { uint32_t value; int32_t blocksPerStep; };
    // From 64 up the step lasts value - 63 blocks, so 100 gives 37; 63 gives 1 as well.
    constexpr Case kCases[] = {{63, 1}, {64, 1}, {65, 2}, {66, 3}, {100, 37}, {127, 64}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        SpeechSynth s = makeSpeech("p");
        s.control(4, c.value);
        EXPECT_EQ(s.blocksPerStep, c.blocksPerStep);
        // "p" lasts 8 + 1 + 2 = 11 steps; at 37 blocks per step its segments take 296, 37 and 74
        // blocks, 407 in all.
        const std::vector<ReaderEvent> got = traceReader(s, 11 * c.blocksPerStep);
        const std::vector<ReaderEvent> expected = {segment(47, 8 * c.blocksPerStep), segment(48, c.blocksPerStep),
                                                   segment(49, 2 * c.blocksPerStep)};
        EXPECT_EQ(got, expected);
    }
}

TEST(SpeechSynthControl, FiveShiftsEveryFormant) {
    struct Case { uint32_t value; double scale; };
    // The scale is 2^((value - 64) / 128): 64 leaves the formants alone and 96 raises them by a
    // quarter octave.
    const Case kCases[] = {{0, std::exp2(-0.5)}, {64, 1.0}, {96, std::exp2(0.25)}, {127, std::exp2(63.0 / 128.0)}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        SpeechSynth s = makeSpeech("aa!");
        s.control(5, c.value);
        EXPECT_EQ(s.formantScale, static_cast<float>(c.scale));
        // By now the target is frame 16 alone, with no blend from silence, so its table entries
        // can be used directly.
        for (int32_t b = 0; b < 21; ++b) s.advanceBlock();
        const SpeechFrame& aa = speechTable().frames[16];
        // The top three frequencies are constants, yet the scale moves them too; bandwidths stay
        // unscaled. The last two resonators share one amplitude.
        const float freqs[kSpeechResonatorCount] = {aa[FreqNasal], aa[Freq1], aa[Freq2], aa[Freq3], 3200, 4000, 6000};
        const float bws[kSpeechResonatorCount] = {100, aa[Bw1], aa[Bw2], aa[Bw3], 200, 500, 800};
        const float gains[kSpeechResonatorCount] = {aa[AmpNasal], aa[Amp1], aa[Amp2], aa[Amp3], aa[Amp4], aa[Amp56], aa[Amp56]};
        // The resonator written out from its definition: r = e^(W * -pi / rate),
        // c = -(r * r), b = 2 * (r * cos(F * 2pi / rate)), a = ((1 - b) - c) * G,
        // G = 2^((v - 70) * 0.16666667), each elementary function rounded once
        // to float from double precision.
        const float twoPiOverRate = static_cast<float>(2.0 * 3.14159265358979323846 / 44100.0);
        const float minusPiOverRate = static_cast<float>(-3.14159265358979323846 / 44100.0);
        const float scale = static_cast<float>(c.scale);
        for (int32_t k = 0; k < kSpeechResonatorCount; ++k) {
            // An amplitude of 70 gives a gain of exactly 1, and six more doubles it, up to
            // rounding.
            const float gain = static_cast<float>(std::exp2(static_cast<double>((gains[k] - 70.0f) * 0.16666667f)));
            const float r = static_cast<float>(std::exp(static_cast<double>(bws[k] * minusPiOverRate)));
            const float cr = -(r * r);
            const float cosine = static_cast<float>(std::cos(static_cast<double>((freqs[k] * scale) * twoPiOverRate)));
            const float b = 2.0f * (r * cosine);
            const float a = ((1.0f - b) - cr) * gain;
            EXPECT_EQ(s.target.resonators[k].c, cr) << k;
            EXPECT_EQ(s.target.resonators[k].b, b) << k;
            EXPECT_EQ(s.target.resonators[k].a, a) << k;
        }
    }
}

TEST(SpeechSynthControl, IgnoresOtherControllers) {
    SpeechSynth s = makeSpeech("ah");
    // Starts the text first, so that a reset or restart by a stray controller would show in the
    // byte comparison.
    s.advanceBlock();
    const SpeechSynth before = s;
    for (int32_t number : {0, 1, 2, 3, 6, 7, 8, 120, 123}) {
        for (uint32_t value : {0u, 64u, 127u}) s.control(number, value);
    }
    EXPECT_EQ(0, std::memcmp(&s, &before, sizeof(s)));
}

}  // namespace
}  // namespace ml
