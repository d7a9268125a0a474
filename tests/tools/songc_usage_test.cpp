// meadowlights-songc's usage errors: exit status 2, nothing on standard
// output, and on standard error the one line that says what is wrong with the
// command line, then the pointer to --help (not just any text).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Result runIn(const fs::path& dir, const std::string& arguments) {
    const std::string command = "cd '" + dir.string() + "' && '" + MEADOWLIGHTS_SONGC + "' " + arguments +
                                " >out.txt 2>err.txt";
    Result r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    return r;
}

TEST(SongcUsage, EachMistakeIsNamedAndPointsToHelp) {
    std::string pattern = testing::TempDir() + "songc-usage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    fs::copy_file(MEADOWLIGHTS_SHORT_SONG, dir / "song.mid");
    struct Case { const char* arguments; const char* reason; };
    const Case kCases[] = {
        {"", "name a MIDI file to compile (see --help)"},
        {"song.mid", "name the image to write with -o, or use --check"},
        {"--frobnicate", "The following argument was not expected: --frobnicate"},
        {"--decompile x.img", "--decompile needs -o FOLDER"},
        {"song.mid --markdown -o x", "--markdown goes with --list-parameters"},
        {"--list-parameters song.mid", "--list-parameters takes no files"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.arguments);
        const Result r = runIn(dir, c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.reason) + "\nRun with --help for more information.\n");
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
    fs::remove_all(dir);
}

}  // namespace
