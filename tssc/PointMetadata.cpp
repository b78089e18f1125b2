/*
 * Chooses how a point's next codes are written, from how often each code occurred in the period
 * just ended. updatedCodeStatistics calls adaptCommands after 6 codes, then after 21 more, then
 * after every 101. An encoder must reach the same choice at the same code, or the two sides read
 * different bits.
 */
#include "tssc/PointMetadata.hpp"

#include <algorithm>

namespace kestrova::tssc {

pointMetadata newPointMetadata(std::function<void(int32_t, int32_t)> writeBits, Decoder* source) {
    return pointMetadata(std::move(writeBits), source);
}

Error pointMetadata::adaptCommands() {
    uint8_t code1 = 0, code2 = 1, code3 = 2;
    int32_t count1 = 0, count2 = 0, count3 = 0, total = 0;

    // Rank the three most used codes; strict comparisons keep the lower code ahead
    // among equal counts.
    for (int32_t i = 0; i < 32; i++) {
        int32_t count = commandStats[static_cast<std::size_t>(i)];
        // Cleared in the same pass, so each period is judged on its own counts.
        commandStats[static_cast<std::size_t>(i)] = 0;
        total += count;
        if (count > count3) {
            if (count > count1) {
                code3 = code2;
                count3 = count2;
                code2 = code1;
                count2 = count1;
                code1 = static_cast<uint8_t>(i);
                count1 = count;
            } else if (count > count2) {
                code3 = code2;
                count3 = count2;
                code2 = static_cast<uint8_t>(i);
                count2 = count;
            } else {
                code3 = static_cast<uint8_t>(i);
                count3 = count;
            }
        }
    }

    // Bits the last period's codes would have taken under each mode. Counters are
    // bytes, so these sums stay far inside 32 bits.
    const int32_t mode1Size = total * 5;
    // A code without a short form costs the prefix bits plus five: 6 bits here, 7 in mode 3 and 8
    // in mode 4.
    const int32_t mode2Size = count1 * 1 + (total - count1) * 6;
    const int32_t mode3Size = count1 * 1 + count2 * 2 + (total - count1 - count2) * 7;
    // Counts of 12, 6, 2 and 1 cost 105, 66, 45 and 38 bits in modes 1 to 4, so mode 4 wins.
    const int32_t mode4Size = count1 * 1 + count2 * 2 + count3 * 3 + (total - count1 - count2 - count3) * 8;

    int32_t minSize = INT32_MAX;
    minSize = std::min(minSize, mode1Size);
    minSize = std::min(minSize, mode2Size);
    minSize = std::min(minSize, mode3Size);
    minSize = std::min(minSize, mode4Size);

    // Ties go to the lower mode. With only two codes in use, modes 3 and 4 cost the same and mode
    // 3 is taken, so the unused third rank is not stored.
    if (mode1Size == minSize) {
        mode = 1;
    } else if (mode2Size == minSize) {
        mode = 2;
        mode21 = code1;
    } else if (mode3Size == minSize) {
        mode = 3;
        mode31 = code1;
        mode301 = code2;
    } else if (mode4Size == minSize) {
        mode = 4;
        mode41 = code1;
        mode401 = code2;
        mode4001 = code3;
    } else {
        return Error::of(writeBits ? Error::Kind::PublisherCoding : Error::Kind::SubscriberCoding);
    }
    commandsSentSinceLastChange = 0;
    return {};
}

}  // namespace kestrova::tssc
