// comlink host FILE: a lab of named serial ports from one file; and the
// requests to a host that runs (status, reload, kick).
#include "host/host.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "host/config.h"

namespace tool {
namespace {

const char kUsage[] = "host [--check] FILE, or host status [--json] | reload | kick PORT [CLIENT]";
const char kDefaultFile[] = "/etc/comlink/host.yaml";

}  // namespace

void host_help() {
    std::printf(
        "usage: comlink host [--check] FILE\n"
        "       comlink host status [--json] [--control SOCKET | --file FILE]\n"
        "       comlink host reload [--control SOCKET | --file FILE]\n"
        "       comlink host kick PORT [CLIENT] [--control SOCKET | --file FILE]\n\n"
        "Serves the named serial ports of FILE (YAML; man 5 comlink-host tells its\n"
        "format), each as 'comlink bridge listen:...,share serial:DEVICE,wait' would,\n"
        "with one or more listeners (raw, telnet, rfc2217, http) each, a banner, an idle\n"
        "limit and a log of the device's output. A file with any mistake is refused\n"
        "whole, each mistake said with its line and column; --check says the same and\n"
        "serves nothing. Each port runs on its own: a device that goes, floods or stalls\n"
        "holds up no other port. A port with no listeners is a profile, which\n"
        "'port:NAME' opens directly and the host does not serve.\n\n"
        "SIGHUP or 'comlink host reload' reads the file again: a port whose section did\n"
        "not change keeps its clients and device; a changed port starts again (its\n"
        "clients are told in one line), a new one starts, a removed one ends. A file\n"
        "with a mistake leaves the running ports as they are, and the reload says why.\n\n"
        "status lists each port: its device present or missing, the line in force, its\n"
        "listeners, its clients (address, login, writer or watcher, since when, bytes\n"
        "each way) and its log; --json gives the same as one JSON object. kick ends a\n"
        "client (CLIENT as status names it) or every client of PORT. They reach the host\n"
        "through its control socket (control: socket: in the file; %s\n"
        "when the file does not say), read from --file (%s by default).\n\n"
        "Examples:\n"
        "  comlink host --check /etc/comlink/host.yaml\n"
        "  comlink host /etc/comlink/host.yaml\n"
        "  comlink host status --json\n"
        "  comlink host kick bench1 2.3\n",
        host::default_control().c_str(), kDefaultFile);
}

int host_command(int argc, char** argv) {
    std::vector<std::string> w(argv, argv + argc);
    if (w.empty()) return usage(kUsage, "host wants a FILE");
    if (w[0] == "status" || w[0] == "reload" || w[0] == "kick") {
        std::string verb = w[0], control, file, request = w[0];
        bool json = false;
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i] == "--json" && verb == "status") {
                json = true;
            } else if ((w[i] == "--control" || w[i] == "--file") && i + 1 < w.size()) {
                (w[i] == "--control" ? control : file) = w[i + 1];
                ++i;
            } else if (w[i].size() > 1 && w[i][0] == '-') {
                return usage(kUsage, "unknown option " + quoted(w[i]));
            } else {
                rest.push_back(w[i]);
            }
        }
        if (verb == "kick" && (rest.empty() || rest.size() > 2))
            return usage(kUsage, "kick wants PORT and perhaps CLIENT");
        if (verb != "kick" && !rest.empty())
            return usage(kUsage, verb + " takes no " + quoted(rest[0]));
        for (const std::string& r : rest) request += " " + r;
        if (json) request += " json";
        if (control.empty()) {
            if (file.empty() && access(kDefaultFile, R_OK) == 0) file = kDefaultFile;
            host::config c;
            std::string error;
            if (!file.empty() && !host::load(file, c, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            control = c.control.empty() ? host::default_control() : c.control;
        }
        return host::ask(control, request);
    }
    bool check = false;
    std::string file;
    for (const std::string& a : w) {
        if (a == "--check" || a == "-t") {
            check = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(kUsage, "unknown option " + quoted(a));
        } else if (file.empty()) {
            file = a;
        } else {
            return usage(kUsage, "host takes one FILE; " + quoted(a) + " is one too many");
        }
    }
    if (file.empty()) return usage(kUsage, "host wants a FILE");
    return check ? host::check(file) : host::serve(file);
}

}  // namespace tool
