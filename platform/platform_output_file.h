#pragma once
// The WAV export's output on this platform (see player/output_file.h): the
// programs hand this opener to their player.

#include <memory>
#include <string>
#include <vector>

#include "player/output_file.h"

namespace ml {

std::unique_ptr<OutputFile> openPlatformOutputFile(const char* name, std::string& error);

// Outputs that belong together (a decompile's MIDI file and bank) are
// committed both or neither, as commitTogether() does; where the program can
// be ended by a signal, not even one between two names splits them.
bool commitPlatformOutputsTogether(const std::vector<OutputFile*>& outputs, std::string& error);

}  // namespace ml
