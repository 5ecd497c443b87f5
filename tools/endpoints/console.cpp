// console: the terminal through TStdio, keys in and standard output out.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "kinds.h"

namespace tool {
namespace {

constexpr unsigned char kCtrlBracket = 0x1D;

class console_side : public opened {
public:
    std::size_t read(unsigned char* p, std::size_t n) override {
        std::size_t got = opened::read(p, n);
        // Ctrl+] ends the session; what was typed before it still goes on.
        if (void* end = std::memchr(p, kCtrlBracket, got)) {
            quit_ = true;
            got = static_cast<std::size_t>(static_cast<unsigned char*>(end) - p);
        }
        return got;
    }
    bool quit() override { return quit_; }

private:
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<opened> open_console(const endpoint&, std::string& error) {
    auto out = std::make_unique<console_side>();
    auto io = std::make_unique<TStdio>();
    io->Initialize();
    // Only polled for readiness: keys are read through the channel.
    out->poll_fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (out->poll_fd < 0) {
        error = "no terminal to read keys from";
        return nullptr;
    }
    out->out_fd = STDOUT_FILENO;
    out->link = std::move(io);
    out->name = "console";
    return out;
}

}  // namespace tool
