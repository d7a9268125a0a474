/*
 * Supplies the version as a string literal, which callers may keep but must not free.
 */
#include "player/version.h"

const char* ml::versionString() noexcept { return "0.1.0"; }
