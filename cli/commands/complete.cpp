// comlink __completion: the bash completion script, made from the registry of
// endpoints and the commands' options, so that it cannot fall behind them.
#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "endpoint/registry.h"

namespace tool {
namespace {

struct command_options {
    const char* name;
    const char* options;    // each command's own, as its parser takes them
    const char* with_file;  // those whose value is a file
};

const command_options kOptions[] = {
    {"bridge", "--log --hex --linger --escape --timestamps --hex-view --help", "--log"},
    {"echo", "--help", ""},
    {"demo", "--help", ""},
    {"ports", "-v --verbose --all --sysfs --dev --network --json --timeout --help",
     "--sysfs --dev"},
    {"serve", "--relay --max --idle --linger --log --hex --help", "--log"},
    {"expect", "--quiet --keep-input --script --help", "--script"},
    {"send", "--protocol --help", ""},
    {"receive", "--protocol --overwrite --keep-partial --help", ""},
    {"passwd", "--sha512 --help", ""},
    {"host", "--check --json --control --file --help", "--control --file"},
};

// An option as a word to complete: its placeholder goes ("timeout=SECONDS"
// becomes "timeout=", "retry[=SECONDS]" becomes "retry").
std::string stem(const std::string& option) {
    std::size_t at = option.find_first_of("=[");
    if (at == std::string::npos) return option;
    return option.substr(0, option[at] == '=' ? at + 1 : at);
}

}  // namespace

int completion_command(const char* path) {
    std::FILE* out = path ? std::fopen(path, "w") : stdout;
    if (!out) {
        std::perror(path);
        return 1;
    }
    std::string commands, cases, schemes, kinds;
    for (const command_options& c : kOptions) {
        commands += std::string(c.name) + " ";
        cases += std::string("        ") + c.name + ") opts=\"" + c.options + "\"; files=\"" +
                 c.with_file + "\" ;;\n";
    }
    for (const endpoint_kind& e : endpoint_kinds()) {
        std::string name = e.bare ? e.scheme : std::string(e.scheme) + ":";
        schemes += name + " ";
        std::string opts;
        for (const char* o : e.options) opts += stem(o) + " ";
        kinds += std::string("        ") + e.scheme + ") opts=\"" + opts + "\" ;;\n";
    }
    std::fprintf(
        out,
        "# bash completion for comlink(1), made by 'comlink __completion'.\n"
        "_comlink_endpoint_options() {\n"
        "    local opts=\n"
        "    case $1 in\n"
        "%s"
        "    esac\n"
        "    echo \"$opts\"\n"
        "}\n"
        "\n"
        "_comlink() {\n"
        "    # The word as typed, up to the cursor: bash splits at ':' and '=',\n"
        "    # which every endpoint has.\n"
        "    local line=${COMP_LINE:0:COMP_POINT}\n"
        "    local cur=${line##*[[:space:]]}\n"
        "    local -a words\n"
        "    read -r -a words <<< \"${line%%\"$cur\"}\"\n"
        "    local cmd=${words[1]} prev=${words[${#words[@]}-1]} opts= files= w\n"
        "    COMPREPLY=()\n"
        "    if (( ${#words[@]} < 2 )); then\n"
        "        COMPREPLY=($(compgen -W \"%s--help --version\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case $cmd in\n"
        "%s"
        "        *) return ;;\n"
        "    esac\n"
        "    for w in \"${words[@]:2}\"; do\n"
        "        # What follows exec: or serve's -- is the child's command line.\n"
        "        if [[ $w == exec:* || $w == -- ]]; then\n"
        "            COMPREPLY=($(compgen -c -- \"$cur\" | sort -u))\n"
        "            return\n"
        "        fi\n"
        "    done\n"
        "    if [[ \" $files \" == *\" $prev \"* ]]; then\n"
        "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        "    elif [[ $prev == --protocol ]]; then\n"
        "        COMPREPLY=($(compgen -W \"xmodem xmodem-1k ymodem zmodem\" -- \"$cur\"))\n"
        "    elif [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
        "    elif [[ $cur == *,* ]]; then\n"
        "        local head=${cur%%,*} kind=${cur%%%%[:,]*} o\n"
        "        for o in $(_comlink_endpoint_options \"$kind\"); do\n"
        "            [[ $head,$o == \"$cur\"* ]] && COMPREPLY+=(\"$head,$o\")\n"
        "        done\n"
        "    elif [[ $cur == exec:* ]]; then\n"
        "        for w in $(compgen -c -- \"${cur#exec:}\" | sort -u); do "
        "COMPREPLY+=(\"exec:$w\"); done\n"
        "    elif [[ $cur == serial:* ]]; then\n"
        "        local path=${cur#serial:} d\n"
        "        if [[ -z $path ]]; then\n"
        "            for d in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* "
        "/dev/pts/[0-9]*; do\n"
        "                [[ -e $d ]] && COMPREPLY+=(\"serial:$d\")\n"
        "            done\n"
        "        else\n"
        "            for d in $(compgen -f -- \"$path\"); do\n"
        "                [[ -d $d ]] && d=$d/\n"
        "                COMPREPLY+=(\"serial:$d\")\n"
        "            done\n"
        "        fi\n"
        "    else\n"
        "        COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
        "        [[ $cmd == send || $cmd == receive || $cmd == expect ]] \\\n"
        "            && COMPREPLY+=($(compgen -f -- \"$cur\"))\n"
        "    fi\n"
        "    # A word that goes on (a scheme, an option's value, a directory)\n"
        "    # takes no space after it.\n"
        "    if (( ${#COMPREPLY[@]} == 1 )) && [[ ${COMPREPLY[0]} == *[:=/] ]]; then\n"
        "        compopt -o nospace 2>/dev/null\n"
        "    fi\n"
        "    # bash puts back only what follows the last of its word breaks.\n"
        "    local broken=${cur%%\"${cur##*[$COMP_WORDBREAKS]}\"} i\n"
        "    if [[ -n $broken ]]; then\n"
        "        for i in \"${!COMPREPLY[@]}\"; do COMPREPLY[$i]=${COMPREPLY[$i]#\"$broken\"}; "
        "done\n"
        "    fi\n"
        "}\n"
        "complete -F _comlink comlink\n",
        kinds.c_str(), commands.c_str(), cases.c_str(), schemes.c_str());
    return (path ? std::fclose(out) : std::fflush(out)) == 0 ? 0 : 1;
}

}  // namespace tool
