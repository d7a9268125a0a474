/*
 * Plays a looping DirectSound buffer and keeps one freshness flag for each 32-byte block of it, so
 * that missed refills can be counted. open() creates the buffers and silences the ring, and play()
 * starts the loop. Then playCursor() and lock() work as a pair: the query clears the flags of the
 * blocks the cursor has left, and the lock sets them again for the stretch about to be written. A
 * buffer taken away is reported as Lost, which the caller answers with restore().
 */
#include "audio/directsound_sound_device.h"

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdio>
#include <cstring>

namespace ml {

namespace {

WAVEFORMATEX outputFormat() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(kOutputChannels);
    format.nSamplesPerSec = kOutputRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<WORD>(kFrameBytes);
    // 44100 frames of 4 bytes give 176400 bytes a second; for PCM this must agree with the rate
    // and the block alignment.
    format.nAvgBytesPerSec = kOutputRate * kFrameBytes;
    return format;
}

// Nulling the pointer makes a repeated release harmless and leaves a null ring_ as the sign of a
// closed device, which the other methods test.
template <typename T>
void release(T*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

}  // namespace

// The flags start uninitialised; open() sets them all before a cursor query can read one.
DirectSoundDevice::DirectSoundDevice(HWND__* window) : window_(window), fresh_(new uint8_t[kBlocks]) {}

DirectSoundDevice::~DirectSoundDevice() { close(); }

// Closes whatever open() had acquired so far, so a failure halfway leaves no interface behind. The
// constant false lets open() return this call directly.
bool DirectSoundDevice::fail(const char* what, long result) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (0x%08lx)", what, static_cast<unsigned long>(result));
    lastError_ = text;
    close();
    return false;
}

bool DirectSoundDevice::open() {
    close();
    HRESULT result = DirectSoundCreate(nullptr, &sound_, nullptr);
    if (FAILED(result) || sound_ == nullptr) return fail("DirectSoundCreate", result);
    HWND window = window_ != nullptr ? window_ : GetDesktopWindow();
    // The priority level is what permits setting the primary buffer's format further down.
    result = sound_->SetCooperativeLevel(window, DSSCL_PRIORITY);
    if (FAILED(result)) return fail("SetCooperativeLevel", result);

    // DirectSound requires a primary buffer to be described without a size or a format, so both
    // stay zero.
    DSBUFFERDESC primaryDesc{};
    primaryDesc.dwSize = sizeof primaryDesc;
    primaryDesc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    result = sound_->CreateSoundBuffer(&primaryDesc, &primary_, nullptr);
    if (FAILED(result)) return fail("creating the primary buffer", result);

    WAVEFORMATEX format = outputFormat();
    DSBUFFERDESC ringDesc{};
    ringDesc.dwSize = sizeof ringDesc;
    // The first flag asks for an accurate play cursor, on which the refill amounts and the
    // underrun count rest; the second keeps the ring audible while another window has the focus.
    ringDesc.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;
    ringDesc.dwBufferBytes = kRingBytes;
    ringDesc.lpwfxFormat = &format;
    result = sound_->CreateSoundBuffer(&ringDesc, &ring_, nullptr);
    if (FAILED(result)) return fail("creating the sound buffer", result);
    // The primary buffer's format only steers the device's own mixing; a
    // device that keeps its own plays the ring all the same.
    (void)primary_->SetFormat(&format);

    void* first = nullptr;
    DWORD firstBytes = 0;
    void* second = nullptr;
    DWORD secondBytes = 0;
    // With the entire-buffer flag DirectSound ignores the byte count, hence the 0.
    result = ring_->Lock(0, 0, &first, &firstBytes, &second, &secondBytes, DSBLOCK_ENTIREBUFFER);
    if (FAILED(result)) return fail("clearing the sound buffer", result);
    if (first != nullptr) std::memset(first, 0, firstBytes);
    if (second != nullptr) std::memset(second, 0, secondBytes);
    ring_->Unlock(first, firstBytes, second, secondBytes);

    // The initial silence is meant to be heard: it counts as fresh.
    std::memset(fresh_.get(), 1, kBlocks);
    playedBlock_ = 0;
    underruns_ = 0;
    return true;
}

// Unlike a failure in open(), one here leaves the buffers in place until close() is called.
bool DirectSoundDevice::play() {
    if (ring_ == nullptr) return false;
    const HRESULT result = ring_->Play(0, 0, DSBPLAY_LOOPING);
    if (FAILED(result)) {
        char text[64];
        std::snprintf(text, sizeof text, "Play failed (0x%08lx)", static_cast<unsigned long>(result));
        lastError_ = text;
        return false;
    }
    return true;
}

// Blocks from the last query's block up to the cursor's have been played:
// each must have been written since its previous lap.
void DirectSoundDevice::notePlayed(uint32_t cursor) noexcept {
    const uint32_t now = cursor / kBlockBytes;
    bool stale = false;
    // The block the cursor is in now is left for a later query, and the walk wraps at the ring's
    // end: from block 2046 to a cursor at byte 64 (block 2) it visits 2046, 2047, 0 and 1.
    for (uint32_t b = playedBlock_; b != now; b = (b + 1) % kBlocks) {
        if (fresh_[b] == 0) stale = true;
        fresh_[b] = 0;
    }
    playedBlock_ = now;
    // One query adds at most one underrun, however many stale blocks it passed.
    if (stale) ++underruns_;
}

DeviceStatus DirectSoundDevice::playCursor(uint32_t& cursor) {
    if (ring_ == nullptr) return DeviceStatus::Failed;
    DWORD play = 0;
    DWORD write = 0;
    const HRESULT result = ring_->GetCurrentPosition(&play, &write);
    if (result == DSERR_BUFFERLOST) return DeviceStatus::Lost;
    if (FAILED(result)) return DeviceStatus::Failed;
    cursor = static_cast<uint32_t>(play) & (kRingBytes - 1);
    notePlayed(cursor);
    return DeviceStatus::Ok;
}

// Blocks become fresh only once the lock is granted, so a refused stretch stays stale. Marking
// wraps like the ring: offset 65504 with 64 bytes marks blocks 2047 and 0.
DeviceStatus DirectSoundDevice::lock(uint32_t offset, uint32_t bytes, RingParts& parts) {
    if (ring_ == nullptr || offset >= kRingBytes || bytes > kRingBytes || bytes == 0) return DeviceStatus::Failed;
    void* first = nullptr;
    DWORD firstBytes = 0;
    void* second = nullptr;
    DWORD secondBytes = 0;
    const DWORD flags = bytes == kRingBytes ? DSBLOCK_ENTIREBUFFER : 0;
    const HRESULT result = ring_->Lock(offset, bytes, &first, &firstBytes, &second, &secondBytes, flags);
    if (result == DSERR_BUFFERLOST) return DeviceStatus::Lost;
    if (FAILED(result)) return DeviceStatus::Failed;
    parts.first = static_cast<int16_t*>(first);
    parts.firstBytes = static_cast<uint32_t>(firstBytes);
    parts.second = static_cast<int16_t*>(second);
    parts.secondBytes = static_cast<uint32_t>(secondBytes);
    // Whatever is written now is heard on the cursor's next lap.
    for (uint32_t done = 0; done < bytes; done += kBlockBytes) fresh_[((offset + done) % kRingBytes) / kBlockBytes] = 1;
    return DeviceStatus::Ok;
}

void DirectSoundDevice::unlock(const RingParts& parts) {
    if (ring_ == nullptr) return;
    ring_->Unlock(parts.first, parts.firstBytes, parts.second, parts.secondBytes);
}

bool DirectSoundDevice::restore() {
    if (ring_ == nullptr) return false;
    if (FAILED(ring_->Restore())) return false;
    // Counted as soon as the buffer is back, even if starting it again then fails.
    reopens_.fetch_add(1, std::memory_order_relaxed);
    // A restored buffer has lost its contents and stopped: play on from the
    // same ring, which the stream refills lap by lap.
    return SUCCEEDED(ring_->Play(0, 0, DSBPLAY_LOOPING));
}

// The buffers go before the interface that created them. Also run by open() and the destructor, so
// it must cope with a device that is partly open or already closed.
void DirectSoundDevice::close() {
    if (ring_ != nullptr) ring_->Stop();
    release(ring_);
    release(primary_);
    release(sound_);
}

}  // namespace ml
