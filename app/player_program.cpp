#include "app/player_program.h"

#include <cstdlib>

#include "data/embedded_song.h"
#include "platform/platform_output_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace ml {

std::unique_ptr<OutputFile> openWindowOutputFile(const char* name, std::string& error) {
#ifndef _WIN32
    struct stat info{};
    if (::stat(name, &info) == 0 && S_ISFIFO(info.st_mode)) {
        // Without a reader this open fails at once where the export's own
        // would wait. It is held until the export's is made, so that a reader
        // never sees the pipe without a writer (which would end its input).
        const int probe = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0 && errno == ENXIO) {
            error = std::string("cannot write ") + name +
                    ": no program reads this pipe (start the one that reads it first)";
            return nullptr;
        }
        std::unique_ptr<OutputFile> file = openPlatformOutputFile(name, error);
        if (probe >= 0) ::close(probe);
        return file;
    }
#endif
    return openPlatformOutputFile(name, error);
}

namespace {
AudioStream& programStream() {
    static AudioStream stream;
    return stream;
}
}  // namespace

PlayerProgram::PlayerProgram(WindowView& view)
    : session(songPlayer(), programStream()), frontEnd{&session, &view, false, false} {
    session.player.outputOpener = openWindowOutputFile;
}

bool PlayerProgram::startSong(std::shared_ptr<SoundDevice> device) {
    if (const char* seed = std::getenv("MEADOWLIGHTS_SEED"); seed != nullptr && *seed != '\0') {
        session.player.engine.setRandomSeed(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)));
    }
    const EmbeddedSong song = embeddedSongImage();
    return session.startSong(song.data, song.size, 0, std::move(device));
}

}  // namespace ml
