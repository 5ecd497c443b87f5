/*
 * Pauses the calling thread through Win32 Sleep.
 */
#include <windows.h>

#include "os.h"

namespace comlink {

// With 0, Sleep only yields the time slice.
void sleep_ms(unsigned ms) { Sleep(ms); }

}  // namespace comlink
