/*
 * Gathers the rows of the endpoint kinds into one table and turns it into text for parse errors
 * and the two help listings. The table is built on first use and then kept, so references into it
 * stay good. A kind's number is its index there, so the macro list must keep the kinds' order.
 */
#include "endpoint/registry.h"

#include <algorithm>
#include <cstring>

namespace tool {

const std::vector<endpoint_kind>& endpoint_kinds() {
#define COMLINK_KIND_ROW(name, options) name##_kind(),
    static const std::vector<endpoint_kind> kinds = {COMLINK_ENDPOINT_KINDS(COMLINK_KIND_ROW)};
#undef COMLINK_KIND_ROW
    return kinds;
}

// A number past the table throws std::out_of_range.
const endpoint_kind& kind_of(kind k) { return endpoint_kinds().at(static_cast<std::size_t>(k)); }

std::string known_options(kind k) {
    std::string out = " (known: ";
    const char* sep = "";
    for (const char* o : kind_of(k).options) {
        out += sep;
        out += o;
        sep = ", ";
    }
    return out + ")";
}

std::string endpoints_brief() {
    constexpr std::size_t kColumn = 25;
    std::string out = "Endpoints (each with its options: comlink --help endpoints):\n";
    for (const endpoint_kind& e : endpoint_kinds()) {
        // The syntax up to its first option, and what it is up to the first
        // clause: enough to choose one, the full entry is a command away.
        std::string head = e.syntax;
        std::size_t cut = head.find("[,");
        if (cut != std::string::npos) head.resize(cut);
        std::string what;
        for (const char* h : e.help) what += (what.empty() ? "" : " ") + std::string(h);
        // Without a semicolon find gives npos, and min keeps the whole text.
        what.resize(std::min(what.size(), what.find(';')));
        if (what.size() > 55) {
            // Not a hard limit: pty's 57 characters have neither mark and stay whole.
            cut = std::min(what.find(" (", 10), what.find(", ", 10));
            if (cut != std::string::npos) what.resize(cut);
        }
        std::string line = "  " + head;
        // Two spaces at least: "  pty:[LINK]" is padded from 12 to 25, a longer head pushes its
        // text right.
        line.resize(std::max(line.size() + 2, kColumn), ' ');
        out += line + what + "\n";
    }
    return out;
}

std::string endpoints_help() {
    constexpr std::size_t kColumn = 26;  // where what it is begins
    std::string out = "Endpoints:\n";
    for (const endpoint_kind& e : endpoint_kinds()) {
        std::string line = "  " + std::string(e.syntax);
        bool first = true;
        for (const char* h : e.help) {
            // Only a syntax of up to 22 characters shares its line with the help; pty's 42 stand
            // alone.
            if (first && line.size() + 2 <= kColumn) {
                line.resize(kColumn, ' ');
            } else {
                out += line + "\n";
                line.assign(kColumn, ' ');
            }
            line += h;
            first = false;
        }
        out += line + "\n";
        for (const char* x : e.examples) out += std::string(kColumn + 2, ' ') + x + "\n";
    }
    return out;
}

}  // namespace tool
