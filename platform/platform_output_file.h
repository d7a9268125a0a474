#pragma once
// The WAV export's output on this platform (see player/output_file.h): the
// programs hand this opener to their player.

#include <memory>
#include <string>

#include "player/output_file.h"

namespace ml {

std::unique_ptr<OutputFile> openPlatformOutputFile(const char* name, std::string& error);

}  // namespace ml
