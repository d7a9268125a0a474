#pragma once
// The few terminal services the tools use, the same on POSIX systems and on
// Windows: whether standard error is a terminal, and a handler for Ctrl-C,
// for a request to terminate and, on POSIX systems, for a closed terminal.

#ifdef _WIN32
#include <io.h>

#include <csignal>
#include <cstdio>
#else
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace ml {

inline bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

// Blanks a line of `width` characters that \r-redrawn progress left on
// standard error, with spaces rather than an escape sequence: a Windows
// console without terminal emulation would print the sequence as text.
inline void clearProgressLine(int width) {
    std::fprintf(stderr, "\r%*s\r", width, "");
    std::fflush(stderr);
}

// `handler` runs on Ctrl-C, on a request to terminate and on a hang-up, with
// the signal's number. On Windows the C runtime calls it on a thread of its
// own, so it may only set a flag.
inline void onInterrupt(void (*handler)(int)) {
#ifdef _WIN32
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
#else
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
}

}  // namespace ml
