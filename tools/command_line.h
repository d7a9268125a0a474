#pragma once
// What the command-line tools share about their command lines: the quiet and
// verbose switches, strict parsing of numbers, the --help layout, and error
// messages that start with the program's name.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace ml {

// How much a tool tells on stderr besides its errors.
enum class Verbosity { Quiet, Normal, Verbose };

struct CommonOptions {
    bool quiet = false;    // no progress, no summary
    bool verbose = false;  // what was opened, and more detail in the summary

    Verbosity verbosity() const {
        return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    }
};

// Lays --help out with plain type names and no CLI11-style defaults (each
// option states its default and range in its description), wrapped to 80
// columns, and adds -h/--help and --version.
void useHelpLayout(CLI::App& app, const std::string& version);

// useHelpLayout, and -q/--quiet and -v/--verbose, which exclude each other.
void addCommonOptions(CLI::App& app, CommonOptions& options, const std::string& version);

// Parses the command line. Returns -1 when the program should go on, else the
// exit status: 0 after --help or --version (printed on stdout), 2 after a
// usage error (printed on stderr as one line "PROGRAM: what is wrong", in the
// tools' own words, never the option parser's).
int parseCommandLine(CLI::App& app, int argc, char** argv);

// True when `output` is a regular file that is also `input`, under any name
// or link: writing the output would destroy the input. "-" and files that
// do not exist yet are never the same.
bool overwritesInput(const std::string& output, const std::string& input);

// A usage error found after parsing: "PROGRAM: message" on stderr; returns 2.
int usageError(const CLI::App& app, const std::string& message);

// The option parser's message for `error`, in the tools' own words.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& error);

// A seed: decimal digits only, 0 to 4294967295. An empty text, spaces, a
// sign, another base (0x10) or anything after the digits is refused.
bool parseSeed(const std::string& text, uint32_t& seed, std::string& error);

// A number of seconds in plain decimal notation (digits with an optional
// fraction, "2" or "2.5"), above 0 and at most `most`. "nan", "inf",
// exponents, signs and spaces are refused.
bool parseSeconds(const std::string& text, double most, double& seconds, std::string& error);

// Checks an option's text with one of the parsers above while CLI11 parses,
// so that a bad value is a usage error naming the option.
CLI::Validator seedCheck();
CLI::Validator secondsCheck(double most);
// A whole number in decimal digits from `least` to `most`.
CLI::Validator wholeNumberCheck(int64_t least, int64_t most);

// Makes every allocation failure end the program with "PROGRAM: out of
// memory" and status 1, instead of an uncaught exception and an abort.
void exitOnOutOfMemory(const char* program);

// "PROGRAM: message" on stderr.
void complain(const std::string& program, const std::string& message);

}  // namespace ml
