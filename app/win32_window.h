#pragma once
// The player window on Win32: a pop-up, always-on-top window of 280 × 66
// centred on the screen, with the Play/Stop and Render Wave buttons, the
// greyed address label and the progress bar at fixed positions. Its window
// procedure turns clicks into the front end's commands.

#include <cstdio>

#include "app/front_end.h"

struct HWND__;

namespace ml {

struct Win32PlayerWindow final : WindowView {
    HWND__* window = nullptr;
    HWND__* playButton = nullptr;
    HWND__* label = nullptr;
    HWND__* renderButton = nullptr;
    HWND__* progressBar = nullptr;
    FrontEnd* frontEnd = nullptr;
    bool closed = false;  // the window was destroyed (the system's close command)
    std::FILE* trace = nullptr;  // test-only record of state changes (MEADOWLIGHTS_TRACE)
    int32_t tracedProgress = -1;
    bool statusShown = false;   // the label holds a status, not the address
    bool statusFailed = false;  // ... in the error colour

    // Registers the window class and creates the window and its controls.
    bool create(FrontEnd* commands);
    void show();
    void destroy();
    // Dispatches one pending message without waiting; false if there was none.
    bool handlePendingMessage();
    // The Escape key's asynchronous state: counts whichever window has the focus.
    static bool escapeDown();

    void setPlayText(const char* text) override;
    void setRenderText(const char* text) override;
    void setProgress(int32_t percent) override;
    void repaintWhileBusy() override;
    void setRenderEnabled(bool enabled) override;
    void showStatus(const char* text, bool failed) override;
    // The address back in the label, greyed, and the progress bar under it.
    void showAddress();

    void traceLine(const char* what, const char* value);
    // The window procedure's own part, for the window it created.
    long long handle(unsigned message, unsigned long long wParam, long long lParam, bool& handled);
};

}  // namespace ml
