#pragma once
// A private PulseAudio server for tests: its own runtime folder, one null sink
// at a chosen rate, and a recorder on the sink's monitor. The program under
// test reaches it through the environment, as it would reach the user's.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ml::test {

class SoundServer {
public:
    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts the server with a null sink at `rate` Hz; on failure `why` says
    // what went wrong (see serverMustRun).
    bool start(int rate, std::string& why);
    void stop();
    // Kills the server, as a crash or an unplugged device would end it, and
    // starts it again on the same address.
    bool restart(std::string& why);
    // Sends `signal` to the server: SIGSTOP and SIGCONT pause and resume it,
    // SIGKILL ends it for good (as a crash would) without a restart.
    void signalServer(int signal);
    // Points SDL in this process at the server.
    void useForSdl() const;
    // Environment for a child process that should play through the server.
    std::vector<std::string> clientEnvironment() const;

    // Records the sink's monitor as raw 16-bit stereo at the sink's rate
    // into `file`; returns once data arrives.
    bool startRecording(const std::string& file, std::string& why);
    void stopRecording();

    const std::string& folder() const { return folder_; }
    int rate() const { return rate_; }

private:
    std::vector<std::string> serverEnvironment() const;
    bool launch(std::string& why);

    std::string folder_;
    int rate_ = 0;
    pid_t server_ = -1;
    pid_t recorder_ = -1;
};

// True under CI=true, where a test whose sound server cannot start fails
// instead of skipping: a machine that is meant to run every test must not
// pass with them unrun.
bool serverMustRun();

// In a fixture's SetUp: starts `server` at `rate` Hz, or ends the test with
// the reason, as a failure under CI=true and as a skip elsewhere.
#define ML_START_SOUND_SERVER(server, rate)                                                                   \
    do {                                                                                                      \
        std::string whyNot;                                                                                   \
        if (!(server).start((rate), whyNot)) {                                                                \
            if (::ml::test::serverMustRun()) FAIL() << "the sound server cannot start (CI=true): " << whyNot; \
            GTEST_SKIP() << "skipped, the sound server cannot start: " << whyNot;                            \
        }                                                                                                     \
    } while (false)

// Every core kept busy by other processes while the object lives, for tests
// that show playback keeps up under load.
class BusyCores {
public:
    BusyCores();
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Spawns `argv` with `env`, stdout to `outFile` (if not empty) and stderr to
// `errFile` (if not empty); -1 on failure.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outFile = {}, const std::string& errFile = {});
// Sends `signal` and waits up to `seconds` for the exit, then kills.
int stopProcess(pid_t pid, int signal, double seconds);
// The program's path if it is on PATH, else empty.
std::string findProgram(const std::string& name);
// The whole file, or empty.
std::vector<char> readFile(const std::string& path);
// A fresh folder under the temporary folder.
std::string makeTempFolder(const std::string& prefix);
void removeFolder(const std::string& path);

}  // namespace ml::test
