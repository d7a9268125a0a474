// meadowlights-render where its behaviour depends on a terminal: the progress
// bar appears only when standard error is one and -q is not given, and the
// WAV bytes never go to a terminal on standard output. The program runs on
// a pseudo-terminal made for the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::string terminal;  // everything the program wrote to the terminal
    std::string piped;     // what went to the pipe, where one was asked for
};

enum class Pipe { None, Stdout, Stderr };

// Runs the program with standard input, output and error on a fresh
// pseudo-terminal, except the stream named by `pipe`, which goes to a pipe.
ProgramRun runOnTerminal(const std::vector<std::string>& args, Pipe pipe = Pipe::None) {
    ProgramRun run;
    int pipeEnds[2] = {-1, -1};
    if (pipe != Pipe::None && ::pipe(pipeEnds) != 0) return run;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return run;
    if (child == 0) {
        if (pipe != Pipe::None) {
            dup2(pipeEnds[1], pipe == Pipe::Stdout ? STDOUT_FILENO : STDERR_FILENO);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pipe != Pipe::None) close(pipeEnds[1]);
    char buffer[4096];
    bool terminalOpen = true, pipeOpen = pipe != Pipe::None;
    while (terminalOpen || pipeOpen) {
        pollfd fds[2] = {{master, POLLIN, 0}, {pipeOpen ? pipeEnds[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, 20000) <= 0) break;
        if (terminalOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) run.terminal.append(buffer, static_cast<size_t>(n));
            else terminalOpen = false;  // EIO once the child and its terminal are gone
        }
        if (pipeOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
            if (n > 0) run.piped.append(buffer, static_cast<size_t>(n));
            else pipeOpen = false;
        }
    }
    close(master);
    if (pipe != Pipe::None) close(pipeEnds[0]);
    waitpid(child, &run.status, 0);
    return run;
}

struct TerminalTest : testing::Test {
    fs::path dir;
    void SetUp() override {
        std::string pattern = testing::TempDir() + "terminal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::string> render(std::initializer_list<std::string> extra) {
        std::vector<std::string> args = {MEADOWLIGHTS_RENDER, MEADOWLIGHTS_SHORT_SONG, "--seed", "1", "--threads", "1"};
        args.insert(args.end(), extra);
        return args;
    }
};

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST_F(TerminalTest, ProgressBarOnATerminalIsDrawnAndClearedAway) {
    const fs::path out = dir / "song.wav";
    const ProgramRun run = runOnTerminal(render({"-o", out.string()}));
    ASSERT_TRUE(exitedWith(run.status, 0)) << run.terminal;
    EXPECT_NE(run.terminal.find("\r["), std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.find(" s left"), std::string::npos) << run.terminal;
    // The bar is blanked with spaces (no escape sequence, which not every
    // console takes) before the summary, so the summary starts a clean line.
    const size_t clear = run.terminal.rfind("\r" + std::string(20, ' '));
    ASSERT_NE(clear, std::string::npos) << run.terminal;
    EXPECT_LT(run.terminal.rfind("\r["), clear);
    EXPECT_EQ(run.terminal.find('\033'), std::string::npos) << run.terminal;
    const size_t summary = run.terminal.find('\r', clear + 1);
    ASSERT_NE(summary, std::string::npos) << run.terminal;
    EXPECT_EQ(run.terminal.find_first_not_of(' ', clear + 1), summary) << "only spaces between the two returns";
    EXPECT_GT(run.terminal.size(), summary + 4) << "no summary after the bar";
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(TerminalTest, QuietPrintsNothingOnATerminal) {
    const fs::path out = dir / "song.wav";
    for (const char* flag : {"-q", "--quiet"}) {
        SCOPED_TRACE(flag);
        const ProgramRun run = runOnTerminal(render({flag, "-o", out.string()}));
        ASSERT_TRUE(exitedWith(run.status, 0)) << run.terminal;
        EXPECT_EQ(run.terminal, "");
        EXPECT_TRUE(fs::exists(out));
    }
}

TEST_F(TerminalTest, NoProgressBarWhenStandardErrorIsNotATerminal) {
    const fs::path out = dir / "song.wav";
    const ProgramRun run = runOnTerminal(render({"-o", out.string()}), Pipe::Stderr);
    ASSERT_TRUE(exitedWith(run.status, 0)) << run.piped;
    EXPECT_EQ(run.piped.find('\r'), std::string::npos) << run.piped;
    EXPECT_EQ(run.piped.find("\033["), std::string::npos) << run.piped;
    EXPECT_NE(run.piped, "") << "the summary still goes to standard error";
}

TEST_F(TerminalTest, WaveBytesAreNotWrittenToATerminal) {
    const ProgramRun refused = runOnTerminal(render({"-o", "-"}));
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) != 0) << refused.terminal;
    EXPECT_NE(refused.terminal.find("standard output is a terminal; redirect it or name a file with --out"),
              std::string::npos)
        << refused.terminal;
    EXPECT_EQ(refused.terminal.find("RIFF"), std::string::npos);

    // Standard output on a pipe, standard error still on the terminal: written.
    const ProgramRun piped = runOnTerminal(render({"-o", "-"}), Pipe::Stdout);
    ASSERT_TRUE(exitedWith(piped.status, 0)) << piped.terminal;
    ASSERT_GE(piped.piped.size(), 44u);
    EXPECT_EQ(piped.piped.substr(0, 4), "RIFF");
    EXPECT_EQ(piped.terminal.find("RIFF"), std::string::npos);
}

}  // namespace
