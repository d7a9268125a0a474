// The speech channel inside the engine: texts, controllers and note events
// reach the speech synthesizer, and it shapes channel 15 only.
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixture.h"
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

}  // namespace
}  // namespace ml
