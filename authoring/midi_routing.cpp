#include "authoring/midi_routing.h"

#include <algorithm>

#include "synth/engine/message_buffer.h"

namespace ml::authoring {

MidiRoutes midiRoutes(const Bank& bank) {
    MidiRoutes r;
    for (int32_t k = 0; k < kSynthControllers; ++k) {
        const int32_t number = bank.controllers[k];
        if (number >= 0 && number < kMidiControllers) r.controllerMask[number] |= static_cast<uint8_t>(1u << k);
    }
    for (int32_t m = 0; m < kMidiPrograms; ++m) r.programOfMidi[m] = static_cast<int16_t>(bank.imageProgramForMidi(m));
    r.channels = bank.channels;
    r.sings = bank.sings();
    r.sustainPedal = r.controllerMask[kSustainController] == 0;
    r.foldExpression = r.controllerMask[kExpressionController] == 0 && r.controllerMask[kVolumeController] != 0;
    return r;
}

MidiRouting::MidiRouting(size_t heldLimit) : heldLimit_(heldLimit) {
    if (heldLimit == SIZE_MAX) return;
    for (std::vector<uint8_t>& held : held_) held.reserve(heldLimit);
}

void MidiRouting::start(const MidiRoutes& routes, bool liveChannelModes) noexcept {
    routes_ = &routes;
    liveChannelModes_ = liveChannelModes;
    usedChannels_ = 0;
    channel16_ = -1;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        setupOf_[c] = c;
        pedalDown_[c] = false;
        held_[c].clear();
        volume_[c] = 127;
        expression_[c] = 127;
    }
}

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

void MidiRouting::placeChannel16(int32_t c) noexcept {
    channel16_ = c;
    usedChannels_ |= 1u << c;
    setupOf_[c] = kSpeechChannel;
}

int32_t MidiRouting::engineChannel(int32_t midiChannel, RoutedSink& sink, bool& stopped) {
    if (midiChannel != kSpeechChannel || routes_->sings) {
        usedChannels_ |= 1u << midiChannel;
        return midiChannel;
    }
    if (channel16_ >= 0) return channel16_;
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
    bool stopped = false;
    // Every channel message counts as use of its channel.
    const int32_t c = engineChannel(status & 0x0F, sink, stopped);
    if (stopped) return false;
    if (c < 0) return true;
    const uint8_t kind = status & 0xF0;
    const auto on = [c](uint8_t k) { return static_cast<uint8_t>(k | c); };
    switch (kind) {
        case 0x80:
        case 0x90:
            return note(c, kind, first, second, sink);
        case 0xB0:
            return controller(c, first, second, sink);
        case 0xC0: {
            if (!routes_->channels[setupOf_[c]].programChanges) return true;
            const int16_t program = routes_->programOfMidi[first & 127];
            if (program < 0) return sink.emit({Routed::MissingProgram, on(kind), first, 0});
            return sink.emit({Routed::Program, on(kind), static_cast<uint8_t>(program), 0});
        }
        case 0xE0:
            return sink.emit({Routed::PitchBend, on(kind), first, second});
        default:
            return sink.emit({Routed::Pressure, on(kind), first, second});
    }
}

bool MidiRouting::note(int32_t c, uint8_t kind, uint8_t key, uint8_t velocity, RoutedSink& sink) {
    const bool off = kind == 0x80 || velocity == 0;
    std::vector<uint8_t>& held = held_[c];
    if (off && pedalDown_[c]) {
        if (held.size() < heldLimit_) held.push_back(key);  // ends when the pedal comes up
        return true;
    }
    if (!off) {
        // A key struck again under the pedal ends its held note first.
        const auto again = std::find(held.begin(), held.end(), key);
        if (again != held.end()) {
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
    const uint8_t midiNumber = number;
    if (routes_->foldExpression && (number == kVolumeController || number == kExpressionController)) {
        (number == kVolumeController ? volume_ : expression_)[c] = value;
        number = kVolumeController;
        value = static_cast<uint8_t>((uint32_t{volume_[c]} * expression_[c] + 63) / 127);
    }
    const uint8_t mask = routes_->controllerMask[number & 127];
    if (mask == 0) return sink.emit({Routed::UnmappedController, status, midiNumber, value});
    for (int32_t k = 0; k < kSynthControllers; ++k) {
        if ((mask & (1u << k)) == 0) continue;
        if (!sink.emit({Routed::Controller, status, static_cast<uint8_t>(k + 1), value})) return false;
    }
    return true;
}

bool MidiRouting::releaseHeld(int32_t c, RoutedSink& sink) {
    for (uint8_t key : held_[c]) {
        if (!sink.emit({Routed::Note, static_cast<uint8_t>(0x90 | c), key, 0})) return false;
    }
    held_[c].clear();
    return true;
}

bool MidiRouting::releaseHeld(RoutedSink& sink) {
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (!releaseHeld(c, sink)) return false;
    }
    return true;
}

}  // namespace ml::authoring
