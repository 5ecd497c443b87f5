// The endpoint kinds of the command, one entry each: the grammar a user
// writes (its syntax and options), what the help says of it, the parser and
// the opener. Parsing, opening, `comlink --help` and the known-options part
// of every parse error read this table; a test checks that the manual and
// the README say the same.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"

namespace tool {

class side;

struct endpoint_kind {
    kind k;
    const char* scheme;  // before the colon; a bare kind (console, stdio) has none
    bool bare;
    const char* syntax;                // as help, the manual and the README write it
    std::vector<const char*> options;  // as the syntax shows them, for "known: ..."
    std::vector<const char*> help;     // lines of what it is, for comlink --help
    std::vector<const char*> examples;
    // arg: what follows the scheme and its colon (for a bare kind, the whole
    // text); rest: the words after it on the command line (exec:).
    bool (*parse)(const std::string& arg, const std::vector<std::string>& rest, endpoint& e,
                  std::string& error);
    std::unique_ptr<side> (*open)(const endpoint& e, std::string& error);
    // What the system must allow before anything opens (a path that can be
    // made), checked for every endpoint first: false with a message, which
    // the command treats as a usage error. Null: nothing to check.
    bool (*check)(const endpoint& e, std::string& error) = nullptr;
};

const std::vector<endpoint_kind>& endpoint_kinds();
const endpoint_kind& kind_of(kind k);
// " (known: A, B)" for the kind's options, for a parse error.
std::string known_options(kind k);
// Every endpoint with its options: comlink --help endpoints.
std::string endpoints_help();
// One line an endpoint, for the commands' own help.
std::string endpoints_brief();

}  // namespace tool
