// Preloaded into a program under test: the moment a finished output is about
// to take its name, the program gets SIGTERM, as if the user's Ctrl-C or a
// service manager came just then. What the program leaves behind shows
// whether its temporaries survive an interruption.
//
// With MEADOWLIGHTS_RENAME_ONTO=NAME only a rename onto a file called NAME
// (in any folder) is met that way, so that outputs meant to appear together
// can be interrupted between two of them; with MEADOWLIGHTS_RENAME_FAILS=1
// that rename fails with an input/output error instead, as a disk that went
// away between two names would make it.

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// True when the call passes on to the real one.
bool meet(const char* to) {
    const char* onto = std::getenv("MEADOWLIGHTS_RENAME_ONTO");
    if (onto != nullptr) {
        const char* slash = std::strrchr(to, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : to, onto) != 0) return true;
    }
    const char* fails = std::getenv("MEADOWLIGHTS_RENAME_FAILS");
    if (fails != nullptr && std::strcmp(fails, "1") == 0) {
        errno = EIO;
        return false;
    }
    raise(SIGTERM);
    return true;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (!meet(to)) return -1;
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    if (!meet(to)) return -1;
    return next<int (*)(int, const char*, int, const char*)>("renameat")(fromFolder, from, toFolder, to);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (!meet(to)) return -1;
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromFolder, from, toFolder, to,
                                                                                   flags);
}
