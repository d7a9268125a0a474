#pragma once
// One control block as the export's pipeline (block_pipeline.h) carries it
// from the control engine, which decides it, to the sound engine, which
// renders it: the ordered log of what happened to each voice slot
// (parameters set, note on, release, init, envelope and LFO step), the
// channels' new parameters and the speech channel's events, which slots and
// channels sound; and the buffers the sound side renders the block into.
//
// Recording allocates only when a block holds more ops than the plan has
// room for (kReservedVoiceOps voice ops and their parameters,
// kReservedSpeechOps speech events); a record that cannot get the memory
// sets outOfMemory and leaves the log incomplete. Replaying allocates
// nothing.

#include <cstdint>
#include <vector>

#include "synth/engine/synth_engine.h"

namespace ml {

struct BlockPlan {
    // Room in each plan for a busy block without growing: every slot set and
    // stepped, plus a dense chord of new notes.
    static constexpr size_t kReservedVoiceOps = 512;
    static constexpr size_t kReservedSpeechOps = 64;

    enum class VoiceOpKind : int32_t { Set, SetAndAdvance, NoteOn, Release, Init, Advance };
    struct VoiceOp {
        int32_t slot;
        VoiceOpKind kind;
        uint32_t a;  // Set: index into params; NoteOn: note; Init: first seed
        uint32_t b;  // NoteOn: velocity; Init: second seed; (Set)Advance: the amplitude envelope's bits
        uint64_t changed;  // Set: bit i for each parameter i that follows in params
    };
    enum class SpeechOpKind : int32_t { NoteOn, NoteOff, Control };
    struct SpeechOp {
        SpeechOpKind kind;
        int32_t number;
        uint32_t value;
    };

    // What the control side decided.
    int32_t soundingOn[kVoiceCount];  // channel each slot renders into, kSlotFree if none
    int32_t hearsAux[kVoiceCount];    // aux readers: rendered with their channel
    int32_t sounding[kChannelCount];  // channels with voices in this block
    std::vector<VoiceOp> voiceOps;
    std::vector<float> params;
    std::vector<SpeechOp> speechOps;
    float channelParams[kChannelCount][kChannelParamCount];
    int32_t channelChanged[kChannelCount];  // channelParams[c] holds new parameters
    bool outOfMemory = false;  // a record since clear() found no memory: the log is incomplete
    // What the sound side renders.
    float pan[kVoiceCount][2];        // each sounding voice's pan in this block, left and right
    StripSends sends[kChannelCount];  // each strip's send gains in this block
    StereoFrame master[kMaxBlockLength];
    float reverbSend[kMaxBlockLength];
    float delaySend[kMaxBlockLength];
    alignas(64) float voiceOut[kVoiceCount][kLaneBufferLength];
    alignas(64) StereoFrame channelOut[kChannelCount][kMaxBlockLength];

    // The room above; throws std::bad_alloc.
    void reserve();
    // An empty log for the next block (the room stays).
    void clear() noexcept;

    // The control side's records, in the order they happen. changed: the
    // parameters that differ from the slot's set before (every one after
    // init); only those are kept.
    void voiceSet(int32_t slot, const float* values, uint64_t changed) noexcept;
    void voiceNoteOn(int32_t slot, int32_t note, int32_t velocity) noexcept;
    void voiceRelease(int32_t slot) noexcept;
    void voiceInit(int32_t slot, const uint32_t seeds[2]) noexcept;
    // The slot's envelopes and LFOs stepped; the amplitude envelope's output
    // is all the sound side needs of them.
    void voiceAdvance(int32_t slot, float amplitudeEnvelope) noexcept;
    void channelSet(int32_t channel, const float* values) noexcept;
    void speechNoteOn() noexcept { speechEvent(SpeechOpKind::NoteOn, 0, 0); }
    void speechNoteOff() noexcept { speechEvent(SpeechOpKind::NoteOff, 0, 0); }
    void speechControl(int32_t number, uint32_t value) noexcept { speechEvent(SpeechOpKind::Control, number, value); }
    // busy[slot] set for every slot with an op in the log.
    void markSlotsWithOps(bool busy[kVoiceCount]) const noexcept;

    // The sound side: every op of the slots in `slots` (bit per slot), in order.
    void replayVoices(SynthEngine& sound, uint64_t slots) const noexcept;
    // The channel's new parameters and, for the speech channel, its events
    // and the text reader's step.
    void replayChannel(SynthEngine& sound, int32_t channel) const noexcept;
    // What messages logged before the block's start: every voice op, the
    // channels' parameters and the speech events, without the text reader's
    // step (the block is left to the serial engine, which takes that step).
    void replayMessages(SynthEngine& sound) const noexcept;
    // The plan's buffers as the channel render reads them.
    ChannelBlock channelBlock() noexcept {
        return {soundingOn, hearsAux, sounding, voiceOut, pan, channelOut, sends};
    }

private:
    void push(int32_t slot, VoiceOpKind kind, uint32_t a, uint32_t b, uint64_t changed = 0) noexcept;
    void speechEvent(SpeechOpKind kind, int32_t number, uint32_t value) noexcept;
    void replay(SynthEngine& sound, const VoiceOp& op) const noexcept;
    void replayChannelSet(SynthEngine& sound, int32_t channel) const noexcept;
    void replaySpeech(SynthEngine& sound) const noexcept;
};

}  // namespace ml
