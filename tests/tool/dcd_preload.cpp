// Loaded into the command under test with LD_PRELOAD: TIOCMGET answers as a
// serial line whose modem lines are wired, DCD read from the file named by
// COMLINK_TEST_DCD ("1" on, anything else off). A pty has no modem lines, so
// this stands in for a line whose DCD is not wired, or drops.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Exported whatever the build's default visibility: the loader must see it.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) noexcept {
    using real_t = int (*)(int, unsigned long, ...);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const char* path = std::getenv("COMLINK_TEST_DCD");
    if (request == TIOCMGET && path) {
        std::FILE* f = std::fopen(path, "r");
        int c = f ? std::fgetc(f) : '0';
        if (f) std::fclose(f);
        *static_cast<int*>(arg) = TIOCM_DSR | TIOCM_CTS | (c == '1' ? TIOCM_CAR : 0);
        return 0;
    }
    return real(fd, request, arg);
}
