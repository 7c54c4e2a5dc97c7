#include "core/exceptions.h"

namespace ksim {

int ExceptionState::group_priority(unsigned e) const
{
    if (e == exc::Reset) return -3;
    if (e == exc::Nmi) return -2;
    if (e == exc::HardFault) return -1;
    // The group priority is the raw byte with its subpriority bits (PRIGROUP+1 low bits) cleared.
    const unsigned sub_bits = prigroup + 1;
    const unsigned mask = sub_bits >= 8 ? 0u : (0xFFu << sub_bits) & 0xFFu;
    return static_cast<int>(effective(priority[e]) & mask);
}

int ExceptionState::execution_priority(bool primask, bool faultmask, uint8_t basepri) const
{
    int p = kThreadPriority;
    for (unsigned e = active.next(1); e < kExceptions; e = active.next(e + 1))
        if (group_priority(e) < p) p = group_priority(e);
    if (basepri != 0) {
        const unsigned sub_bits = prigroup + 1;
        const unsigned mask = sub_bits >= 8 ? 0u : (0xFFu << sub_bits) & 0xFFu;
        const int b = static_cast<int>(effective(basepri) & mask);
        if (b < p) p = b;
    }
    if (primask && p > 0) p = 0;
    if (faultmask && p > -1) p = -1;
    return p;
}

namespace {
// The exceptions that are taken without an enable bit: all system exceptions but the configurable faults.
constexpr ExceptionSet kAlwaysEnabled{{0xFFFEu & ~((1u << exc::MemManage) | (1u << exc::BusFault) | (1u << exc::UsageFault)), 0}};
}  // namespace

std::optional<unsigned> ExceptionState::highest_pending() const
{
    const ExceptionSet candidates = pending & (enabled | kAlwaysEnabled);
    const unsigned first = candidates.next(1);
    if (first >= kExceptions) return std::nullopt;
    if (candidates.next(first + 1) >= kExceptions) return first;   // the one there is (the common case)
    std::optional<unsigned> best;
    int best_prio = 0;
    for (unsigned e = first; e < kExceptions; e = candidates.next(e + 1)) {
        // Ties go to the lower subpriority, then the lower exception number.
        const int p = e <= exc::HardFault ? group_priority(e) : effective(priority[e]);
        if (!best || p < best_prio) {
            best = e;
            best_prio = p;
        }
    }
    return best;
}

std::optional<unsigned> ExceptionState::preempting(int exec_priority) const
{
    auto e = highest_pending();
    if (e && group_priority(*e) < exec_priority) return e;
    return std::nullopt;
}

void ExceptionState::set_line(unsigned irq, bool level)
{
    const bool was = line.test(irq);
    line.set(irq, level);
    if (level && !was) pending.set(exc::irq(irq));
}

void ExceptionState::leave(unsigned e)
{
    active.reset(e);
    // A level-sensitive request still asserted at return pends again.
    if (e >= 16 && line.test(e - 16)) pending.set(e);
}

}  // namespace ksim
