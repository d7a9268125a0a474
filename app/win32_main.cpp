// meadowlights.exe: the player window on Windows. Plays the built-in song
// through DirectSound and exports it to "velmora mz4004 - meadowlights.wav".

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>

#include "app/player_program.h"
#include "app/win32_window.h"
#include "audio/directsound_sound_device.h"

int main() {
    static ml::Win32PlayerWindow window;
    ml::PlayerProgram program(window);
    if (!window.create(&program.frontEnd)) {
        MessageBoxA(nullptr, "The window could not be created.", "meadowlights", MB_ICONERROR);
        return 1;
    }
    program.startSong(std::make_shared<ml::DirectSoundDevice>(window.window));
    window.show();

    // Handle what is pending without waiting, otherwise stop an ended song and
    // rest for 15 ms, until Escape. Closing the window ends the program too.
    while (!window.closed) {
        if (!window.handlePendingMessage()) {
            program.frontEnd.idle();
            Sleep(15);
        }
        if (ml::Win32PlayerWindow::escapeDown()) break;
    }

    window.destroy();
    program.closeSound();
    return 0;
}
