#include <windows.h>

#include "out.h"

namespace comlink::out {
namespace {
// The standard output that the process had when the library was loaded.
HANDLE const stdout_handle = GetStdHandle(STD_OUTPUT_HANDLE);
}  // namespace

bool is_char_device() { return GetFileType(stdout_handle) == FILE_TYPE_CHAR; }

// A console moves to the next line on LF and to the line's start on CR,
// and files keep text as CR LF: neither adds the CR itself.
bool adds_cr() { return false; }

long write(const void* buf, std::size_t n) {
    DWORD put = 0;
    if (!WriteFile(stdout_handle, buf, static_cast<DWORD>(n), &put, nullptr) && put == 0) return -1;
    return static_cast<long>(put);
}

}  // namespace comlink::out
