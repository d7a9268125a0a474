// The command-line tools as a user runs them: exit status, what goes to
// standard output and what to standard error, and the words of the messages.
// Playing goes through SDL's disk driver, so no sound device is needed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sound_server.h"
#include "support/test_songs.h"

namespace ml {
namespace {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0.0;
};

class Tools {
public:
    Tools() : folder_(test::makeTempFolder("meadowlights-cli-")) {}
    ~Tools() { test::removeFolder(folder_); }
    const std::string& folder() const { return folder_; }

    // An argument "<FILE" is not passed: FILE becomes standard input.
    ToolResult run(const std::string& program, const std::vector<std::string>& args, double limit = 20.0) const {
        std::vector<std::string> argv{program};
        std::string input;
        for (const std::string& a : args) {
            if (a.rfind("<", 0) == 0)
                input = expand(a.substr(1));
            else
                argv.push_back(expand(a));
        }
        if (!input.empty()) {
            // Through the shell, which opens the file as standard input.
            std::string command = "exec";
            for (const std::string& a : argv) command += " '" + a + "'";
            argv = {"/bin/sh", "-c", command + " < '" + input + "'"};
        }
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + folder_, "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + folder_ + "/played.raw"};
        for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = test::spawnProcess(argv, env, folder_ + "/stdout", folder_ + "/stderr");
        ToolResult r;
        if (pid <= 0) return r;
        const int status = test::stopProcess(pid, 0, limit);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const auto out = test::readFile(folder_ + "/stdout");
        const auto err = test::readFile(folder_ + "/stderr");
        r.out.assign(out.begin(), out.end());
        r.err.assign(err.begin(), err.end());
        return r;
    }

    // "{dir}" in an argument stands for the test's folder, "{short}" for a
    // ten-second MIDI file.
    std::string expand(std::string arg) const {
        for (size_t at; (at = arg.find("{dir}")) != std::string::npos;) arg.replace(at, 5, folder_);
        for (size_t at; (at = arg.find("{short}")) != std::string::npos;) arg.replace(at, 7, MEADOWLIGHTS_SHORT_SONG);
        return arg;
    }

private:
    std::string folder_;
};

constexpr const char* kRender = MEADOWLIGHTS_RENDER;
constexpr const char* kPlay = MEADOWLIGHTS_PLAY;
constexpr const char* kSongc = MEADOWLIGHTS_SONGC;

// An expectation for one stream: kEmpty, kAny, or text it must hold.
constexpr const char* kEmpty = nullptr;
constexpr const char* kAny = "";

struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
    double within = 20.0;          // seconds the run may take
    const char* absent = nullptr;  // text stderr must not hold
};

void expectStream(const std::string& text, const char* expected, const char* name) {
    if (expected == kEmpty) {
        EXPECT_EQ(text, "") << name << " should be empty";
    } else if (expected[0] != '\0') {
        EXPECT_NE(text.find(expected), std::string::npos) << name << " lacks \"" << expected << "\":\n" << text;
    }
}

TEST(CommandLine, StatusOutputAndMessages) {
    Tools tools;
    const std::string dir = tools.folder();
    std::ofstream(dir + "/garbage.song") << "not a song image";
    // A bank whose program 0 holds a pan the synthesizer cannot compute with.
    std::ofstream(dir + "/badpan.toml") << "[[program]]\nnumber = 0\nmidi = [0, 1]\nraw = { 0 = 200 }\n";
    std::filesystem::create_directory(dir + "/folder.song");
    {
        // One note held for four hours (2764800 ticks at 96 per beat and 120
        // beats per minute): a sound file whose song no player plays.
        std::ofstream four(dir + "/four-hours.mid", std::ios::binary);
        four.write("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\x0f\0\x90\x3c\x40\x81\xa8\xe0\0\x80\x3c\0\0\xff\x2f\0", 37);
    }
    {
        // The start of a WAV file: "RIFF", a length, "WAVE".
        std::ofstream wave(dir + "/a.wav", std::ios::binary);
        wave.write("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    }
    {
        // A song image of one note held for four hours (2764800 ticks at 96
        // a beat and 120 beats a minute): refused by the player's dry run,
        // at offset 0 as a header's fault would be, yet an image.
        SongData song = test::emptySong();
        song.channels[0].notes = {{0, 60, 100}, {2764800, 60, 0}};
        song.endTick = 2764800;
        const std::vector<uint8_t> image = test::imageOf(song);
        std::ofstream(dir + "/long.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    // A file far larger than a song image may be, without using the disk: it
    // must be refused before it is read.
    std::filesystem::resize_file((std::ofstream(dir + "/huge.song"), dir + "/huge.song"), 5ull << 30);
    // A pipe that never ends.
    ASSERT_EQ(::mkfifo((dir + "/endless.song").c_str(), 0600), 0);
    // The shell opens it after the spawn: opening a pipe waits for its reader.
    const pid_t writer = test::spawnProcess({"/bin/sh", "-c", "exec yes > \"$0\"", dir + "/endless.song"},
                                            {"PATH=/usr/bin:/bin"});

    // Exports render a ten-second song, so that each is short even in a
    // sanitizer build (the embedded song lasts almost four minutes).
    const std::string kShortSong = MEADOWLIGHTS_SHORT_SONG;
    const Case kCases[] = {
        // Help, version, usage errors.
        {"render help", kRender, {"--help"}, 0, "(default: \"velmora mz4004 - meadowlights.wav\")", kEmpty},
        {"render help ranges", kRender, {"--help"}, 0, "whole number from 0 to 4294967295", kEmpty},
        {"play help ranges", kPlay, {"--help"}, 0, "a number above 0 and at most 10800", kEmpty},
        {"render version", kRender, {"--version"}, 0, "meadowlights-render ", kEmpty},
        {"play version", kPlay, {"--version"}, 0, "meadowlights-play ", kEmpty},
        {"unknown option", kRender, {"--no-such-option"}, 2, kEmpty, "--no-such-option"},
        {"play unknown option", kPlay, {"--no-such-option"}, 2, kEmpty, "--no-such-option"},
        {"quiet and verbose", kRender, {"-q", "-v", "--info"}, 2, kEmpty, "--quiet"},
        // Seeds: decimal digits only, 0 to 2^32 − 1.
        {"empty seed", kRender, {"--seed", "", "--info"}, 2, kEmpty, "'' is not a whole number"},
        {"seed with a space", kRender, {"--seed", " 5", "--info"}, 2, kEmpty, "' 5' is not a whole number"},
        {"hexadecimal seed", kRender, {"--seed", "0x10", "--info"}, 2, kEmpty, "'0x10' is not"},
        {"negative seed", kPlay, {"--seed", "-1"}, 2, kEmpty, "--seed"},
        {"seed too large", kRender, {"--seed", "4294967296", "--info"}, 2, kEmpty, "too large"},
        {"threads with a space", kRender, {"--threads", " 4", "--info"}, 2, kEmpty, "' 4' is not a whole number"},
        {"hexadecimal threads", kRender, {"--threads", "0x4", "--info"}, 2, kEmpty, "'0x4' is not"},
        {"largest seed", kRender, {"--seed", "4294967295", "--info"}, 0, "ticks per beat", kEmpty},
        {"seed with leading zeros", kRender, {"--seed", "007", "--info"}, 0, "ticks per beat", kEmpty},
        // Seconds: finite, above 0, at most the longest song, in plain words.
        {"seconds nan", kPlay, {"--seconds", "nan"}, 2, kEmpty, "'nan' is not a number of seconds above 0"},
        {"seconds inf", kPlay, {"--seconds", "inf"}, 2, kEmpty, "'inf' is not"},
        {"seconds 0", kPlay, {"--seconds", "0"}, 2, kEmpty, "above 0 and at most 10800"},
        {"seconds too many", kPlay, {"--seconds", "10800.5"}, 2, kEmpty, "out of range"},
        {"seconds with exponent", kPlay, {"--seconds", "1e3"}, 2, kEmpty, "'1e3' is not"},
        {"seconds negative", kPlay, {"--seconds", "-1"}, 2, kEmpty, "--seconds"},
        // Where the output goes: data on stdout, summary on stderr.
        {"info on stdout", kRender, {"--info"}, 0, "ticks per beat", kEmpty},
        {"summary on stderr", kRender, {kShortSong, "--out", "{dir}/a.wav"}, 0, kEmpty, "frames written"},
        {"quiet export", kRender, {kShortSong, "-q", "--out", "{dir}/b.wav"}, 0, kEmpty, kEmpty},
        {"verbose export", kRender, {kShortSong, "-v", "--out", "{dir}/c.wav", "--seed", "3"}, 0, kEmpty,
         "example/song.mid ("},
        {"verbose info", kRender, {"-v", "--info"}, 0, "ticks per beat", kEmpty},
        {"play summary on stderr", kPlay, {"--seconds", "0.5"}, 0, kEmpty, "meadowlights-play: embedded song: 0:01 of 0:01 played"},
        // (SDL's disk driver announces itself on stderr.)
        {"quiet play", kPlay, {"-q", "--seconds", "0.5"}, 0, kEmpty, kAny, 20.0, "underruns"},
        // Inputs that are not song images.
        {"missing song", kRender, {"--song", "{dir}/missing.song", "--info"}, 1, kEmpty, "No such file"},
        {"play missing song", kPlay, {"--song", "{dir}/missing.song"}, 1, kEmpty, "cannot read"},
        {"folder as song", kRender, {"--song", "{dir}/folder.song", "--info"}, 1, kEmpty, "is a folder"},
        // Named by the MIDI file and the bank, not by offsets in the compiled image.
        {"a MIDI file the player refuses", kRender, {kShortSong, "--bank", "{dir}/badpan.toml", "--info"}, 1, kEmpty,
         "/badpan.toml: ", 20.0, "byte offset"},
        {"garbage song", kRender, {"--song", "{dir}/garbage.song", "--info"}, 1, kEmpty, "is not a MIDI file or a song image"},
        // Refused for its length, at no place in the image: still a MIDI file.
        {"a MIDI file too long to play", kPlay, {"{dir}/four-hours.mid"}, 1, kEmpty,
         "the song plays for more than 3 hours", 20.0, "is not a MIDI file"},
        {"a song image too long to play", kRender, {"{dir}/long.img", "--info"}, 1, kEmpty,
         "cannot open {dir}/long.img: the song plays for more than 3 hours", 20.0, "is not a MIDI file"},
        {"huge song", kRender, {"--song", "{dir}/huge.song", "--info"}, 1, kEmpty, "exceed the 16777216 bytes", 2.0},
        {"endless song", kRender, {"--song", "{dir}/endless.song", "--info"}, 1, kEmpty, "goes on past", 5.0},
        {"unreadable song", kRender, {"--song", "/proc/self/mem", "--info"}, 1, kEmpty, "Input/output error"},
        {"export into a missing folder", kRender, {"--out", "{dir}/no/such/x.wav"}, 1, kEmpty, "export failed"},
        // A file that is neither a MIDI file nor a song image is told by its
        // first bytes, not by what its bytes would mean in an image's header.
        {"wave file as song", kRender, {"{dir}/a.wav", "--info"}, 1, kEmpty,
         "a.wav is not a MIDI file or a song image: it starts with \"RIFF\" (52 49 46 46), a WAV file", 20.0,
         "ticks per beat"},
        {"wave file with a bank", kRender, {"{dir}/a.wav", "--bank", "{dir}/any.toml", "--info"}, 1, kEmpty,
         "a.wav is not a MIDI file or a song image", 20.0, "is a song image"},
        {"text as song", kPlay, {"{dir}/garbage.song"}, 1, kEmpty,
         "garbage.song is not a MIDI file or a song image: it starts with \"not \""},
        {"empty song", kRender, {"/dev/null", "--info"}, 1, kEmpty, "/dev/null is not a MIDI file or a song image: it is empty"},
        // - is standard input where a song is expected.
        {"song from standard input", kRender, {"-", "--info", "<{short}"}, 0, "song: standard input", kEmpty},
        {"not a song on standard input", kRender, {"-", "--info", "<{dir}/a.wav"}, 1, kEmpty,
         "standard input is not a MIDI file or a song image"},
        // --info writes no file: naming one is refused, not ignored.
        {"info with out", kRender, {"--info", "-o", "{dir}/d.wav"}, 2, kEmpty, "--info writes no file"},
        // The option parser's own phrases never reach the user; each message
        // is one line that says what to do.
        {"option without its value", kRender, {"--out"}, 2, kEmpty, "meadowlights-render: --out needs a value: --out FILE\n",
         20.0, "required"},
        {"song given twice", kRender, {"--song", "a.mid", "--song", "b.mid"}, 2, kEmpty,
         "--song is given more than once; give it once", 20.0, "At Most"},
        {"two songs", kPlay, {"a.mid", "b.mid"}, 2, kEmpty, "unexpected 'b.mid': give one SONG at most", 20.0,
         "not expected"},
        {"threads not a number", kRender, {"--threads", "many", "--info"}, 2, kEmpty,
         "--threads: 'many' is not a whole number from 1 to 256", 20.0, "not in range"},
        {"threads out of range", kRender, {"--threads", "257", "--info"}, 2, kEmpty,
         "'257' is out of range: give a whole number from 1 to 256"},
        {"unknown option, one line", kRender, {"--bogus"}, 2, kEmpty,
         "meadowlights-render: unknown option '--bogus'; meadowlights-render --help lists the options\n", 20.0,
         "Try '"},
        {"quiet and verbose, one line", kPlay, {"-q", "-v"}, 2, kEmpty,
         "--quiet and --verbose exclude each other; give one of them", 20.0, "excludes"},
        {"help without parser notation", kRender, {"--help"}, 0, "  --threads N ", kEmpty},
        {"songc without its value", kSongc, {"-o"}, 2, kEmpty, "meadowlights-songc: --out needs a value: --out FILE\n",
         20.0, "required"},
        {"songc unknown option, once", kSongc, {"--bogus"}, 2, kEmpty, "meadowlights-songc: unknown option '--bogus'",
         20.0, "Run with --help"},
        {"songc takes --out", kSongc, {"{short}", "--out", "{dir}/e.img"}, 0, kEmpty, kEmpty},
        {"songc keeps --output", kSongc, {"{short}", "--output", "{dir}/f.img"}, 0, kEmpty, kEmpty},
        // A failure names the user's file, never a temporary, and the reason.
        {"songc into a missing folder", kSongc, {"{short}", "-o", "{dir}/nodir/x.img"}, 1, kEmpty,
         "meadowlights-songc: cannot write {dir}/nodir/x.img: No such file or directory", 20.0, ".part"},
        {"songc wave file", kSongc, {"{dir}/a.wav", "--check"}, 1, kEmpty,
         "a.wav is not a MIDI file: it starts with \"RIFF\""},
        {"songc from standard input", kSongc, {"-", "--check", "<{short}"}, 0, kEmpty, kEmpty},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = tools.run(c.program, c.args, c.within + 10.0);
        EXPECT_EQ(r.status, c.status) << r.err;
        expectStream(r.out, c.out, "stdout");
        expectStream(r.err, tools.expand(c.err == nullptr ? "" : c.err).c_str(), "stderr");
        if (c.err == kEmpty) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_LT(r.seconds, c.within);
        if (c.absent != nullptr) {
            EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
        }
        if (c.status != 0) {
            const std::string name = std::filesystem::path(c.program).filename().string();
            EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << "every error starts with the program's name:\n" << r.err;
        }
    }
    // Every line of every program's --help fits 80 columns.
    for (const char* program : {kRender, kPlay, kSongc}) {
        SCOPED_TRACE(program);
        const ToolResult r = tools.run(program, {"--help"});
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            if (end == std::string::npos) end = r.out.size();
            EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
            start = end + 1;
        }
    }
    test::stopProcess(writer, SIGKILL, 2.0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/b.wav"));
}

// Inputs are read whole before anything is written, so an output named as
// an input, through any name or link, would silently replace it.
TEST(CommandLine, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
    Tools tools;
    const std::string dir = tools.folder();
    std::filesystem::copy_file(MEADOWLIGHTS_SHORT_SONG, dir + "/song.mid");
    std::filesystem::create_symlink(dir + "/song.mid", dir + "/link.mid");
    std::filesystem::create_hard_link(dir + "/song.mid", dir + "/hard.mid");
    std::ofstream(dir + "/bank.toml") << "[[program]]\nnumber = 0\n";
    ASSERT_EQ(tools.run(kSongc, {"{dir}/song.mid", "-o", "{dir}/song.img"}).status, 0);
    std::filesystem::create_directory(dir + "/edit");
    std::filesystem::copy_file(dir + "/song.img", dir + "/edit/song.mid");
    const auto song = test::readFile(dir + "/song.mid");
    const auto bank = test::readFile(dir + "/bank.toml");
    const auto image = test::readFile(dir + "/song.img");

    const Case cases[] = {
        {"render over its song", kRender, {"{dir}/song.mid", "-o", "{dir}/song.mid"}, 2, kEmpty,
         "meadowlights-render: {dir}/song.mid is the song to render: the WAV file would replace it; name another file "
         "with --out\n"},
        {"render over its song by a link", kRender, {"{dir}/link.mid", "-o", "{dir}/song.mid"}, 2, kEmpty,
         "is the song to render"},
        {"render onto a hard link of its song", kRender, {"{dir}/song.mid", "-o", "{dir}/hard.mid"}, 2, kEmpty,
         "is the song to render"},
        {"render over its bank", kRender, {"{dir}/song.mid", "--bank", "{dir}/bank.toml", "-o", "{dir}/bank.toml"}, 2,
         kEmpty, "{dir}/bank.toml is the bank to render it with"},
        {"songc over its MIDI file", kSongc, {"{dir}/song.mid", "-o", "{dir}/./song.mid"}, 2, kEmpty,
         "meadowlights-songc: {dir}/./song.mid is the MIDI file to compile: the image would replace it; name another "
         "file with -o\n"},
        {"songc over its bank", kSongc, {"{dir}/song.mid", "--bank", "{dir}/bank.toml", "-o", "{dir}/bank.toml"}, 2,
         kEmpty, "is the bank to compile with"},
        {"decompile over its image", kSongc, {"--decompile", "{dir}/edit/song.mid", "-o", "{dir}/edit"}, 2, kEmpty,
         "{dir}/edit/song.mid is the image to decompile: the decompiled song.mid would replace it; give another "
         "folder with -o\n"},
        // What is not the input is written as before.
        {"songc beside its MIDI file", kSongc, {"{dir}/song.mid", "-o", "{dir}/other.img"}, 0, kEmpty, kEmpty},
        {"render to standard output", kRender, {"{dir}/song.mid", "-q", "-o", "-", "--seed", "1"}, 0, kAny, kEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = tools.run(c.program, c.args, c.within + 10.0);
        EXPECT_EQ(r.status, c.status) << r.err;
        expectStream(r.err, tools.expand(c.err == nullptr ? "" : c.err).c_str(), "stderr");
        EXPECT_EQ(test::readFile(dir + "/song.mid"), song);
        EXPECT_EQ(test::readFile(dir + "/bank.toml"), bank);
        EXPECT_EQ(test::readFile(dir + "/edit/song.mid"), image);
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/other.img"));
}

}  // namespace
}  // namespace ml
