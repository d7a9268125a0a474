// The instrument's bank to and from TOML, through the authoring bank code.

#include "lv2/bank_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

namespace ml::lv2 {

namespace {

// Turns TOML text into a bank ready for the engine, and a bank with its live edits back into text.
// The file reader only loads bytes and passes them to the text reader, which parses them and
// builds the engine form. Writing starts from the edited patch bytes, and no lock is taken here,
// so the caller must keep the bank from changing until the call returns.
constexpr std::streamoff kLargestBank = 16 * 1024 * 1024;  // bytes; a bank is a few kilobytes

std::unique_ptr<InstrumentBank> fromBank(authoring::Bank bank, const std::string& path) {
    auto instrument = std::make_unique<InstrumentBank>();
    instrument->source = std::move(bank);
    instrument->sourcePath = path;
    // Must come after the move: build() derives everything from source and stores pointers into
    // its speech texts.
    instrument->build();
    return instrument;
}

}  // namespace

std::unique_ptr<InstrumentBank> defaultBank() { return fromBank(authoring::defaultBank(), ""); }

std::unique_ptr<InstrumentBank> readBankText(const std::string& text, const std::string& origin, std::string& error,
                                             std::vector<std::string>* warnings) {
    // Called from the host's threads through C functions: nothing may escape.
    try {
        authoring::Bank bank;
        if (!authoring::readBank(text, origin, bank, error, warnings)) return nullptr;
        // Text that parses can still hold no programs; refusing it here covers files and saved
        // sessions alike.
        if (bank.programs.empty()) {
            error = origin + ": the bank has no programs";
            return nullptr;
        }
        return fromBank(std::move(bank), "");
    } catch (const std::exception& e) {
        error = origin + ": " + e.what();
        return nullptr;
    }
}

std::unique_ptr<InstrumentBank> readBankFile(const std::string& path, std::string& error,
                                             std::vector<std::string>* warnings) {
    // Only a regular file is a bank: opening a pipe would wait for a writer
    // with the host's worker thread (and every later load) stuck behind it,
    // and a device such as /dev/zero has no size to read up to.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a bank file but " +
                (S_ISDIR(info.st_mode) ? "a folder" : S_ISFIFO(info.st_mode) ? "a pipe" : "a device or socket") +
                "; choose a .toml file";
        return nullptr;
    }
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::streamoff size = file.tellg();
    if (size < 0 || size > kLargestBank) {
        error = path + ": not a bank (larger than 16 MiB)";
        return nullptr;
    }
    std::string text(static_cast<size_t>(size), '\0');
    file.seekg(0);
    file.read(text.data(), size);
    if (!file) {
        error = path + ": cannot be read";
        return nullptr;
    }
    std::unique_ptr<InstrumentBank> bank = readBankText(text, path, error, warnings);
    if (bank) bank->sourcePath = path;
    return bank;
}

std::string writeBankText(const InstrumentBank& bank) { return authoring::writeBank(bank.edited()); }

bool writeBankFile(const InstrumentBank& bank, const std::string& path, std::string& error) {
    std::string text;
    try {
        text = writeBankText(bank);
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    // A regular file (or a new one) is replaced whole through a temporary
    // file beside it; anything else (a FIFO, a device) is written directly.
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        error = path + ": a folder; choose a file name in it";
        return false;
    }
    // A pipe no program reads would hold the host's worker thread in the
    // open until one came: it is refused instead. The test open stays until
    // the written one is made, so that a reader never sees the pipe end.
    const int probe = exists && S_ISFIFO(info.st_mode) ? ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (exists && S_ISFIFO(info.st_mode) && probe < 0) {
        error = path + ": " + (errno == ENXIO ? std::string("no program reads this pipe") : std::strerror(errno));
        return false;
    }
    struct ProbeCloser {
        int fd;
        ~ProbeCloser() {
            if (fd >= 0) ::close(fd);
        }
    } probeCloser{probe};
    if (exists && !S_ISREG(info.st_mode)) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        out.close();
        if (!out) {
            error = path + ": cannot be written";
            return false;
        }
        return true;
    }
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            error = path + ": cannot be written";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace ml::lv2
