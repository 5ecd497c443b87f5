// The few platform services that every transport needs.
#pragma once

namespace comlink {

void sleep_ms(unsigned ms);

}  // namespace comlink
