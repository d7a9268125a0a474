#pragma once
// The song image built into the program, compiled at build time from
// data/placeholder.mid and data/placeholder_bank.toml.

#include <cstddef>
#include <cstdint>

namespace ml {

struct EmbeddedSong {
    const uint8_t* data;
    size_t size;
};

// The image lives in read-only data for the whole run of the program.
EmbeddedSong embeddedSongImage() noexcept;

}  // namespace ml
