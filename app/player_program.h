#pragma once
// What both player programs, the GTK one and the Win32 one, set up the same
// way: the one player and sound output of the program, the window's commands
// over them, and the embedded song started on the platform's sound device.

#include <memory>
#include <string>

#include "app/front_end.h"
#include "app/song_session.h"
#include "audio/sound_device.h"
#include "player/output_file.h"

namespace ml {

// The window's export opens its fixed name in the current folder through the
// platform's output layer, but a pipe there that no program reads is refused
// at once, with what to do: opening it would wait for a reader with the
// window frozen, deaf even to SIGTERM. A pipe with a reader is written.
std::unique_ptr<OutputFile> openWindowOutputFile(const char* name, std::string& error);

struct PlayerProgram {
    // The player and the stream live in static storage for the whole run. The
    // player is never freed: a mixing thread that close() had to leave
    // running may still be rendering into it while the program ends.
    SongSession session;
    FrontEnd frontEnd;

    explicit PlayerProgram(WindowView& view);

    // Opens the embedded song and starts the sound output on `device`; a
    // failure leaves a silent window that still answers its buttons. The
    // song's sample-and-hold waves start from the clock, or from
    // MEADOWLIGHTS_SEED, which tests that compare an export with another set.
    // Returns whether the sound output started.
    bool startSong(std::shared_ptr<SoundDevice> device);

    // Ends the sound output, once the window is gone. False when the device's
    // close did not return in time (a paused sound server) and was left to
    // the system: the program then ends without waiting on it.
    bool closeSound() { return session.stream.close(); }
};

}  // namespace ml
