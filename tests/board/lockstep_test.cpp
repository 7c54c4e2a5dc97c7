// Both cores in lockstep on the real image: ten simulated seconds of the firmware with noise and every
// switch pressed go by without a divergence, and the display ends as on either core alone; an image whose
// one instruction the cores take differently stops at it, with both states and exit status 1.
#include <gtest/gtest.h>

#include <string>

#include "run_sim.h"

namespace {

using simrun::run;

using simrun::kElf;
const std::string kCourse = "--time 10 --noise 20 --seed 11 --press S370@1:1.5 --press S371@2.5:3 "
                            "--press S372@4:4.5 --press S373@6:7 --quiet ";

TEST(Lockstep, TenSecondsOfTheFirmwareWithoutADivergence)
{
    const auto lockstep = run("--core lockstep " + kCourse + kElf);
    ASSERT_EQ(lockstep.status, 0) << lockstep.err;
    EXPECT_EQ(lockstep.err.find("divergence"), std::string::npos) << lockstep.err;
    // The course is the Unicorn core's (it drives the board): the same display, the same summary.
    const auto unicorn = run("--core unicorn " + kCourse + kElf);
    ASSERT_EQ(unicorn.status, 0) << unicorn.err;
    EXPECT_EQ(lockstep.out, unicorn.out);
    const auto fast = run("--core fast " + kCourse + kElf);
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.out, unicorn.out) << "the display ends the same on both cores";
}

TEST(Lockstep, ADivergenceStopsTheRunWithBothStates)
{
    const auto r = run("--core lockstep --time 0.01 --quiet " + std::string(UNPREDICTABLE_ELF));
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* says : {"lockstep divergence", "the follower faults", "UNDEFINSTR (unpredictable encoding)",
                             "e9d2 0000", "reference:", "follower:"})
        EXPECT_NE(r.err.find(says), std::string::npos) << says << " in: " << r.err;
}

TEST(Lockstep, UnknownCoreIsRefused)
{
    const auto r = run("--core qemu " + kElf);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--core"), std::string::npos) << r.err;
}

}  // namespace
