// SongPlayer::renderToWave: the whole song, offline, into a WAV file that
// appears only when it is complete, or into a stream written as it goes.

#include "player/wave_export.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "player/song_player.h"
#include "synth/core/little_endian.h"
#include "synth/core/worker_pool.h"
#include "synth/engine/block_pipeline.h"

namespace ml {

const uint8_t kWaveHeaderTemplate[kWaveHeaderSize] = {
    'R', 'I', 'F', 'F', 0x64, 0x9C, 0x00, 0x00,  // RIFF size placeholder 40036
    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    16, 0, 0, 0,                                 // format chunk size
    1, 0,                                        // PCM
    2, 0,                                        // channels
    0x44, 0xAC, 0x00, 0x00,                      // 44100 frames per second
    0x10, 0xB1, 0x02, 0x00,                      // 176400 bytes per second
    4, 0,                                        // bytes per frame
    16, 0,                                       // bits per sample
    'd', 'a', 't', 'a', 0x40, 0x9C, 0x00, 0x00,  // data size placeholder 40000
};

int16_t waveSample(float x) noexcept {
    float scaled = x * 32767.0f;
    // Clamping before rounding gives the same result for every number (the
    // limits are whole) and keeps the conversion in range.
    if (scaled > 32767.0f) scaled = 32767.0f;
    if (scaled < -32767.0f) scaled = -32767.0f;
    if (scaled != scaled) scaled = 0.0f;
    return static_cast<int16_t>(std::lrint(scaled));
}

namespace {

// The frames of an export on their way into the file: converted, counted
// and written in the order they come, from the calling thread alone.
struct WaveWriter {
    OutputFile* file;
    std::string* err;
    uint8_t* pcm;
    uint32_t pcmFrames;  // room in pcm
    uint32_t total = 0;  // bytes written
    uint32_t nonFinite = 0;
    WaveProgress progress;
    void* progressContext;
    float (*fractionDone)(const void* context, uint32_t bytes);
    const void* fractionContext;

    bool write(const StereoFrame* frames, uint32_t count) {
        while (count != 0) {
            const uint32_t n = count < pcmFrames ? count : pcmFrames;
            uint8_t* out = pcm;
            for (uint32_t i = 0; i < n; ++i) {
                // Checks at open keep the mix finite; should anything slip
                // through, the caller can say so instead of exporting silence
                // without a word.
                if (!std::isfinite(frames[i].left)) ++nonFinite;
                if (!std::isfinite(frames[i].right)) ++nonFinite;
                const uint16_t left = static_cast<uint16_t>(waveSample(frames[i].left));
                const uint16_t right = static_cast<uint16_t>(waveSample(frames[i].right));
                out[0] = static_cast<uint8_t>(left);
                out[1] = static_cast<uint8_t>(left >> 8);
                out[2] = static_cast<uint8_t>(right);
                out[3] = static_cast<uint8_t>(right >> 8);
                out += kWaveBytesPerFrame;
            }
            if (!file->write(pcm, size_t{n} * kWaveBytesPerFrame, *err)) return false;
            total += n * kWaveBytesPerFrame;
            if (progress != nullptr) progress(progressContext, fractionDone(fractionContext, total));
            frames += n;
            count -= n;
        }
        return true;
    }

    // The pipeline hands out a control block at a time: gathered into
    // writes (and progress reports) of up to pcmFrames.
    StereoFrame* gathered;
    uint32_t gatheredFrames = 0;

    bool gather(const StereoFrame* frames, uint32_t count) {
        while (count != 0) {
            const uint32_t n = count < pcmFrames - gatheredFrames ? count : pcmFrames - gatheredFrames;
            std::memcpy(static_cast<void*>(gathered + gatheredFrames), frames, sizeof(StereoFrame) * n);
            gatheredFrames += n;
            frames += n;
            count -= n;
            if (gatheredFrames == pcmFrames && !flush()) return false;
        }
        return true;
    }

    bool flush() {
        const uint32_t n = gatheredFrames;
        gatheredFrames = 0;
        return write(gathered, n);
    }

    static bool sink(void* context, const StereoFrame* frames, int32_t count) {
        return static_cast<WaveWriter*>(context)->gather(frames, static_cast<uint32_t>(count));
    }
};

// From this many threads on, the export runs control blocks side by side
// (BlockPipeline); with fewer, the workers share each block in turn, which
// keeps the voices in fewer, fuller lanes.
constexpr int32_t kPipelineThreads = 4;

}  // namespace

bool SongPlayer::renderToWave(const char* fileName, WaveProgress progress, void* progressContext, std::string* error) {
    std::string localError;
    std::string& err = error != nullptr ? *error : localError;

    if (!ready.load() || sampleRate == 0) {
        err = "no song is open";
        return false;
    }
    if (fileName == nullptr || fileName[0] == '\0') {
        err = "no file name given";
        return false;
    }
    // The data size field holds 32 bits.
    if (songFrames > (0xFFFFFFFFu - 36u) / kWaveBytesPerFrame) {
        err = "the song is too long for a WAV file (" + std::to_string(songFrames) + " frames)";
        return false;
    }
    {
        // Rewound and Playing, but not ready: render stays away for the whole export.
        RenderLockScope scope(renderLock);
        setState(PlayState::Stopped);
        rewind();
        gain = 1.0f;
        fadeStep = 0.0f;
        samplesToNext = 0;
        remainderSum = 0;
        ready.store(false);
        setState(PlayState::Playing);
        nonFiniteSamples = 0;
    }

    // Every way out after this point rewinds, makes the player ready again
    // and, on failure, leaves it stopped. The pipeline lets go of the engine
    // before the rewind.
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<SynthEngine> sound;
    std::unique_ptr<BlockPipeline> pipeline;
    auto finish = [&](bool written) {
        pipeline.reset();
        RenderLockScope scope(renderLock);
        engine.setWorkers(nullptr);
        rewind();
        if (!written) setState(PlayState::Stopped);
        ready.store(true);
        return written;
    };

    exportCancelled.store(false);
    std::unique_ptr<OutputFile> file = outputOpener(fileName, err);
    if (!file) return finish(false);

    // Below 8 Hz an eighth of a second is no whole frame; blocks of 0 frames
    // would never reach the next event, so such rates go one frame at a time.
    const uint32_t eighth = static_cast<uint32_t>(sampleRate) / 8u;
    const uint32_t blockFrames = eighth != 0 ? eighth : 1u;
    std::unique_ptr<StereoFrame[]> block(new (std::nothrow) StereoFrame[blockFrames]);
    std::unique_ptr<uint8_t[]> pcm(new (std::nothrow) uint8_t[size_t{blockFrames} * kWaveBytesPerFrame]);
    if (!block || !pcm) {
        err = "out of memory for the export buffers";
        return finish(false);
    }
    // Progress counts against the length in whole seconds; a song shorter than
    // a second measures 0 ms and counts against its frames instead.
    const auto fractionDone = [](const void* context, uint32_t bytes) {
        const SongPlayer& player = *static_cast<const SongPlayer*>(context);
        if (player.songLength != 0) {
            return static_cast<float>(double(bytes) * 1000.0 /
                                      (double(player.songLength) * 4.0 * double(player.sampleRate)));
        }
        return player.songFrames != 0 ? static_cast<float>(double(bytes) / (4.0 * double(player.songFrames))) : 1.0f;
    };
    WaveWriter writer{file.get(), &err,          pcm.get(), blockFrames, 0,          0,
                      progress,   progressContext, fractionDone, this,     block.get()};

    // The threads that share the work: from a few on, control blocks in
    // flight side by side on an engine of their own; below that, the workers
    // share each block of the player's engine.
    const int32_t threads = exportThreads > 0 ? exportThreads : WorkerPool::hardwareThreads();
    if (threads >= kPipelineThreads) {
        try {
            sound = std::make_unique<SynthEngine>();
            sound->init(image.patches, sampleRate);
            sound->setGlobals(image.globals);
            sound->setSpeechTexts(image.speechTexts);
            RenderLockScope scope(renderLock);
            pipeline = std::make_unique<BlockPipeline>(engine, *sound, threads, WaveWriter::sink, &writer);
        } catch (const std::exception&) {
            // No memory or threads to be had: the workers or this thread
            // alone render, to the same bytes.
            sound.reset();
        }
    }
    if (!pipeline && threads > 1) {
        try {
            workers = std::make_unique<WorkerPool>(threads);
        } catch (const std::exception&) {
            // No threads to be had: this one renders alone, to the same bytes.
        }
        RenderLockScope scope(renderLock);
        engine.setWorkers(workers.get());
    }
    exportThreadsWanted = threads;
    exportThreadsUsed = pipeline || workers ? threads : 1;
    // The length is known from the dry run at open, so the header goes out
    // complete: a pipe or a device, which cannot be rewound, gets the same
    // bytes as a file.
    const uint32_t expected = static_cast<uint32_t>(songFrames) * kWaveBytesPerFrame;
    uint8_t header[kWaveHeaderSize];
    std::memcpy(header, kWaveHeaderTemplate, kWaveHeaderSize);
    storeLe32(header + kWaveRiffSizeOffset, expected + 36u);
    storeLe32(header + kWaveDataSizeOffset, expected);
    // The template is for 44100 Hz; another rate gets its own rate fields so
    // the file plays at the speed it was rendered.
    storeLe32(header + 24, static_cast<uint32_t>(sampleRate));
    storeLe32(header + 28, static_cast<uint32_t>(sampleRate) * kWaveBytesPerFrame);
    if (!file->write(header, kWaveHeaderSize, err)) return finish(false);

    // Blocks end at every event and after at most an eighth of a second.
    const auto failed = [&]() {
        if (pipeline->outOfMemory()) err = "out of memory for the export's plans";
        return finish(false);
    };
    while (state() == PlayState::Playing) {
        if (exportCancelled.load(std::memory_order_relaxed)) {
            err = "the export was interrupted";
            return finish(false);
        }
        const uint32_t n = samplesToNext < blockFrames ? samplesToNext : blockFrames;
        if (n != 0) {
            if (pipeline) {
                if (!pipeline->render(static_cast<int32_t>(n))) return failed();
            } else {
                renderEngine(&block[0].left, n, false);
                if (!writer.write(block.get(), n)) return finish(false);
            }
            samplesToNext -= n;
        }
        if (samplesToNext == 0) advance();
    }
    if (pipeline && (!pipeline->finish() || !writer.flush())) return failed();
    nonFiniteSamples = writer.nonFinite;

    block.reset();
    pcm.reset();
    if (writer.total != expected) {
        err = "the song rendered " + std::to_string(writer.total / kWaveBytesPerFrame) + " frames instead of the " +
              std::to_string(songFrames) + " measured at open";
        return finish(false);
    }
    // Asked to stop while the last blocks were written: the file is not put
    // in place either.
    if (exportCancelled.load(std::memory_order_relaxed)) {
        err = "the export was interrupted";
        return finish(false);
    }
    if (!file->commit(err)) return finish(false);

    // The play state stays Ended, as the loop left it.
    return finish(true);
}

}  // namespace ml
