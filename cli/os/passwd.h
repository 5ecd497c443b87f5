// Password hashes through the system's crypt(3) (libxcrypt), a users file
// read from disk, and the descriptor that wakes a loop from another thread:
// what the logins ask of the system (proto/login_book.h checks them).
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// A new hash of password, with a fresh salt: "yescrypt" or "sha512". Empty
// with the reason in error when the system cannot make one.
std::string hash_password(const std::string& password, const std::string& method,
                          std::string& error);

// True when password matches hash; the comparison takes the same time
// wherever the two differ.
bool check_password(const std::string& password, const std::string& hash);

// The text of a users file: refused when others may read it or when it is
// over 1 MiB, with the reason in error.
bool read_users_file(const std::string& path, std::string& text, std::string& error);

// A descriptor that a loop watches and another thread makes readable (an
// eventfd): the check worker's answer wakes the loop that asked. Shared
// with the checks under way, so that one that ends after its asker left
// still writes to a descriptor of its own, never to one reused meanwhile.
class waker {
public:
    waker();
    ~waker();
    waker(const waker&) = delete;
    waker& operator=(const waker&) = delete;
    int fd() const { return fd_; }  // -1: none could be made
    void wake();
    void drain();

private:
    int fd_ = -1;
};

// n bytes from the system's random source; false when it has none.
bool random_bytes(unsigned char* p, std::size_t n);
// The host part of "ADDRESS:PORT" or "[V6]:PORT".
std::string host_of(const std::string& peer);

}  // namespace tool
