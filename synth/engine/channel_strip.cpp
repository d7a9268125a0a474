/*
 * Runs one mixer channel's block of stereo frames through its effects and adds the result to the
 * shared buses. The channel buffer is processed in place: aux returns come in first, then DC
 * filtering, compression, bass boost, distortion and delay, and the sends read what is left in it.
 * Parameters must be set before rendering, since they fix the gains and the effect order that the
 * audio path reads. The path is cut into steps around the output DC filter, so a caller can run
 * that filter separately, provided it keeps the order process() uses.
 */
#include "synth/engine/channel_strip.h"

#include <cmath>
#include <cstring>

namespace ml {

namespace {

constexpr float kStripGain = 0.6f;  // full channel volume; also scales the sends

// Channel parameter indices (patch byte − 59).
constexpr int32_t kChannelVolume = 0;
constexpr int32_t kAux1Return = 1;
constexpr int32_t kAux2Return = 2;
constexpr int32_t kAux1Send = 3;
constexpr int32_t kAux2Send = 4;
constexpr int32_t kReverbSend = 5;
constexpr int32_t kDelaySend = 6;
constexpr int32_t kEffectOrder = 7;
constexpr int32_t kBassBoost = 8;
// Start of each effect's run of parameters: distortion takes 9 to 12, delay 13 to 19, compressor
// 20 to 28. The counts in setReusing() must match these runs.
constexpr int32_t kDistortionParams = 9;
constexpr int32_t kDelayParams = 13;
constexpr int32_t kCompressorParams = 20;

void addScaled(StereoFrame* to, const StereoFrame* from, float gain, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i) {
        to[i].left += from[i].left * gain;
        to[i].right += from[i].right * gain;
    }
}

// Left and right are summed without halving, so a centred signal of 0.5 per side enters the bus as
// 1.0 times the gain.
void addMono(float* to, const StereoFrame* from, float gain, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i) to[i] += (from[i].left + from[i].right) * gain;
}

}  // namespace

// Resets the effects and filters only; the gains and the effect order come from set() or
// setReusing().
void ChannelStrip::init() noexcept {
    distortion.init();
    delay.init();
    compressor.init();
    bassBoost.init();
    inputDc.init();
    outputDc.init();
}

void ChannelStrip::setGains(const float c[kChannelParamCount]) noexcept {
    aux1Return = c[kAux1Return] / 128.0f;
    aux2Return = c[kAux2Return] / 128.0f;
    aux1Send = c[kAux1Send] / 128.0f * kStripGain;
    aux2Send = c[kAux2Send] / 128.0f * kStripGain;
    volume = c[kChannelVolume] / 128.0f * kStripGain;
    // Needs the volume computed just above. The strip gain therefore counts twice: volume 128 and
    // send 64 give 0.5 * 0.6 * 0.6 = 0.18. The aux sends leave volume out, so a channel at volume
    // 0 can still feed them.
    reverbSend = c[kReverbSend] / 128.0f * kStripGain * volume;
    delaySend = c[kDelaySend] / 128.0f * kStripGain * volume;
    effectOrder = static_cast<int32_t>(std::lrint(c[kEffectOrder]));
}

void ChannelStrip::set(const float c[kChannelParamCount], const SampleRateTables& tables) noexcept {
    setGains(c);
    distortion.set(c + kDistortionParams, tables);
    delay.set(c + kDelayParams, tables);
    compressor.set(c + kCompressorParams);
    bassBoost.set(c[kBassBoost], tables);
}

// Works on raw parameters, so it can be asked before any strip has been set from them.
bool ChannelStrip::mayReturnAux(const float c[kChannelParamCount]) noexcept {
    return c[kAux1Return] != 0.0f || c[kAux2Return] != 0.0f;
}

// previous must be what the strip was last set from, with the same tables; otherwise an effect
// judged unchanged keeps stale settings. The comparison is bitwise, so 0.0 against -0.0 merely
// causes an extra set.
void ChannelStrip::setReusing(const float c[kChannelParamCount], const float previous[kChannelParamCount],
                              const SampleRateTables& tables) noexcept {
    const auto unchanged = [c, previous](int32_t first, int32_t count) noexcept {
        return std::memcmp(c + first, previous + first, sizeof(float) * static_cast<size_t>(count)) == 0;
    };
    setGains(c);
    if (!unchanged(kDistortionParams, 4)) distortion.set(c + kDistortionParams, tables);
    if (!unchanged(kDelayParams, 7)) delay.set(c + kDelayParams, tables);
    if (!unchanged(kCompressorParams, 9)) compressor.set(c + kCompressorParams);
    if (!unchanged(kBassBoost, 1)) bassBoost.set(c[kBassBoost], tables);
}

void ChannelStrip::render(const StripBuses& buses, int32_t count, const SampleRateTables& tables) noexcept {
    process(buses.channelMix, buses.aux1, buses.aux2, buses.compressorLevels, count, tables);
    send(buses.channelMix, buses, count);
}

void ChannelStrip::process(StereoFrame* channel, const StereoFrame* aux1, const StereoFrame* aux2,
                           StereoFrame* levels, int32_t count, const SampleRateTables& tables) noexcept {
    addReturns(channel, aux1, aux2, count);
    inputDc.renderStereo(channel, channel, count, tables);
    processBeforeOutputDc(channel, levels, count);
    outputDc.renderStereo(channel, channel, count, tables);
    processAfterOutputDc(channel, count);
}

// A return of zero leaves its aux buffer unread.
void ChannelStrip::addReturns(StereoFrame* channel, const StereoFrame* aux1, const StereoFrame* aux2,
                              int32_t count) const noexcept {
    // Returns hear only what lower channels sent in this control block.
    if (aux1Return != 0.0f) addScaled(channel, aux1, aux1Return, count);
    if (aux2Return != 0.0f) addScaled(channel, aux2, aux2Return, count);
}

void ChannelStrip::processBeforeOutputDc(StereoFrame* channel, StereoFrame* levels, int32_t count) noexcept {
    compressor.render(channel, count, levels);
    bassBoost.render(channel, count);
    processAfterBassBoost(channel, count);
}

void ChannelStrip::processAfterBassBoost(StereoFrame* channel, int32_t count) noexcept {
    // Order 0 runs distortion, output DC filter, delay; any other value runs delay, distortion,
    // output DC filter, so the echoes are distorted too.
    if (effectOrder == 0) {
        distortion.renderStereo(channel, count);
    } else {
        delay.renderInsert(channel, count);
        distortion.renderStereo(channel, count);
    }
}

void ChannelStrip::processAfterOutputDc(StereoFrame* channel, int32_t count) noexcept {
    // The counterpart of the branch in processAfterBassBoost(): between them the delay runs
    // exactly once per block in either order.
    if (effectOrder == 0) delay.renderInsert(channel, count);
}

void ChannelStrip::send(const StereoFrame* channel, const StripBuses& buses, int32_t count) const noexcept {
    sends().send(channel, buses, count);
}

void ChannelStrip::sendAux(const StereoFrame* channel, StereoFrame* aux1, StereoFrame* aux2,
                           int32_t count) const noexcept {
    sends().sendAux(channel, aux1, aux2, count);
}

void StripSends::send(const StereoFrame* channel, const StripBuses& buses, int32_t count) const noexcept {
    // All sends take the channel after its whole effect chain.
    if (reverbSend != 0.0f) addMono(buses.reverbSend, channel, reverbSend, count);
    if (delaySend != 0.0f) addMono(buses.delaySend, channel, delaySend, count);
    sendAux(channel, buses.aux1, buses.aux2, count);
    // Volume already includes the strip gain, so a full channel reaches the master mix at 0.6.
    addScaled(buses.masterMix, channel, volume, count);
}

void StripSends::sendAux(const StereoFrame* channel, StereoFrame* aux1, StereoFrame* aux2,
                         int32_t count) const noexcept {
    // A null aux bus is skipped, whatever its send gain.
    if (aux1 != nullptr && aux1Send != 0.0f) addScaled(aux1, channel, aux1Send, count);
    if (aux2 != nullptr && aux2Send != 0.0f) addScaled(aux2, channel, aux2Send, count);
}

}  // namespace ml
