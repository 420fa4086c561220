// Loaded into the tool (LD_PRELOAD) by the analyze tests: the process ends by SIGKILL just before
// it renames a file onto a name ending in "/" + $NOCTIVOX_KILL_AT_RENAME, as a kill that comes at
// exactly that moment would end it.

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
    if (const char* name = std::getenv("NOCTIVOX_KILL_AT_RENAME")) {
        const std::size_t nameLength = std::strlen(name);
        const std::size_t toLength = std::strlen(to);
        if (toLength > nameLength && to[toLength - nameLength - 1] == '/' &&
            std::strcmp(to + toLength - nameLength, name) == 0) {
            ::raise(SIGKILL);
        }
    }
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}
