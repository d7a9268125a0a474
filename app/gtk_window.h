#pragma once
// The player window on GTK 3: one small, undecorated, always-on-top window with
// the two buttons, the label and the progress bar at fixed positions, scaled
// up as a whole where the text is larger than usual.

#include <cstdio>

#include "app/front_end.h"

typedef struct _GtkWidget GtkWidget;

namespace ml {

struct GtkPlayerWindow final : WindowView {
    GtkWidget* window = nullptr;
    GtkWidget* playButton = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* renderButton = nullptr;
    GtkWidget* progressBar = nullptr;
    GtkWidget* layout = nullptr;
    double scale = 1.0;  // of the whole layout, for larger text
    FrontEnd* frontEnd = nullptr;
    // Why the program should end, once it should: Escape, the window
    // manager's close, SIGTERM or SIGINT. Set from GTK's handlers.
    const char* quitReason = nullptr;
    unsigned statusTimer = 0;   // GLib source that puts the address back
    std::FILE* trace = nullptr;  // test-only record of state changes
    int32_t tracedProgress = -1;

    // Creates the window and its controls (not yet shown). Needs gtk_init.
    // From here on SIGTERM and SIGINT ask the window to close.
    void create(FrontEnd* commands);
    void show();
    void destroy();
    // True once the program should end: Escape is down, whichever window has
    // the focus where the display tells (X11), or was pressed in our window;
    // the window manager closed the window; or a SIGTERM or SIGINT came.
    bool quitRequested() override;
    // Handles every pending event without waiting; false if there was none.
    bool handlePendingEvents();

    void setPlayText(const char* text) override;
    void setRenderText(const char* text) override;
    void setProgress(int32_t percent) override;
    void repaintWhileBusy() override;
    void setRenderEnabled(bool enabled) override;
    void showStatus(const char* text, bool failed) override;

    void showAddress();
    void traceLine(const char* what, const char* value);
    void closeTrace();
};

}  // namespace ml
