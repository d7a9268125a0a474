#pragma once

namespace ml {
// The program's version, as the tools print it for --version.
const char* versionString() noexcept;
}
