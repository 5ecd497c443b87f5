// What a seam's transfer call gives besides a count of bytes. Every seam uses
// these names with these meanings, so a value means the same in each.
#pragma once

namespace comlink {

constexpr long kWouldBlock = -1;  // nothing can be taken or given just now
constexpr long kBroken = -2;      // failed outright: the link, pipe or device refused it

}  // namespace comlink
