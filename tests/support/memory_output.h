#pragma once
// An export output that keeps the bytes in memory, for tests that look at
// exactly what the export wrote without going through a file.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "player/output_file.h"

namespace ml::test {

// The bytes of the last committed export through memoryOutput, and of the
// one in progress.
inline std::vector<uint8_t>& memoryOutputBytes() {
    static std::vector<uint8_t> bytes;
    return bytes;
}

class MemoryOutput final : public OutputFile {
public:
    bool write(const void* bytes, size_t size, std::string&) override {
        const auto* p = static_cast<const uint8_t*>(bytes);
        written_.insert(written_.end(), p, p + size);
        return true;
    }
    bool commit(std::string&) override {
        memoryOutputBytes() = std::move(written_);
        return true;
    }

private:
    std::vector<uint8_t> written_;
};

// An OutputFileOpener: every name goes to memory.
inline std::unique_ptr<OutputFile> memoryOutput(const char*, std::string&) {
    memoryOutputBytes().clear();
    return std::make_unique<MemoryOutput>();
}

}  // namespace ml::test
