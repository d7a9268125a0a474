#pragma once
// How a bank's TOML spells what the reader, the writer and the parameter
// listing all show: strings in double quotes, a parameter's value by its
// name where it has one, the names of an enumeration.

#include <cstddef>
#include <cstdint>
#include <string>

#include "authoring/parameter_table.h"

namespace ml::authoring {

// What a message shows of a word from a bank or a song: all of a word of a
// usual length, the start of a longer one and its size, so that a key or a
// lyric of megabytes is not echoed whole.
constexpr size_t kShownBytes = 48;
std::string clipped(const std::string& word, size_t shown = kShownBytes);

// `s` in double quotes, with quotes, backslashes and control characters escaped.
// Call it qualified: for a string that is not const, argument lookup finds the
// standard library's `std::quoted` too, and some libraries' form of it is the
// closer match (the web build's would then write a different escape).
std::string quoted(const std::string& s);
// A parameter's stored byte as a bank writes it: true/false, a quoted name or a number.
std::string shownValue(const Parameter& p, uint8_t byte);
// "a, b, c".
std::string nameList(const EnumName* names, size_t count);

}  // namespace ml::authoring
