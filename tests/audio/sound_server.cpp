/*
 * Runs a PulseAudio server and its recorder as child processes around one temporary folder, which
 * holds the socket, client configuration and logs. start makes the folder, then launch spawns the
 * server and polls its socket until a connection succeeds; restart reuses folder and rate, so
 * clients find the same address. The stored pids are -1 while there is no child to stop, and
 * stopProcess both ends and reaps a child. Recording and useForSdl rely on the folder, so they
 * come after a successful start.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace ml::test {

namespace {

using namespace std::chrono_literals;

// The result points into `strings`, which must outlive it unchanged. The closing null marks the
// end of the array for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Connecting proves that a server is listening; the socket file alone could be left over from a
// killed one.
bool socketAccepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

std::string tail(const std::string& path) {
    std::vector<char> text = readFile(path);
    std::string s(text.begin(), text.end());
    return s.size() > 600 ? s.substr(s.size() - 600) : s;
}

}  // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outFile, const std::string& errFile) {
    // posix_spawn takes non-const char pointers, hence the copies, which stay alive until it
    // returns.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = env;
    auto argp = cStrings(args);
    auto envp = cStrings(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child cannot read the test's terminal. With an
    // empty outFile or errFile the child keeps the test's own stream.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!outFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!errFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must already be a path, as findProgram returns
    // it. The child sees only the variables in `env`.
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int stopProcess(pid_t pid, int signal, double seconds) {
    // kill treats 0 and negative pids as process groups or, for -1, every process it may signal,
    // so a failed spawn's -1 must not get that far.
    if (pid <= 0) return -1;
    if (signal != 0) ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    // WNOHANG makes the wait a poll every 5 ms, and a successful poll also reaps the child. Past
    // the deadline SIGKILL cannot be ignored, so the blocking wait ends. The result is the raw
    // wait status, not an exit code.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = paths.find(':', start);
        const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = dir + "/" + name;
        // Empty PATH entries, which a shell takes as the current folder, are skipped. For
        // "/usr/bin:/bin" the second entry starts at 9, just past the colon at 8.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string makeTempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void removeFolder(const std::string& path) {
    // With an error code remove_all reports a failed removal there instead of throwing, which
    // matters because the destructor gets here through stop.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

bool serverMustRun() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

SoundServer::~SoundServer() { stop(); }

std::vector<std::string> SoundServer::serverEnvironment() const {
    const char* path = std::getenv("PATH");
    // Home, configuration, state and runtime paths all lead into the private folder, keeping the
    // server apart from the user's own.
    return {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "HOME=" + folder_,
        "XDG_RUNTIME_DIR=" + folder_,
        "XDG_CONFIG_HOME=" + folder_,
        "PULSE_RUNTIME_PATH=" + folder_,
        "PULSE_STATE_PATH=" + folder_,
        "PULSE_CLIENTCONFIG=" + folder_ + "/client.conf",
    };
}

std::vector<std::string> SoundServer::clientEnvironment() const {
    std::vector<std::string> env = serverEnvironment();
    env.push_back("PULSE_SERVER=unix:" + folder_ + "/native");
    env.push_back("SDL_AUDIODRIVER=pulseaudio");
    return env;
}

bool SoundServer::start(int rate, std::string& why) {
    const std::string program = findProgram("pulseaudio");
    if (program.empty()) {
        why = "no pulseaudio on PATH (scripts/setup.sh --test installs it)";
        return false;
    }
    folder_ = makeTempFolder("meadowlights-pulse-");
    if (folder_.empty()) {
        why = "cannot make a runtime folder";
        return false;
    }
    rate_ = rate;
    // A client must never start a server of its own behind the test's back.
    std::ofstream(folder_ + "/client.conf") << "autospawn = no\n";
    return launch(why);
}

bool SoundServer::restart(std::string& why) {
    // SIGKILL gives the server no chance to remove its socket file, so that is unlinked before
    // launch uses the same path again.
    if (server_ > 0) stopProcess(server_, SIGKILL, 5.0);
    server_ = -1;
    ::unlink((folder_ + "/native").c_str());
    return launch(why);
}

void SoundServer::signalServer(int signal) {
    if (server_ <= 0) return;
    // SIGKILL goes through stopProcess so the child is reaped and its pid forgotten; after other
    // signals the pid is kept.
    if (signal == SIGKILL) {
        stopProcess(server_, SIGKILL, 5.0);
        server_ = -1;
        return;
    }
    ::kill(server_, signal);
}

bool SoundServer::launch(std::string& why) {
    const std::string program = findProgram("pulseaudio");
    const std::string rateText = std::to_string(rate_);
    // -n skips the default startup script, leaving just the two modules named here, and the idle
    // time of -1 keeps the server up without clients.
    server_ = spawnProcess(
        {program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
         "--high-priority=no", "--log-target=stderr", "-L",
         "module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/native", "-L",
         "module-null-sink sink_name=meadowlights format=s16le channels=2 rate=" + rateText +
             " sink_properties=device.description=meadowlights"},
        serverEnvironment(), {}, folder_ + "/server.log");
    if (server_ < 0) {
        why = "cannot spawn " + program;
        return false;
    }
    // A loaded machine may take several seconds to bring a server up.
    for (int i = 0; i < 2000; ++i) {
        if (socketAccepts(folder_ + "/native")) return true;
        int status = 0;
        // A server that dies early is noticed at once instead of after the full 20 s. This wait
        // has reaped it, so the pid is cleared before stop could signal it. On a timeout the pid
        // stays, and stop ends the process.
        if (::waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            why = "the sound server " + program + " ended at start: " + tail(folder_ + "/server.log");
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    why = "the sound server " + program + " did not come up within 20 s: " + tail(folder_ + "/server.log");
    return false;
}

void SoundServer::useForSdl() const {
    for (const std::string& entry : clientEnvironment()) {
        // Splitting at the first '=' leaves any later one in the value.
        const size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

bool SoundServer::startRecording(const std::string& file, std::string& why) {
    const std::string program = findProgram("parec");
    if (program.empty()) {
        why = "no parec on PATH (scripts/setup.sh --test installs pulseaudio-utils)";
        return false;
    }
    std::vector<std::string> env = clientEnvironment();
    recorder_ = spawnProcess({program, "--device=meadowlights.monitor", "--format=s16le", "--channels=2",
                              "--rate=" + std::to_string(rate_), "--raw", "--latency-msec=20"},
                             env, file, folder_ + "/recorder.log");
    if (recorder_ < 0) {
        why = "cannot spawn parec";
        return false;
    }
    // Spawning already creates the file empty, so only a size above zero shows that sound data
    // arrives.
    for (int i = 0; i < 1000; ++i) {
        struct stat info{};
        if (::stat(file.c_str(), &info) == 0 && info.st_size > 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    why = "the recorder wrote nothing within 10 s: " + tail(folder_ + "/recorder.log");
    return false;
}

void SoundServer::stopRecording() {
    // SIGINT lets the recorder finish by itself, with SIGKILL after 3 s. Clearing the pid makes a
    // second call harmless.
    if (recorder_ > 0) stopProcess(recorder_, SIGINT, 3.0);
    recorder_ = -1;
}

void SoundServer::stop() {
    // The recorder ends while its server still runs, and the folder goes last because both write
    // logs into it. A repeated call finds no pids and an empty path, and does nothing.
    stopRecording();
    if (server_ > 0) stopProcess(server_, SIGTERM, 5.0);
    server_ = -1;
    removeFolder(folder_);
    folder_.clear();
}

BusyCores::BusyCores() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // One endless shell loop per online core, or two if the count is unavailable.
    for (long i = 0; i < (cores > 0 ? cores : 2); ++i)
        pids_.push_back(spawnProcess({"/bin/sh", "-c", "while :; do :; done"}, {"PATH=/usr/bin:/bin"}));
}

BusyCores::~BusyCores() {
    // A spawn that failed left -1 in the list, which stopProcess ignores.
    for (pid_t pid : pids_) stopProcess(pid, SIGKILL, 5.0);
}

}  // namespace ml::test
