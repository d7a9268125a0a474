#pragma once
// How the tools tell a file that is neither a MIDI file nor a song image:
// by what its first bytes are, as a user can check with any hex viewer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ml {

// `name` is neither: "NAME is not a MIDI file or a song image: it starts
// with "RIFF" (52 49 46 46), a WAV file". A MIDI file starts with "MThd"; a
// song image with its ticks per beat, which no other common file matches.
// `imageToo`: whether a song image would do (the compiler takes MIDI only).
inline std::string notASongMessage(const std::string& name, const uint8_t* data, size_t size, bool imageToo = true) {
    std::string message = name + (imageToo ? " is not a MIDI file or a song image: " : " is not a MIDI file: ");
    const std::string hint = imageToo ? "; give a MIDI file (.mid) or a song image (.img)" : "; give a MIDI file (.mid)";
    if (size == 0) return message + "it is empty" + hint;
    const size_t shown = size < 4 ? size : 4;
    std::string text;
    std::string hex;
    bool printable = true;
    for (size_t i = 0; i < shown; ++i) {
        const uint8_t byte = data[i];
        if (byte < 0x20 || byte > 0x7E || byte == '"') printable = false;
        text += static_cast<char>(byte);
        char digits[4];
        std::snprintf(digits, sizeof digits, "%s%02X", i == 0 ? "" : " ", byte);
        hex += digits;
    }
    message += "it starts with ";
    message += printable ? "\"" + text + "\" (" + hex + ")" : "the bytes " + hex;
    if (size >= 12 && std::string(reinterpret_cast<const char*>(data), 4) == "RIFF" &&
        std::string(reinterpret_cast<const char*>(data) + 8, 4) == "WAVE") {
        message += ", a WAV file";
    }
    message += hint;
    return message;
}

}  // namespace ml
