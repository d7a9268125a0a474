#pragma once
// The player window on GTK 3: one small, undecorated, always-on-top window with
// the two buttons, the label and the progress bar at fixed positions.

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
    FrontEnd* frontEnd = nullptr;
    bool closed = false;         // the window manager closed the window
    bool escapeInWindow = false;  // Escape pressed in our window (no global key state)
    std::FILE* trace = nullptr;  // test-only record of state changes
    int32_t tracedProgress = -1;

    // Creates the window and its controls (not yet shown). Needs gtk_init.
    void create(FrontEnd* commands);
    void show();
    void destroy();
    // True when the Escape key is down, whichever window has the focus where
    // the display tells (X11); otherwise when it was pressed in our window.
    bool escapeDown();
    // Handles every pending event without waiting; false if there was none.
    bool handlePendingEvents();

    void setPlayText(const char* text) override;
    void setRenderText(const char* text) override;
    void setProgress(int32_t percent) override;
    void repaintWhileBusy() override;

    void traceLine(const char* what, const char* value);
};

}  // namespace ml
