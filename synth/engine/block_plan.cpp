/*
 * Carries one control block's decisions from the engine that makes them to the engine that renders
 * them. The recording half appends voice ops, packed parameter values and speech events to three
 * growing arrays, while channel parameters go into fixed slots behind a flag. The replay half
 * reads these back and applies them to the sound engine's voices, strips and speech. A plan is
 * cleared, then filled, then replayed; replay leaves the log as it is, so separate calls can each
 * take their own slots or channel.
 */
#include "synth/engine/block_plan.h"

#include <cstring>
#include <new>

namespace ml {

// The parameter room covers the worst case, every reserved voice op being a set that changes every
// parameter.
void BlockPlan::reserve() {
    voiceOps.reserve(kReservedVoiceOps);
    params.reserve(kReservedVoiceOps * kVoiceParamCount);
    speechOps.reserve(kReservedSpeechOps);
}

// Old values stay in channelParams; with the flags at 0, replay does not read them.
void BlockPlan::clear() noexcept {
    voiceOps.clear();
    params.clear();
    speechOps.clear();
    for (int32_t& changed : channelChanged) changed = 0;
    outOfMemory = false;
}

void BlockPlan::push(int32_t slot, VoiceOpKind kind, uint32_t a, uint32_t b, uint64_t changed) noexcept {
    try {
        voiceOps.push_back({slot, kind, a, b, changed});
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
}

// Packs the changed values in ascending bit order: changed = 0b100101 keeps values[0], values[2]
// and values[5]. The op stores an index, not a pointer, because params may move when it grows.
void BlockPlan::voiceSet(int32_t slot, const float* values, uint64_t changed) noexcept {
    float kept[kVoiceParamCount];
    size_t count = 0;
    for (uint64_t rest = changed; rest != 0; rest &= rest - 1) kept[count++] = values[__builtin_ctzll(rest)];
    const size_t at = params.size();
    try {
        params.insert(params.end(), kept, kept + count);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        // No op is pushed without its values, or replay would read past the end of params.
        return;
    }
    push(slot, VoiceOpKind::Set, static_cast<uint32_t>(at), 0, changed);
}

void BlockPlan::voiceNoteOn(int32_t slot, int32_t note, int32_t velocity) noexcept {
    push(slot, VoiceOpKind::NoteOn, static_cast<uint32_t>(note), static_cast<uint32_t>(velocity));
}

void BlockPlan::voiceRelease(int32_t slot) noexcept { push(slot, VoiceOpKind::Release, 0, 0); }

void BlockPlan::voiceInit(int32_t slot, const uint32_t seeds[2]) noexcept {
    push(slot, VoiceOpKind::Init, seeds[0], seeds[1]);
}

// The float travels as its bit pattern, so replay gets exactly the same value back.
void BlockPlan::voiceAdvance(int32_t slot, float amplitudeEnvelope) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &amplitudeEnvelope, sizeof(bits));
    // A block start sets each voice, then steps it: one op for both.
    if (!voiceOps.empty() && voiceOps.back().slot == slot && voiceOps.back().kind == VoiceOpKind::Set) {
        voiceOps.back().kind = VoiceOpKind::SetAndAdvance;
        // A plain set leaves b at 0, so it is free for the envelope; a and changed still describe
        // the parameters.
        voiceOps.back().b = bits;
        return;
    }
    push(slot, VoiceOpKind::Advance, 0, bits);
}

// A second set of the channel in the same block overwrites the first, so only the last one is
// replayed.
void BlockPlan::channelSet(int32_t channel, const float* values) noexcept {
    std::memcpy(channelParams[channel], values, sizeof(float) * kChannelParamCount);
    channelChanged[channel] = 1;
}

void BlockPlan::speechEvent(SpeechOpKind kind, int32_t number, uint32_t value) noexcept {
    try {
        speechOps.push_back({kind, number, value});
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
}

// Only ever sets entries to true, so the caller must clear the array first.
void BlockPlan::markSlotsWithOps(bool busy[kVoiceCount]) const noexcept {
    for (const VoiceOp& op : voiceOps) busy[op.slot] = true;
}

void BlockPlan::replay(SynthEngine& sound, const VoiceOp& op) const noexcept {
    Voice& voice = sound.voices[op.slot];
    // The sound side's envelopes and LFOs never step: only the control side
    // reads them, and the gain step comes with the plan.
    float amplitudeEnvelope;
    // Decoded for every kind, but only the two advancing kinds use it; in the others b is a
    // velocity, a seed or 0.
    std::memcpy(&amplitudeEnvelope, &op.b, sizeof(amplitudeEnvelope));
    switch (op.kind) {
        case VoiceOpKind::Set:
        case VoiceOpKind::SetAndAdvance: {
            const float* value = params.data() + op.a;
            float* slotParams = sound.voiceParams[op.slot];
            // Walks the bits in the order voiceSet packed them, so value moves on by one per set
            // bit. Parameters without a bit keep what earlier sets left in slotParams.
            for (uint64_t rest = op.changed; rest != 0; rest &= rest - 1) slotParams[__builtin_ctzll(rest)] = *value++;
            // Every set of the slot since the start or the last reset passes
            // here, so the change is from the sound side's previous set too.
            voice.setRenderedReusing(slotParams, op.changed, sound.lastVoiceNote[op.slot], sound.tables);
            // Stored only after the call above has been given the previous note.
            sound.lastVoiceNote[op.slot] = voice.note;
            if (op.kind == VoiceOpKind::SetAndAdvance) voice.advanceGain(amplitudeEnvelope, sound.tables);
            break;
        }
        case VoiceOpKind::NoteOn:
            voice.noteOn(static_cast<int32_t>(op.a), static_cast<int32_t>(op.b), sound.tables);
            break;
        case VoiceOpKind::Release: voice.release(); break;
        case VoiceOpKind::Init: {
            const uint32_t seeds[2] = {op.a, op.b};
            voice.init(seeds);
            break;
        }
        case VoiceOpKind::Advance: voice.advanceGain(amplitudeEnvelope, sound.tables); break;
    }
}

// Each call scans the whole log and keeps its order within a slot. A slot must be below 64 to have
// a bit in the mask.
void BlockPlan::replayVoices(SynthEngine& sound, uint64_t slots) const noexcept {
    for (const VoiceOp& op : voiceOps) {
        if ((slots >> op.slot) & 1u) replay(sound, op);
    }
}

void BlockPlan::replaySpeech(SynthEngine& sound) const noexcept {
    for (const SpeechOp& op : speechOps) {
        switch (op.kind) {
            case SpeechOpKind::NoteOn: sound.speech.noteOn(); break;
            case SpeechOpKind::NoteOff: sound.speech.noteOff(); break;
            case SpeechOpKind::Control: sound.speech.control(op.number, op.value); break;
        }
    }
}

void BlockPlan::replayChannelSet(SynthEngine& sound, int32_t channel) const noexcept {
    if (!channelChanged[channel]) return;
    // setChannel is given only the index, so the parameters have to be in place before it.
    std::memcpy(sound.channelParams[channel], channelParams[channel], sizeof(float) * kChannelParamCount);
    sound.setChannel(channel);
}

void BlockPlan::replayChannel(SynthEngine& sound, int32_t channel) const noexcept {
    replayChannelSet(sound, channel);
    if (channel != kSpeechChannel) return;
    // Events go in before the reader's step, so they already count in this block.
    replaySpeech(sound);
    // The text reader moves on whether or not the speech channel sounds.
    sound.speech.advanceBlock();
}

void BlockPlan::replayMessages(SynthEngine& sound) const noexcept {
    replayVoices(sound, ~uint64_t{0});
    for (int32_t c = 0; c < kChannelCount; ++c) replayChannelSet(sound, c);
    replaySpeech(sound);
}

}  // namespace ml
