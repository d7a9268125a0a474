#include "app/front_end.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace ml {

namespace {
void showProgress(void* context, float fraction) {
    auto* frontEnd = static_cast<FrontEnd*>(context);
    frontEnd->view->setProgress(static_cast<int32_t>(static_cast<double>(fraction) * 100.0));
    frontEnd->view->repaintWhileBusy();
    // A program asked to end does not finish the export and replace the
    // file first: it ends as the command line does, leaving the old file.
    if (frontEnd->view->quitRequested()) frontEnd->song->cancelExport();
}

// Where the export went, as the user would look for it; the plain name when
// the current folder cannot be told (it may have been removed).
std::string fullPath(const char* fileName) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(fileName, error);
    return error ? std::string(fileName) : path.string();
}

// The last part of a message such as "cannot create NAME: Permission denied",
// which is what fits in the label.
std::string reasonOf(const std::string& error) {
    const size_t colon = error.rfind(": ");
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

#ifdef _WIN32
bool isSeparator(char c) { return c == '/' || c == '\\'; }
#else
bool isSeparator(char c) { return c == '/'; }
#endif
}  // namespace

std::string shortenFolder(const std::string& folder, size_t most) {
    if (folder.size() <= most) return folder;
    const std::string dots = "...";
    // Whole components from the end, as many as fit after ".../".
    size_t start = folder.size();
    size_t best = std::string::npos;
    while (start > 0) {
        const size_t separator = [&] {
            for (size_t i = start; i-- > 0;)
                if (isSeparator(folder[i])) return i;
            return std::string::npos;
        }();
        if (separator == std::string::npos) break;
        if (dots.size() + folder.size() - separator > most) break;
        best = separator;
        start = separator;
    }
    if (best != std::string::npos) return dots + folder.substr(best);
    // The last component alone is too long: its end.
    const size_t keep = most > dots.size() ? most - dots.size() : 0;
    return dots + folder.substr(folder.size() - keep);
}

std::string savedStatus(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    return "Saved " + p.filename().string() + "\nin " + shortenFolder(folder, kStatusFolderChars);
}

std::string failedStatus(const std::string& fileName, const std::string& error) {
    return "Failed: " + fileName + "\n" + reasonOf(error.empty() ? "the export failed" : error);
}

void FrontEnd::clickPlay() {
    if (busy) return;
    if (playing) {
        playing = false;
        song->stop();
        view->setPlayText("Play");
        view->setRenderEnabled(true);
        return;
    }
    playing = true;
    song->play();
    song->setVolume(1.0f);
    view->setPlayText("Stop");
    view->setRenderEnabled(false);
}

void FrontEnd::clickRender() {
    if (busy || song->isPlaying()) return;
    busy = true;
    view->setRenderText("Wait...");
    view->repaintWhileBusy();
    // A failed export leaves the earlier file, if any, as it was; the user is
    // told either way, in the window and on stderr.
    std::string error;
    const bool written = song->renderToWave(kExportFileName, showProgress, this, error);
    song->stop();
    view->setRenderText("Render Wave");
    busy = false;
    if (written) {
        const std::string path = fullPath(kExportFileName);
        std::fprintf(stderr, "meadowlights: wrote %s\n", path.c_str());
        view->showStatus(savedStatus(path).c_str(), false);
    } else {
        // The bar empties: what it showed was never written.
        view->setProgress(0);
        if (error.empty()) error = "the export failed";
        std::fprintf(stderr, "meadowlights: Render Wave failed: %s\n", error.c_str());
        view->showStatus(failedStatus(kExportFileName, error).c_str(), true);
    }
}

void FrontEnd::idle() {
    if (playing && !song->isPlaying()) clickPlay();
}

}  // namespace ml
