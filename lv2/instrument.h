#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
// (Instrument's midi, flush and render; building a bank allocates and runs
// outside the audio thread.)
//
// The synthesizer as a live instrument: a patch bank in the form the engine
// reads, and an engine driven by MIDI messages that arrive at any frame of a
// cycle instead of by the sequencer. MIDI is turned into engine messages the
// way meadowlights-songc turns a MIDI file into a song, so a bank sounds the
// same played live and compiled.

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/midi_routing.h"
#include "authoring/patch_bank.h"
#include "synth/engine/message_buffer.h"
#include "synth/engine/engine_types.h"
#include "synth/engine/synth_engine.h"

namespace ml::lv2 {

constexpr int32_t kProgramSlots = kProgramCount;  // program numbers a patch map's table can cover
constexpr size_t kHeldNotes = 256;      // note-offs the sustain pedal holds per channel
// LFO random waves start from this value in every instance, so a session
// renders the same way each time it is played or bounced.
constexpr uint32_t kLiveSeed = 0x4D4C0001u;

// A bank ready for the engine. Built outside the audio thread; the audio
// thread then edits parameter bytes in place and never resizes anything.
// Stays where it was built: the engine and the text table point into it.
struct InstrumentBank {
    InstrumentBank() = default;
    InstrumentBank(const InstrumentBank&) = delete;
    InstrumentBank& operator=(const InstrumentBank&) = delete;

    authoring::Bank source;           // what the TOML says: names, routes, controllers, channels, texts
    std::vector<uint8_t> patchMap;    // the song image's patch block for `source`; edits land here
    uint32_t tableEntries = 0;        // program numbers the patch map's table covers
    bool ownPatch[kProgramCount] = {};  // the program number has a patch of its own (not the fallback)
    uint8_t globals[authoring::kGlobalsBlockSize] = {};
    std::vector<uint8_t> speech;      // the song image's speech block for `source`
    SpeechTextTable textTable = {};   // points into `speech`, as the player's reader fills it
    authoring::MidiRoutes routes;     // what `source` says about MIDI
    std::string sourcePath;           // the TOML file it came from, "" if none

    // Builds everything from `source`.
    void build();
    // Offset of the patch of `program` in patchMap; `program` < tableEntries.
    uint32_t patchOffset(int32_t program) const noexcept;
    uint8_t* patchBytes(int32_t program) noexcept { return patchMap.data() + patchOffset(program); }
    // The bank with every edit of the patch map and the master section.
    authoring::Bank edited() const;
};

// The engine driven by MIDI. Messages collect in a buffer until the next
// render (or flush), so all messages of one frame reach the engine together,
// as the sequencer hands it one buffer per tick.
struct Instrument : private authoring::RoutedSink {
    SynthEngine engine;        // first: the instance the instrument drives
    const InstrumentBank* bank = nullptr;
    MessageBuffer pending;     // translated messages not yet handed to the engine
    int32_t sampleRate = 0;
    // MIDI as the compiler turns it into a song. MIDI channel 16 sings only
    // when the bank says so; otherwise it moves at its first message to an
    // engine channel no MIDI message has used yet.
    authoring::MidiRouting routing{kHeldNotes};

    // Initialises the engine for `bank` at `rate` (LFO random waves seeded from
    // `seed`), applies the master section and the texts and puts every
    // channel on its start program. False when the engine cannot run at `rate`.
    bool start(const InstrumentBank& bank, int32_t rate, uint32_t seed) noexcept;
    // One MIDI message (status byte first). Messages the engine has no use
    // for are dropped; controllers go through the bank's map, program changes
    // through its program list.
    void midi(const uint8_t* message, uint32_t size) noexcept;
    // Hands the collected messages to the engine.
    void flush() noexcept;
    // Renders `frames` frames into two mono buffers, after the collected messages.
    void render(float* left, float* right, uint32_t frames) noexcept;
    // The master section changed: applies it from the next control block on.
    void applyGlobals() noexcept;

private:
    // Writes one translated message, handing a nearly full buffer over first.
    bool emit(const authoring::RoutedMessage& message) noexcept override;
};

}  // namespace ml::lv2
