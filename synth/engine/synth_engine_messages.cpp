// Message input of the engine: channel messages with running status, voice
// allocation and stealing, controllers, program changes and the system reset.

#include "synth/engine/synth_engine.h"

#include "synth/engine/block_pipeline.h"
#include "synth/engine/message_buffer.h"

namespace ml {

namespace {

constexpr int32_t kNoteOff = 0x8;
constexpr int32_t kNoteOn = 0x9;
constexpr int32_t kController = 0xB;
constexpr int32_t kProgramChange = 0xC;
constexpr int32_t kChannelPressure = 0xD;
constexpr int32_t kSystem = 0xF;

bool isStatus(uint8_t byte) noexcept { return (byte & 0x80) != 0; }

}  // namespace

void SynthEngine::processMessages(const uint8_t* messages) noexcept {
    const uint8_t* p = messages;
    for (;;) {
        const uint8_t byte = *p;
        const bool status = isStatus(byte);
        if (status) {
            if (byte == kMessageEnd) return;
            runningStatus = byte;
            ++p;
        }
        if (!isStatus(static_cast<uint8_t>(runningStatus))) return;  // no status since init
        const int32_t kind = runningStatus >> 4;
        const int32_t channel = runningStatus & 0x0F;
        if (kind == kSystem) {
            // System messages carry no data bytes. A data byte under a system
            // running status is skipped, so parsing always moves on.
            if (!status) {
                ++p;
            } else if (byte == kSystemReset) {
                init(patchMap, sampleRate);  // clears the running status too
                if (pipeline != nullptr) pipeline->controlReset();
            }
            continue;
        }
        // A status byte where a data byte belongs ends the incomplete message;
        // that byte then starts the next one, so reading never passes the 0xFD.
        const int32_t dataCount = (kind == kProgramChange || kind == kChannelPressure) ? 1 : 2;
        const uint8_t data0 = p[0];
        if (isStatus(data0)) continue;
        uint8_t data1 = 0;
        if (dataCount == 2) {
            data1 = p[1];
            if (isStatus(data1)) {
                ++p;
                continue;
            }
        }
        p += dataCount;

        switch (kind) {
            case kNoteOff: noteOff(channel, data0); break;
            case kNoteOn:
                if (data1 == 0) {
                    noteOff(channel, data0);
                } else {
                    noteOn(channel, data0, data1);
                }
                break;
            case kController: controlChange(channel, data0, data1); break;
            case kProgramChange: programChange(channel, data0); break;
            default: break;  // pressure and pitch bend have no effect
        }
    }
}

int32_t SynthEngine::chooseSlot(int32_t channel, int32_t polyphony) const noexcept {
    int32_t held = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] == channel) ++held;
    }
    // Oldest slot among those of `owner` (any channel when kSlotFree), preferring
    // released ones. Ages never repeat, so there is no tie.
    auto oldest = [this](int32_t owner) {
        int32_t oldestReleased = -1;
        int32_t oldestAny = -1;
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            if (owner != kSlotFree && slotChannel[slot] != owner) continue;
            if (oldestAny < 0 || slotAge[slot] < slotAge[oldestAny]) oldestAny = slot;
            if (voices[slot].gate == 0 && (oldestReleased < 0 || slotAge[slot] < slotAge[oldestReleased])) {
                oldestReleased = slot;
            }
        }
        return oldestReleased >= 0 ? oldestReleased : oldestAny;
    };
    // A channel at its limit takes over one of its own voices. (With no voices
    // at all, a polyphony of 0 falls through to the free search instead.)
    if (held >= polyphony && held > 0) return oldest(channel);
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] == kSlotFree) return slot;
    }
    return oldest(kSlotFree);
}

void SynthEngine::noteOn(int32_t channel, int32_t note, int32_t velocity) noexcept {
    if (channel == kSpeechChannel) {
        speech.noteOn();  // the note also sounds as a voice below
        if (pipeline != nullptr) pipeline->speechNoteOn();
    }
    if (!patchMap) return;
    const uint8_t* patch = patchFor(patchMap, channels[channel].program);
    const int32_t slot = chooseSlot(channel, patch[kPolyphonyByte]);
    slotChannel[slot] = channel;
    lastSlot[channel] = slot;
    slotAge[slot] = noteCounter;
    ++noteCounter;
    // The sources here are still those of the slot's previous note; the next
    // control-block start recomputes the set before the voice is heard.
    computeVoice(slot);
    voices[slot].noteOn(note, velocity, tables);
    if (pipeline != nullptr) pipeline->voiceNoteOn(slot, note, velocity);
}

void SynthEngine::noteOff(int32_t channel, int32_t note) noexcept {
    if (channel == kSpeechChannel) {
        speech.noteOff();
        if (pipeline != nullptr) pipeline->speechNoteOff();
    }
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] == channel && voices[slot].note == note && voices[slot].gate != 0) {
            voices[slot].release();
            if (pipeline != nullptr) pipeline->voiceRelease(slot);
            return;
        }
    }
}

void SynthEngine::controlChange(int32_t channel, int32_t controller, int32_t value) noexcept {
    if (controller >= 1 && controller <= kChannelControllers) {
        channels[channel].controllers[controller - 1] = static_cast<uint8_t>(value);
        if (channel == kSpeechChannel) {
            speech.control(controller, static_cast<uint32_t>(value));
            if (pipeline != nullptr) pipeline->speechControl(controller, static_cast<uint32_t>(value));
        }
    } else if (controller == kAllSoundOff) {
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            if (slotChannel[slot] != channel) continue;
            uint32_t seeds[2];
            nextLfoSeeds(seeds);
            voices[slot].init(seeds);
            if (pipeline != nullptr) pipeline->voiceInit(slot, seeds);
            slotChannel[slot] = kSlotFree;
        }
    } else if (controller >= kFirstAllNotesOff && controller <= kLastAllNotesOff) {
        if (channel == kSpeechChannel) {
            speech.noteOff();
            if (pipeline != nullptr) pipeline->speechNoteOff();
        }
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            if (slotChannel[slot] != channel) continue;
            voices[slot].release();
            if (pipeline != nullptr) pipeline->voiceRelease(slot);
        }
    }
}

void SynthEngine::programChange(int32_t channel, int32_t program) noexcept {
    const uint8_t p = static_cast<uint8_t>(program & 0x7F);
    if (p != channels[channel].program) {
        channels[channel].program = p;
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            if (slotChannel[slot] == channel) slotChannel[slot] = kSlotFree;
        }
    }
    for (int32_t k = 0; k < 6; ++k) channels[channel].controllers[k] = 0;
}

}  // namespace ml
