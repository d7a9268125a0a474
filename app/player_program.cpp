#include "app/player_program.h"

#include <cstdlib>

#include "data/embedded_song.h"
#include "platform/platform_output_file.h"

namespace ml {

namespace {
AudioStream& programStream() {
    static AudioStream stream;
    return stream;
}
}  // namespace

PlayerProgram::PlayerProgram(WindowView& view)
    : session(songPlayer(), programStream()), frontEnd{&session, &view, false, false} {
    session.player.outputOpener = openPlatformOutputFile;
}

bool PlayerProgram::startSong(std::shared_ptr<SoundDevice> device) {
    if (const char* seed = std::getenv("MEADOWLIGHTS_SEED"); seed != nullptr && *seed != '\0') {
        session.player.engine.setRandomSeed(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)));
    }
    const EmbeddedSong song = embeddedSongImage();
    return session.startSong(song.data, song.size, 0, std::move(device));
}

}  // namespace ml
