#pragma once
// The export's output on POSIX systems.
//
// A regular file is written as an unnamed file in the target's folder
// (O_TMPFILE), which no interruption can leave behind, and given a name only
// when complete: linked under a temporary name, then renamed over the target.
// Where the file system has no unnamed files, a temporary name beside the
// target is used instead: it is removed when SIGINT, SIGTERM or SIGHUP ends
// the program (the program then exits with 128 + the signal's number), and
// the next export to the same target removes any such file that a killed
// export left behind (owned by this user, a WAV file, not held by a running
// export). An existing target keeps its permissions; a symbolic link is
// followed and the export goes beside the file it names. A device, FIFO or
// other special file, and "-" (standard output), are written straight, and
// every write error is reported; nothing that is not a regular file is ever
// renamed over.

#include <memory>
#include <string>

#include "player/output_file.h"

namespace ml {

struct PosixOutputOptions {
    bool unnamedTemporary = true;  // false: always the named temporary (tests of that path)
    // Outputs committed together swap with the earlier file in one step
    // where the file system can; false: keep it by a second link (tests of
    // that path).
    bool exchange = true;
};

std::unique_ptr<OutputFile> openPosixOutputFile(const char* name, std::string& error,
                                                const PosixOutputOptions& options = {});

}  // namespace ml
