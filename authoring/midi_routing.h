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
constexpr uint8_t kPanController = 10;
constexpr uint8_t kDataEntry = 6;        // registered parameters: the value (semitones for the bend range)
constexpr uint8_t kDataEntryFine = 38;   // and its fine part (cents)
constexpr uint8_t kParameterLow = 100;   // registered parameter number, low and high 7 bits
constexpr uint8_t kParameterHigh = 101;
constexpr uint8_t kNonRegisteredLow = 98;
constexpr uint8_t kNonRegisteredHigh = 99;
constexpr uint8_t kResetControllers = 121;
constexpr int32_t kDefaultBendCents = 200;  // General MIDI's bend range, ±2 semitones
constexpr int32_t kMaxDrumGroups = 16;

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
    // Pitch bend in the synthesizer's controllers (bit k: controller k + 1):
    // half semitones around 64 and the rest in 1/64 semitone.
    uint8_t bendCoarseMask = 0;
    uint8_t bendFineMask = 0;
    // Volume and expression on General MIDI's curve: the synthesizer's volume
    // controller gets 127 × (volume × expression / 127²)², and starts at
    // General MIDI's volume of 100.
    bool generalMidiVolume = false;
    // Drum keys with a sound of their own, on channels the compiler chooses:
    // the group of each key (-1: none) and the key it plays as.
    int32_t drumChannel = -1;  // MIDI channel, from 0
    int32_t drumGroupCount = 0;
    std::array<int8_t, 128> drumGroupOfKey{};
    std::array<uint8_t, 128> drumPlayKey{};
    std::array<int16_t, kMaxDrumGroups> drumProgram{};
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
    // its first message. `silenceOwn`: MIDI channel `c`, which plays no note,
    // has its own messages left out from then on, as they would change what
    // channel 16 sounds like.
    void placeChannel16(int32_t c, bool silenceOwn = false) noexcept;

    // One channel message (status 0x80..0xEF). False when the sink stopped.
    bool route(uint8_t status, uint8_t first, uint8_t second, RoutedSink& sink);
    // Note-offs for every note the pedal holds, channel by channel.
    bool releaseHeld(RoutedSink& sink);

    // MIDI channel whose setup engine channel `c` follows.
    int32_t setupOf(int32_t c) const noexcept { return setupOf_[c]; }

    // The drum channel's group `g` plays on engine channel `c` from now on
    // (-1: its keys stay on the drum channel). Messages of MIDI channel `c`
    // itself, which plays no note, are left out from then on.
    void placeDrumGroup(int32_t g, int32_t c) noexcept;
    // The drum group engine channel `c` plays, or -1.
    int32_t drumGroupOn(int32_t c) const noexcept { return drumGroupOn_[c]; }

private:
    // Places MIDI channel 16 at its first message: the channel, or -1.
    int32_t moveChannel16(RoutedSink& sink, bool& stopped);
    bool channelMessage(int32_t c, uint8_t kind, uint8_t first, uint8_t second, RoutedSink& sink);
    bool note(int32_t c, uint8_t kind, uint8_t key, uint8_t velocity, RoutedSink& sink);
    bool controller(int32_t c, uint8_t number, uint8_t value, RoutedSink& sink);
    bool releaseHeld(int32_t c, RoutedSink& sink);
    bool startChannel(int32_t c, RoutedSink& sink);
    bool sendCentred(int32_t c, RoutedSink& sink);
    bool sendBend(int32_t c, RoutedSink& sink);
    bool sendVolume(int32_t c, RoutedSink& sink);
    bool sendTo(uint8_t mask, int32_t c, uint8_t value, RoutedSink& sink);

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
    // Per engine channel: whether its centred controllers have been sent,
    // pan, bend (14 bits), bend range in cents and the registered parameter
    // that data entry sets (high × 128 + low; 0 is the bend range).
    uint32_t startedChannels_ = 0;
    std::array<uint8_t, kChannelCount> pan_{};
    std::array<uint16_t, kChannelCount> bend_{};
    std::array<int32_t, kChannelCount> bendCents_{};
    std::array<int32_t, kChannelCount> parameter_{};
    // Drum groups: the engine channel of each (-1: on the drum channel), the
    // group each engine channel plays (-1: none), MIDI channels left out.
    std::array<int32_t, kMaxDrumGroups> drumGroupChannel_{};
    std::array<int32_t, kChannelCount> drumGroupOn_{};
    uint32_t silencedMidi_ = 0;
};

}  // namespace ml::authoring
