/*
 * Puts the tools' own help text, messages and exit statuses around CLI11. A tool registers its
 * options, attaches the validators built here and hands its arguments to parseCommandLine, which
 * catches what the parser throws and sends errors through usageMessage to usageError. usageMessage
 * takes apart the English text of the exception, so it depends on CLI11's wording. Validators only
 * accept or refuse a text; for seeds and seconds the tool calls the same parser again to get the
 * number.
 */
#include "tools/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace ml {

namespace {

// Looks at the half-open range [from, to), which must lie within the text. An empty range is
// false, so callers need no test of their own for an empty argument.
bool allDigits(const std::string& text, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// Whole seconds as the shortest plain number ("10800", "0.5").
std::string plainNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

constexpr size_t kNameColumn = 24;
constexpr size_t kLineWidth = 79;

// --help as a man page would show it: the value's name after the option
// (FILE, N, SECONDS), never a default in CLI11's own notation, and each
// description wrapped to the terminal's usual width.
class PlainFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_type_size() == 0) return {};
        return " " + get_label(opt->get_type_name());
    }
    std::string make_option_desc(const CLI::Option* opt) const override {
        return wrap(opt->get_description(), kLineWidth - kNameColumn);
    }

private:
    static std::string wrap(const std::string& text, size_t width) {
        std::string out;
        size_t lineLength = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find_first_of(" \n", start);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(start, end - start);
            const bool breakAfter = end < text.size() && text[end] == '\n';
            // The 1 is the space before the word. With a width of 55 and 50 characters on the
            // line, a word of 4 still fits and one of 5 moves down. A word longer than the width
            // is not cut but gets a line to itself.
            if (lineLength != 0 && lineLength + 1 + word.size() > width) {
                out += '\n';
                lineLength = 0;
            } else if (lineLength != 0) {
                out += ' ';
                ++lineLength;
            }
            out += word;
            lineLength += word.size();
            if (breakAfter) {
                out += '\n';
                lineLength = 0;
            }
            start = end + 1;
        }
        return out;
    }
};

}  // namespace

void useHelpLayout(CLI::App& app, const std::string& version) {
    // Options start with - everywhere: on Windows too a name starting with /
    // is a file, never an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", version, "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    auto formatter = std::make_shared<PlainFormatter>();
    formatter->column_width(kNameColumn);
    formatter->label("TEXT", "FILE");
    formatter->label("OPTIONS", "OPTION");
    app.formatter(formatter);
}

void addCommonOptions(CLI::App& app, CommonOptions& options, const std::string& version) {
    CLI::Option* quiet = app.add_flag("-q,--quiet", options.quiet, "Print no progress and no summary, only errors");
    CLI::Option* verbose =
        app.add_flag("-v,--verbose", options.verbose, "Also tell what was opened, and more in the summary");
    quiet->excludes(verbose);
    useHelpLayout(app, version);
}

namespace {

// The option a message of the parser names first ("--song: ..."), as the
// user knows it: its long name, or the short one alone.
std::string optionNamed(const CLI::App& app, const std::string& message) {
    const size_t colon = message.find(':');
    const std::string name = colon == std::string::npos ? message : message.substr(0, colon);
    for (const CLI::Option* option : app.get_options()) {
        if (option->check_name(name) || option->get_name() == name) {
            // A purely positional option has no dashed name to show, so its type name, such as
            // FILE, stands in for it.
            if (option->get_lnames().empty() && option->get_snames().empty()) return option->get_type_name();
            return option->get_name().empty() ? name : option->get_name();
        }
    }
    return name;
}

std::string valueName(const CLI::App& app, const std::string& option) {
    for (const CLI::Option* o : app.get_options()) {
        if (o->check_name(option)) {
            std::string type = o->get_type_name();
            // CLI11 appends a validator's description after a colon, so "N:RANGE" is cut to "N".
            const size_t colon = type.find(':');
            return colon == std::string::npos ? type : type.substr(0, colon);
        }
    }
    return "a value";
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

}  // namespace

// Picks the wording by the exception's class, then by fragments of its text where one class covers
// several mistakes. A conversion, exclusion or required error that fits no pattern falls through
// and is returned as it came.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& error) {
    const std::string text = error.what();
    const std::string help = "; " + app.get_name() + " --help lists the options";
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // The first argument nothing took, in the order given.
        std::vector<std::string> extras = app.remaining();
        const std::string first = extras.empty() ? text : extras.front();
        // A lone "-" has size 1 and so counts as a file name, not as an option.
        if (first.size() > 1 && first[0] == '-') return "unknown option " + inQuotes(first) + help;
        std::string positional = "file";
        for (const CLI::Option* o : app.get_options())
            if (o->get_positional()) positional = o->get_type_name();
        return "unexpected " + inQuotes(first) + ": give one " + positional + " at most" + help;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string option = optionNamed(app, text);
        // The same class covers a missing value and a repeated option, so the words decide.
        // "--seed: 1 required N missing" becomes "--seed needs a value: --seed N".
        if (text.find(" missing") != std::string::npos || text.find("At least") != std::string::npos ||
            text.find("Expected") != std::string::npos) {
            return option + " needs a value: " + option + " " + valueName(app, option);
        }
        if (text.find("At Most") != std::string::npos) {
            if (startsWith(option, "-")) return option + " is given more than once; give it once";
            return "more than one " + option + " is given; give one " + option + " at most";
        }
        return option + " is given wrongly" + help;
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        const size_t at = text.find(" excludes ");
        if (at != std::string::npos) {
            return text.substr(0, at) + " and " + text.substr(at + 10) + " exclude each other; give one of them";
        }
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        const size_t equals = text.find(" = ");
        const size_t colon = text.find(": ");
        // The colon must come first because a value may hold one too. In "Could not convert:
        // --threads = abc" the option lies between ": " and " = ", and the value is all that
        // follows.
        if (equals != std::string::npos && colon != std::string::npos && colon < equals) {
            const std::string option = text.substr(colon + 2, equals - colon - 2);
            return option + ": " + inQuotes(text.substr(equals + 3)) + " is not a valid " + valueName(app, option);
        }
        if (text.find("too many inputs for a flag") != std::string::npos) {
            return text.substr(0, text.find(':')) + " is a switch and takes no value";
        }
    }
    // The size test keeps the subtraction from wrapping and leaves a name to print: "SONG is
    // required" becomes "SONG is needed".
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && text.size() > 12 &&
        text.compare(text.size() - 12, 12, " is required") == 0) {
        return text.substr(0, text.size() - 12) + " is needed" + help;
    }
    // Validation errors carry the tools' own validators' words after the
    // option's name; CLI11's own validators are not used.
    return text;
}

bool overwritesInput(const std::string& output, const std::string& input) {
    if (output.empty() || input.empty() || output == "-" || input == "-") return false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(output, error)) return false;
    // Compares the files themselves, so links and differently spelled paths match. A failure, such
    // as an input that does not exist, counts as not the same.
    const bool same = std::filesystem::equivalent(output, input, error);
    return same && !error;
}

int usageError(const CLI::App& app, const std::string& message) {
    complain(app.get_name(), message);
    return 2;
}

int parseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stay ahead of the general one; behind it, --help would end as a usage
        // error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        return usageError(app, usageMessage(app, e));
    }
    return -1;
}

bool parseSeed(const std::string& text, uint32_t& seed, std::string& error) {
    const std::string range = "a whole number from 0 to 4294967295 in decimal digits";
    if (!allDigits(text, 0, text.size())) {
        error = inQuotes(text) + " is not " + range;
        return false;
    }
    // Ten digits at most before the value is formed, so it cannot overflow.
    size_t first = 0;
    while (first + 1 < text.size() && text[first] == '0') ++first;
    uint64_t value = 0;
    // UINT64_MAX marks a text with too many digits: the loop is skipped and the range test refuses
    // it. Ten digits reach at most 9999999999, which 64 bits hold, so 4294967296 is formed exactly
    // and then refused.
    if (text.size() - first > 10) value = UINT64_MAX;
    for (size_t i = first; i < text.size() && value != UINT64_MAX; ++i) value = value * 10 + uint64_t(text[i] - '0');
    if (value > 0xFFFFFFFFu) {
        error = inQuotes(text) + " is too large: the seed is " + range;
        return false;
    }
    seed = static_cast<uint32_t>(value);
    return true;
}

bool parseSeconds(const std::string& text, double most, double& seconds, std::string& error) {
    const std::string range = "a number of seconds above 0 and at most " + plainNumber(most) + ", such as 10 or 2.5";
    // Either side of the point may be empty, but not both: "2.", ".5" and "2.5" pass, "." fails
    // the size test, and "1.2.3" fails because its second point is no digit.
    const size_t point = text.find('.');
    const bool plain = point == std::string::npos
                           ? allDigits(text, 0, text.size())
                           : (allDigits(text, 0, point) || point == 0) &&
                                 (allDigits(text, point + 1, text.size()) || point + 1 == text.size()) &&
                                 text.size() > 1;
    if (!plain) {
        error = inQuotes(text) + " is not " + range;
        return false;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    // Zero has a valid form, so "0.0" is refused only here, as is a number so long that strtod
    // returns infinity.
    if (!(value > 0.0) || !(value <= most)) {
        error = inQuotes(text) + " is out of range: give " + range;
        return false;
    }
    seconds = value;
    return true;
}

CLI::Validator seedCheck() {
    // An empty string tells CLI11 that the text is accepted; any other is the error it reports.
    // The parsed seed is thrown away. The empty second argument adds no description to the
    // option's type name.
    return CLI::Validator(
        [](std::string& text) {
            uint32_t seed = 0;
            std::string error;
            return parseSeed(text, seed, error) ? std::string() : error;
        },
        "", "seed");
}

CLI::Validator secondsCheck(double most) {
    return CLI::Validator(
        [most](std::string& text) {
            double seconds = 0.0;
            std::string error;
            return parseSeconds(text, most, seconds, error) ? std::string() : error;
        },
        "", "seconds");
}

CLI::Validator wholeNumberCheck(int64_t least, int64_t most) {
    return CLI::Validator(
        [least, most](std::string& text) {
            const std::string range =
                "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
            if (!allDigits(text, 0, text.size())) return inQuotes(text) + " is not " + range;
            // Eighteen digits stay below 10^18, so stoll cannot overflow once the length test has
            // passed. Leading zeros count towards the 18.
            if (text.size() > 18 || std::stoll(text) < least || std::stoll(text) > most) {
                return inQuotes(text) + " is out of range: give " + range;
            }
            return std::string();
        },
        "", "whole number");
}

namespace {
// A new handler takes no arguments, so the name waits here. Only the pointer is kept: the string
// must last until the program ends.
const char* gProgram = "";

void outOfMemory() {
    // operator new would try again after a handler that returns, so this one ends the process.
    // _Exit runs no destructors or atexit functions, which might need memory themselves.
    std::fprintf(stderr, "%s: out of memory\n", gProgram);
    std::_Exit(1);
}
}  // namespace

void exitOnOutOfMemory(const char* program) {
    gProgram = program;
    std::set_new_handler(outOfMemory);
}

void complain(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
}

}  // namespace ml
