#pragma once
// The 16-bit stereo PCM WAV file the export writes: a fixed 44-byte header
// and the frames, left then right, each a signed 16-bit little-endian sample.

#include <cstdint>

namespace ml {

constexpr uint32_t kWaveHeaderSize = 44;
constexpr uint32_t kWaveRiffSizeOffset = 4;   // data size + 36, written at the end
constexpr uint32_t kWaveDataSizeOffset = 40;  // data size in bytes, written at the end
constexpr uint32_t kWaveBytesPerFrame = 4;

// The header's fixed bytes; both size fields hold placeholders (40036 and
// 40000) in place of which the export writes the song's sizes. The rate
// fields say 44100 Hz.
extern const uint8_t kWaveHeaderTemplate[kWaveHeaderSize];

// x × 32767 rounded to nearest, ties to even, clamped to ±32767 (never
// −32768). NaN gives 0.
int16_t waveSample(float x) noexcept;

}  // namespace ml
