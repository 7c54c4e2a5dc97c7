#pragma once
// A bench for peripheral models, wired as the chip wires them: one virtual clock that the scheduler and the
// diagnostics are bound to, a clock tree of fixed dividers, and the bus imitated by running the scheduler up to
// each access. A test adds its models on top and records what they put out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ios>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/peripheral.h"
#include "core/scheduler.h"
#include "periph/clock_tree.h"

namespace ktest {

// HCLK at 168 MHz with every peripheral clock on; the APB prescalers as given, changed by set_div with the
// listeners told, as RCC does.
class BenchClocks final : public ksim::ClockTree {
public:
    BenchClocks(unsigned apb1_div, unsigned apb2_div) : div_{apb1_div, apb2_div} {}
    uint64_t hclk_hz() const override { return 168'000'000; }
    unsigned apb_div(ksim::Apb bus) const override { return div_[static_cast<unsigned>(bus)]; }
    bool enabled(ksim::PeriphClock) const override { return true; }
    void set_div(ksim::Apb bus, unsigned d, ksim::Cycle when)
    {
        div_[static_cast<unsigned>(bus)] = d;
        notify(when);
    }

private:
    std::array<unsigned, 2> div_;
};

struct PeriphBench {
    // The firmware's prescalers by default: APB1 /4, APB2 /2.
    explicit PeriphBench(unsigned apb1_div = 4, unsigned apb2_div = 2) : clocks(apb1_div, apb2_div)
    {
        sched.bind_clock(clock);
        diag.bind_clock(clock);
    }

    // Time moves on to `t`: every event due by then runs first, as before a bus access at `t`.
    void at(ksim::Cycle t)
    {
        sched.run_until(t);
        clock.set_now(t);
    }
    // A word access that the model must accept.
    static uint32_t rd(ksim::Peripheral& p, uint32_t off)
    {
        const auto v = p.read(off, 4);
        EXPECT_TRUE(v.has_value()) << "read of offset 0x" << std::hex << off;
        return v.value_or(0xDEADBEEF);
    }
    static void wr(ksim::Peripheral& p, uint32_t off, uint32_t v)
    {
        EXPECT_TRUE(p.write(off, v, 4)) << "write of offset 0x" << std::hex << off;
    }
    static void set(ksim::Peripheral& p, uint32_t off, uint32_t bits) { wr(p, off, rd(p, off) | bits); }

    ksim::Clock clock;
    ksim::Scheduler sched;
    BenchClocks clocks;
    ksim::Diagnostics diag;   // what the models attached to it report
};

}  // namespace ktest
