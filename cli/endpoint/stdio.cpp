// stdio: the process's standard input and output as raw bytes, through a
// TPipe on descriptors 0 and 1: no key decoding, no line-end translation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"

namespace tool {
namespace {

// A pipe handed in is enlarged to this (never shrunk): the default 64 KiB
// splits a bulk copy into half reads and twice the wake-ups on both sides
// of it. The pipe is only the bytes in flight between this process and one
// other, and a refusal (the user's allowance for pipe buffers is spent)
// leaves it as it was.
constexpr int kPipeBytes = 1 << 20;

void grow(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < kPipeBytes)
        fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

std::unique_ptr<side> open_stdio(const endpoint& e, const stdio_options&, std::string& error) {
    if (fcntl(STDIN_FILENO, F_GETFD) < 0 || fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        error = quoted(e.text) + ": standard input or output is not open";
        return nullptr;
    }
    grow(STDIN_FILENO);
    grow(STDOUT_FILENO);
    auto out = std::make_unique<pipe_side>();
    out->adopt(STDIN_FILENO, STDOUT_FILENO);
    out->name = e.text;
    return out;
}

bool parse_stdio(const std::string& text, const args&, stdio_options&, std::string& error) {
    if (text != "stdio") {
        error = "stdio: takes no options, got " + quoted(text);
        return false;
    }
    return true;
}

}  // namespace

const endpoint_kind& stdio_kind() {
    static const endpoint_kind row =
        kind_row<stdio_options>{"stdio",
                                true,
                                "stdio",
                                {},
                                {"standard input and output as raw bytes (no key decoding,",
                                 "no CR LF), for files and pipelines"},
                                {"stdio"},
                                parse_stdio,
                                open_stdio};
    return row;
}

}  // namespace tool
