/*
 * Embeds the web terminal's files in the read-only data of the binary and looks them up by request
 * path. The assembler lays down each file's bytes between a start and an end symbol, and the
 * distance between the two gives the size. A table built on the first lookup ties these to paths
 * and content types, so serving needs no file at run time.
 */
#include "web/assets.h"

#include <cstring>

// Each file is placed in the binary whole by the assembler, between two
// symbols; the build names the files (COMLINK_ASSET_*) and rebuilds this
// when one changes.
#define COMLINK_EMBED(sym, file)          \
    asm(".section .rodata\n"              \
        ".balign 16\n"                    \
        ".type " #sym ", @object\n" #sym  \
        ":\n"                             \
        ".incbin \"" file "\"\n" #sym     \
        "_end:\n"                         \
        ".byte 0\n"                       \
        ".previous\n");                   \
    extern "C" const unsigned char sym[]; \
    extern "C" const unsigned char sym##_end[];

// The second argument is joined to the string literals around it, so each COMLINK_ASSET_* must
// expand to a quoted file name.
COMLINK_EMBED(comlink_web_page, COMLINK_ASSET_PAGE)
COMLINK_EMBED(comlink_web_script, COMLINK_ASSET_SCRIPT)
COMLINK_EMBED(comlink_web_style, COMLINK_ASSET_STYLE)
COMLINK_EMBED(comlink_xterm_js, COMLINK_ASSET_XTERM_JS)
COMLINK_EMBED(comlink_xterm_css, COMLINK_ASSET_XTERM_CSS)
COMLINK_EMBED(comlink_xterm_licence, COMLINK_ASSET_XTERM_LICENCE)
COMLINK_EMBED(comlink_xterm_fit_js, COMLINK_ASSET_XTERM_FIT_JS)

namespace tool::web {
namespace {

// The end symbol stands before the added zero byte, so a 5-byte file gives 5, not 6.
std::size_t size_of(const unsigned char* b, const unsigned char* e) {
    return static_cast<std::size_t>(e - b);
}

}  // namespace

const asset* find_asset(const std::string& path) {
    // Static, so the pointer handed out stays valid after the return.
    static const asset all[] = {
        {"/", "text/html; charset=utf-8", comlink_web_page,
         size_of(comlink_web_page, comlink_web_page_end)},
        {"/comlink.js", "text/javascript; charset=utf-8", comlink_web_script,
         size_of(comlink_web_script, comlink_web_script_end)},
        {"/comlink.css", "text/css; charset=utf-8", comlink_web_style,
         size_of(comlink_web_style, comlink_web_style_end)},
        {"/xterm.js", "text/javascript; charset=utf-8", comlink_xterm_js,
         size_of(comlink_xterm_js, comlink_xterm_js_end)},
        {"/addon-fit.js", "text/javascript; charset=utf-8", comlink_xterm_fit_js,
         size_of(comlink_xterm_fit_js, comlink_xterm_fit_js_end)},
        {"/xterm.css", "text/css; charset=utf-8", comlink_xterm_css,
         size_of(comlink_xterm_css, comlink_xterm_css_end)},
        {"/xterm-licence.txt", "text/plain; charset=utf-8", comlink_xterm_licence,
         size_of(comlink_xterm_licence, comlink_xterm_licence_end)},
    };
    // The whole string must match, case included: "/xterm.js?v=1" finds nothing.
    for (const asset& a : all)
        if (path == a.path) return &a;
    return nullptr;
}

const char* xterm_version() { return COMLINK_XTERM_VERSION; }

}  // namespace tool::web
