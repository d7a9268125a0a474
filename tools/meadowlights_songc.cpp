// meadowlights-songc: compiles a MIDI file and a patch bank into a song
// image, checks them, turns an image back into a MIDI file and a bank, and
// lists the bank's parameters.

#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "platform/platform_output_file.h"
#include "player/output_file.h"
#include "player/song_image.h"
#include "player/song_image_writer.h"
#include "player/song_player.h"
#include "player/version.h"
#include "tools/command_line.h"
#include "tools/first_bytes.h"

namespace {

constexpr const char* kProgram = "meadowlights-songc";
// Larger MIDI files, banks or images are refused, as the renderer and the
// player refuse them; a pipe or a device that never ends stops there.
constexpr uintmax_t kMaxInputBytes = ml::kMaxSongImageSize;

bool quiet = false;  // -q: errors only, so a script that compiles many files sees just what failed

void complain(const std::string& message) { std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str()); }
void warn(const std::string& message) {
    if (!quiet) std::fprintf(stderr, "%s: warning: %s\n", kProgram, message.c_str());
}

std::string reason(int code) { return code != 0 ? std::strerror(code) : "an input/output error"; }

// Song images and MIDI files are bytes: on Windows the standard streams
// would otherwise turn line ends into \r\n and stop at a byte 26.
void binaryMode(std::FILE* stream) {
#ifdef _WIN32
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

// "-" is standard input.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? "standard input" : path;
    std::error_code code;
    if (!standardInput && std::filesystem::is_directory(path, code)) {
        error = path + " is a folder; give a file";
        return false;
    }
    errno = 0;
    if (standardInput) binaryMode(stdin);
    std::FILE* in = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot read " + path + ": " + reason(errno);
        return false;
    }
    bytes.clear();
    // Made at the file's size at once: a list that grows by doubling would
    // hold up to twice the bytes of a large MIDI file.
    if (!standardInput) {
        const uintmax_t size = std::filesystem::file_size(path, code);
        if (!code && size <= kMaxInputBytes) bytes.reserve(static_cast<size_t>(size) + 1);
    }
    char buffer[65536];
    size_t got = 0;
    bool failed = false;
    do {
        errno = 0;
        got = std::fread(buffer, 1, sizeof buffer, in);
        bytes.insert(bytes.end(), buffer, buffer + got);
        if (bytes.size() > kMaxInputBytes) {
            error = "cannot read " + name + ": it goes on past the " + std::to_string(kMaxInputBytes) +
                    " bytes a MIDI file, a patch bank or a song image may hold (is it one?)";
            if (!standardInput) std::fclose(in);
            return false;
        }
        failed = std::ferror(in) != 0;
    } while (got == sizeof buffer && !failed);
    const int readError = errno;
    if (!standardInput) std::fclose(in);
    if (failed) {
        error = "cannot read " + name + ": " + reason(readError);
        return false;
    }
    return true;
}

// The outputs go through the same layer as the WAV export: a regular file
// appears under its name only when complete (an interruption or a full disk
// leaves the old one and nothing beside it), keeping the old file's mode; a
// pipe, a device or "-" is written straight. Every output is prepared (its
// bytes on the disk) before any is committed, and files that belong
// together, a decompile's MIDI file and bank, are committed both or neither:
// when the second cannot take its name, the first is put back as it was.
struct Output {
    std::string path;
    const void* data;
    size_t size;
};

bool writeFiles(const std::vector<Output>& outputs, std::string& error) {
    std::vector<std::unique_ptr<ml::OutputFile>> files;
    for (const Output& o : outputs) {
        files.push_back(ml::openPlatformOutputFile(o.path.c_str(), error));
        if (files.back() == nullptr) return false;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!files[i]->write(outputs[i].data, outputs[i].size, error) || !files[i]->prepare(error)) return false;
    }
    if (files.size() == 1) return files[0]->commit(error);
    std::vector<ml::OutputFile*> together;
    for (const auto& file : files) together.push_back(file.get());
    return ml::commitPlatformOutputsTogether(together, error);
}

// An empty path means that no bank was named, and the built-in one is used.
bool loadBank(const std::string& path, ml::authoring::Bank& bank, std::string& error) {
    if (path.empty()) {
        bank = ml::authoring::defaultBank();
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, error)) return false;
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> warnings;
    const bool read = ml::authoring::readBank(text, path, bank, error, &warnings);
    // Warnings are printed before the result is returned, so they appear even when the bank is
    // rejected.
    for (const std::string& w : warnings) warn(w);
    return read;
}

int compile(const std::string& midiPath, const std::string& bankPath, const std::string& output, bool check) {
    const std::string name = midiPath == "-" ? "standard input" : midiPath;
    std::string error;
    ml::authoring::Bank bank;
    if (!loadBank(bankPath, bank, error)) {
        complain(error);
        return 1;
    }
    std::vector<uint8_t> midi;
    if (!readFile(midiPath, midi, error)) {
        complain(error);
        return 1;
    }
    std::vector<uint8_t> image;
    ml::authoring::CompileReport report;
    if (!ml::authoring::looksLikeMidi(midi.data(), midi.size())) {
        complain(ml::notASongMessage(name, midi.data(), midi.size(), false));
        return 1;
    }
    const bool compiled = ml::authoring::compileSongImage(midi.data(), midi.size(), bank, name, image, report, error);
    // The words the singer cannot say, each where it is written: the first
    // few, then how many more (a file may hold millions). The players sing
    // them on an open vowel; the song's own compiler holds its author to them.
    const size_t slipCount = report.unpronouncedCount;
    for (const std::string& m : ml::authoring::unpronouncedMessages(report, name, "; write it as it sounds, in letters",
                                                                    "; write them as they sound, in letters")) {
        complain(m);
    }
    if (!compiled && slipCount == 0) complain(error);
    if (!compiled || slipCount != 0) return 1;
    for (const std::string& w : report.warnings) warn(name + ": " + w);
    // The compile ran the player's own checks on the image.
    if (!report.playerRefusal.empty()) {
        complain(name + ": the player refuses the compiled song: " + report.playerRefusal);
        return 1;
    }
    if (check) return 0;
    if (!writeFiles({{output, image.data(), image.size()}}, error)) {
        complain(error);
        return 1;
    }
    return 0;
}

int decompile(const std::string& imagePath, const std::string& folder) {
    std::string error;
    std::vector<uint8_t> bytes;
    if (!readFile(imagePath, bytes, error)) {
        complain(error);
        return 1;
    }
    ml::SongImage image;
    ml::SongImageError rejected;
    const std::string name = imagePath == "-" ? "standard input" : imagePath;
    if (!ml::readSongImage(bytes.data(), bytes.size(), image, rejected)) {
        if (rejected.offset == 0 || bytes.size() < 12) {
            complain(ml::authoring::looksLikeMidi(bytes.data(), bytes.size()) ? name + " is a MIDI file, not a song image; compile it with -o"
                                                  : ml::notASongMessage(name, bytes.data(), bytes.size()));
            return 1;
        }
        complain(name + ": not a song image: " + rejected.message + " (byte offset " +
                 std::to_string(rejected.offset) + ")");
        return 1;
    }
    ml::SongData song = ml::decodeSongImage(image);
    std::vector<uint8_t>().swap(bytes);  // the image's lists are decoded: not held beside the MIDI file
    std::vector<uint8_t> midiBytes;
    ml::authoring::Bank bank;
    std::vector<std::string> warnings;
    if (!ml::authoring::decompileSongToFile(song, midiBytes, bank, warnings, error)) {
        complain(name + ": " + error);
        return 1;
    }
    for (const std::string& w : warnings) warn(name + ": " + w);
    bank.name = "decompiled from " + std::filesystem::path(imagePath).filename().string();
    std::error_code made, looked;
    std::filesystem::create_directories(folder, made);
    if (!std::filesystem::is_directory(folder, looked)) {
        complain("cannot make the folder " + folder + ": " +
                 (made ? made.message() : "a file of that name is in the way"));
        return 1;
    }
    song = ml::SongData{};
    const std::string bankText = ml::authoring::writeBank(bank);
    const std::string midiPath = (std::filesystem::path(folder) / "song.mid").string();
    const std::string bankPath = (std::filesystem::path(folder) / "bank.toml").string();
    if (!writeFiles({{midiPath, midiBytes.data(), midiBytes.size()}, {bankPath, bankText.data(), bankText.size()}},
                    error)) {
        complain(error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Compiles a MIDI file and a patch bank into a Meadowlights song image.", kProgram};
    std::string midiPath, bankPath, output, decompilePath;
    bool check = false, listParameters = false, markdown = false;
    app.add_option("song", midiPath, "Standard MIDI File to compile; - reads it from standard input")
        ->type_name("SONG.mid");
    app.add_option("--bank", bankPath, "Patch bank (TOML); without it the built-in General MIDI bank plays")
        ->type_name("BANK.toml");
    app.add_option("-o,--out,--output", output,
                   "Song image to write (- writes it to standard output); with --decompile the folder for "
                   "song.mid and bank.toml")
        ->type_name("FILE");
    app.add_flag("--check", check, "Check the MIDI file and the bank without writing anything");
    app.add_option("--decompile", decompilePath, "Turn a song image back into song.mid and bank.toml")
        ->type_name("IMAGE");
    app.add_flag("--list-parameters", listParameters, "Print every bank parameter with its range and meaning");
    app.add_flag("--markdown", markdown, "With --list-parameters: as the README's Markdown tables");
    app.add_flag("-q,--quiet", quiet, "Print no warnings, only errors");
    ml::useHelpLayout(app, std::string(kProgram) + " " + ml::versionString());
    app.footer(
        "Examples:\n"
        "  meadowlights-songc song.mid --bank bank.toml -o song.img\n"
        "  meadowlights-songc song.mid --bank bank.toml --check\n"
        "  meadowlights-songc --decompile song.img -o edit/\n"
        "  meadowlights-songc --list-parameters\n"
        "Exit status: 0 success, 1 bad input, 2 wrong command line.");
    const int parsed = ml::parseCommandLine(app, argc, argv);
    if (parsed >= 0) return parsed;
    if (listParameters) {
        if (!midiPath.empty() || !decompilePath.empty())
            return ml::usageError(app, "--list-parameters takes no files; leave out the file names");
    } else if (!decompilePath.empty()) {
        if (!midiPath.empty() || check || !bankPath.empty())
            return ml::usageError(app, "--decompile takes an image and -o FOLDER only; leave out the rest");
        if (output.empty()) return ml::usageError(app, "--decompile needs -o FOLDER, the folder to write into");
    } else {
        if (midiPath.empty())
            return ml::usageError(app, "no MIDI file given: name one to compile (" + std::string(kProgram) +
                                           " --help shows how)");
        if (!check && output.empty())
            return ml::usageError(app, "no image to write given: name it with -o FILE, or use --check");
    }
    if (markdown && !listParameters) return ml::usageError(app, "--markdown goes with --list-parameters; add it");
    // An output written over an input would leave the user with neither.
    if (!decompilePath.empty()) {
        for (const char* name : {"song.mid", "bank.toml"}) {
            const std::string target = (std::filesystem::path(output) / name).string();
            if (ml::overwritesInput(target, decompilePath)) {
                return ml::usageError(app, target + " is the image to decompile: the decompiled " + name +
                                               " would replace it; give another folder with -o");
            }
        }
    } else if (!check && !listParameters) {
        for (const std::string* input : {&midiPath, &bankPath}) {
            if (ml::overwritesInput(output, *input)) {
                return ml::usageError(app, output + " is the " + (input == &midiPath ? "MIDI file to compile" : "bank to compile with") +
                                               ": the image would replace it; name another file with -o");
            }
        }
    }

    if (listParameters) {
        const std::string listing = ml::authoring::parameterListing(markdown);
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!decompilePath.empty()) return decompile(decompilePath, output);
    return compile(midiPath, bankPath, output, check);
}
