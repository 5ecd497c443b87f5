// The subcommands of the comlink command, one file each, and what they share.
#pragma once

#include <memory>
#include <string>

#include "endpoint/endpoint.h"
#include "endpoint/side.h"

namespace tool {

// Each takes the words after its own name and returns the exit status.
int bridge_command(int argc, char** argv);
int echo_command(int argc, char** argv);
int demo_command(int argc, char** argv);
int ports_command(int argc, char** argv);
int serve_command(int argc, char** argv);
int expect_command(int argc, char** argv);
int send_command(int argc, char** argv);
int receive_command(int argc, char** argv);
int passwd_command(int argc, char** argv);
int host_command(int argc, char** argv);
void host_help();
void serve_help();
// The bash completion script, to path or standard output.
int completion_command(const char* path);
// The child side of the demo's pipe step.
int pipe_echo();

// Parses argv[at] (and for exec: all that follows) into an endpoint; next is
// the first word not taken. False, with the reason said on stderr, when the
// text names no endpoint or exec: is not last.
bool endpoint_at(int argc, char** argv, int at, bool last, endpoint& e, int& next);
// Opens the endpoint up to where it would wait; null, with the reason said
// on stderr, when it cannot.
std::unique_ptr<side> open_or_say(const endpoint& e);
// The waiting part of opening; false, with the reason said on stderr unless
// stop ended it.
bool connect_or_say(side& o);
// The usage line on stderr, after what is wrong when why is given; returns
// exit status 2.
int usage(const char* what);
int usage(const char* what, const std::string& why);

}  // namespace tool
