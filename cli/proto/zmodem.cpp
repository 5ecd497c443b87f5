// ZMODEM: to come.
#include "proto/transfer.h"

namespace tool::transfer {

std::unique_ptr<engine> make_zmodem_sender(source&) { return nullptr; }
std::unique_ptr<engine> make_zmodem_receiver(sink&) { return nullptr; }

}  // namespace tool::transfer
