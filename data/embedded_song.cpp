#include "data/embedded_song.h"

namespace ml {

// Generated at build time from meadowlights.mid and meadowlights.toml.
extern const unsigned char kEmbeddedSongBytes[];
extern const size_t kEmbeddedSongBytesSize;

EmbeddedSong embeddedSongImage() noexcept { return {kEmbeddedSongBytes, kEmbeddedSongBytesSize}; }

}  // namespace ml
