#pragma once
// The window's commands: Play/Stop, Render Wave, and the stop at the song's end.

#include <string>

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

// The most characters of a folder the status shows on its line ("in " and
// the folder), about what the label's width holds.
constexpr size_t kStatusFolderChars = 24;

// `folder` in at most `most` characters: whole if it fits, else its last
// components after ".../", the last one cut at its start if it alone is too long.
std::string shortenFolder(const std::string& folder, size_t most);

// What the label says of an export to `path` (absolute): "Saved NAME\nin
// FOLDER", the file name whole and the folder shortened.
std::string savedStatus(const std::string& path);

// What the label says of a failed export of `fileName`: "Failed: NAME\n
// REASON", the reason being the last part of `error` ("...: Permission denied").
std::string failedStatus(const std::string& fileName, const std::string& error);

}  // namespace ml
