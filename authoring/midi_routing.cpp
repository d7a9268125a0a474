/*
 * Turns MIDI channel messages into the synthesizer's messages, sent one by one to a sink.
 * midiRoutes() flattens a bank into lookup tables. MidiRouting keeps a pointer to them and a state
 * per channel: start() must come first and resets that state, placements of drum groups or channel
 * 16 follow, then route() takes the messages in order. It picks the channel to play on, starts
 * that channel at its first message, and passes on notes, controllers and bends. A false from the
 * sink stops the work at once and is returned to the caller.
 */
#include "authoring/midi_routing.h"

#include <algorithm>

#include "synth/engine/message_buffer.h"

namespace ml::authoring {

MidiRoutes midiRoutes(const Bank& bank) {
    MidiRoutes r;
    for (int32_t k = 0; k < kSynthControllers; ++k) {
        const int32_t number = bank.controllers[k];
        // Bit k stands for synthesizer controller k + 1, so one MIDI controller can drive several:
        // if entries 0 and 2 both name controller 7, controllerMask[7] is 5.
        const auto bit = static_cast<uint8_t>(1u << k);
        if (number >= 0 && number < kMidiControllers) r.controllerMask[number] |= bit;
        if (number == kPitchBendCoarse) r.bendCoarseMask |= bit;
        if (number == kPitchBendFine) r.bendFineMask |= bit;
    }
    r.generalMidiVolume = bank.midiFiles.generalMidiVolume;
    r.drumGroupOfKey.fill(-1);
    if (bank.drumChannel != 0) {
        // The bank counts MIDI channels from 1, with 0 for none; here they count from 0, so 10
        // becomes 9.
        r.drumChannel = bank.drumChannel - 1;
        for (const DrumGroup& g : bank.drumGroups) {
            if (r.drumGroupCount == kMaxDrumGroups) break;
            const int32_t index = r.drumGroupCount++;
            r.drumProgram[index] = static_cast<int16_t>(g.program);
            for (size_t i = 0; i < g.keys.size(); ++i) {
                const int32_t key = g.keys[i] & 127;
                // A key listed in two groups belongs to the later one.
                r.drumGroupOfKey[key] = static_cast<int8_t>(index);
                // Without a play list a key sounds as itself; otherwise play[i] answers keys[i],
                // so that list must be at least as long as keys.
                r.drumPlayKey[key] = static_cast<uint8_t>((g.play.empty() ? g.keys[i] : g.play[i]) & 127);
            }
        }
    }
    // A negative entry makes channelMessage() report a missing program instead of changing the
    // program.
    for (int32_t m = 0; m < kMidiPrograms; ++m) r.programOfMidi[m] = static_cast<int16_t>(bank.imageProgramForMidi(m));
    r.channels = bank.channels;
    r.sings = bank.sings();
    r.sustainPedal = r.controllerMask[kSustainController] == 0;
    // Expression is multiplied into the volume only if the bank routes volume but not expression.
    r.foldExpression = r.controllerMask[kExpressionController] == 0 && r.controllerMask[kVolumeController] != 0;
    return r;
}

MidiRouting::MidiRouting(size_t heldLimit) : heldLimit_(heldLimit) {
    // SIZE_MAX means no limit. With a limit, the space is reserved here so that holding a key does
    // not allocate later.
    if (heldLimit == SIZE_MAX) return;
    for (std::vector<uint8_t>& held : held_) held.reserve(heldLimit);
}

// The routes must outlive their use here. Placements made before this call are forgotten.
void MidiRouting::start(const MidiRoutes& routes, bool liveChannelModes) noexcept {
    routes_ = &routes;
    liveChannelModes_ = liveChannelModes;
    usedChannels_ = 0;
    channel16_ = -1;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        setupOf_[c] = c;
        pedalDown_[c] = false;
        held_[c].clear();
        volume_[c] = routes.generalMidiVolume ? 100 : 127;
        expression_[c] = 127;
        pan_[c] = 64;
        bend_[c] = 8192;
        bendCents_[c] = kDefaultBendCents;
        parameter_[c] = -1;
        drumGroupOn_[c] = -1;
    }
    startedChannels_ = 0;
    silencedMidi_ = 0;
    drumGroupChannel_.fill(-1);
}

// Gives group g the channel c. The channel takes the drum channel's setup, counts as used so that
// channel 16 is not moved there, and loses its own MIDI messages. With c below 0 the group's keys
// play on the drum channel.
void MidiRouting::placeDrumGroup(int32_t g, int32_t c) noexcept {
    drumGroupChannel_[g] = c;
    if (c < 0) return;
    drumGroupOn_[c] = g;
    setupOf_[c] = routes_->drumChannel;
    usedChannels_ |= 1u << c;
    silencedMidi_ |= 1u << c;
}

// The first pass takes only unused channels on program 0 that allow program changes, the second
// any unused one; the result is -1 if all below kSpeechChannel are in use.
int32_t MidiRouting::freeChannelFor16(uint32_t usedChannels) const noexcept {
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t c = 0; c < kSpeechChannel; ++c) {
            const ChannelSetup& s = routes_->channels[c];
            const bool plain = s.program == 0 && s.programChanges;
            if ((usedChannels & (1u << c)) == 0 && (pass == 1 || plain)) return c;
        }
    }
    return -1;
}

void MidiRouting::placeChannel16(int32_t c, bool silenceOwn) noexcept {
    channel16_ = c;
    usedChannels_ |= 1u << c;
    setupOf_[c] = kSpeechChannel;
    // Channel 16 placed on itself must not be silenced, or route() would drop its messages.
    if (silenceOwn && c != kSpeechChannel) silencedMidi_ |= 1u << c;
}

int32_t MidiRouting::moveChannel16(RoutedSink& sink, bool& stopped) {
    const int32_t c = freeChannelFor16(usedChannels_);
    if (c < 0) return -1;
    placeChannel16(c);
    // The channel starts on channel 16's program, as the others start on theirs.
    const int32_t program = routes_->channels[kSpeechChannel].program;
    if (program != 0) {
        stopped = !sink.emit({Routed::Program, static_cast<uint8_t>(0xC0 | c), static_cast<uint8_t>(program & 127), 0});
    }
    return c;
}

bool MidiRouting::route(uint8_t status, uint8_t first, uint8_t second, RoutedSink& sink) {
    const int32_t midiChannel = status & 0x0F;
    // A free channel that plays a drum group hears nothing of its own.
    if ((silencedMidi_ & (1u << midiChannel)) != 0) return true;
    // Every channel message counts as use of its channel.
    int32_t c = midiChannel;
    if (midiChannel != kSpeechChannel || routes_->sings) {
        usedChannels_ |= 1u << midiChannel;
    } else if (channel16_ >= 0) {
        c = channel16_;
    } else {
        bool stopped = false;
        c = moveChannel16(sink, stopped);
        if (stopped) return false;
        // Nothing is recorded when no channel is free, so the message is dropped and the next one
        // searches again.
        if (c < 0) return true;
    }
    const uint8_t kind = status & 0xF0;
    if (midiChannel != routes_->drumChannel) return channelMessage(c, kind, first, second, sink);
    // The drum channel: a key of a placed group plays on the group's channel;
    // everything else reaches the drum channel and every group's channel.
    if (kind == 0x80 || kind == 0x90) {
        const int32_t g = routes_->drumGroupOfKey[first & 127];
        const int32_t target = g < 0 ? -1 : drumGroupChannel_[g];
        if (target >= 0) {
            // note() does not start the channel as channelMessage() does, so that is done here
            // first.
            return startChannel(target, sink) && note(target, kind, routes_->drumPlayKey[first & 127], second, sink);
        }
        return channelMessage(c, kind, first, second, sink);
    }
    if (!channelMessage(c, kind, first, second, sink)) return false;
    for (int32_t g = 0; g < routes_->drumGroupCount; ++g) {
        const int32_t target = drumGroupChannel_[g];
        if (target >= 0 && !channelMessage(target, kind, first, second, sink)) return false;
    }
    return true;
}

bool MidiRouting::channelMessage(int32_t c, uint8_t kind, uint8_t first, uint8_t second, RoutedSink& sink) {
    if (!startChannel(c, sink)) return false;
    const auto on = [c](uint8_t k) { return static_cast<uint8_t>(k | c); };
    switch (kind) {
        case 0x80:
        case 0x90:
            return note(c, kind, first, second, sink);
        case 0xB0:
            return controller(c, first, second, sink);
        case 0xC0: {
            // setupOf_ names the channel whose setup counts, which for a moved channel 16 or a
            // placed drum group can differ from c.
            if (!routes_->channels[setupOf_[c]].programChanges) return true;
            const int16_t program = routes_->programOfMidi[first & 127];
            if (program < 0) return sink.emit({Routed::MissingProgram, on(kind), first, 0});
            if (!sink.emit({Routed::Program, on(kind), static_cast<uint8_t>(program), 0})) return false;
            // A program change clears the synthesizer's controllers 1 to 6;
            // pan and bend stay where the file put them.
            return sendCentred(c, sink);
        }
        case 0xE0:
            if (!sink.emit({Routed::PitchBend, on(kind), first, second})) return false;
            // 14 bits, the low seven in the first byte: bytes 0 and 64 give 64 × 128 = 8192, the
            // centre.
            bend_[c] = static_cast<uint16_t>((second & 127) << 7 | (first & 127));
            return sendBend(c, sink);
        default:
            return sink.emit({Routed::Pressure, on(kind), first, second});
    }
}

// At a channel's first message: pan and bend at their centre, the volume at
// General MIDI's start value, where the bank routes them.
bool MidiRouting::startChannel(int32_t c, RoutedSink& sink) {
    if ((startedChannels_ & (1u << c)) != 0) return true;
    startedChannels_ |= 1u << c;
    if (routes_->generalMidiVolume && !sendVolume(c, sink)) return false;
    return sendCentred(c, sink);
}

// Sends the value to the synthesizer controller of each set bit: mask 5 reaches controllers 1 and
// 3. An empty mask sends nothing and succeeds.
bool MidiRouting::sendTo(uint8_t mask, int32_t c, uint8_t value, RoutedSink& sink) {
    for (int32_t k = 0; k < kSynthControllers; ++k) {
        if ((mask & (1u << k)) == 0) continue;
        if (!sink.emit({Routed::Controller, static_cast<uint8_t>(0xB0 | c), static_cast<uint8_t>(k + 1), value})) {
            return false;
        }
    }
    return true;
}

// Sends the pan and bend last stored, which are centred only until the file moves them.
bool MidiRouting::sendCentred(int32_t c, RoutedSink& sink) {
    const uint8_t panMask = routes_->controllerMask[kPanController];
    if (panMask != 0 && !sendTo(panMask, c, pan_[c], sink)) return false;
    return sendBend(c, sink);
}

// The bend in 1/64 semitone, split into half semitones around 64 and the
// rest: the bend range's cents × (bend − 8192) / 8192, rounded.
bool MidiRouting::sendBend(int32_t c, RoutedSink& sink) {
    if (routes_->bendCoarseMask == 0 && routes_->bendFineMask == 0) return true;
    // With a range of 200 cents, bend 12288 gives 4096 × 200 × 64 / 819200 = 64 units, one
    // semitone: two halves and no rest, sent as 66 and 0. Wide ranges need the 64-bit product.
    const int64_t numerator = int64_t{bend_[c] - 8192} * bendCents_[c] * 64;
    constexpr int64_t kDenominator = 8192 * 100;
    int64_t units = numerator >= 0 ? (2 * numerator + kDenominator) / (2 * kDenominator)
                                   : -((-2 * numerator + kDenominator) / (2 * kDenominator));
    // Rounds down, so the rest stays within 0 to 31: -1 unit becomes half -1 and rest 31, sent as
    // 63 and 31.
    int64_t halves = units >= 0 ? units / 32 : -((-units + 31) / 32);
    const int64_t rest = units - halves * 32;
    halves = std::clamp<int64_t>(64 + halves, 0, 127);
    return sendTo(routes_->bendCoarseMask, c, static_cast<uint8_t>(halves), sink) &&
           sendTo(routes_->bendFineMask, c, static_cast<uint8_t>(rest), sink);
}

bool MidiRouting::sendVolume(int32_t c, RoutedSink& sink) {
    const uint8_t mask = routes_->controllerMask[kVolumeController];
    if (mask == 0) return true;
    uint32_t value = routes_->foldExpression ? uint32_t{volume_[c]} * expression_[c] : uint32_t{volume_[c]} * 127;
    // 127 × (value / 127²)², rounded: 40·log10 of the 7-bit fraction.
    constexpr uint64_t kCube = 127ull * 127 * 127;
    // Volume 100 at full expression makes value 12700; its square divided by 127³ = 2048383 is
    // 78.7, sent as 79.
    value = static_cast<uint32_t>((uint64_t{value} * value + kCube / 2) / kCube);
    return sendTo(mask, c, static_cast<uint8_t>(value), sink);
}

bool MidiRouting::note(int32_t c, uint8_t kind, uint8_t key, uint8_t velocity, RoutedSink& sink) {
    const bool off = kind == 0x80 || velocity == 0;
    std::vector<uint8_t>& held = held_[c];
    if (off && pedalDown_[c]) {
        if (held.size() < heldLimit_) held.push_back(key);  // ends when the pedal comes up
        return true;
    }
    if (!off && !held.empty()) {
        // A key struck again under the pedal ends its held note first.
        const auto again = std::find(held.begin(), held.end(), key);
        if (again != held.end()) {
            // Left in the list, the key would be ended by the pedal's release although it had been
            // struck again.
            held.erase(again);
            if (!sink.emit({Routed::Note, static_cast<uint8_t>(0x90 | c), key, 0})) return false;
        }
    }
    return sink.emit({Routed::Note, static_cast<uint8_t>(kind | c), key, velocity});
}

bool MidiRouting::controller(int32_t c, uint8_t number, uint8_t value, RoutedSink& sink) {
    const auto status = static_cast<uint8_t>(0xB0 | c);
    if (liveChannelModes_ && (number == kAllSoundOff || number >= kFirstAllNotesOff)) {
        held_[c].clear();
        return sink.emit({Routed::ChannelMode, status, number, value});
    }
    if (number == kSustainController && routes_->sustainPedal) {
        pedalDown_[c] = value >= kPedalDown;
        return pedalDown_[c] || releaseHeld(c, sink);
    }
    // number may be rewritten to volume below; the report of an unmapped controller keeps the
    // file's own number.
    const uint8_t midiNumber = number;
    if (routes_->bendCoarseMask != 0 || routes_->bendFineMask != 0) {
        // Registered parameter 0 sets the bend range; the translator reads it
        // and the other parameters' data is left out.
        switch (number) {
            case kParameterHigh:
                // A half not yet given counts as 127, so the parameter becomes 0 only after both
                // halves were sent as 0: high 0 alone gives 127.
                parameter_[c] = (value & 127) << 7 | (parameter_[c] < 0 ? 127 : parameter_[c] & 127);
                return true;
            case kParameterLow:
                parameter_[c] = (parameter_[c] < 0 ? 127 << 7 : parameter_[c] & (127 << 7)) | (value & 127);
                return true;
            case kNonRegisteredHigh:
            case kNonRegisteredLow:
                // Deselects the registered parameter, so that data entry for a non-registered one
                // does not change the bend range.
                parameter_[c] = -1;
                return sink.emit({Routed::UnmappedController, status, midiNumber, value});
            case kDataEntry:
            case kDataEntryFine:
                if (parameter_[c] != 0) break;
                // Coarse sets the semitones and keeps the cents, fine the reverse: from 250 cents,
                // coarse 12 gives 1250, then fine 30 gives 1230. The cap at 99 keeps fine from
                // reaching into the semitones.
                bendCents_[c] = number == kDataEntry ? (value & 127) * 100 + bendCents_[c] % 100
                                                     : bendCents_[c] / 100 * 100 + std::min<int32_t>(value, 99);
                return sendBend(c, sink);
            case kResetControllers:
                // Reset all controllers: the bend to its centre, expression full.
                bend_[c] = 8192;
                if (!sendBend(c, sink)) return false;
                return !routes_->foldExpression || controller(c, kExpressionController, 127, sink);
            default:
                break;
        }
    }
    // Stored for sendCentred(), which repeats it after a program change.
    if (number == kPanController) pan_[c] = value;
    if (routes_->foldExpression && (number == kVolumeController || number == kExpressionController)) {
        (number == kVolumeController ? volume_ : expression_)[c] = value;
        if (routes_->generalMidiVolume) return sendVolume(c, sink);
        number = kVolumeController;
        // The plain product, rounded: volume 100 and expression 64 give 6463 / 127, so 50.
        value = static_cast<uint8_t>((uint32_t{volume_[c]} * expression_[c] + 63) / 127);
    } else if (number == kVolumeController && routes_->generalMidiVolume) {
        volume_[c] = value;
        return sendVolume(c, sink);
    }
    const uint8_t mask = routes_->controllerMask[number & 127];
    if (mask == 0) return sink.emit({Routed::UnmappedController, status, midiNumber, value});
    return sendTo(mask, c, value, sink);
}

bool MidiRouting::releaseHeld(int32_t c, RoutedSink& sink) {
    for (uint8_t key : held_[c]) {
        if (!sink.emit({Routed::Note, static_cast<uint8_t>(0x90 | c), key, 0})) return false;
    }
    held_[c].clear();
    return true;
}

// Ends the notes the pedals hold on all channels; the pedals' own state stays as it is.
bool MidiRouting::releaseHeld(RoutedSink& sink) {
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (!releaseHeld(c, sink)) return false;
    }
    return true;
}

}  // namespace ml::authoring
