// comlink host's file: any text is taken or refused with a message, never
// a crash, an escaped exception or a hang; a taken file gives ports that
// each have a name and a device, and listeners unless it is a profile.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/config.h"
#include "host/run_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tool::host;
    std::string text(reinterpret_cast<const char*>(data), size);
    config c;
    std::string error;
    if (parse(text, "f.yaml", c, error)) {
        if (c.ports.empty()) __builtin_trap();
        for (const port_config& p : c.ports) {
            if (p.name.empty() || p.device.empty()) __builtin_trap();
            if (p.profile() != p.listeners.empty()) __builtin_trap();
            std::string why;
            if (!check_port(p, "f.yaml", why) && why.rfind("f.yaml:", 0) != 0) __builtin_trap();
            if (p.fingerprint().empty()) __builtin_trap();
        }
    } else if (error.rfind("f.yaml", 0) != 0) {
        __builtin_trap();  // every message names the file
    }
    return 0;
}
