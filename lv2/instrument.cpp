// The live instrument: a bank in engine form, and MIDI into the engine.

#include "lv2/instrument.h"

#include <algorithm>

#include "synth/engine/patch.h"
#include "synth/engine/speech_block.h"

namespace ml::lv2 {

void InstrumentBank::build() {
    patchMap = authoring::buildPatchMap(source);
    tableEntries = 0;
    for (const authoring::BankProgram& p : source.programs) {
        tableEntries = std::max<uint32_t>(tableEntries, static_cast<uint32_t>(p.number) + 1);
        for (int32_t n : p.also) tableEntries = std::max<uint32_t>(tableEntries, static_cast<uint32_t>(n) + 1);
    }
    for (int32_t n = 0; n < kProgramCount; ++n) ownPatch[n] = source.programNumbered(n) != nullptr;

    const std::vector<uint8_t> block = authoring::buildGlobals(source);
    std::fill(std::begin(globals), std::end(globals), uint8_t{0});
    std::copy_n(block.begin(), std::min(block.size(), sizeof(globals)), globals);

    // The texts as the player's image reader hands them to the engine. The
    // bank reader only takes texts that fit a speech block.
    speech = authoring::buildSpeech(source);
    bool used = false;
    SpeechBlockError unused;
    readSpeechBlock(speech.data(), static_cast<uint32_t>(speech.size()), textTable, used, unused);

    routes = authoring::midiRoutes(source);
}

uint32_t InstrumentBank::patchOffset(int32_t program) const noexcept { return ml::patchOffset(patchMap.data(), program); }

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
    routing.start(b.routes, true);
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

bool Instrument::emit(const authoring::RoutedMessage& m) noexcept {
    using authoring::Routed;
    // Pitch bend changes nothing in the engine; what the translator left out stays out.
    if (m.kind != Routed::Note && m.kind != Routed::Controller && m.kind != Routed::ChannelMode &&
        m.kind != Routed::Program) {
        return true;
    }
    // The messages of a frame may run past one buffer: the rest follow in the
    // next, still before the frame's first sample.
    if (pending.length + kLongestMessage + 1 >= kMessageBufferSize) flush();
    if (m.kind == Routed::Program) {
        pending.write(m.status, m.first);
    } else {
        pending.write(m.status, m.first, m.second);
    }
    return true;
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
    routing.route(status, message[1], twoDataBytes ? message[2] : 0, *this);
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
