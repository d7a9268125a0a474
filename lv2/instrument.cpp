// The live instrument: bank layout and MIDI into the engine.

#include "lv2/instrument.h"

#include <cstring>

#include "synth/engine/patch.h"

namespace ml::lv2 {

namespace {

constexpr uint8_t kAllSoundOff = 120;
constexpr uint8_t kFirstAllNotesOff = 123;  // 123..127 all close every gate

uint32_t patchLength(const PatchBytes& patch) {
    return patch.size() > static_cast<size_t>(kRouteCountByte)
               ? static_cast<uint32_t>(kFirstRouteByte + kRouteSize * patch[kRouteCountByte])
               : 0;
}

}  // namespace

uint32_t InstrumentBank::patchOffset(int32_t program) const noexcept {
    const uint8_t* entry = patchMap.data() + 4 * static_cast<uint32_t>(program & 127);
    return uint32_t{entry[0]} | (uint32_t{entry[1]} << 8) | (uint32_t{entry[2]} << 16) | (uint32_t{entry[3]} << 24);
}

void InstrumentBank::bind() noexcept {
    for (const char*& text : textTable.texts) text = nullptr;
    const size_t count = speechTexts.size() < static_cast<size_t>(kSpeechTextCount) ? speechTexts.size()
                                                                                    : static_cast<size_t>(kSpeechTextCount);
    for (size_t i = 0; i < count; ++i) textTable.texts[i] = speechTexts[i].c_str();
}

std::vector<uint8_t> layOutPatchMap(const std::vector<PatchBytes>& patches, const PatchBytes& fallback) {
    std::vector<uint8_t> map(4 * kProgramSlots);
    for (int32_t program = 0; program < kProgramSlots; ++program) {
        const PatchBytes& patch =
            static_cast<size_t>(program) < patches.size() && !patches[program].empty() ? patches[program] : fallback;
        const uint32_t offset = static_cast<uint32_t>(map.size());
        for (int b = 0; b < 4; ++b) map[4 * program + b] = static_cast<uint8_t>(offset >> (8 * b));
        const uint32_t length = patchLength(patch);
        map.insert(map.end(), patch.begin(), patch.begin() + length);
    }
    return map;
}

bool Instrument::start(const InstrumentBank& b, int32_t rate, uint32_t seed) noexcept {
    bank = &b;
    sampleRate = rate;
    usedChannels = 0;
    channel16 = -1;
    pending.begin();
    engine.setRandomSeed(seed);
    if (!engine.init(b.patchMap.data(), rate)) return false;
    engine.setGlobals(b.globals);
    engine.setSpeechTexts(b.textTable);
    // Every channel on its start program, as a song's first step would put it.
    MessageBuffer programs;
    programs.begin();
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (b.startProgram[c] != 0) programs.write(static_cast<uint8_t>(0xC0 | c), b.startProgram[c] & 127);
    }
    programs.finish();
    engine.processMessages(programs.bytes);
    return true;
}

int32_t Instrument::engineChannel(int32_t midiChannel) noexcept {
    if (midiChannel != kSpeechChannel || bank->hasSpeech()) {
        usedChannels |= 1u << midiChannel;
        return midiChannel;
    }
    if (channel16 < 0) {
        for (int32_t c = 0; c < kSpeechChannel; ++c) {
            if ((usedChannels & (1u << c)) == 0) {
                channel16 = c;
                break;
            }
        }
        if (channel16 < 0) return -1;
        usedChannels |= 1u << channel16;
    }
    return channel16;
}

void Instrument::midi(const uint8_t* message, uint32_t size) noexcept {
    if (size < 2) return;
    // A full buffer goes to the engine early: still before the frame's first sample.
    if (pending.length + 4 >= kMessageBufferSize) flush();
    const uint8_t status = message[0];
    const uint8_t kind = status & 0xF0;
    // Data bytes must be data bytes: the engine would read a stray status
    // byte as the start of another message.
    if (message[1] > 127 || (size > 2 && message[2] > 127)) return;
    switch (kind) {
        case 0x80:
        case 0x90: {
            if (size < 3) return;
            const int32_t c = engineChannel(status & 0x0F);
            if (c >= 0) pending.write(static_cast<uint8_t>(kind | c), message[1], message[2]);
            return;
        }
        case 0xB0: {
            if (size < 3) return;
            const uint8_t number = message[1];
            uint8_t controller = 0;
            if (number == kAllSoundOff || number >= kFirstAllNotesOff) {
                controller = number;  // hosts send these when the transport stops
            } else {
                controller = bank->controllerOf[number];
            }
            if (controller == 0) return;
            const int32_t c = engineChannel(status & 0x0F);
            if (c >= 0) pending.write(static_cast<uint8_t>(0xB0 | c), controller, message[2]);
            return;
        }
        case 0xC0: {
            const int32_t c = engineChannel(status & 0x0F);
            if (c >= 0) pending.write(static_cast<uint8_t>(0xC0 | c), message[1]);
            return;
        }
        default:
            // Pitch bend and pressure change nothing in the engine; system
            // messages (a reset above all) are not the host's to send it.
            return;
    }
}

void Instrument::flush() noexcept {
    if (pending.length == 0) return;
    pending.finish();
    engine.processMessages(pending.bytes);
    pending.begin();
}

void Instrument::render(float* left, float* right, uint32_t frames) noexcept {
    flush();
    if (frames == 0) return;
    engine.render(left, static_cast<int32_t>(frames), right, false);
}

void Instrument::applyGlobals() noexcept { engine.setGlobals(bank->globals); }

}  // namespace ml::lv2
