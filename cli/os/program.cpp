/*
 * Checks whether a program could be started, searching PATH as a shell does. A name with a slash
 * is tested as it stands; any other is joined to each PATH entry in turn, and the first runnable
 * file ends the search.
 */
#include "os/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tool {

int findable(const std::string& program) {
    auto runnable = [](const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return EACCES;
        return access(path.c_str(), X_OK) == 0 ? 0 : errno;
    };
    if (program.find('/') != std::string::npos) return runnable(program);
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    int err = ENOENT;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        // An empty entry, as in "/bin::/opt", means the current directory.
        int r = runnable((dir.empty() ? "." : dir) + "/" + program);
        if (r == 0) return 0;
        // A more telling error outlives ENOENT: a file found but not executable gives EACCES even
        // if later directories lack it.
        if (r != ENOENT) err = r;
        if (colon == std::string::npos) return err;
        start = colon + 1;
    }
}

}  // namespace tool
