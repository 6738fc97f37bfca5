#include "screens/screens.h"

uint32_t progress_per_mille(uint32_t done, uint32_t total)
{
    // Scale by a thousand without overflow: multiply done while it can
    // take it, divide total for the rest.
    for (int pass = 0; pass < 3; pass++) {
        if (done > 0x19999999u)
            total /= 10;
        else
            done *= 10;
    }
    // The rounding addition below must not wrap; a total of 0 or 1 also
    // lands here and ends at 0.
    if (done + total / 2 <= done) {
        done /= 2;
        total /= 2;
    }
    if (total == 0)
        return 0;
    return (done + total / 2) / total;
}
