#include "tools/song_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "data/embedded_song.h"
#include "player/song_image.h"
#include "tools/first_bytes.h"

namespace ml {

namespace {

constexpr size_t kReadChunk = 1u << 16;

// A failed read need not set errno; code 0 then gets a general text instead of a misleading
// "Success".
std::string systemError(int code) { return code != 0 ? std::strerror(code) : "read failed"; }

std::string sizeLimit() { return std::to_string(kMaxSongImageSize) + " bytes"; }

// "-" is standard input, read as any other file but never closed.
class InputFile {
public:
    explicit InputFile(const std::string& name)
        : file_(name == kStandardInput ? stdin : std::fopen(name.c_str(), "rb")), own_(file_ != stdin) {
#ifdef _WIN32
        if (!own_) _setmode(_fileno(stdin), _O_BINARY);
#endif
    }
    ~InputFile() {
        if (file_ != nullptr && own_) std::fclose(file_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
    bool own_;
};

}  // namespace

void useSongBytes(const uint8_t* data, size_t size, const std::string& name, SongSource& song) {
    song.fileBytes.clear();
    song.compiledWith.clear();
    song.data = data;
    song.size = size;
    song.name = name;
}

namespace {

// Reads `path` (standard input for "-"), what the messages call `noun`, into
// `song`, with the cap.
bool readInput(const std::string& path, const char* noun, SongSource& song, std::string& error) {
    song.compiledWith.clear();
    const std::string file = path == kStandardInput ? "standard input" : path;
    errno = 0;
    InputFile in(path);
    if (in.get() == nullptr) {
        error = "cannot read " + file + ": " + systemError(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fileno(in.get()), &info) != 0) {
        error = "cannot read " + file + ": " + systemError(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = file + " is a folder";
        return false;
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && static_cast<uint64_t>(info.st_size) > kMaxSongImageSize) {
        error = "cannot read " + file + ": its " + std::to_string(static_cast<uint64_t>(info.st_size)) +
                " bytes exceed the " + sizeLimit() + " " + noun + " may hold";
        return false;
    }
    // Read in chunks up to one byte past the limit: a file that grew, a pipe
    // or a device that never ends stops there.
    std::vector<uint8_t>& bytes = song.fileBytes;
    bytes.clear();
    try {
        if (regular) bytes.reserve(static_cast<size_t>(info.st_size));
        for (;;) {
            const size_t at = bytes.size();
            bytes.resize(at + kReadChunk);
            errno = 0;
            const size_t got = std::fread(bytes.data() + at, 1, kReadChunk, in.get());
            bytes.resize(at + got);
            if (got < kReadChunk) {
                if (std::ferror(in.get())) {
                    error = "cannot read " + file + ": " + systemError(errno);
                    bytes.clear();
                    return false;
                }
                break;
            }
            if (bytes.size() > kMaxSongImageSize) {
                error = "cannot read " + file + ": it goes on past the " + sizeLimit() + " " + noun + " may hold";
                bytes.clear();
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        bytes.clear();
        bytes.shrink_to_fit();
        error = "cannot read " + file + ": out of memory";
        return false;
    }
    if (bytes.size() > kMaxSongImageSize) {
        error = "cannot read " + file + ": its " + std::to_string(bytes.size()) + " bytes exceed the " + sizeLimit() +
                " " + noun + " may hold";
        bytes.clear();
        return false;
    }
    song.data = bytes.data();
    song.size = bytes.size();
    song.name = file;
    return true;
}

}  // namespace

bool loadSong(const std::string& file, SongSource& song, std::string& error) {
    if (file.empty()) {
        const EmbeddedSong embedded = embeddedSongImage();
        useSongBytes(embedded.data, embedded.size, "the embedded song", song);
        return true;
    }
    return readInput(file, "a song image or MIDI file", song, error);
}

bool loadSong(const std::string& file, const std::string& bankFile, SongSource& song,
              std::vector<std::string>& warnings, std::string& error) {
    if (!loadSong(file, song, error)) return false;
    const bool midi = authoring::looksLikeMidi(song.data, song.size);
    if (!midi) {
        if (bankFile.empty()) return true;
        SongImage image;
        SongImageError rejected;
        if (!readSongImage(song.data, song.size, image, rejected) && (rejected.offset == 0 || song.size < 12)) {
            error = notASongMessage(song.name, song.data, song.size);
        } else {
            error = "--bank goes with a MIDI file; " + song.name +
                    " is a song image, which holds its own sounds: leave out --bank";
        }
        return false;
    }
    authoring::Bank bank = authoring::defaultBank();
    if (!bankFile.empty()) {
        SongSource text;
        if (!readInput(bankFile, "a patch bank", text, error)) return false;
        if (!authoring::readBank(std::string(text.fileBytes.begin(), text.fileBytes.end()), bankFile, bank, error,
                                 &warnings)) {
            return false;
        }
    }
    std::vector<uint8_t> image;
    authoring::CompileReport report;
    if (!authoring::compileSongImage(song.data, song.size, bank, song.name, image, report, error)) return false;
    for (const std::string& w : report.warnings) warnings.push_back(song.name + ": " + w);
    // A file someone else wrote plays with the words the singer cannot say
    // sung on an open vowel: told, the first few with their places.
    for (std::string& m : authoring::unpronouncedMessages(report, song.name, "; it is sung on an open vowel",
                                                          ", sung on an open vowel")) {
        warnings.push_back(std::move(m));
    }
    song.compiledWith = bankFile.empty() ? "the built-in bank" : bankFile;
    song.fileBytes = std::move(image);
    song.data = song.fileBytes.data();
    song.size = song.fileBytes.size();
    return true;
}

std::unique_ptr<SongPlayer> openSong(const SongSource& song, int32_t sampleRate, const uint32_t* seed,
                                     std::string& error) {
    std::unique_ptr<SongPlayer> player(new (std::nothrow) SongPlayer());
    if (!player) {
        error = "cannot open " + song.name + ": out of memory for the synthesizer";
        return nullptr;
    }
    if (seed != nullptr) player->engine.setRandomSeed(*seed);
    SongImageError rejected;
    bool opened = false;
    try {
        opened = player->open(song.data, song.size, sampleRate, &rejected);
    } catch (const std::bad_alloc&) {
        error = "cannot open " + song.name + ": out of memory";
        return nullptr;
    }
    // Neither a MIDI file (those were compiled before) nor an image: what
    // the image's header would be is no header at all.
    // A fault the dry run found (the song's length, say, at offset 0) is in
    // a song image, and so is whatever fails in a song compiled a moment ago.
    const bool image = player->fault != SequencerFault::None || !song.compiledWith.empty();
    if (!opened && !image && (rejected.offset == 0 || song.size < 12)) {
        error = notASongMessage(song.name, song.data, song.size);
        return nullptr;
    }
    if (!opened) {
        // Offsets in an image compiled a moment ago mean nothing to the user:
        // the message names the MIDI file and the bank, and the tick or the
        // program the fault is at.
        if (!song.compiledWith.empty()) {
            error = "cannot play " + song.name + " with " + song.compiledWith + ": " + rejected.message +
                    "; change the song or the bank there";
        } else {
            error = "cannot open " + song.name + ": " + rejected.message + " (byte offset " +
                    std::to_string(rejected.offset) + ")";
        }
        return nullptr;
    }
    return player;
}

}  // namespace ml
