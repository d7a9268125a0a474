// meadowlights-songc's usage errors: exit status 2, nothing on standard
// output, and on standard error exactly one line, starting with the program's
// name, that says what is wrong with the command line and what to do (not
// just any text, and no second hint after it).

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
        {"", "no MIDI file given: name one to compile (meadowlights-songc --help shows how)"},
        {"song.mid", "no image to write given: name it with -o FILE, or use --check"},
        {"--frobnicate", "unknown option '--frobnicate'; meadowlights-songc --help lists the options"},
        {"--decompile x.img", "--decompile needs -o FOLDER, the folder to write into"},
        {"song.mid --markdown -o x", "--markdown goes with --list-parameters; add it"},
        {"--list-parameters song.mid", "--list-parameters takes no files; leave out the file names"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.arguments);
        const Result r = runIn(dir, c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "meadowlights-songc: " + std::string(c.reason) + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
    fs::remove_all(dir);
}

}  // namespace
