#pragma once
// Exception state of the core: pending, active and enabled exceptions, their priorities and the
// priority grouping (the NVIC and the system handler part of the SCB).
#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "util/state.h"

namespace ksim {

inline constexpr unsigned kDeviceIrqs = 82;
inline constexpr unsigned kExceptions = 16 + kDeviceIrqs;
inline constexpr unsigned kPriorityBits = 4;   // implemented priority bits on this chip

namespace exc {
inline constexpr unsigned Reset = 1, Nmi = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6, SVCall = 11,
                          DebugMonitor = 12, PendSV = 14, SysTick = 15;
constexpr unsigned irq(unsigned n) { return 16 + n; }
}  // namespace exc

// A set of exception (or interrupt line) numbers below 128, as two words: what is pending and enabled is found
// with a find-first-set over them rather than a scan of every number.
class ExceptionSet {
public:
    static constexpr unsigned kBits = 128;
    bool test(unsigned n) const { return (w_[n >> 6] >> (n & 63)) & 1u; }
    void set(unsigned n) { w_[n >> 6] |= uint64_t{1} << (n & 63); }
    void set(unsigned n, bool v) { v ? set(n) : reset(n); }
    void reset(unsigned n) { w_[n >> 6] &= ~(uint64_t{1} << (n & 63)); }
    void reset() { w_ = {}; }
    bool none() const { return (w_[0] | w_[1]) == 0; }
    bool any() const { return !none(); }
    unsigned count() const { return static_cast<unsigned>(std::popcount(w_[0]) + std::popcount(w_[1])); }
    // The lowest number at or above `from` in the set; kBits if none.
    unsigned next(unsigned from = 0) const
    {
        for (unsigned i = from >> 6; i < 2; ++i) {
            const uint64_t m = from > (i << 6) ? w_[i] & (~uint64_t{0} << (from & 63)) : w_[i];
            if (m) return (i << 6) + static_cast<unsigned>(std::countr_zero(m));
        }
        return kBits;
    }
    ExceptionSet operator&(const ExceptionSet& o) const { return ExceptionSet{{w_[0] & o.w_[0], w_[1] & o.w_[1]}}; }
    ExceptionSet operator|(const ExceptionSet& o) const { return ExceptionSet{{w_[0] | o.w_[0], w_[1] | o.w_[1]}}; }
    friend bool operator==(const ExceptionSet&, const ExceptionSet&) = default;
    void walk_state(StateWalker& w) { w("words", w_); }

    ExceptionSet() = default;
    explicit constexpr ExceptionSet(std::array<uint64_t, 2> w) : w_(w) {}

private:
    std::array<uint64_t, 2> w_{};
};

class ExceptionState {
public:
    // Priority grouping from AIRCR.PRIGROUP (0..7).
    unsigned prigroup = 0;
    std::array<uint8_t, kExceptions> priority{};   // raw priority byte (configurable exceptions)
    ExceptionSet pending, active, enabled;   // `enabled` for device interrupts and faults 4..6
    ExceptionSet line;                       // level of each device interrupt request line (by IRQ number)

    // Priority as the execution-priority rules use it: the group priority of the raw byte,
    // negative for Reset, NMI and HardFault.
    int group_priority(unsigned exception) const;
    // Current execution priority from the active exceptions and PRIMASK/FAULTMASK/BASEPRI.
    int execution_priority(bool primask, bool faultmask, uint8_t basepri) const;
    // Highest-priority pending exception that is enabled (lowest number on ties), if any.
    std::optional<unsigned> highest_pending() const;
    // Pending exception that pre-empts at `exec_priority`.
    std::optional<unsigned> preempting(int exec_priority) const;

    void set_line(unsigned irq, bool level);
    void enter(unsigned exception) { pending.reset(exception); active.set(exception); }
    void leave(unsigned exception);
    bool any_active() const { return active.any(); }
    static constexpr int kThreadPriority = 256;
    void walk_state(StateWalker& w)
    {
        w("prigroup", prigroup);
        w("priority", priority);
        w("pending", pending);
        w("active", active);
        w("enabled", enabled);
        w("line", line);
        if (w.loading() && prigroup > 7) throw StateError("exceptions: no priority grouping " + std::to_string(prigroup));
    }

private:
    uint8_t effective(uint8_t raw) const { return static_cast<uint8_t>(raw & (0xFF << (8 - kPriorityBits))); }
};

}  // namespace ksim
