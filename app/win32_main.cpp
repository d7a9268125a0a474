// meadowlights.exe: the player window on Windows. Plays the built-in song
// through DirectSound and exports it to "velmora mz4004 - meadowlights.wav".

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <memory>

#include "app/front_end.h"
#include "app/song_session.h"
#include "app/win32_window.h"
#include "audio/directsound_sound_device.h"
#include "data/embedded_song.h"

int main() {
    // The one player and the one stream of the program, in static storage
    // for its whole run. The player is never freed: a mixing thread that
    // close() had to leave running may still be rendering into it.
    ml::SongPlayer& player = ml::songPlayer();
    static ml::AudioStream stream;
    ml::SongSession session(player, stream);
    static ml::Win32PlayerWindow window;
    ml::FrontEnd frontEnd{&session, &window, false, false};

    if (!window.create(&frontEnd)) {
        MessageBoxA(nullptr, "The window could not be created.", "meadowlights", MB_ICONERROR);
        return 1;
    }
    // Open the song and start the sound output; a failure leaves a silent
    // window that still answers its buttons.
    const ml::EmbeddedSong song = ml::embeddedSongImage();
    // The song's sample-and-hold waves start from the clock; tests that
    // compare an export with another one fix the start instead.
    if (const char* seed = std::getenv("MEADOWLIGHTS_SEED"); seed != nullptr && *seed != '\0') {
        player.engine.setRandomSeed(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)));
    }
    session.startSong(song.data, song.size, 0, std::make_shared<ml::DirectSoundDevice>(window.window));
    window.show();

    // Handle what is pending without waiting, otherwise stop an ended song and
    // rest for 15 ms, until Escape. Closing the window ends the program too.
    while (!window.closed) {
        if (!window.handlePendingMessage()) {
            window.idle();
            Sleep(15);
        }
        if (ml::Win32PlayerWindow::escapeDown()) break;
    }

    window.destroy();
    stream.close();
    return 0;
}
