#include "resolve.h"

#include <time.h>

#include <memory>
#include <string>
#include <vector>

namespace tool {
namespace {

// What a lookup in flight refers to; it must outlive the lookup.
struct request {
    std::string host, port;
    addrinfo hints{};
    gaicb cb{};
};

// Lookups given up while the resolver's thread still had them: kept
// reachable, since that thread writes into them when it is done. The command
// ends soon after.
std::vector<std::unique_ptr<request>> abandoned;

}  // namespace

int resolve(const char* host, const char* port, const addrinfo& hints, addrinfo** out,
            const std::atomic<int>& stop) {
    auto r = std::make_unique<request>();
    if (host) r->host = host;
    r->port = port;
    r->hints = hints;
    r->cb.ar_name = host ? r->host.c_str() : nullptr;
    r->cb.ar_service = r->port.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[] = {&r->cb};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) return rc;
    while ((rc = gai_error(&r->cb)) == EAI_INPROGRESS) {
        if (stop) {
            if (gai_cancel(&r->cb) != EAI_CANCELED) abandoned.push_back(std::move(r));
            return EAI_INTR;
        }
        timespec t{0, 200 * 1000 * 1000};
        gai_suspend(list, 1, &t);
    }
    *out = r->cb.ar_result;
    return rc;
}

}  // namespace tool
