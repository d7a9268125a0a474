#pragma once
// The window's commands: Play/Stop, Render Wave, and the stop at the song's end.

#include "app/window_view.h"

namespace ml {

constexpr const char* kExportFileName = "velmora mz4004 - meadowlights.wav";
constexpr const char* kWindowTitle = "Meadowlights - brantholm";
constexpr const char* kGroupAddress = "www.brantholm.example";
constexpr int32_t kWindowWidth = 280;
constexpr int32_t kWindowHeight = 66;

struct FrontEnd {
    SongControl* song;
    WindowView* view;
    bool playing;  // set while the Play button reads "Stop"
    bool busy;     // an export is running: clicks are ignored

    void clickPlay();
    void clickRender();
    // Run when the window has no pending events: turns an ended song into a
    // click on Stop.
    void idle();
};

}  // namespace ml
