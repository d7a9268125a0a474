#pragma once
// The parts of the window that the commands change. The GTK window draws them;
// the headless twin in the test support records them.

#include <cstdint>
#include <string>

namespace ml {

struct WindowView {
    virtual ~WindowView() = default;
    virtual void setPlayText(const char* text) = 0;
    virtual void setRenderText(const char* text) = 0;
    // 0..100
    virtual void setProgress(int32_t percent) = 0;
    // Called during a long command (the export): lets the window repaint while
    // dropping any input that arrives meanwhile.
    virtual void repaintWhileBusy() = 0;
    // Greys the Render Wave button out (false) or back (true): it does
    // nothing while the song plays.
    virtual void setRenderEnabled(bool enabled) { (void)enabled; }
    // Shows a short message in place of the group's address (and of the
    // progress bar beneath it, whose work is done) for a few seconds: what
    // became of an export, `failed` when it did not succeed. "\n" separates
    // its lines.
    virtual void showStatus(const char* text, bool failed) {
        (void)text;
        (void)failed;
    }
    // Whether the user asked the program to end (Escape, the window
    // manager's close, SIGTERM, Ctrl-C); an export under way then stops.
    virtual bool quitRequested() { return false; }
};

// What the commands need of the song player and the sound output.
struct SongControl {
    virtual ~SongControl() = default;
    virtual void play() = 0;  // from the start of the song
    virtual void stop() = 0;  // at once
    virtual bool isPlaying() = 0;
    virtual void setVolume(float volume) = 0;
    // Exports the whole song; progress receives the fraction done. On
    // failure `error` says why.
    virtual bool renderToWave(const char* fileName, void (*progress)(void* context, float fraction),
                              void* context, std::string& error) = 0;
    // Called from the progress callback: the export stops at its next block,
    // fails, and leaves any earlier file as it was.
    virtual void cancelExport() {}
};

}  // namespace ml
