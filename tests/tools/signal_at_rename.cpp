// Preloaded into a program under test: the moment a finished output is about
// to take its name, the program gets SIGTERM, as if the user's Ctrl-C or a
// service manager came just then. What the program leaves behind shows
// whether its temporaries survive an interruption.

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    raise(SIGTERM);
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    raise(SIGTERM);
    return next<int (*)(int, const char*, int, const char*)>("renameat")(fromFolder, from, toFolder, to);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    raise(SIGTERM);
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromFolder, from, toFolder, to,
                                                                                   flags);
}
