// Any text as the comlink command's endpoints: parsing never crashes, and
// what it accepts is within the bounds the openers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Words separated by NUL: the first is the endpoint, the rest follow it.
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<std::string> rest(words.begin() + 1, words.end());
    tool::endpoint e;
    std::string error;
    if (!tool::parse(words[0], rest, e, error)) {
        if (error.empty()) std::abort();
        // An endpoint is quoted in messages cut to a line's length.
        if (error.size() > 400) std::abort();
        return 0;
    }
    if (e.text != words[0]) std::abort();
    switch (e.k) {
        case tool::kind::tcp:
            if (e.port < 1 || e.port > 65535 || e.host.empty()) std::abort();
            if (e.host.find_first_of("[]") != std::string::npos) std::abort();
            break;
        case tool::kind::listen:
            if (e.port > 65535 || e.host.find_first_of("[]") != std::string::npos) std::abort();
            if (e.share != tool::share_policy::none && !e.keep) std::abort();
            if (e.keep && e.rfc2217) std::abort();
            if (e.history > (64u << 20)) std::abort();
            break;
        case tool::kind::socket:
            if (e.number < 1 || e.number > 65535) std::abort();
            break;
        case tool::kind::serial:
            if (e.device.empty() || e.device.size() > 4095) std::abort();
            if (e.device.find(',') != std::string::npos) std::abort();
            if (e.data_bits && (e.data_bits < 5 || e.data_bits > 8)) std::abort();
            break;
        case tool::kind::exec:
            if (e.argv.empty() || e.argv[0].empty()) std::abort();
            break;
        case tool::kind::pipe:
            if ((e.read_fd < 0) != (e.write_fd < 0)) std::abort();
            break;
        case tool::kind::pty:
            if (e.device.find(',') != std::string::npos || e.mode > 0777) std::abort();
            if (e.data_bits && (e.data_bits < 5 || e.data_bits > 8)) std::abort();
            break;
        case tool::kind::unix_stream:
            if (e.path.empty() || e.path.find(',') != std::string::npos) std::abort();
            break;
        case tool::kind::unix_listen:
            if (e.path.empty() || e.path.find(',') != std::string::npos || e.mode > 0777)
                std::abort();
            if (e.share != tool::share_policy::none && !e.keep) std::abort();
            break;
        case tool::kind::udp:
            if (e.port < 1 || e.port > 65535 || e.host.empty()) std::abort();
            if (e.host.find_first_of("[]") != std::string::npos) std::abort();
            break;
        case tool::kind::udp_listen:
            if (e.port > 65535 || e.host.find_first_of("[]") != std::string::npos) std::abort();
            break;
        case tool::kind::net:
            if (e.host.empty() || e.host.size() > 63) std::abort();
            if (e.host.find(',') != std::string::npos) std::abort();
            break;
        case tool::kind::console:
        case tool::kind::stdio: break;
    }
    return 0;
}
