#pragma once
// The speech library's half of the lyrics: text in, the phoneme names of its
// English voice out, one list per word it read. Built from lyrics_espeak.cpp
// where the library is installed, and from lyrics_no_speech_library.cpp
// where it is not (a cross build), which refuses every line.

#include <string>
#include <vector>

namespace ml::authoring {

// False with `why` when the library is missing or fails to start.
bool libraryPhonemes(const std::string& text, std::vector<std::vector<std::string>>& words, std::string& why);

}  // namespace ml::authoring
