// Where no platform layer of its own is written yet, the programs use the
// portable output: temporary beside the target and rename, no signal cleanup.

#include "platform/platform_output_file.h"

namespace ml {

std::unique_ptr<OutputFile> openPlatformOutputFile(const char* name, std::string& error) {
    return openPortableOutputFile(name, error);
}

}  // namespace ml
