// meadowlights: the player window. Plays the built-in song through the sound
// device and exports it to "velmora mz4004 - meadowlights.wav".

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/gtk_window.h"
#include "app/player_program.h"
#include "audio/sdl_sound_device.h"
#include "player/version.h"

namespace {

void printUsage() {
    std::printf(
        "Usage: meadowlights [--help] [--version]\n"
        "Opens the Meadowlights player window: Play/Stop plays the built-in song\n"
        "through the sound device, Render Wave exports it to\n"
        "\"%s\" in the current folder.\n"
        "Drag the window to move it; press Escape to quit.\n"
        "Without a display, use meadowlights-render to export the song.\n",
        ml::kExportFileName);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("meadowlights %s\n", ml::versionString());
            return 0;
        }
        std::fprintf(stderr, "meadowlights: unknown option '%s' (try --help)\n", argv[i]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr,
                     "meadowlights: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?); "
                     "to export the song without a window, run meadowlights-render\n");
        return 1;
    }

    ml::GtkPlayerWindow window;
    ml::PlayerProgram program(window);
    window.create(&program.frontEnd);
    // The sound server may be slow to answer the device's open, a paused one
    // not before the sound library gives up half a minute later: the open
    // runs on a thread of its own, and a quit (SIGTERM, Ctrl-C) meanwhile
    // ends the program at once, leaving the open to the system. The window
    // is shown once the sound is ready, as its buttons need it.
    std::atomic<int> started{-1};  // -1 while opening, then 0 (failed) or 1
    std::thread opener([&] { started.store(program.startSong(std::make_shared<ml::SdlSoundDevice>()) ? 1 : 0); });
    while (started.load() < 0 && !window.quitRequested()) {
        if (!window.handlePendingEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    if (started.load() < 0) {
        opener.detach();
        window.destroy();
        window.traceLine("sound-device", "left to the system");
        window.closeTrace();
        std::fflush(stderr);
        std::_Exit(0);
    }
    opener.join();
    if (started.load() == 0) {
        std::fprintf(stderr, "meadowlights: the sound device could not be started; the window works without sound\n");
    }
    window.show();

    // The loop: handle what is pending without waiting, otherwise stop an
    // ended song and rest for 15 ms, until Escape. Closing the window through
    // the window manager, SIGTERM and SIGINT end the program the same way.
    while (!window.quitRequested()) {
        if (!window.handlePendingEvents()) {
            program.frontEnd.idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }

    window.destroy();
    const bool closed = program.closeSound();
    window.traceLine("sound-device", closed ? "closed" : "left to the system");
    window.closeTrace();
    // A device whose close never returned (a paused sound server) leaves the
    // sound library's threads stuck inside it: end without waiting on them.
    if (!closed) {
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}
