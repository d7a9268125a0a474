#include "data/embedded_song.h"

namespace ml {

// Generated at build time from placeholder.mid and placeholder_bank.toml.
extern const unsigned char kEmbeddedSongBytes[];
extern const size_t kEmbeddedSongBytesSize;

EmbeddedSong embeddedSongImage() noexcept { return {kEmbeddedSongBytes, kEmbeddedSongBytesSize}; }

}  // namespace ml
