// The users file parser, and the login dialog on what a caller types.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tool::login;
    users u;
    std::string why;
    if (parse_users(reinterpret_cast<const char*>(data), size, u, why)) {
        for (auto& [name, hash] : u.hash) {
            if (name.empty() || name.size() > 64 || hash.empty() || hash[0] != '$')
                __builtin_trap();
        }
    } else if (why.empty()) {
        __builtin_trap();
    }
    // The same bytes typed at a login, against a user of the file or a fixed
    // one, each password checked at once when its turn comes.
    if (u.hash.empty()) u.hash["alice"] = "$y$j9T$salt$hash";
    throttle t;
    dialog d(t, "addr", true);
    bytes out;
    long long now = 0;
    d.start(out, now);
    for (std::size_t i = 0; i < size; i += 7) {
        std::size_t n = size - i < 7 ? size - i : 7;
        std::size_t at = 0;
        while (at < n) {
            std::size_t took = d.input(data + i + at, n - at, out, now);
            if (took > n - at) __builtin_trap();
            at += took;
            bool first = false;
            if (d.current() != dialog::state::checking || !d.take_turn(now, first)) break;
            std::string pw = d.take_password();
            bool ok = u.hash.count(d.name()) && pw == "right";
            d.checked(ok, t.done("addr", ok, now), out, now);
        }
        now += 700;
        d.tick(out, now);
        if (out.size() > (1u << 20)) out.clear();
    }
    return 0;
}
