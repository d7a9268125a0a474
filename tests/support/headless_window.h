#pragma once
// The window's headless twin: records what the commands show, for tests and
// for programs that run without a display.

#include <string>
#include <vector>

#include "app/window_view.h"

namespace ml::test {

struct HeadlessWindow final : WindowView {
    std::string playText = "Play";
    std::string renderText = "Render Wave";
    int32_t progress = 0;
    std::vector<int32_t> progressSeen;  // every position set, in order
    int32_t busyRepaints = 0;
    std::string status;  // the last message shown in place of the address
    bool statusFailed = false;
    bool renderEnabled = true;  // Render Wave not greyed out
    bool quitAsked = false;     // what quitRequested answers

    void setPlayText(const char* text) override { playText = text; }
    void setRenderText(const char* text) override { renderText = text; }
    void setProgress(int32_t percent) override {
        progress = percent;
        progressSeen.push_back(percent);
    }
    void repaintWhileBusy() override { ++busyRepaints; }
    void setRenderEnabled(bool enabled) override { renderEnabled = enabled; }
    void showStatus(const char* text, bool failed) override {
        status = text;
        statusFailed = failed;
    }
    bool quitRequested() override { return quitAsked; }
};

}  // namespace ml::test
