// Where no platform layer of its own is written yet (Windows), the programs
// use the portable output: temporary beside the target and rename, no
// removal of the temporary on signals.

#include "platform/platform_output_file.h"

#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace ml {

std::unique_ptr<OutputFile> openPlatformOutputFile(const char* name, std::string& error) {
#ifdef _WIN32
    // Standard output starts in text mode there, which would turn every
    // byte 10 of the samples into 13 10.
    if (name != nullptr && std::strcmp(name, "-") == 0) _setmode(_fileno(stdout), _O_BINARY);
#endif
    return openPortableOutputFile(name, error);
}

bool commitPlatformOutputsTogether(const std::vector<OutputFile*>& outputs, std::string& error) {
    return commitTogether(outputs, error);
}

}  // namespace ml
