// The live instrument: a bank in engine form, and MIDI into the engine.

#include "lv2/instrument.h"

#include <algorithm>

#include "player/song_image.h"

namespace ml::lv2 {

namespace {

constexpr uint8_t kAllSoundOff = 120;
constexpr uint8_t kFirstAllNotesOff = 123;  // 123..127 all close every gate
constexpr uint8_t kSustainPedal = 64;       // MIDI controller number
constexpr uint8_t kPedalDown = 64;          // values from here up hold the notes
constexpr uint8_t kVolume = 7;              // MIDI controller numbers
constexpr uint8_t kExpression = 11;
constexpr uint32_t kLongestMessage = 3;     // bytes, status included

}  // namespace

void InstrumentBank::build() {
    patchMap = authoring::buildPatchMap(source);
    tableEntries = 0;
    for (const authoring::BankProgram& p : source.programs) {
        tableEntries = std::max<uint32_t>(tableEntries, static_cast<uint32_t>(p.number) + 1);
        for (int32_t n : p.also) tableEntries = std::max<uint32_t>(tableEntries, static_cast<uint32_t>(n) + 1);
    }
    for (int32_t n = 0; n < kProgramSlots; ++n) ownPatch[n] = source.programNumbered(n) != nullptr;

    const std::vector<uint8_t> block = authoring::buildGlobals(source);
    std::fill(std::begin(globals), std::end(globals), uint8_t{0});
    std::copy_n(block.begin(), std::min(block.size(), sizeof(globals)), globals);

    // The texts as the player's image reader hands them to the engine.
    const size_t speechSize = authoring::buildSpeech(source).size();
    const bool speechUsed = speechSize != 0 && speechSize < kSpeechSizeLimit;
    for (int32_t i = 0; i < kSpeechTextCount; ++i) {
        if (!speechUsed) {
            textTable.texts[i] = kDefaultSpeechText;
        } else {
            textTable.texts[i] = static_cast<size_t>(i) < source.speech.size() ? source.speech[i].c_str() : nullptr;
        }
    }

    std::fill(std::begin(controllerMask), std::end(controllerMask), uint8_t{0});
    for (int32_t k = 0; k < authoring::kSynthControllers; ++k) {
        const int32_t number = source.controllers[k];
        if (number >= 0 && number < kMidiControllers) controllerMask[number] |= static_cast<uint8_t>(1u << k);
    }
    for (int32_t m = 0; m < kProgramSlots; ++m) {
        const authoring::BankProgram* p = source.programForMidi(m);
        programOfMidi[m] = p != nullptr ? static_cast<int16_t>(p->number) : int16_t{-1};
    }
    sustainPedal = controllerMask[kSustainPedal] == 0;
    foldExpression = controllerMask[kExpression] == 0 && controllerMask[kVolume] != 0;
}

uint32_t InstrumentBank::patchOffset(int32_t program) const noexcept {
    const uint8_t* entry = patchMap.data() + 4 * static_cast<uint32_t>(program);
    return uint32_t{entry[0]} | (uint32_t{entry[1]} << 8) | (uint32_t{entry[2]} << 16) | (uint32_t{entry[3]} << 24);
}

authoring::Bank InstrumentBank::edited() const {
    authoring::Bank bank = source;
    for (authoring::BankProgram& p : bank.programs) {
        const uint8_t* bytes = patchMap.data() + patchOffset(p.number);
        std::copy_n(bytes, p.bytes.size(), p.bytes.begin());
    }
    std::copy_n(globals, std::min(sizeof(globals), bank.globals.size()), bank.globals.begin());
    return bank;
}

bool Instrument::start(const InstrumentBank& b, int32_t rate, uint32_t seed) noexcept {
    bank = &b;
    sampleRate = rate;
    usedChannels = 0;
    channel16 = -1;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        setupOf[c] = c;
        pedalDown[c] = false;
        heldCount[c] = 0;
        volume[c] = 127;
        expression[c] = 127;
    }
    pending.begin();
    engine.setRandomSeed(seed);
    if (!engine.init(b.patchMap.data(), rate)) return false;
    engine.setGlobals(b.globals);
    engine.setSpeechTexts(b.textTable);
    // Every channel on its start program, as a compiled song's first step puts it.
    MessageBuffer programs;
    programs.begin();
    for (int32_t c = 0; c < kChannelCount; ++c) {
        const int32_t program = b.source.channels[c].program;
        if (program != 0) programs.write(static_cast<uint8_t>(0xC0 | c), static_cast<uint8_t>(program & 127));
    }
    programs.finish();
    engine.processMessages(programs.bytes);
    return true;
}

int32_t Instrument::engineChannel(int32_t midiChannel) noexcept {
    if (midiChannel != kSpeechChannel || bank->source.sings()) {
        usedChannels |= 1u << midiChannel;
        return midiChannel;
    }
    if (channel16 >= 0) return channel16;
    for (int pass = 0; pass < 2 && channel16 < 0; ++pass) {
        for (int32_t c = 0; c < kSpeechChannel && channel16 < 0; ++c) {
            const authoring::ChannelSetup& s = bank->source.channels[c];
            const bool plain = s.program == 0 && s.programChanges;
            if ((usedChannels & (1u << c)) == 0 && (pass == 1 || plain)) channel16 = c;
        }
    }
    if (channel16 < 0) return -1;
    usedChannels |= 1u << channel16;
    setupOf[channel16] = kSpeechChannel;
    const int32_t program = bank->source.channels[kSpeechChannel].program;
    if (program != 0) emit(static_cast<uint8_t>(0xC0 | channel16), static_cast<uint8_t>(program & 127));
    return channel16;
}

void Instrument::emit(uint8_t status, uint8_t first, uint8_t second) noexcept {
    // The messages of a frame may run past one buffer: the rest follow in the
    // next, still before the frame's first sample.
    if (pending.length + kLongestMessage + 1 >= kMessageBufferSize) flush();
    pending.write(status, first, second);
}

void Instrument::emit(uint8_t status, uint8_t first) noexcept {
    if (pending.length + kLongestMessage + 1 >= kMessageBufferSize) flush();
    pending.write(status, first);
}

void Instrument::note(int32_t c, uint8_t kind, uint8_t key, uint8_t velocity) noexcept {
    const bool off = kind == 0x80 || velocity == 0;
    if (bank->sustainPedal) {
        if (off && pedalDown[c]) {
            if (heldCount[c] < kHeldNotes) held[c][heldCount[c]++] = key;
            return;
        }
        if (!off) {
            // A key struck again under the pedal ends its held note first.
            for (int32_t i = 0; i < heldCount[c]; ++i) {
                if (held[c][i] != key) continue;
                for (int32_t j = i + 1; j < heldCount[c]; ++j) held[c][j - 1] = held[c][j];
                --heldCount[c];
                emit(static_cast<uint8_t>(0x90 | c), key, 0);
                break;
            }
        }
    }
    emit(static_cast<uint8_t>(kind | c), key, velocity);
}

void Instrument::releaseHeld(int32_t c) noexcept {
    for (int32_t i = 0; i < heldCount[c]; ++i) emit(static_cast<uint8_t>(0x90 | c), held[c][i], 0);
    heldCount[c] = 0;
}

void Instrument::midi(const uint8_t* message, uint32_t size) noexcept {
    if (size < 2) return;
    const uint8_t status = message[0];
    const uint8_t kind = status & 0xF0;
    // System messages (a reset above all) are not the host's to send the
    // engine. Data bytes must be data bytes: the engine would read a stray
    // status byte as the start of another message.
    if (kind < 0x80 || kind == 0xF0) return;
    if (message[1] > 127 || (size > 2 && message[2] > 127)) return;
    const bool twoDataBytes = kind != 0xC0 && kind != 0xD0;
    if (twoDataBytes && size < 3) return;
    // Every channel message counts as use of its channel, as in a MIDI file.
    const int32_t c = engineChannel(status & 0x0F);
    if (c < 0) return;
    switch (kind) {
        case 0x80:
        case 0x90:
            note(c, kind, message[1], message[2]);
            return;
        case 0xB0: {
            uint8_t number = message[1];
            uint8_t value = message[2];
            if (number == kAllSoundOff || number >= kFirstAllNotesOff) {
                // Hosts send these when the transport stops; the engine knows them.
                heldCount[c] = 0;
                emit(static_cast<uint8_t>(0xB0 | c), number, value);
                return;
            }
            if (number == kSustainPedal && bank->sustainPedal) {
                pedalDown[c] = value >= kPedalDown;
                if (!pedalDown[c]) releaseHeld(c);
                return;
            }
            if (bank->foldExpression && (number == kVolume || number == kExpression)) {
                // The synthesizer's volume controller gets volume × expression.
                (number == kVolume ? volume : expression)[c] = value;
                number = kVolume;
                value = static_cast<uint8_t>((uint32_t{volume[c]} * expression[c] + 63) / 127);
            }
            const uint8_t mask = bank->controllerMask[number];
            for (int32_t k = 0; k < authoring::kSynthControllers; ++k) {
                if (mask & (1u << k)) emit(static_cast<uint8_t>(0xB0 | c), static_cast<uint8_t>(k + 1), value);
            }
            return;
        }
        case 0xC0: {
            if (!bank->source.channels[setupOf[c]].programChanges) return;
            const int16_t program = bank->programOfMidi[message[1]];
            if (program >= 0) emit(static_cast<uint8_t>(0xC0 | c), static_cast<uint8_t>(program));
            return;
        }
        default:
            // Pitch bend and pressure change nothing in the engine.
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
