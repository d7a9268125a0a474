// The speech channel inside the engine: texts, controllers and note events
// reach the speech synthesizer, and it shapes channel 15 only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "synth/speech/phoneme_table.h"
#include "synth/engine/synth_engine.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;

SpeechTextTable speechTexts() {
    SpeechTextTable table{};
    table.texts[0] = "ah iy uw";
    table.texts[1] = "!oh";
    return table;
}

std::vector<float> playOn(uint8_t channel) {
    EngineFixture f;
    f.start({basicPatch()});
    f.engine->setSpeechTexts(speechTexts());
    f.send({static_cast<uint8_t>(0x90 | channel), 60, 120});
    return f.render(128 * 40);
}

TEST(EngineSpeech, ShapesOnlyTheSpeechChannel) {
    const std::vector<float> plain = playOn(14);
    EXPECT_EQ(playOn(3), plain);
    EXPECT_NE(playOn(kSpeechChannel), plain);
}

TEST(EngineSpeech, MessagesReachTheSpeechSynthesizer) {
    EngineFixture f;
    f.start({basicPatch()});
    const SpeechTextTable texts = speechTexts();
    f.engine->setSpeechTexts(texts);
    EXPECT_EQ(f.engine->speech.textStart, texts.texts[0]);

    f.send({0xBE, 4, 1});  // controller 4 on another channel is only stored
    EXPECT_EQ(f.engine->speech.textStart, texts.texts[0]);
    EXPECT_EQ(f.engine->channels[14].controllers[3], 1);
    f.send({0xBF, 4, 1, 5, 64, 4, 70});
    EXPECT_EQ(f.engine->speech.textStart, texts.texts[1]);
    EXPECT_EQ(f.engine->speech.blocksPerStep, 7);
    EXPECT_EQ(f.engine->speech.formantScale, 1.0f);
    EXPECT_EQ(f.engine->channels[kSpeechChannel].controllers[3], 70);

    f.engine->speech.waitNoteOn = 1;
    f.engine->speech.waitNoteOff = 1;
    f.send({0x9F, 60, 100});
    EXPECT_EQ(f.engine->speech.waitNoteOn, 0);
    EXPECT_EQ(f.voicesOn(kSpeechChannel), 1);  // the note sounds as a voice too
    f.send({0xBF, 123, 0});
    EXPECT_EQ(f.engine->speech.waitNoteOff, 0);
    f.engine->speech.waitNoteOff = 1;
    f.send({0x9F, 60, 0});
    EXPECT_EQ(f.engine->speech.waitNoteOff, 0);

    // A reset empties the text table with everything else.
    f.send({0xFF});
    EXPECT_EQ(f.engine->speech.texts[0], nullptr);
}

// A bright excitation: a narrow band-limited pulse (width 1/128), whose
// harmonics are nearly equal up to several kHz, so the formants alone decide
// where the spectrum peaks.
test::TestPatch pulsePatch() {
    test::TestPatch p = basicPatch();
    p.bytes[2] = 2;  // oscillator 1: pulse
    p.bytes[6] = 1;  // colour: the narrowest width
    return p;
}

constexpr uint8_t kSungNote = 57;  // 110 Hz: pitch 60 sounds at 130.8127899 Hz
const double kSungPitch = 130.8127899 * std::pow(2.0, (kSungNote - 60) / 12.0);
constexpr int32_t kWindow = 8192;

// Frequencies of the two strongest local maxima among the harmonics of the
// sung pitch up to 5 kHz, lower one first, from a Hann-windowed DFT of the
// left samples of the last kWindow frames.
std::pair<double, double> twoStrongestPeaks(const std::vector<float>& interleaved) {
    const size_t first = interleaved.size() / 2 - kWindow;
    std::vector<double> amps;
    for (int32_t k = 1; k * kSungPitch < 5000.0; ++k) {
        const double w = 2.0 * std::numbers::pi * k * kSungPitch / 44100.0;
        double re = 0.0, im = 0.0;
        for (int32_t i = 0; i < kWindow; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kWindow);
            const double x = interleaved[2 * (first + i)] * hann;
            re += x * std::cos(w * i);
            im -= x * std::sin(w * i);
        }
        amps.push_back(std::hypot(re, im));
    }
    std::vector<std::pair<double, double>> peaks;  // amplitude, frequency
    for (size_t k = 0; k < amps.size(); ++k) {
        const bool rising = k == 0 || amps[k] > amps[k - 1];
        const bool falling = k + 1 == amps.size() || amps[k] >= amps[k + 1];
        if (rising && falling) peaks.push_back({amps[k], (k + 1) * kSungPitch});
    }
    if (peaks.size() < 2) return {0.0, 0.0};
    std::sort(peaks.rbegin(), peaks.rend());
    return {std::min(peaks[0].second, peaks[1].second), std::max(peaks[0].second, peaks[1].second)};
}

// Within one harmonic of the frame's first two formants.
void expectVowel(const std::vector<float>& interleaved, int32_t frame) {
    const auto [low, high] = twoStrongestPeaks(interleaved);
    const SpeechFrame& f = speechTable().frames[frame];
    EXPECT_NEAR(low, f[Freq1], kSungPitch);
    EXPECT_NEAR(high, f[Freq2], kSungPitch);
}

double rms(const std::vector<float>& v, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
}

constexpr uint8_t kNoteOn = 0x90 | kSpeechChannel;
constexpr uint8_t kNoteOff = 0x80 | kSpeechChannel;
constexpr uint8_t kControl = 0xB0 | kSpeechChannel;

// A note held on the speech channel through each vowel's text: the engine's
// output peaks on the row's first two formants.
TEST(EngineSpeechVowels, StrongestPeaksLieOnTheFirstTwoFormants) {
    struct Case { const char* text; int32_t frame; };
    const Case kCases[] = {{"aa_", 16}, {"iy_", 14}, {"uw_", 19}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EngineFixture f;
        f.start({pulsePatch()});
        SpeechTextTable texts{};
        texts.texts[0] = c.text;
        f.engine->setSpeechTexts(texts);
        f.send({kNoteOn, kSungNote, 100});
        const std::vector<float> out = f.render(128 * 200);
        EXPECT_EQ(f.engine->speech.waitNoteOff, 1);  // the vowel is held
        expectVowel(out, c.frame);
    }
}

// The song's way of singing: "!" waits for the next note, "_" holds the vowel
// until its note ends. Three notes with gaps sing the three vowels in turn.
TEST(EngineSpeechVowels, EachNoteReleasesTheNextSyllable) {
    EngineFixture f;
    f.start({pulsePatch()});
    SpeechTextTable texts{};
    texts.texts[0] = "aa_ !iy_ !uw_ !";
    f.engine->setSpeechTexts(texts);
    const int32_t kFrames[] = {16, 14, 19};
    for (int32_t frame : kFrames) {
        SCOPED_TRACE(frame);
        f.send({kNoteOn, kSungNote, 100});
        expectVowel(f.render(128 * 120), frame);
        EXPECT_EQ(f.engine->speech.waitNoteOff, 1);
        f.send({kNoteOff, kSungNote, 0});
        f.render(128 * 40);  // the space's silence, then the wait for the next note
        EXPECT_EQ(f.engine->speech.waitNoteOn, 1);
    }
}

// The generator runs only while a voice sounds on the speech channel: its
// noise (which a fricative makes audible even without any voice audio) and
// its coefficients stand still otherwise, while the reader goes on.
TEST(EngineSpeech, NoVoiceOnTheSpeechChannelRendersNoSpeech) {
    EngineFixture f;
    f.start({basicPatch()});
    SpeechTextTable texts{};
    texts.texts[0] = "s";
    f.engine->setSpeechTexts(texts);
    const SpeechSynth before = f.engine->speech;

    const std::vector<float> idle = f.render(128 * 20);
    EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(f.engine->speech.noiseSeed, before.noiseSeed);
    EXPECT_EQ(std::memcmp(&f.engine->speech.current, &before.current, sizeof(CoefficientSet)), 0);
    EXPECT_EQ(f.engine->speech.curFrame, 54);  // the reader did read the "s"

    // A voice on another channel sounds as it would without speech texts.
    EngineFixture plain;
    plain.start({basicPatch()});
    plain.render(128 * 20);
    f.send({0x93, 60, 100});
    plain.send({0x93, 60, 100});
    EXPECT_EQ(f.render(128 * 20), plain.render(128 * 20));
    EXPECT_EQ(f.engine->speech.noiseSeed, before.noiseSeed);

    // A voice on the speech channel sets it going; once the voice has ended
    // it stands still again.
    f.send({kNoteOn, 60, 100});
    f.render(128 * 4);
    const uint32_t seed = f.engine->speech.noiseSeed;
    EXPECT_NE(seed, before.noiseSeed);
    f.send({kNoteOff, 60, 0});
    for (int32_t b = 0; b < 200 && f.voicesOn(kSpeechChannel) != 0; ++b) f.render(128);
    ASSERT_EQ(f.voicesOn(kSpeechChannel), 0);
    const uint32_t ended = f.engine->speech.noiseSeed;
    f.render(128 * 20);
    EXPECT_EQ(f.engine->speech.noiseSeed, ended);
}

// Controller 4 through the message buffers: the switch silences the held
// vowel at once, the pause it found stays, and the note-off that ends the
// pause starts the new text from its beginning.
TEST(EngineSpeech, ControllerFourSwitchesTextsThroughTheEngine) {
    EngineFixture f;
    f.start({pulsePatch()});
    SpeechTextTable texts{};
    texts.texts[0] = "aa_";
    texts.texts[1] = "uw_";
    f.engine->setSpeechTexts(texts);
    f.send({kNoteOn, kSungNote, 100});
    const std::vector<float> sung = f.render(128 * 120);
    expectVowel(sung, 16);

    f.send({kControl, 4, 1});
    const std::vector<float> switched = f.render(128 * 40);
    EXPECT_EQ(f.engine->speech.textStart, texts.texts[1]);
    EXPECT_EQ(f.engine->speech.waitNoteOff, 1);
    EXPECT_LT(rms(switched, switched.size() / 2), rms(sung, sung.size() / 2) / 100.0);

    f.send({kNoteOff, kSungNote, 0, kNoteOn, kSungNote, 100});
    expectVowel(f.render(128 * 120), 19);
    EXPECT_EQ(f.engine->speech.textPos, texts.texts[1] + 3);  // held on the new text's "_"
}

}  // namespace
}  // namespace ml
