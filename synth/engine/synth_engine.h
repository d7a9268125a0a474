#pragma once
// Render path: no allocation, no locks, no logging, no exceptions, on the
// calling thread alone or with workers sharing each block. One exception:
// with a pipeline attached (the export across cores), processMessages and
// each control block's start record what they decide into the pipeline's
// block plans, which allocate when a block holds more ops than they have
// room for (BlockPlan::kReservedVoiceOps, kReservedSpeechOps; the render
// stops with BlockPipeline::outOfMemory() if the memory cannot be had), and
// a block's start waits for the pipeline's workers while its ring is full.
//
// The synthesizer instance: one flat record that holds every voice, channel
// strip, effect unit, delay line and work buffer. The caller owns the storage
// (it is large: allocate it once, outside the render path). Several instances
// may run side by side: each keeps its own sample-rate tables. Do not copy an
// initialised instance: its delay units point into its own delay lines.
//
// The engine trusts its inputs: message buffers must end with 0xFD, and every
// program the messages select (and program 0) must have a whole patch in the
// patch map with a polyphony of at least 1 (validatePatchMap checks a map).

#include <cstdint>
#include <type_traits>

#include "synth/engine/channel_strip.h"
#include "synth/engine/engine_types.h"
#include "synth/engine/global_bus.h"
#include "synth/engine/patch.h"
#include "synth/engine/voice.h"
#include "synth/speech/speech_synth.h"
#include "synth/lanes/lane_kernels.h"

namespace ml {

class WorkerPool;
class BlockPipeline;

static_assert((kChannelDelayLength & (kChannelDelayLength - 1)) == 0);
static_assert((kGlobalDelayLength & (kGlobalDelayLength - 1)) == 0);

constexpr int32_t kSlotFree = -1;  // slot channel of an unassigned voice slot
constexpr int32_t kLaneBufferLength = 288;  // kMaxBlockLength rounded up to a multiple of 16 floats
static_assert(kLaneBufferLength >= kMaxBlockLength && kLaneBufferLength % 16 == 0);

// Where one control block's voices and channels render, and what the control
// side decided for it: the lane render's own buffers, or a block plan of the
// export's pipeline. The channel render reads and writes the block only
// through this.
struct ChannelBlock {
    const int32_t* soundingOn;  // [kVoiceCount] channel each slot renders into, kSlotFree if none
    const int32_t* hearsAux;    // [kVoiceCount] nonzero: the slot's voice reads an aux bus, rendered with its channel
    const int32_t* sounding;    // [kChannelCount] nonzero: the channel has voices in this block
    float (*voiceOut)[kLaneBufferLength];        // [kVoiceCount] each voice's signal, ready for the pan
    float (*pan)[2];                             // [kVoiceCount] each voice's pan, left and right
    StereoFrame (*channelOut)[kMaxBlockLength];  // [kChannelCount] each channel's mix, then its strip's output
    const StripSends* sends;                     // [kChannelCount] each strip's send gains
};

struct SynthEngine {
    const uint8_t* patchMap;      // not owned; must outlive every use of the instance
    int32_t runningStatus;        // last status byte of processMessages; 0 after init
    uint32_t noteCounter;         // counts voice allocations; stamps slot ages
    int32_t sampleRate;           // Hz, as given to init
    SampleRateTables tables;      // derived from sampleRate by init
    int32_t slotChannel[kVoiceCount];     // owning channel of each slot, kSlotFree if free
    uint32_t slotAge[kVoiceCount];        // note counter at the slot's last allocation
    int32_t lastSlot[kChannelCount];      // slot most recently allocated on each channel
    int32_t readPosition;         // samples of the current control block not yet handed out
    ChannelState channels[kChannelCount];
    float voiceParams[kVoiceCount][kVoiceParamCount];
    Voice voices[kVoiceCount];
    float channelParams[kChannelCount][kChannelParamCount];
    ChannelStrip strips[kChannelCount];
    GlobalBus globalBus;
    float globalDelayLeft[kGlobalDelayLength];
    float globalDelayRight[kGlobalDelayLength];
    float channelDelay[kChannelCount][2][kChannelDelayLength];  // left, right line of each channel

    // Work buffers, all sized for the longest control block.
    float voiceBufferA[kMaxBlockLength];
    float voiceBufferB[kMaxBlockLength];
    StereoFrame channelMix[kMaxBlockLength];
    float reverbSendBus[kMaxBlockLength];
    float delaySendBus[kMaxBlockLength];
    StereoFrame masterMix[kMaxBlockLength];  // also the control block being handed out
    StereoFrame auxBus1[kMaxBlockLength];
    StereoFrame auxBus2[kMaxBlockLength];
    StereoFrame compressorLevels[kMaxBlockLength];  // scratch shared by all compressors
    SpeechSynth speech;           // shapes the sound of the speech channel

    int32_t meterMode;            // 0 = decaying peak, otherwise mean square
    float channelLevels[kChannelCount][2];  // left, right
    float masterLevel[2];         // left, right

    // Lane render: every voice and every channel strip has buffers of its own,
    // so that groups of voices and strips without aux returns can run side by
    // side; the sums into the channels and buses keep slot and channel order.
    // Rows padded to whole cache lines: neighbouring slots often belong to
    // channels that render on different cores.
    alignas(64) float laneVoiceA[kVoiceCount][kLaneBufferLength];
    alignas(64) float laneVoiceB[kVoiceCount][kLaneBufferLength];
    alignas(64) StereoFrame laneChannelMix[kChannelCount][kMaxBlockLength];  // 35 cache lines a row
    alignas(64) StereoFrame laneCompressorLevels[kChannelCount][kMaxBlockLength];
    // The inputs of each slot's last Voice::set, for setReusing.
    float lastVoiceParams[kVoiceCount][kVoiceParamCount];
    int32_t lastVoiceNote[kVoiceCount];
    int32_t lastVoiceParamsValid[kVoiceCount];
    float lastChannelParams[kChannelCount][kChannelParamCount];  // for ChannelStrip::setReusing
    int32_t lastChannelParamsValid[kChannelCount];
    // What the lower channels sent to the aux buses, as a channel that
    // returns or reads them hears it: each reader sums its own copy.
    StereoFrame laneAux1[kChannelCount][kMaxBlockLength];
    StereoFrame laneAux2[kChannelCount][kMaxBlockLength];
    // Each voice's pan and each strip's send gains in the current block, as
    // the channel render reads them (laneBlock()).
    float lanePan[kVoiceCount][2];
    StripSends laneSends[kChannelCount];
    // The current control block's plan, built before its parallel steps.
    int32_t planVoiceSlots[kVoiceCount];       // voices without aux reads, by filter structure
    int32_t planVoiceSlotCount;
    int32_t planHearsAux[kVoiceCount];         // nonzero: the slot's voice reads an aux bus
    int32_t planVoicesOf[kChannelCount];       // voices of each channel in this block
    int32_t planVoiceBuses[kChannelCount];     // aux buses the channel's voices read (bits 0, 1)
    // Waves of strips: wave w holds planWaveChannels[start[w] .. start[w + 1]);
    // a strip runs in the wave after the last lower channel that sends to a
    // bus it hears, strips of one wave side by side.
    int32_t planWave[kChannelCount];
    int32_t planWaveChannels[kChannelCount];
    int32_t planWaveStart[kChannelCount + 1];
    int32_t planWaveCount;
    int32_t planTaskOffset;
    int32_t planShareBlock;  // nonzero: enough voices for the workers to share this block

    // How the instance renders, kept across init: the plain serial units
    // (the reference the lane render is compared against), or lanes; and the
    // workers that share a control block (null: the calling thread alone).
    int32_t referenceRender;
    LaneIsa laneIsa;
    WorkerPool* workers;
    // Non-null: this instance runs only the control side of each block
    // (messages, voice allocation, envelopes, LFOs, routes) and hands what
    // it decided to the pipeline, which renders the sound on its own
    // instance. Kept across init.
    BlockPipeline* pipeline;

    uint32_t lfoSeedCounter;      // stands in for a free-running counter: read once per LFO init
    uint32_t randomSeed;          // seeds the LFO random waves when randomSeedFixed
    int32_t randomSeedFixed;      // nonzero: every init seeds from randomSeed (repeatable renders)

    // Sample rates whose control block fits the work buffers (up to 96000 Hz).
    static bool supportsSampleRate(int32_t sampleRate) noexcept;

    // Zeroes the instance and sets it up for the patch map and sample rate.
    // Returns false for an unsupported rate; the instance then renders silence.
    bool init(const uint8_t* patches, int32_t rate) noexcept;
    // globals: at least 22 bytes. Applies from the next control block on.
    void setGlobals(const uint8_t* globals) noexcept;
    void setSpeechTexts(const SpeechTextTable& texts) noexcept;
    // A buffer of channel messages ended by 0xFD. Changes are heard from the
    // next control-block start.
    void processMessages(const uint8_t* messages) noexcept;
    // count frames: interleaved into out when rightOut is null, otherwise left
    // samples into out and right samples into rightOut; added when add is set.
    void render(float* out, int32_t count, float* rightOut, bool add) noexcept;

    void setMeterMode(int32_t mode) noexcept;
    void getChannelLevel(int32_t channel, float& left, float& right) const noexcept;
    void getMasterLevel(float& left, float& right) const noexcept;
    // counts[0..15]: slots assigned to each channel; counts[16]: all assigned slots.
    void getVoiceCounts(int32_t counts[kChannelCount + 1]) const noexcept;
    void getChannelPrograms(int32_t programs[kChannelCount]) const noexcept;
    static uint32_t instanceSize() noexcept { return sizeof(SynthEngine); }
    int32_t controlBlockLength() const noexcept { return tables.blockLength; }

    // Makes the LFO random waves of every following init start from `seed`
    // instead of a value that differs from run to run.
    void setRandomSeed(uint32_t seed) noexcept;

    // Renders every following control block with the plain units, one voice
    // after another (true), or with the voices' filters in lanes (false, the
    // default). Both give the same samples.
    void setReferenceRender(bool reference) noexcept { referenceRender = reference ? 1 : 0; }
    // The instruction set of the lanes; Automatic picks the best the processor has.
    void setLaneIsa(LaneIsa isa) noexcept { laneIsa = isa; }
    // Lets `pool` (or, when null, the calling thread alone) share the work of
    // each control block. The pool must outlive its use; the render thread is
    // the only one that calls it.
    void setWorkers(WorkerPool* pool) noexcept { workers = pool; }

    // Internal steps, public so that tests can drive them directly.
    void startControlBlock() noexcept;
    void computeControlBlock() noexcept;
    // The master mix, the reverb and delay sends and the aux buses, silent.
    void clearBuses(int32_t n) noexcept;
    void computeVoice(int32_t slot) noexcept;
    void computeChannel(int32_t channel) noexcept;
    // The set() steps of computeVoice and computeChannel, from voiceParams and
    // channelParams as they stand.
    void setVoice(int32_t slot) noexcept;
    void setChannel(int32_t channel) noexcept;
    void noteOn(int32_t channel, int32_t note, int32_t velocity) noexcept;
    void noteOff(int32_t channel, int32_t note) noexcept;
    void controlChange(int32_t channel, int32_t controller, int32_t value) noexcept;
    void programChange(int32_t channel, int32_t program) noexcept;
    int32_t chooseSlot(int32_t channel, int32_t polyphony) const noexcept;
    void nextLfoSeeds(uint32_t seeds[2]) noexcept;
    // The lane render's steps.
    void computeControlBlockLanes() noexcept;
    // The slots of the block's voices: how many each channel has, which read
    // an aux bus, and the others in one group, by filter structure.
    void planVoices() noexcept;
    void planStripWaves() noexcept;
    // The lane render's own buffers and plan as a ChannelBlock.
    ChannelBlock laneBlock() noexcept;
    // Puts the slots in an order whose neighbours share their filter
    // structure, so that they fill the same lane kernels.
    void sortByFilterStructure(int32_t* slots, int32_t count) const noexcept;

    // The channel render, shared by the lane render and the export's
    // pipeline; either hands it where its block lives.
    //
    // The voices of `slots` in lanes, on the aux buses aux1 and aux2 (null:
    // silence): each into block.voiceOut[slot] with its amplitude ramp
    // applied (and its gain moved on), its pan into block.pan[slot].
    void renderVoiceGroup(const int32_t* slots, int32_t count, const StereoFrame* aux1, const StereoFrame* aux2,
                          const ChannelBlock& block) noexcept;
    // The voices of channel c that read no aux bus, in groups.
    void renderChannelVoices(int32_t c, const ChannelBlock& block) noexcept;
    // `count` channels in ascending order, none of which hears another,
    // whose voices without aux reads have rendered: each hears the lower
    // channels' aux sends (laneAux1, laneAux2 of the channel), renders its
    // aux-reading voices on them and mixes its voices (and the formants);
    // then the strips run stage by stage, side by side, and the meters.
    void renderChannels(const ChannelBlock& block, const int32_t* channels, int32_t count) noexcept;
    // The mixing part of renderChannels for one channel.
    void mixChannel(const ChannelBlock& block, int32_t c) noexcept;
    // Every sounding channel's sends into the buses, in channel order.
    void sendChannels(const ChannelBlock& block, const StripBuses& buses) noexcept;
    // What a strip does in a block without voices on its channel.
    void holdStrip(int32_t c) noexcept;
    // The global bus and the master meter over a block's master mix and sends.
    void renderMaster(StereoFrame* master, const float* reverbSend, const float* delaySend) noexcept;
    // The meter (meterMode) over one block of frames into level (left, right).
    void meter(const StereoFrame* frames, float level[2]) const noexcept;
    void startVoices(int32_t firstSlot, int32_t lastSlot) noexcept;
    // task(this, i) for i in [0, count), on the workers when there are any;
    // planTaskOffset holds `first` meanwhile.
    void runTasks(int32_t count, void (*task)(void*, int32_t) noexcept, int32_t first = 0) noexcept;
};
static_assert(std::is_trivially_copyable_v<SynthEngine>);

}  // namespace ml
