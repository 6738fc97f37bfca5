/*
 * Checks the arithmetic behind the progress bar without drawing anything. progress_per_mille is
 * tested with fixed values, then for steady growth, then against a 64-bit calculation;
 * clamp_bar_length is tested at and beyond both limits.
 */
#include <gtest/gtest.h>

#include "screens/screens.h"

struct RatioCase {
    uint32_t done, total, ratio;
};

TEST(ProgressRatio, RoundsToThousandthsInThirtyTwoBits)
{
    // Halves round up: 1 of 400 is 2.5 and gives 3, while 1 of 401 is just under and gives 2.
    // Totals 0 and 1 give 0 whatever was done, even for 1 of 1.
    const RatioCase cases[] = {
        {1, 3, 333},
        {2, 3, 667},
        {1, 2, 500},
        {1, 7, 143},
        {1, 400, 3},
        {1, 401, 2},
        {19, 1000, 19},
        {20, 1000, 20},
        {995, 1000, 995},
        {1000, 1000, 1000},
        {2, 2, 1000},
        {1, 1, 0},
        {5, 1, 0},
        {1, 0, 0},
        {3, 2, 1500},
        {0, 12345, 0},
        // Just above the multiply threshold total is divided instead.
        {0x1999999Au, 0x1999999Au, 1000},
        // At the top the rounding addition wraps and both are halved.
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1000},
        {0xFFFFFFFEu, 0xFFFFFFFFu, 1000},
        // A big done against a total that divides down to 0 or 1.
        {0x80000000u, 1999, 0},
        {0x80000000u, 5000, 429496730},
    };
    for (const RatioCase &c : cases)
        EXPECT_EQ(c.ratio, progress_per_mille(c.done, c.total)) << c.done << " of " << c.total;
}

TEST(ProgressRatio, NeverDecreasesAndEndsAtAThousand)
{
    // Totals 0 and 1 are left out because they never reach 1000.
    const uint32_t totals[] = {2, 3, 7, 999, 1000, 65537, 0x19999999u, 0x7FFFFFFFu, 0xFFFFFFFFu};
    for (uint32_t total : totals) {
        uint32_t last = 0;
        uint32_t step = total / 997 + 1;
        // Stopping one step short of the total keeps done from wrapping past 32 bits at the
        // largest total.
        for (uint32_t done = 0; done < total - step; done += step) {
            uint32_t ratio = progress_per_mille(done, total);
            EXPECT_GE(ratio, last) << done << " of " << total;
            EXPECT_LE(ratio, 1000u);
            last = ratio;
        }
        EXPECT_EQ(1000u, progress_per_mille(total, total));
    }
}

TEST(ProgressRatio, IsAtMostOneAboveExactRounding)
{
    const uint32_t totals[] = {3, 1000, 123456789, 0x7FFFFFFFu, 0xFFFFFFF0u};
    for (uint32_t total : totals)
        for (uint32_t done = total / 3; done < total; done += total / 7 + 1) {
            // The product needs 64 bits, and adding half the total rounds to nearest: 1 of 3 is
            // (1000 + 1) / 3 = 333.
            uint64_t exact = ((uint64_t)done * 1000 + total / 2) / total;
            uint32_t ratio = progress_per_mille(done, total);
            EXPECT_TRUE(ratio == exact || ratio == exact + 1) << done << " of " << total;
        }
}

TEST(BarLength, IsClampedToTheBuffer)
{
    // -1553 and 1638 are what extreme signed 16-bit ratios give at 20 thousandths a cell; 32767 /
    // 20 is 1638.
    EXPECT_EQ(0, clamp_bar_length(-1553));
    EXPECT_EQ(0, clamp_bar_length(-1));
    EXPECT_EQ(50, clamp_bar_length(50));
    EXPECT_EQ(79, clamp_bar_length(79));
    EXPECT_EQ(79, clamp_bar_length(80));
    EXPECT_EQ(79, clamp_bar_length(1638));
}
