// The value put in the extra-information field of every mouse, key and
// character input this program injects, so that a window of ours can tell
// the technician's injected input from the person's own (GetMessageExtraInfo
// returns it while the message is handled).
#pragma once

#include <cstdint>

namespace fernlight::input {

// 32 bits so that it reads back the same whether the receiver compares the
// full pointer-sized value or only its low half.
inline constexpr std::uintptr_t kInjectedInputMarker = 0x6B7446E1u;

}  // namespace fernlight::input
