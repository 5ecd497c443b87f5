#include "os/passwd.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "os/quote.h"

namespace tool {

std::string hash_password(const std::string& password, const std::string& method,
                          std::string& error) {
    // Every method other than "sha512" gets the yescrypt prefix, so a misspelt name is not
    // reported here.
    const char* prefix = method == "sha512" ? "$6$" : "$y$";
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No entropy of ours: libxcrypt takes it from the system.
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) {
        error = std::string("cannot make a salt: ") + std::strerror(errno);
        return {};
    }
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    // libxcrypt may report failure as a string that starts with '*' instead of null; no valid hash
    // starts that way.
    if (!h || h[0] == '*') {
        error = std::string("cannot hash: ") + std::strerror(errno);
        return {};
    }
    // h points into data, so the hash is copied out before the memory is cleared.
    std::string out = h;
    std::memset(data.get(), 0, sizeof *data);
    return out;
}

bool check_password(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: its start names the method, cost and salt, so the
    // same password gives the same string again.
    const char* h = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    bool same = false;
    if (h && h[0] != '*') {
        std::size_t n = std::strlen(h);
        // Differences are gathered with OR and the loop has no early exit, so its length does not
        // tell where the first mismatch is. Unequal lengths start at 1 and can never end as a
        // match.
        unsigned char diff = n == hash.size() ? 0 : 1;
        for (std::size_t i = 0; i < n && i < hash.size(); ++i)
            diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
        same = diff == 0;
    }
    std::memset(data.get(), 0, sizeof *data);
    return same;
}

bool read_users_file(const std::string& path, std::string& text, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read users file " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    if (st.st_mode & S_IRWXO) {
        ::close(fd);
        error = "users file " + quoted(path) + " may be read by others (chmod o-rwx it)";
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text.append(buf, static_cast<std::size_t>(r));
        if (text.size() > (1u << 20)) {
            ::close(fd);
            error = "users file " + quoted(path) + " is over 1 MiB";
            return false;
        }
    }
    ::close(fd);
    return true;
}

waker::waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

waker::~waker() {
    if (fd_ >= 0) ::close(fd_);
}

void waker::wake() {
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;  // a counter already raised wakes the loop all the same
}

void waker::drain() {
    std::uint64_t n;
    ssize_t r = fd_ >= 0 ? ::read(fd_, &n, sizeof n) : 0;
    (void)r;
}

bool random_bytes(unsigned char* p, std::size_t n) {
    // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on until n are
    // filled.
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::string host_of(const std::string& peer) {
    // The last colon is the one before the port: "[::1]:80" gives "[::1]", and then "::1" without
    // its brackets.
    std::size_t colon = peer.rfind(':');
    std::string h = colon == std::string::npos ? peer : peer.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

}  // namespace tool
