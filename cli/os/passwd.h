// Password hashes through the system's crypt(3) (libxcrypt), and the
// users file read from disk.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "proto/login.h"

namespace tool {

// A new hash of password, with a fresh salt: "yescrypt" or "sha512". Empty
// with the reason in error when the system cannot make one.
std::string hash_password(const std::string& password, const std::string& method,
                          std::string& error);

// True when password matches hash; the comparison takes the same time
// wherever the two differ.
bool check_password(const std::string& password, const std::string& hash);

// Reads a users file: refused when others may read it, or when a line is
// not a name and a hash.
bool load_users(const std::string& path, login::users& out, std::string& error);

// What a listener's logins share: the users, and the delays of the
// addresses that failed (under lock: serve's workers share them).
struct login_book {
    login::users users;
    login::throttle delays;
    std::mutex lock;
};
// The book of a users file; null with the reason in error.
std::shared_ptr<login_book> open_login_book(const std::string& path, std::string& error);
// A new dialog for a caller at addr (its host, without the port).
std::unique_ptr<login::dialog> new_dialog(login_book& book, const std::string& addr, bool echo);
// n bytes from the system's random source; false when it has none.
bool random_bytes(unsigned char* p, std::size_t n);
// The host part of "ADDRESS:PORT" or "[V6]:PORT".
std::string host_of(const std::string& peer);

}  // namespace tool
