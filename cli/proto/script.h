// The scripts of `comlink expect`: a few verbs, one a line, that drive a
// device the way a person at a terminal would (send a command, wait for the
// prompt, read a value off the reply) and end with a status of the script's
// choosing. Pure code: the runner is told the time and what came, and says
// what to send, print and wait for; the command does the I/O.
//
//   send STRING               STRING goes to the device
//   expect STRING [else ACT]  waits for STRING in what the device sends
//   match REGEX [else ACT]    waits for an extended regular expression;
//                             $0 is what it matched, $1..$9 its groups
//   timeout SECONDS           the time a wait after it is given (10 s)
//   sleep SECONDS             waits, reading what comes meanwhile
//   print STRING              STRING on standard output
//   LABEL:                    a place to go to
//   goto LABEL
//   retry N LABEL [else ACT]  goes to LABEL N times at most, then does ACT
//   exit N                    ends with status N (0 to 255)
//
// ACT is `goto LABEL` or `exit N`: what a wait that timed out, or a retry
// that has none left, does; without it the script ends with status 1. The end of the script is
// status 0. STRING is "double quoted" with \r \n \t \e \\ \" \xHH and $N (the last match's groups),
// or the rest of the line as it is, with the same escapes. Lines may be split by ';' outside
// quotes; '#' starts a comment.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <vector>

namespace tool::script {

struct instr {
    enum op { send, expect, match, timeout, sleep, print, go, retry, exit } k;
    std::string text;             // send, expect, print: as written, escapes undone at run time
    std::shared_ptr<regex_t> re;  // match
    long long ms = 0;             // timeout, sleep
    int status = 0;               // exit; else exit
    int times = 0;                // retry: how often it goes back
    int target = -1;              // goto; else goto: the instruction gone to
    bool has_else = false;
    bool else_exit = false;  // the else's act: exit status, or goto target
    int else_status = 0, else_target = -1;
    int line = 0;  // in the script, for messages
};

// Parses a script; false with "line N: what is wrong" in error.
bool parse(const std::string& text, std::vector<instr>& out, std::string& error);

// Undoes a STRING's escapes, $N taken from groups.
std::string expand(const std::string& s, const std::vector<std::string>& groups);

class runner {
public:
    explicit runner(std::vector<instr> program)
        : prog_(std::move(program)), retried_(prog_.size()) {}

    // What the device sent.
    void input(const unsigned char* p, std::size_t n);
    // Steps the script at time now (milliseconds): what to send and print
    // are appended to the two strings. Returns false once the script ended
    // (status() says how); while it runs, wake_at() is when to step again
    // at the latest (input steps it sooner).
    bool step(long long now, std::string& to_send, std::string& to_print);
    long long wake_at() const { return wake_; }
    int status() const { return status_; }
    // Why the script ended by a wait that timed out, or empty.
    const std::string& why() const { return why_; }
    // The line ended: a wait under way times out now.
    void line_ended() { ended_ = true; }

    // What is kept of the input for the next wait, at most.
    static constexpr std::size_t kKeep = 1 << 20;

private:
    bool found(const instr& in);
    bool timed_out(const instr& in);

    // The else of a wait that timed out or of a retry with none left: false
    // once it ended the script.
    bool take_else(const instr& in);
    // Why the script ends by an instruction that had no else, with status 1.
    bool give_up(const instr& in, const std::string& what);
    std::vector<instr> prog_;
    std::vector<int> retried_;  // by instruction: how often a retry went back
    std::size_t pc_ = 0;
    std::string seen_;  // what came and no wait took yet
    std::vector<std::string> groups_;
    long long timeout_ms_ = 10000;
    long long deadline_ = -1;  // of the wait under way; -1: none
    long long wake_ = 0;
    int status_ = 0;
    bool ended_ = false;
    std::string why_;
};

}  // namespace tool::script
