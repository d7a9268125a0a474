#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
// (render, step and advance; open, play, stop and the export run elsewhere.)
//
// The song player: opens a song image, steps through its events with
// sample-exact timing, feeds the synthesizer and renders blocks of frames for
// the audio stream and the WAV export. The instance is large (it holds the
// engine): keep it in static storage or allocate it once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "synth/engine/message_buffer.h"
#include "player/output_file.h"
#include "player/song_image.h"
#include "synth/engine/engine_types.h"
#include "synth/engine/synth_engine.h"

namespace ml {

enum class PlayState : int32_t { Stopped = 0, Ended = 1, Playing = 2 };

// The lock that keeps play, stop and the export's set-up and finishing steps
// apart from a render running on another thread. The audio stream supplies
// the lock its mixing thread holds around every render.
class RenderLock {
public:
    virtual void lock() noexcept = 0;
    virtual void unlock() noexcept = 0;

protected:
    ~RenderLock() = default;
};

// Holds the render lock, when there is one, for a scope.
class RenderLockScope {
public:
    explicit RenderLockScope(RenderLock* lock) noexcept : lock_(lock) {
        if (lock_ != nullptr) lock_->lock();
    }
    ~RenderLockScope() {
        if (lock_ != nullptr) lock_->unlock();
    }
    RenderLockScope(const RenderLockScope&) = delete;
    RenderLockScope& operator=(const RenderLockScope&) = delete;

private:
    RenderLock* lock_;
};

// Why the dry run at open refused a song.
enum class SequencerFault : int32_t {
    None = 0,
    MessageOverflow,  // one tick's messages do not fit a MessageBuffer
    TempoOverflow,    // floor(rate / 100) × tempo does not fit 32 bits
    GapOverflow,      // the samples between two events do not fit 32 bits
    SongTooLong,      // the song's length in milliseconds or its WAV data do not fit 32 bits
    TooManySteps,     // more than kMaxSongSteps steps
    PastLengthLimit,  // longer than kMaxSongSeconds
};

// Limits no real song comes near (the embedded one plays under four minutes
// in a few hundred steps). Open refuses a song beyond them as soon as its dry
// run gets there, so even a hostile image opens or fails within a second.
constexpr uint32_t kMaxSongSteps = 1000000;    // ticks with events, each one message buffer
constexpr uint32_t kMaxSongSeconds = 3 * 3600; // from the first event to the last one played

// Checks the patch block against the programs the song can select. Returns
// false and fills `error` (offset counted from the start of the patch block)
// when a selected program has no usable patch.
using PatchValidator = bool (*)(void* context, const uint8_t* patchMap, uint32_t patchSize,
                                const ProgramUsage& usage, SongImageError& error);

// The synthesizer's own check: every program the song can select, and
// program 0, has a whole patch inside the block with a polyphony of at least 1.
bool checkSongPatches(void* context, const uint8_t* patchMap, uint32_t patchSize, const ProgramUsage& usage,
                      SongImageError& error);

// Sees every message buffer the player hands to the engine, with the number
// of frames the engine has rendered since the last rewind.
using MessageObserver = void (*)(void* context, const uint8_t* messages, uint32_t length, uint64_t framePosition);

// Export progress: the fraction done, after every block written.
using WaveProgress = void (*)(void* context, float fraction);

// Position in one event list of a channel: the next event and the running
// values of the list's data fields.
struct ListCursor {
    uint32_t index;
    uint32_t tick;
    uint8_t value[2];
};

// Cursor slots of a channel, in the image's list order.
constexpr int32_t kNoteList = 0;
constexpr int32_t kProgramList = 1;
constexpr int32_t kPitchBendList = 2;
constexpr int32_t kFirstControllerList = 3;
constexpr int32_t kListsPerChannel = 3 + kControllerCount;

constexpr uint32_t kNoTick = 0xFFFFFFFFu;     // next tick when no event is pending
constexpr uint32_t kNever = 0xFFFFFFFFu;      // samples to next after the last event
constexpr uint32_t kTimeBase = 1000;          // play positions and fades are in milliseconds

struct SongPlayer {
    SynthEngine engine{};  // first member: the instance the player drives

    // Playback control.
    uint32_t timeBase = kTimeBase;
    std::atomic<bool> ready{false};  // open, and not inside open, play set-up or export
    std::atomic<int32_t> playState{static_cast<int32_t>(PlayState::Stopped)};
    float gain = 1.0f;      // output gain during a fade
    float fadeStep = 0.0f;  // taken from the gain per frame; 0 = no fade
    uint32_t songLength = 0;  // milliseconds, whole seconds only
    uint64_t songFrames = 0;  // frames from the first event to the last one played
    uint32_t largestStep = 0; // bytes of the largest message buffer, end mark included
    uint32_t songSteps = 0;   // steps of the dry run
    uint64_t nonFiniteSamples = 0;  // samples of the last export that were NaN or infinite

    // The open image.
    SongImage image{};

    // Sequencer.
    int32_t sampleRate = 0;  // Hz
    uint32_t tickDivisor = 0;
    uint32_t endTick = 0;
    uint32_t currentTick = 0;
    uint32_t nextTick = kNoTick;
    uint32_t globalIndex = 0;  // next global event
    uint32_t globalTick = 0;   // its tick
    uint32_t samplesPerBeat = 0;  // output samples per beat × 10000
    uint8_t timeSignature[3] = {4, 4, 8};
    ListCursor cursors[kChannelCount][kListsPerChannel]{};
    uint32_t samplesToNext = 0;
    uint32_t remainderSum = 0;
    MessageBuffer messages{};
    SequencerFault fault = SequencerFault::None;  // first fault since the last rewind
    uint32_t faultTick = 0;    // tick of the step that found it
    uint32_t faultOffset = 0;  // image offset of the byte that caused it
    uint64_t enginePosition = 0;  // frames the engine rendered since the last rewind

    // Threads that share the work of renderToWave, its own included; 0: every
    // core. Playback always renders on the calling thread alone. The file is
    // the same whatever the count.
    int32_t exportThreads = 0;
    // Threads the last renderToWave asked for and rendered with: fewer when
    // the system would not start them (the file is the same either way).
    int32_t exportThreadsWanted = 0;
    int32_t exportThreadsUsed = 0;
    // Set (from the progress callback, say) to stop renderToWave at its next
    // block: it then fails, leaving any earlier file as it was. Cleared as
    // an export starts.
    std::atomic<bool> exportCancelled{false};

    // Hooks.
    RenderLock* renderLock = nullptr;
    PatchValidator patchValidator = checkSongPatches;
    void* patchValidatorContext = nullptr;
    MessageObserver messageObserver = nullptr;
    void* messageObserverContext = nullptr;
    // Opens the export's output; the programs give their platform's own.
    OutputFileOpener outputOpener = openPortableOutputFile;

    // Reads the image of `size` bytes (kept, not copied), initialises the
    // engine, measures the song. On failure the player is not ready and
    // `error`, when given, says why.
    bool open(const uint8_t* data, size_t size, int32_t rate, SongImageError* error = nullptr);
    // Starts from `position` (time-base units), skipping ahead without rendering.
    void play(uint32_t position);
    // Stops at once (0) or fades out over `fade` time-base units.
    void stop(uint32_t fade);
    bool isPlaying() const noexcept;
    // Fills `frames` interleaved frames; with `add`, adds into the buffer.
    void render(StereoFrame* buffer, uint32_t frames, bool add) noexcept;
    // Renders the whole song into a 16-bit stereo WAV file, opened through
    // outputOpener ("-" is standard output). A file appears only when
    // complete; on failure any earlier file of that name is kept and `error`,
    // when given, says why.
    bool renderToWave(const char* fileName, WaveProgress progress, void* progressContext = nullptr,
                      std::string* error = nullptr);

    // Sequencer operations.
    void rewind() noexcept;
    void step() noexcept;
    void advance() noexcept;
    void measureLength() noexcept;

    // Renders `frames` frames of the engine, keeping enginePosition.
    void renderEngine(float* out, uint32_t frames, bool add) noexcept;
    // Keeps the first fault of a dry run.
    void noteFault(SequencerFault kind, uint32_t offset) noexcept;

    PlayState state() const noexcept { return static_cast<PlayState>(playState.load()); }
    void setState(PlayState s) noexcept { playState.store(static_cast<int32_t>(s)); }
};

// The program's one player, in static storage.
SongPlayer& songPlayer() noexcept;

// Free functions on the one player, for the front end.
void songPlay(uint32_t position);
void songStop(uint32_t fade);
bool songIsPlaying() noexcept;
bool songRenderToWave(const char* fileName, WaveProgress progress, void* progressContext);

// The RenderCallback: renders into the buffer of the player given as context.
void songRenderCallback(void* context, StereoFrame* buffer, uint32_t frames) noexcept;

// Describes a sequencer fault for an error message.
const char* describeFault(SequencerFault fault) noexcept;

}  // namespace ml
