/*
 * Produces both sides of a comparison between the song player and the plugin. A test reads the
 * bank, puts its blocks into a song and renders that song with a recorder attached; the recorded
 * steps are then rewritten as MIDI events the plugin host can send. Samples from both sides are
 * finally compared bit for bit, so the player's output serves as the reference.
 */
#include "lv2_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "lv2/instrument.h"
#include "lv2/plugin_uris.h"

namespace ml::test {

authoring::Bank testBank() {
    std::ifstream file(kTestBankFile, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    authoring::Bank bank;
    std::string error;
    EXPECT_TRUE(authoring::readBank(text.str(), kTestBankFile, bank, error)) << error;
    return bank;
}

SongData songWith(const authoring::Bank& bank) {
    SongData song;
    song.ticksPerBeat = 96;
    song.endTick = 100000;
    song.globalEvents = {{0, 125000, 4, 4, 8}};
    song.patches = authoring::buildPatchMap(bank);
    song.globals = authoring::buildGlobals(bank);
    song.speech = authoring::buildSpeech(bank);
    return song;
}

Rendered playerRender(const SongData& song, int32_t rate, uint64_t frames, MessageRecorder& recorder) {
    const std::vector<uint8_t> image = imageOf(song);
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(lv2::kLiveSeed);
    SongImageError error;
    EXPECT_TRUE(player->open(image.data(), image.size(), rate, &error)) << error.message;
    // The recorder goes on before play(), so that it is there for the messages of the first frame
    // as well.
    recorder.attach(*player);
    player->play(0);
    std::vector<StereoFrame> out(frames);
    player->render(out.data(), static_cast<uint32_t>(frames), false);
    Rendered r;
    for (const StereoFrame& f : out) {
        r.left.push_back(f.left);
        r.right.push_back(f.right);
    }
    return r;
}

Events midiOf(const MessageRecorder& recorder, const authoring::Bank& bank) {
    Events events;
    for (const ReceivedStep& step : recorder.steps) {
        // Running status starts afresh with each step: a step's first byte has to be a status
        // byte, and 0xFD ends its bytes.
        uint8_t status = 0;
        size_t i = 0;
        while (i < step.bytes.size() && step.bytes[i] != 0xFD) {
            if (step.bytes[i] & 0x80) status = step.bytes[i++];
            const uint8_t kind = status & 0xF0;
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
            // channel messages two.
            const size_t dataBytes = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            std::vector<uint8_t> message = {status};
            for (size_t k = 0; k < dataBytes; ++k) message.push_back(step.bytes[i++]);
            // Controller numbers in the player's stream count from 1, so number 3 is looked up at
            // index 2.
            if (kind == 0xB0) message[1] = static_cast<uint8_t>(bank.controllers[message[1] - 1]);
            if (kind == 0xC0) {
                int32_t midi = 0;
                // Takes the lowest MIDI program that selects this bank program; ending at 128
                // means none does, and the test fails.
                while (midi < 128) {
                    const authoring::BankProgram* p = bank.programForMidi(midi);
                    if (p != nullptr && p->number == message[1]) break;
                    ++midi;
                }
                EXPECT_LT(midi, 128) << "no MIDI program selects program " << int{message[1]};
                message[1] = static_cast<uint8_t>(midi);
            }
            events.emplace_back(step.frame, message);
        }
    }
    return events;
}

void loadBank(PluginHost& host, const std::string& path, uint32_t frames) {
    host.setPathProperty(lv2::kBankFileUri, path);
    std::vector<float> left(frames), right(frames);
    host.run(frames, {}, left.data(), right.data());
}

void expectSameSamples(const std::vector<float>& expectedLeft, const std::vector<float>& expectedRight,
                       const std::vector<float>& left, const std::vector<float>& right) {
    ASSERT_EQ(expectedLeft.size(), left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        // Compares bits, not values, so 0.0 and -0.0 count as different while equal NaN patterns
        // match.
        if (std::memcmp(&expectedLeft[i], &left[i], sizeof(float)) != 0 ||
            std::memcmp(&expectedRight[i], &right[i], sizeof(float)) != 0) {
            FAIL() << "frame " << i << " differs: expected (" << expectedLeft[i] << ", " << expectedRight[i]
                   << "), plugin (" << left[i] << ", " << right[i] << ")";
        }
    }
}

double peakOf(const std::vector<float>& samples) {
    double p = 0.0;
    for (float s : samples) p = std::max(p, std::fabs(static_cast<double>(s)));
    return p;
}

}  // namespace ml::test
