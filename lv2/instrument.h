#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
// (Instrument's midi, flush and render; building a bank allocates and runs
// outside the audio thread.)
//
// The synthesizer as a live instrument: a bank in the form the engine reads
// (a patch for every program number, the master section, the speech texts and
// the controller map), and an engine driven by MIDI messages that arrive at
// any frame of a cycle instead of by the sequencer.

#include <cstdint>
#include <string>
#include <vector>

#include "player/message_buffer.h"
#include "synth/engine/engine_types.h"
#include "synth/engine/synth_engine.h"

namespace ml::lv2 {

constexpr int32_t kProgramSlots = 128;  // MIDI program numbers 0..127
constexpr int32_t kGlobalsSize = 22;    // bytes of the master section the engine reads
constexpr int32_t kMidiControllers = 128;
constexpr int32_t kPatchBytes = 89;     // parameter bytes 0..87 and the polyphony
// LFO random waves start from this value in every instance, so a session
// renders the same way each time it is played or bounced.
constexpr uint32_t kLiveSeed = 0x4D4C0001u;

// A bank ready for the engine. Every program number has a patch of its own,
// so an edit of one program never changes another. Built outside the audio
// thread; the audio thread edits parameter bytes in place and never resizes.
struct InstrumentBank {
    std::vector<uint8_t> patchMap;       // 128 little-endian offsets, then the patches
    uint8_t globals[kGlobalsSize + 1] = {};  // the 23rd byte is not read
    std::vector<std::string> speechTexts;  // phoneme texts, text 0 first; empty: no singing
    SpeechTextTable textTable = {};       // points into speechTexts (bind() sets it)
    uint8_t controllerOf[kMidiControllers] = {};  // MIDI controller → engine controller 1..7, 0 = dropped
    uint8_t startProgram[kChannelCount] = {};     // program each channel starts on
    std::string programNames[kProgramSlots];      // "" for programs the bank does not name
    std::string sourcePath;               // the TOML file it came from, "" if none

    // Offset of the patch of `program` (0..127) in patchMap.
    uint32_t patchOffset(int32_t program) const noexcept;
    uint8_t* patchBytes(int32_t program) noexcept { return patchMap.data() + patchOffset(program); }
    const uint8_t* patchBytes(int32_t program) const noexcept { return patchMap.data() + patchOffset(program); }
    bool hasSpeech() const noexcept { return !speechTexts.empty(); }
    // Points the text table at speechTexts; call after every change to them.
    void bind() noexcept;
};

// A whole patch: parameter bytes, polyphony, route count and routes.
using PatchBytes = std::vector<uint8_t>;

// Lays out a patch map with a patch for each of the 128 programs: patches[p]
// for the programs given, `fallback` for the others. Every patch must be whole
// (90 + 3 × route count bytes).
std::vector<uint8_t> layOutPatchMap(const std::vector<PatchBytes>& patches, const PatchBytes& fallback);

// The engine driven by MIDI. Messages collect in a buffer until the next
// render (or flush), so all messages of one frame reach the engine together,
// as the sequencer hands it one buffer per tick.
struct Instrument {
    SynthEngine engine;        // first: the instance the instrument drives
    const InstrumentBank* bank;
    MessageBuffer pending;     // translated messages not yet handed to the engine
    int32_t sampleRate;
    // MIDI channel 16 sings only when the bank has texts; without them the
    // speech channel would shape it into silence, so it moves to the first
    // engine channel no MIDI message has used yet, chosen at its first message.
    uint32_t usedChannels;     // bit c: engine channel c has received a message
    int32_t channel16;         // engine channel of MIDI channel 16; -1 until chosen or none free

    // Initialises the engine for `bank` at `rate` (LFO random waves seeded from
    // `seed`), applies the master section and the texts and puts every
    // channel on its start program. False when the engine cannot run at `rate`.
    bool start(const InstrumentBank& bank, int32_t rate, uint32_t seed) noexcept;
    // Engine channel that plays MIDI channel `midiChannel` (0..15); -1 when
    // MIDI channel 16 has no channel to play on.
    int32_t engineChannel(int32_t midiChannel) noexcept;
    // One MIDI message (status byte first). Messages the engine has no use
    // for are dropped; controllers go through the bank's map.
    void midi(const uint8_t* message, uint32_t size) noexcept;
    // Hands the collected messages to the engine.
    void flush() noexcept;
    // Renders `frames` frames into two mono buffers, after the collected messages.
    void render(float* left, float* right, uint32_t frames) noexcept;
    // The master section changed: applies it from the next control block on.
    void applyGlobals() noexcept;
};

}  // namespace ml::lv2
