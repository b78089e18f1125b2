#include "diag/events.hpp"

namespace kestrova {

std::array<std::atomic<int64_t>, controlResponseNames.size()> dbgControlByResponse{};
std::array<std::atomic<int64_t>, decodeFailureNames.size()> dbgDecodeFailures{};

std::size_t controlResponseSlot(uint8_t code) {
    // 0x82 (data packets) never reaches the interpreters; should one come, it is "other".
    switch (code) {
        case 0x80: return 0;
        case 0x81: return 1;
        case 0x83: return 2;
        case 0x84: return 3;
        case 0x85: return 4;
        case 0x86: return 5;
        case 0x87: return 6;
        case 0x88: return 7;
        case 0x89: return 8;
        case 0x8A: return 9;
        case 0xFF: return 11;
        default: break;
    }
    if (code >= 0xE0 && code <= 0xEF) return 10;
    return controlResponseNames.size() - 1;
}

}  // namespace kestrova
