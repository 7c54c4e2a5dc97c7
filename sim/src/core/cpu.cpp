// The interface's own parts: register names, stop reasons, run_to(); and which core the board runs (the
// factory and the default).
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/cpu.h"

namespace ksim {

std::string_view core_reg_name(CoreReg r)
{
    // Indexed by the enum value, so the order must follow CoreReg: IPSR is 23, the last entry.
    // Values 24 to 31 match neither table and give "?", while 49 gives kS[17], "s17".
    static constexpr std::string_view kCore[] = {"r0",  "r1",   "r2",      "r3",      "r4",        "r5",
                                                 "r6",  "r7",   "r8",      "r9",      "r10",       "r11",
                                                 "r12", "sp",   "lr",      "pc",      "xpsr",      "msp",
                                                 "psp", "primask", "basepri", "faultmask", "control", "ipsr"};
    static constexpr std::string_view kS[] = {"s0",  "s1",  "s2",  "s3",  "s4",  "s5",  "s6",  "s7",
                                              "s8",  "s9",  "s10", "s11", "s12", "s13", "s14", "s15",
                                              "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23",
                                              "s24", "s25", "s26", "s27", "s28", "s29", "s30", "s31"};
    const unsigned n = static_cast<unsigned>(r);
    if (n < std::size(kCore)) return kCore[n];
    if (r >= CoreReg::S0 && r <= CoreReg::S31) return kS[n - static_cast<unsigned>(CoreReg::S0)];
    if (r == CoreReg::FPSCR) return "fpscr";
    return "?";
}

// Reached by an engine that does not override it. It throws for saving and loading alike, so no
// snapshot silently lacks the core's part.
void Cpu::walk_state(StateWalker&)
{
    throw StateError("snapshots of the board need the default core (--core fast); this core cannot take one");
}

std::string_view to_string(StopReason r)
{
    switch (r) {
    case StopReason::TimeReached: return "time reached";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::StepDone: return "step done";
    case StopReason::Fault: return "fault";
    case StopReason::StopRequested: return "stop requested";
    case StopReason::CallReturned: return "call returned";
    }
    return "?";
}

bool Cpu::run_to(uint32_t addr, Cycle end)
{
    // Breakpoints are kept at even addresses, so a function pointer with the Thumb bit set has to
    // be reduced before it is compared with PC.
    addr &= ~1u;
    // Without this test the run would leave `addr` behind, because a breakpoint at the starting
    // address does not stop it.
    if (reg(CoreReg::PC) == addr) return true;
    // Remembers whether the caller already had a breakpoint here, so that the cleanup below
    // removes only a temporary one.
    const bool had = has_breakpoint(addr);
    if (!had) add_breakpoint(addr);
    StopReason r;
    do {
        r = run(end);
    } while ((r == StopReason::Breakpoint && reg(CoreReg::PC) != addr) || r == StopReason::Watchpoint);
    if (!had) remove_breakpoint(addr);
    // The loop also ends on time reached, a fault or a stop request, and these give false.
    return r == StopReason::Breakpoint;
}

// Matches exactly, case included. The names must stay the same as those to_string() gives, so that
// a name survives the round trip.
std::optional<CoreKind> parse_core_kind(std::string_view name)
{
    if (name == "fast") return CoreKind::Fast;
    if (name == "unicorn") return CoreKind::Unicorn;
    if (name == "lockstep") return CoreKind::Lockstep;
    return std::nullopt;
}

std::string_view to_string(CoreKind k)
{
    switch (k) {
    case CoreKind::Fast: return "fast";
    case CoreKind::Unicorn: return "unicorn";
    case CoreKind::Lockstep: return "lockstep";
    }
    return "?";
}

// KSIM_CORE names the default (so that a whole test suite can run on either core); otherwise ours.
CoreKind default_core_kind()
{
    // Evaluated once, at the first call; later changes to the environment have no effect. If the
    // initializer throws, the variable stays uninitialized and the next call tries again.
    static const CoreKind kind = [] {
        const char* v = std::getenv("KSIM_CORE");
        if (!v || !*v) return CoreKind::Fast;
        const auto k = parse_core_kind(v);
        // An unknown name is an error rather than a fall back to Fast, so a mistyped setting
        // cannot run a test suite on the wrong core.
        if (!k) throw std::invalid_argument(std::string("KSIM_CORE: no core named '") + v + "' (fast, unicorn, lockstep)");
        return *k;
    }();
    return kind;
}

std::unique_ptr<Cpu> make_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring)
{
    switch (cfg.core) {
    case CoreKind::Fast: return make_thumb_cpu(cfg, wiring);
    case CoreKind::Unicorn: return make_unicorn_cpu(cfg, wiring);
    case CoreKind::Lockstep: return make_lockstep_cpu(cfg, wiring);
    }
    // Reached only with a value outside the enumerators, such as one cast from an integer.
    throw std::invalid_argument("no such core");
}

}  // namespace ksim
