// What a seam's transfer call gives besides a count of bytes. Every seam uses
// these names with these meanings, so a value means the same in each.
#pragma once

namespace comlink {

constexpr long kWouldBlock = -1;  // nothing can be taken or given just now
constexpr long kBroken = -2;      // failed outright: the link, pipe or device refused it
// This try failed, yet the channel stands and the descriptor may read as ready
// all along (a file on a full disk): the next try comes after a pause.
constexpr long kFailed = -3;

}  // namespace comlink
