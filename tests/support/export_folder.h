#pragma once
// Exports into a private folder through each of the export's openers, for the
// tests of the files an export leaves behind and of the steps of its commit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_output_file.h"
#include "player/output_file.h"
#include "player/song_player.h"
#include "support/test_songs.h"

namespace ml::test {

inline std::unique_ptr<OutputFile> openNamedTemporary(const char* name, std::string& error) {
    return openPosixOutputFile(name, error, PosixOutputOptions{false});
}
inline std::unique_ptr<OutputFile> openUnnamedTemporary(const char* name, std::string& error) {
    return openPosixOutputFile(name, error, PosixOutputOptions{true});
}

struct Opener {
    const char* name;
    OutputFileOpener open;
};
inline void PrintTo(const Opener& opener, std::ostream* out) { *out << opener.name; }

// The names in a folder, sorted, so that a stray temporary shows.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whole mode of the path itself (of a link, not of what it names): its
// type as well as its permission and special bits.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

// A fresh folder under the test's temporary directory, removed afterwards,
// and a player of a song image for the test to export from.
class ExportFolderTest : public testing::TestWithParam<Opener> {
protected:
    // Call it under ASSERT_NO_FATAL_FAILURE: without a folder there is no test.
    void makeFolderAndPlayer(const std::string& prefix, std::vector<uint8_t> image) {
        std::string pattern = testing::TempDir() + prefix + "-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        image_ = std::move(image);
        player_ = openPlayer(image_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::vector<uint8_t> image_;
    std::unique_ptr<SongPlayer> player_;
};

}  // namespace ml::test
