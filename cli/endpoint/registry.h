// The endpoint kinds of the command, one entry each: the grammar a user
// writes (its syntax and options), what the help says of it, the parser and
// the opener. Parsing, opening, `comlink --help`, the bash completion and the
// known-options part of every parse error read this table; a test checks
// that the manual and the README say the same. Each kind defines its row in
// its own file (udp_kind() in udp.cpp); the list of kinds is in endpoint.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "endpoint/endpoint.h"

namespace tool {

class side;

struct endpoint_kind {
    const char* scheme;  // before the colon; a bare kind (console, stdio) has none
    bool bare;
    const char* syntax;                // as help, the manual and the README write it
    std::vector<const char*> options;  // as the syntax shows them, for "known: ..."
    std::vector<const char*> help;     // lines of what it is, for comlink --help
    std::vector<const char*> examples;
    // arg: what follows the scheme and its colon (for a bare kind, the whole
    // text); rest: the words after it on the command line (exec:). It sets
    // e.options to its kind's.
    std::function<bool(const std::string& arg, const std::vector<std::string>& rest, endpoint& e,
                       std::string& error)>
        parse;
    std::function<std::unique_ptr<side>(const endpoint& e, std::string& error)> open;
    // What the system must allow before anything opens (a path that can be
    // made), checked for every endpoint first: false with a message, which
    // the command treats as a usage error. Empty: nothing to check.
    std::function<bool(const endpoint& e, std::string& error)> check;
};

// A kind's row as its file writes it, with parts that take its options (O)
// rather than an endpoint's variant: the parser fills a fresh O, which makes
// the endpoint one of this kind, and the opener and the check are handed
// the O that the endpoint holds. A kind's code thus never takes another
// kind's options out of an endpoint.
template <class O>
struct kind_row {
    const char* scheme;
    bool bare;
    const char* syntax;
    std::vector<const char*> options, help, examples;
    bool (*parse)(const std::string& arg, const std::vector<std::string>& rest, O& o,
                  std::string& error);
    std::unique_ptr<side> (*open)(const endpoint& e, const O& o, std::string& error);
    bool (*check)(const endpoint& e, const O& o, std::string& error) = nullptr;

    operator endpoint_kind() const {
        endpoint_kind k{scheme, bare, syntax, options, help, examples, nullptr, nullptr, nullptr};
        auto parse_as = parse;
        auto open_as = open;
        auto check_as = check;
        k.parse = [parse_as](const std::string& arg, const std::vector<std::string>& rest,
                             endpoint& e, std::string& error) {
            return parse_as(arg, rest, e.options.template emplace<O>(), error);
        };
        k.open = [open_as](const endpoint& e, std::string& error) {
            return open_as(e, std::get<O>(e.options), error);
        };
        if (check_as)
            k.check = [check_as](const endpoint& e, std::string& error) {
                return check_as(e, std::get<O>(e.options), error);
            };
        return k;
    }
};

#define COMLINK_KIND_ROW(name, options) const endpoint_kind& name##_kind();
COMLINK_ENDPOINT_KINDS(COMLINK_KIND_ROW)
#undef COMLINK_KIND_ROW

// Every kind's row, in the order of the kinds.
const std::vector<endpoint_kind>& endpoint_kinds();
const endpoint_kind& kind_of(kind k);
// " (known: A, B)" for the kind's options, for a parse error.
std::string known_options(kind k);
// Every endpoint with its options: comlink --help endpoints.
std::string endpoints_help();
// One line an endpoint, for the commands' own help.
std::string endpoints_brief();

}  // namespace tool
