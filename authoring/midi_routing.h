#pragma once
// Render path (MidiRouting::route and releaseHeld with a held-note limit):
// no allocation, no locks, no logging; exceptions only from the sink.
//
// MIDI channel messages into the synthesizer's messages, under a bank: which
// engine channel MIDI channel 16 plays on, the sustain pedal, expression
// folded into the volume, controllers through the bank's map and program
// changes through its program list. meadowlights-songc runs a MIDI file
// through it and the live instrument runs what the host sends, so a bank
// sounds the same compiled and played live.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "authoring/patch_bank.h"
#include "synth/engine/engine_types.h"

namespace ml::authoring {

constexpr int32_t kMidiControllers = 128;
constexpr int32_t kMidiPrograms = 128;

// MIDI controller numbers the translator reads itself.
constexpr uint8_t kVolumeController = 7;
constexpr uint8_t kExpressionController = 11;
constexpr uint8_t kSustainController = 64;
constexpr uint8_t kPedalDown = 64;  // sustain values from here up hold the notes

// What a bank says about MIDI, in tables that need no allocation to read.
struct MidiRoutes {
    std::array<uint8_t, kMidiControllers> controllerMask{};  // bit k: the MIDI controller drives controller k + 1
    std::array<int16_t, kMidiPrograms> programOfMidi{};      // image program a MIDI program change selects; -1: none
    std::array<ChannelSetup, kMidiChannels> channels{};      // start program and program changes of MIDI channels
    bool sings = false;           // MIDI channel 16 goes to the singer
    // The sustain pedal holds note-offs back while it is down, unless the
    // bank maps its controller number to one of the synthesizer's controllers.
    bool sustainPedal = true;
    // Expression scales the volume when the bank maps volume and leaves
    // expression to the translator: the synthesizer's volume controller gets
    // volume × expression / 127.
    bool foldExpression = false;
};

MidiRoutes midiRoutes(const Bank& bank);

// What one MIDI message became. Messages for the engine are in its own form:
// the status byte carries the engine channel, controllers are numbered 1..7,
// programs as in the song image.
enum class Routed : uint8_t {
    Note,         // 0x80|c or 0x90|c, key, velocity (0x90 with velocity 0 ends the note as well)
    Controller,   // 0xB0|c, synthesizer controller 1..7, value
    ChannelMode,  // 0xB0|c, all sound off or all notes off, value (live use only, see MidiRouting)
    Program,      // 0xC0|c, image program
    PitchBend,    // 0xE0|c, low and high 7 bits
    // Left out, each with the MIDI message as it came, on its engine channel:
    UnmappedController,  // the bank maps the controller to none of the synthesizer's
    MissingProgram,      // the bank has no program for the program change
    Pressure,            // channel or key pressure: the synthesizer has no pressure input
};

struct RoutedMessage {
    Routed kind;
    uint8_t status;
    uint8_t first;
    uint8_t second;

    int32_t channel() const noexcept { return status & 0x0F; }
    // A note message that ends a note.
    bool endsNote() const noexcept { return kind == Routed::Note && ((status & 0xF0) == 0x80 || second == 0); }
};

// Receives the translator's messages in order. Returning false stops the
// translation (the compiler's way out of an event it cannot store); the live
// instrument's sink neither fails nor throws.
class RoutedSink {
public:
    virtual bool emit(const RoutedMessage& message) = 0;

protected:
    ~RoutedSink() = default;
};

class MidiRouting {
public:
    // `heldLimit`: note-offs the pedal holds per channel, at most; those
    // beyond are dropped. Storage for them is taken here, so the live
    // instrument, which passes a limit, never allocates afterwards.
    explicit MidiRouting(size_t heldLimit = SIZE_MAX);

    // Forgets every channel's state and takes `routes` (kept by pointer).
    // `liveChannelModes`: all sound off and all notes off (120, 123..127) pass
    // to the engine as they are and forget what the pedal holds, as hosts
    // send them when the transport stops; otherwise they are controllers like
    // any other.
    void start(const MidiRoutes& routes, bool liveChannelModes) noexcept;

    // Where MIDI channel 16 can play when the bank does not sing: the first
    // channel not in `usedChannels` (bit c: engine channel c) that starts on
    // program 0 and takes program changes, else the first unused one; -1
    // when every other channel is used. A file chooses once, knowing every
    // channel it uses; the live instrument chooses at channel 16's first
    // message, among the channels used so far.
    int32_t freeChannelFor16(uint32_t usedChannels) const noexcept;
    // MIDI channel 16 plays on engine channel `c` from now on, with its setup
    // (kSpeechChannel: it stays). Until this is called, route() places it at
    // its first message.
    void placeChannel16(int32_t c) noexcept;

    // One channel message (status 0x80..0xEF). False when the sink stopped.
    bool route(uint8_t status, uint8_t first, uint8_t second, RoutedSink& sink);
    // Note-offs for every note the pedal holds, channel by channel.
    bool releaseHeld(RoutedSink& sink);

    // MIDI channel whose setup engine channel `c` follows.
    int32_t setupOf(int32_t c) const noexcept { return setupOf_[c]; }

private:
    int32_t engineChannel(int32_t midiChannel, RoutedSink& sink, bool& stopped);
    bool note(int32_t c, uint8_t kind, uint8_t key, uint8_t velocity, RoutedSink& sink);
    bool controller(int32_t c, uint8_t number, uint8_t value, RoutedSink& sink);
    bool releaseHeld(int32_t c, RoutedSink& sink);

    const MidiRoutes* routes_ = nullptr;
    bool liveChannelModes_ = false;
    size_t heldLimit_;
    uint32_t usedChannels_ = 0;     // bit c: engine channel c has received a message
    int32_t channel16_ = -1;        // engine channel of MIDI channel 16; -1 until placed
    std::array<int32_t, kChannelCount> setupOf_{};
    // Per engine channel: the pedal, the keys whose note-off waits for it (in
    // arrival order), volume and expression while expression scales the volume.
    std::array<bool, kChannelCount> pedalDown_{};
    std::array<std::vector<uint8_t>, kChannelCount> held_;
    std::array<uint8_t, kChannelCount> volume_{};
    std::array<uint8_t, kChannelCount> expression_{};
};

}  // namespace ml::authoring
