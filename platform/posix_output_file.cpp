// The export's output on POSIX systems: unnamed temporaries, signal-safe
// removal of named ones, and direct writes to anything that is not a
// regular file.

#include "platform/posix_output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_output_file.h"

namespace ml {

namespace {

constexpr size_t kBufferSize = 64 * 1024;  // bytes gathered before each write(2)
constexpr int kLinkHops = 40;              // symbolic links followed, as the kernel does
constexpr int kTagAttempts = 100;          // fresh temporary names tried before giving up

std::string errnoText(int code) { return std::strerror(code); }

// Named temporaries that a terminating signal must remove. The handler reads
// the slots without locks: a slot is filled first and published by its state.
struct CleanupSlot {
    std::atomic<int> state;  // 0 free, 1 being filled or emptied, 2 holds a name
    int folder;              // descriptor of the folder the name is in
    char name[NAME_MAX + 1];
};
constexpr int kCleanupSlots = 32;
CleanupSlot cleanupSlots[kCleanupSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots' states");

extern "C" void removeTemporariesAndExit(int signal) {
    for (CleanupSlot& slot : cleanupSlots) {
        if (slot.state.load() == 2) unlinkat(slot.folder, slot.name, 0);
    }
    _exit(128 + signal);
}

// Puts the removal on each terminating signal that the program leaves at
// its default; an ignored signal (nohup) or the program's own handler is
// kept. Looked at for every temporary, since the program may change its
// handlers between exports.
void installSignalCleanup() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = removeTemporariesAndExit;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        sigaddset(&action.sa_mask, SIGHUP);
        sigaction(signal, &action, nullptr);
    }
}

// Claims a slot for `name` in `folder`; -1 when all are taken (the file is
// then only removed on an orderly failure).
int registerTemporary(int folder, const std::string& name) {
    installSignalCleanup();
    if (name.size() > NAME_MAX) return -1;
    for (int i = 0; i < kCleanupSlots; ++i) {
        int expected = 0;
        if (!cleanupSlots[i].state.compare_exchange_strong(expected, 1)) continue;
        cleanupSlots[i].folder = folder;
        std::memcpy(cleanupSlots[i].name, name.c_str(), name.size() + 1);
        cleanupSlots[i].state.store(2);
        return i;
    }
    return -1;
}

void releaseTemporary(int& slot) {
    if (slot >= 0) cleanupSlots[slot].state.store(0);
    slot = -1;
}

// Writes all of `size` bytes, through interruptions and short writes.
bool writeAll(int fd, const uint8_t* bytes, size_t size, int& code) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            code = errno;
            return false;
        }
        if (n == 0) {
            code = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name finally written: `path` with every symbolic link on its last
// component followed (a link may name a file that does not exist yet).
bool followLinks(std::string& path, std::string& error) {
    for (int hop = 0; hop <= kLinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            error = "cannot follow the link " + path + ": " + errnoText(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        const std::string next(target.data(), static_cast<size_t>(n));
        path = next[0] == '/' || path.find('/') == std::string::npos ? next : folderOf(path) + "/" + next;
    }
    error = "cannot follow the link " + path + ": " + errnoText(ELOOP);
    return false;
}

size_t nameLimit(int folder) {
    const long limit = fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// Whether `entry` is a temporary that an earlier export to `base` left
// behind: its name has our pattern for that target, and it is a regular file
// of this user with one name, held by no running export (each holds a lock on
// its file), that starts as a WAV file does. A match is removed.
void removeIfStale(int folder, const std::string& prefix, const char* entry) {
    const size_t length = std::strlen(entry);
    constexpr size_t kTagLength = 6;
    const std::string suffix = ".part";
    if (length != prefix.size() + kTagLength + suffix.size()) return;
    if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return;
    if (std::strcmp(entry + prefix.size() + kTagLength, suffix.c_str()) != 0) return;
    for (size_t i = 0; i < kTagLength; ++i) {
        const char c = entry[prefix.size() + i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return;
    }
    const int fd = openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    uint8_t head[12] = {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        unlinkat(folder, entry, 0);
    }
    close(fd);
}

void removeStaleTemporaries(int folder, const std::string& base, size_t limit) {
    // The pattern's fixed part: everything before the tag.
    const std::string sample = temporaryNameFor(base, "aaaaaa", limit);
    const std::string prefix = sample.substr(0, sample.size() - std::string("aaaaaa.part").size());
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = fdopendir(listing);
    if (dir == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* entry = readdir(dir)) removeIfStale(folder, prefix, entry->d_name);
    closedir(dir);
}

// Gathers bytes and writes them in large pieces; the first failure is kept.
class BufferedFd {
public:
    explicit BufferedFd(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

    bool write(const void* bytes, size_t size, int& code) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        if (buffer_.size() + size > kBufferSize && !flush(code)) return false;
        if (size >= kBufferSize) return writeAll(fd_, p, size, code);
        buffer_.insert(buffer_.end(), p, p + size);
        return true;
    }

    bool flush(int& code) {
        const bool ok = writeAll(fd_, buffer_.data(), buffer_.size(), code);
        buffer_.clear();
        return ok;
    }

    int fd() const { return fd_; }

private:
    int fd_;
    std::vector<uint8_t> buffer_;
};

// A device, FIFO, socket or standard output: written as it goes.
class DirectOutput final : public OutputFile {
public:
    DirectOutput(int fd, std::string name, bool owned) : out_(fd), name_(std::move(name)), owned_(owned) {}
    ~DirectOutput() override {
        if (owned_ && out_.fd() >= 0) close(out_.fd());
    }

    bool write(const void* bytes, size_t size, std::string& error) override {
        int code = 0;
        if (out_.write(bytes, size, code)) return true;
        error = "cannot write " + name_ + ": " + errnoText(code);
        return false;
    }

    bool prepare(std::string& error) override {
        int code = 0;
        if (out_.flush(code)) return true;
        error = "cannot write " + name_ + ": " + errnoText(code);
        return false;
    }

    bool commit(std::string& error) override {
        int code = 0;
        bool ok = out_.flush(code);
        if (owned_) {
            const int fd = out_.fd();
            out_ = BufferedFd(-1);
            if (close(fd) != 0 && ok) {
                code = errno;
                ok = false;
            }
        }
        if (!ok) error = "cannot write " + name_ + ": " + errnoText(code);
        return ok;
    }

private:
    BufferedFd out_;
    std::string name_;
    bool owned_;
};

// A regular file, or a name not yet taken: written beside it, then renamed
// over it.
class ReplacingOutput final : public OutputFile {
public:
    ReplacingOutput(int folder, int fd, std::string target, std::string base, std::string temporary, int slot,
                    bool keepMode, const struct stat& old, bool exchange)
        : folder_(folder), out_(fd), target_(std::move(target)), base_(std::move(base)),
          temporary_(std::move(temporary)), slot_(slot), keepMode_(keepMode), old_(old), exchange_(exchange) {}

    ~ReplacingOutput() override {
        if (out_.fd() >= 0) close(out_.fd());
        if (!temporary_.empty()) unlinkat(folder_, temporary_.c_str(), 0);
        releaseTemporary(slot_);
        releaseTemporary(keptSlot_);  // an earlier file that could not be put back stays under its second name
        close(folder_);
    }

    bool write(const void* bytes, size_t size, std::string& error) override {
        int code = 0;
        if (out_.write(bytes, size, code)) return true;
        error = "cannot write " + describe() + ": " + errnoText(code);
        return false;
    }

    bool prepare(std::string& error) override {
        if (prepared_) return true;
        const int fd = out_.fd();
        int code = 0;
        // A full disk often shows only here, with the last buffered bytes or
        // when the file system writes the data out.
        bool written = out_.flush(code);
        if (written && fsync(fd) != 0) {
            code = errno;
            written = false;
        }
        if (!written) {
            error = "cannot write " + describe() + ": " + errnoText(code);
            return false;
        }
        if (keepMode_) {
            if (geteuid() == 0) (void)!fchown(fd, old_.st_uid, old_.st_gid);
            else (void)!fchown(fd, static_cast<uid_t>(-1), old_.st_gid);
            if (fchmod(fd, old_.st_mode & 07777) != 0) {
                error = "cannot give " + describe() + " the mode of " + target_ + ": " + errnoText(errno);
                return false;
            }
        }
        if (temporary_.empty() && !linkUnnamed(fd, error)) return false;
        prepared_ = true;
        return true;
    }

    bool commit(std::string& error) override { return commitAs(false, error); }
    bool commitKeepingOld(std::string& error) override { return commitAs(true, error); }

    bool takeBack(std::string& error) override {
        const bool back = hadOld_ ? renameat(folder_, kept_.c_str(), folder_, base_.c_str()) == 0
                                  : unlinkat(folder_, base_.c_str(), 0) == 0;
        if (!back) {
            error = "cannot put back the earlier " + target_ +
                    (hadOld_ ? " (it is kept as " + folderOf(target_) + "/" + kept_ + ")" : "") + ": " +
                    errnoText(errno);
            return false;
        }
        kept_.clear();
        releaseTemporary(keptSlot_);
        fsync(folder_);
        return true;
    }

    void settle() override {
        if (!kept_.empty()) unlinkat(folder_, kept_.c_str(), 0);
        kept_.clear();
        releaseTemporary(keptSlot_);
    }

private:
    bool commitAs(bool keepOld, std::string& error) {
        if (!prepare(error)) return false;
        const int fd = out_.fd();
        // The target may have changed since it was opened; a special file
        // that appeared meanwhile is not replaced.
        struct stat now {};
        hadOld_ = fstatat(folder_, base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (hadOld_ && !S_ISREG(now.st_mode)) {
            error = "cannot replace " + target_ + ": it is no longer a regular file";
            return false;
        }
        // Renamed while still open and locked, so that no other export takes
        // it for a leftover in between.
        if (keepOld && hadOld_) {
            if (!swapKeepingOld(error)) return false;
        } else if (renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) != 0) {
            error = "cannot rename " + describe() + " to " + target_ + ": " + errnoText(errno);
            return false;
        }
        temporary_.clear();
        releaseTemporary(slot_);
        out_ = BufferedFd(-1);
        const bool closed = close(fd) == 0;
        fsync(folder_);  // the new name itself; the data is already safe
        if (!closed) {
            error = "cannot write " + target_ + ": " + errnoText(errno);
            return false;
        }
        return true;
    }

    // The new file takes the target's name while the earlier one keeps a
    // name beside it: swapped in one step where the file system can (the
    // temporary's name then holds the earlier file), else a second link to
    // the earlier file first, else the earlier file moved aside first.
    bool swapKeepingOld(std::string& error) {
        if (exchange_ && renameat2(folder_, temporary_.c_str(), folder_, base_.c_str(), RENAME_EXCHANGE) == 0) {
            kept_ = temporary_;
            keptSlot_ = slot_;  // the earlier file under that name goes if a signal ends the program
            slot_ = -1;
            return true;
        }
        const size_t limit = nameLimit(folder_);
        bool linked = false;
        for (int attempt = 0; attempt < kTagAttempts && kept_.empty(); ++attempt) {
            const std::string name = temporaryNameFor(base_, temporaryTag(), limit);
            keptSlot_ = registerTemporary(folder_, name);
            if (linkat(folder_, base_.c_str(), folder_, name.c_str(), 0) == 0) {
                kept_ = name;
                linked = true;
            } else if (errno == EEXIST || renameat(folder_, base_.c_str(), folder_, name.c_str()) != 0) {
                const int code = errno;
                releaseTemporary(keptSlot_);
                if (code != EEXIST) {
                    error = "cannot keep the earlier " + target_ + " aside: " + errnoText(code);
                    return false;
                }
            } else {
                kept_ = name;
            }
        }
        if (kept_.empty()) {
            error = "cannot keep the earlier " + target_ + " aside: " + errnoText(EEXIST);
            return false;
        }
        if (renameat(folder_, temporary_.c_str(), folder_, base_.c_str()) == 0) return true;
        const int code = errno;
        if (linked) unlinkat(folder_, kept_.c_str(), 0);
        else renameat(folder_, kept_.c_str(), folder_, base_.c_str());
        kept_.clear();
        releaseTemporary(keptSlot_);
        error = "cannot rename " + describe() + " to " + target_ + ": " + errnoText(code);
        return false;
    }

    std::string describe() const { return temporary_.empty() ? "the new " + target_ : folderOf(target_) + "/" + temporary_; }

    // Gives the unnamed file a temporary name of its own beside the target.
    bool linkUnnamed(int fd, std::string& error) {
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        const size_t limit = nameLimit(folder_);
        for (int attempt = 0; attempt < kTagAttempts; ++attempt) {
            const std::string name = temporaryNameFor(base_, temporaryTag(), limit);
            slot_ = registerTemporary(folder_, name);
            if (linkat(AT_FDCWD, source.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporary_ = name;
                return true;
            }
            const int code = errno;
            releaseTemporary(slot_);
            if (code != EEXIST) {
                error = "cannot name the new " + target_ + ": " + errnoText(code);
                return false;
            }
        }
        error = "cannot name the new " + target_ + ": " + errnoText(EEXIST);
        return false;
    }

    int folder_;
    BufferedFd out_;
    std::string target_;
    std::string base_;
    std::string temporary_;  // empty while the file has no name
    int slot_;
    bool keepMode_;
    struct stat old_;
    bool exchange_;
    bool prepared_ = false;  // the bytes are on the disk and the file has a temporary name
    bool hadOld_ = false;    // the target existed when committed
    std::string kept_;       // the earlier file's name beside the target, until settled
    int keptSlot_ = -1;
};

std::unique_ptr<OutputFile> openReplacing(const std::string& target, bool exists, const struct stat& old,
                                          const PosixOutputOptions& options, std::string& error) {
    const std::string folderName = folderOf(target);
    const std::string base = baseOf(target);
    const int folder = open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = "cannot write " + target + ": " + errnoText(errno);
        return nullptr;
    }
    // A new file gets the usual mode for new files (the umask applies); an
    // existing file's mode is put on the finished file.
    const mode_t mode = exists ? 0600 : 0666;
    const size_t limit = nameLimit(folder);
    removeStaleTemporaries(folder, base, limit);
    if (options.unnamedTemporary) {
        const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        // Naming it later goes through /proc; without that, use a named temporary.
        if (fd >= 0 && access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0) {
            flock(fd, LOCK_EX | LOCK_NB);
            return std::make_unique<ReplacingOutput>(folder, fd, target, base, std::string(), -1, exists, old,
                                                     options.exchange);
        }
        if (fd >= 0) close(fd);
    }
    int code = EEXIST;
    for (int attempt = 0; attempt < kTagAttempts && code == EEXIST; ++attempt) {
        const std::string name = temporaryNameFor(base, temporaryTag(), limit);
        // Registered before it exists, so that a signal cannot come between.
        int slot = registerTemporary(folder, name);
        const int fd = openat(folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            flock(fd, LOCK_EX | LOCK_NB);
            return std::make_unique<ReplacingOutput>(folder, fd, target, base, name, slot, exists, old, options.exchange);
        }
        code = errno;
        releaseTemporary(slot);
    }
    error = "cannot create a file beside " + target + ": " + errnoText(code);
    close(folder);
    return nullptr;
}

}  // namespace

std::unique_ptr<OutputFile> openPosixOutputFile(const char* name, std::string& error,
                                                const PosixOutputOptions& options) {
    std::string target = name != nullptr ? name : "";
    if (target.empty()) {
        error = "no file name given";
        return nullptr;
    }
    // A signal during any export ends the program the same way, whether or
    // not there is a named temporary to remove.
    installSignalCleanup();
    if (target == "-") return std::make_unique<DirectOutput>(STDOUT_FILENO, "standard output", false);
    // A name that ends at a pipe, a socket or a device is opened as it is:
    // the links on the way may be the kernel's own (/dev/stdout names
    // /proc/self/fd/1, whose "target" pipe:[...] names nothing), and nothing
    // is written beside them anyway.
    struct stat through {};
    if (stat(target.c_str(), &through) == 0 && !S_ISREG(through.st_mode) && !S_ISDIR(through.st_mode)) {
        const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + target + ": " + errnoText(errno);
            return nullptr;
        }
        return std::make_unique<DirectOutput>(fd, target, true);
    }
    if (!followLinks(target, error)) return nullptr;

    struct stat st {};
    if (stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot write " + target + ": " + errnoText(errno);
            return nullptr;
        }
        return openReplacing(target, false, st, options, error);
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot write " + target + ": " + errnoText(EISDIR);
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        // A file the user may not write is not replaced behind its back.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            error = "cannot write " + target + ": " + errnoText(errno);
            return nullptr;
        }
        return openReplacing(target, true, st, options, error);
    }
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + target + ": " + errnoText(errno);
        return nullptr;
    }
    return std::make_unique<DirectOutput>(fd, target, true);
}

std::unique_ptr<OutputFile> openPlatformOutputFile(const char* name, std::string& error) {
    return openPosixOutputFile(name, error);
}

// The terminating signals wait while the files take their names, so that a
// signal cannot end the program between two of them; one that came meanwhile
// (and is not ignored) takes them all back before it acts.
bool commitPlatformOutputsTogether(const std::vector<OutputFile*>& outputs, std::string& error) {
    sigset_t terminating, old;
    sigemptyset(&terminating);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&terminating, signal);
    pthread_sigmask(SIG_BLOCK, &terminating, &old);
    const bool ok = commitTogether(outputs, error, [] {
        sigset_t pending;
        if (sigpending(&pending) != 0) return false;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            if (sigismember(&pending, signal) == 1 && sigaction(signal, nullptr, &action) == 0 &&
                ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_IGN)) {
                return true;
            }
        }
        return false;
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace ml
