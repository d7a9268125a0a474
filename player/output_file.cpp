// The portable output of the WAV export, on the standard library's files.

#include "player/output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ml {

namespace fs = std::filesystem;

namespace {

// Writes export bytes either straight to a stream or to a temporary beside the target that is
// renamed over it at commit. Opening resolves symbolic links, then picks one of the two by what
// the target is. Bytes flow through write() into the C stream's buffer, and errors that appear
// late are caught when the stream is flushed or closed. A group of outputs runs through prepare,
// commitKeepingOld, and then either settle or takeBack, with the earlier file kept under a second
// name in between.
constexpr int kLinkHops = 40;  // symbolic links followed before giving up, as the kernel does

// The fallback text is for library calls that fail without setting errno, which is why callers
// zero errno first.
std::string describeErrno(int code, const char* otherwise) { return code != 0 ? std::strerror(code) : otherwise; }

// Follows symbolic links from `path` to the name that is finally written:
// the path itself when it is none.
bool followLinks(fs::path& path, std::string& error) {
    // A chain of 40 links still resolves, because the last pass only checks the final name; a 41st
    // link, or a loop, ends in the error below.
    for (int hop = 0; hop <= kLinkHops; ++hop) {
        std::error_code code;
        const fs::file_status status = fs::symlink_status(path, code);
        // A name that does not exist yet also ends here as success, since a link may point at a
        // file still to be created.
        if (code || !fs::is_symlink(status)) return true;
        const fs::path next = fs::read_symlink(path, code);
        if (code) {
            error = "cannot follow the link " + path.string() + ": " + code.message();
            return false;
        }
        // A relative link counts from the folder that holds it: out/a.wav pointing to b.wav gives
        // out/b.wav.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    error = "cannot follow the link " + path.string() + ": too many levels of symbolic links";
    return false;
}

bool writeBytes(std::FILE* file, const std::string& name, const void* bytes, size_t size, std::string& error) {
    errno = 0;
    if (std::fwrite(bytes, 1, size, file) != size) {
        error = "cannot write " + name + ": " + describeErrno(errno, "write failed");
        return false;
    }
    return true;
}

// Flushes the file and, when `close`, closes it (file is then null), with
// every error reported: a full disk often shows only here, when the last
// buffered bytes go out.
bool finishFile(std::FILE*& file, bool close, const std::string& name, std::string& error) {
    errno = 0;
    // ferror also catches a failure in an earlier write that this flush would not repeat.
    bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
    int code = errno;
    if (close) {
        errno = 0;
        // Closing happens even after a failed flush, but its error is taken only if the flush
        // succeeded, so the first cause is the one reported.
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            code = errno;
        }
        file = nullptr;
    }
    if (!ok) error = "cannot write " + name + ": " + describeErrno(code, "write failed");
    return ok;
}

// Writes straight to a stream that is not a regular file, or to standard output.
class DirectOutput final : public OutputFile {
public:
    DirectOutput(std::FILE* file, std::string name, bool owned) : file_(file), name_(std::move(name)), owned_(owned) {}
    ~DirectOutput() override {
        if (owned_ && file_ != nullptr) std::fclose(file_);
    }

    bool write(const void* bytes, size_t size, std::string& error) override {
        return writeBytes(file_, name_, bytes, size, error);
    }

    // Standard output is not owned, so it is only flushed and stays open for the rest of the
    // program.
    bool commit(std::string& error) override { return finishFile(file_, owned_, name_, error); }

private:
    std::FILE* file_;
    std::string name_;
    bool owned_;
};

// A regular file: written beside the target and renamed over it at commit.
class ReplacingOutput final : public OutputFile {
public:
    ReplacingOutput(std::FILE* file, fs::path temporary, fs::path target, bool keepPermissions)
        : file_(file), temporary_(std::move(temporary)), target_(std::move(target)), keepPermissions_(keepPermissions) {}
    // Closing comes first because Windows does not remove an open file. A non-empty temporary_
    // means the rename never happened, so an abandoned export leaves the target as it was.
    ~ReplacingOutput() override {
        if (file_ != nullptr) std::fclose(file_);
        if (!temporary_.empty()) {
            std::error_code ignored;
            fs::remove(temporary_, ignored);
        }
    }

    bool write(const void* bytes, size_t size, std::string& error) override {
        return writeBytes(file_, temporary_.string(), bytes, size, error);
    }

    bool prepare(std::string& error) override {
        // A null file was already flushed and closed by a commit, so nothing is left to write out.
        if (file_ == nullptr) return true;
        return finishFile(file_, false, temporary_.string(), error);
    }

    bool commit(std::string& error) override {
        // commitKeepingOld() closes the file before it calls this, hence the null check.
        if (file_ != nullptr && !finishFile(file_, true, temporary_.string(), error)) return false;
        std::error_code fsError;
        if (keepPermissions_) {
            // Read before the rename, after which the target's name would give the new file's
            // mode.
            const fs::perms perms = fs::status(target_, fsError).permissions();
            if (!fsError) fs::permissions(temporary_, perms, fsError);
            fsError.clear();  // the file is right either way; only its mode may differ
        }
        fs::rename(temporary_, target_, fsError);
        if (fsError) {
            error = "cannot rename " + temporary_.string() + " to " + target_.string() + ": " + fsError.message();
            return false;
        }
        // The name no longer belongs to this object, and the destructor must not remove it.
        temporary_.clear();
        return true;
    }

    // The earlier file keeps a second name (or, where the file system has
    // no links, moves to it) until the outputs are settled.
    bool commitKeepingOld(std::string& error) override {
        // Finished before the target is touched, so a full disk leaves the earlier file under its
        // own name.
        if (file_ != nullptr && !finishFile(file_, true, temporary_.string(), error)) return false;
        std::error_code code;
        const fs::file_status status = fs::symlink_status(target_, code);
        hadOld_ = fs::exists(status);
        if (hadOld_ && !fs::is_regular_file(status)) {
            error = "cannot replace " + target_.string() + ": it is no longer a regular file";
            return false;
        }
        bool movedAway = false;
        if (hadOld_) {
            // The second name is in the target's own folder, which keeps the link or rename within
            // one file system.
            kept_ = target_.parent_path() / temporaryNameFor(target_.filename().string(), temporaryTag());
            // With a link the target's name never goes missing; the fallback rename leaves it
            // absent until the new file arrives.
            fs::create_hard_link(target_, kept_, code);
            if (code) {
                fs::rename(target_, kept_, code);
                if (code) {
                    error = "cannot keep the earlier " + target_.string() + " aside: " + code.message();
                    kept_.clear();
                    return false;
                }
                movedAway = true;
            }
        }
        if (commit(error)) return true;
        // After a move the earlier file must get its name back; after a link it still has it, and
        // only the extra name goes.
        if (movedAway) fs::rename(kept_, target_, code);
        else if (!kept_.empty()) fs::remove(kept_, code);
        kept_.clear();
        return false;
    }

    // Valid only after commitKeepingOld() succeeded. Renaming the kept file over the target
    // discards the new one; if there was no earlier file, the new one is simply removed.
    bool takeBack(std::string& error) override {
        std::error_code code;
        if (hadOld_) fs::rename(kept_, target_, code);
        else fs::remove(target_, code);
        if (code) {
            error = "cannot put back the earlier " + target_.string() +
                    (hadOld_ ? " (it is kept as " + kept_.string() + ")" : "") + ": " + code.message();
            return false;
        }
        kept_.clear();
        return true;
    }

    void settle() override {
        std::error_code ignored;
        if (!kept_.empty()) fs::remove(kept_, ignored);
        kept_.clear();
    }

private:
    std::FILE* file_;
    fs::path temporary_;
    fs::path target_;
    bool keepPermissions_;
    fs::path kept_;        // the earlier file's second name, until settled
    bool hadOld_ = false;  // the target existed when committed
};

}  // namespace

// All outputs are prepared before the first one takes its name, so most write errors surface while
// no target has changed. Earlier files are dropped only once every commit has succeeded.
bool commitTogether(const std::vector<OutputFile*>& outputs, std::string& error, bool (*stop)()) {
    for (OutputFile* o : outputs) {
        if (!o->prepare(error)) return false;
    }
    size_t committed = 0;
    bool ok = true;
    for (; committed < outputs.size(); ++committed) {
        // A failing output undoes its own step and is not counted: if the third of three fails,
        // committed is 2 and only the first two are taken back.
        if (!outputs[committed]->commitKeepingOld(error)) {
            ok = false;
            break;
        }
        if (stop != nullptr && stop()) {
            // This output is already in place, so it must be counted to be taken back too.
            ++committed;
            error = "interrupted before every file was in place";
            ok = false;
            break;
        }
    }
    if (ok) {
        for (OutputFile* o : outputs) o->settle();
        return true;
    }
    // Undone in reverse, and a failure here does not stop the rest; its reason is appended to the
    // first error.
    while (committed > 0) {
        std::string why;
        if (!outputs[--committed]->takeBack(why)) error += "; " + why;
    }
    return false;
}

// song.wav with tag abc123 becomes .song.wav.abc123.part. The POSIX output recognises leftovers by
// this pattern, so the two must change together.
std::string temporaryNameFor(const std::string& fileName, const std::string& tag, size_t maxLength) {
    const std::string suffix = "." + tag + ".part";
    size_t keep = fileName.size();
    if (1 + keep + suffix.size() > maxLength) {
        // A six-character tag makes a 12-byte suffix, so at a limit of 255 a 250-byte name keeps
        // 255 - 1 - 12 = 242 bytes.
        keep = maxLength > 1 + suffix.size() ? maxLength - 1 - suffix.size() : 0;
        // Never cut a multibyte character in two.
        while (keep > 0 && keep < fileName.size() && (static_cast<unsigned char>(fileName[keep]) & 0xC0) == 0x80) {
            --keep;
        }
    }
    return "." + fileName.substr(0, keep) + suffix;
}

std::unique_ptr<OutputFile> openPortableOutputFile(const char* name, std::string& error) {
    const std::string given = name != nullptr ? name : "";
    if (given.empty()) {
        error = "no file name given";
        return nullptr;
    }
    if (given == "-") return std::make_unique<DirectOutput>(stdout, "standard output", false);

    fs::path target = given;
    // Resolved first so that the temporary lies beside the real file and the rename does not
    // replace the link itself.
    if (!followLinks(target, error)) return nullptr;
    std::error_code code;
    const fs::file_status status = fs::status(target, code);
    const bool exists = !code && fs::exists(status);
    if (exists && fs::is_directory(status)) {
        error = "cannot write " + given + ": it is a folder";
        return nullptr;
    }
    // A device or pipe cannot be replaced by a rename, so it is opened and written directly.
    if (exists && !fs::is_regular_file(status)) {
        errno = 0;
        std::FILE* file = std::fopen(target.string().c_str(), "wb");
        if (file == nullptr) {
            error = "cannot open " + given + ": " + describeErrno(errno, "open failed");
            return nullptr;
        }
        return std::make_unique<DirectOutput>(file, given, true);
    }

    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temporary = folder / temporaryNameFor(target.filename().string(), temporaryTag());
        // The link itself is checked, so even one that points nowhere counts as a taken name.
        if (fs::exists(fs::symlink_status(temporary, code))) continue;
        errno = 0;
        std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
        if (file == nullptr) {
            error = "cannot create " + temporary.string() + ": " + describeErrno(errno, "open failed");
            return nullptr;
        }
        return std::make_unique<ReplacingOutput>(file, temporary, target, exists);
    }
    error = "cannot create a temporary file beside " + given;
    return nullptr;
}

// The counter gives calls within one clock tick different inputs, also across threads. Tags can
// still collide, so callers must cope with a taken name.
std::string temporaryTag() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= reinterpret_cast<uintptr_t>(&counter) * 0x9E3779B97F4A7C15ull;
    x += counter.fetch_add(1) * 0xD1B54A32D192ED03ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string tag;
    for (int i = 0; i < 6; ++i) {
        // Takes base-36 digits, lowest first: remainder 0 gives a, 26 gives 0 and 35 gives 9. The
        // stale-file check in the POSIX output accepts exactly six of these characters.
        tag += kDigits[x % 36];
        x /= 36;
    }
    return tag;
}

}  // namespace ml
