#pragma once
// System control space at 0xE000E000: NVIC, SCB (with CPACR and the FP context registers) and SysTick.
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/regs.h"
#include "core/scheduler.h"

namespace ksim {

class SysTick {
public:
    SysTick(Clock& clock, Scheduler& sched, ExceptionState& ex) : clock_(clock), sched_(sched), ex_(ex) {}
    uint32_t ctrl();            // reading clears COUNTFLAG
    uint32_t ctrl_peek() const;
    uint32_t load() const { return load_; }
    uint32_t val() const;
    void write_ctrl(uint32_t v);
    void write_load(uint32_t v) { load_ = v & 0x00FF'FFFF; reschedule(); }
    void write_val();
    void reset();               // counter stopped, registers 0, no event pending
    void walk_state(StateWalker& w);
    std::function<void(Cycle)> on_request;   // SysTick exception pended

private:
    unsigned div() const { return (ctrl_ & 4) ? 1 : 8; }   // CLKSOURCE: HCLK or HCLK/8
    uint64_t ticks() const;
    uint64_t zero_crossings(uint64_t ticks) const;
    void restart();
    void reschedule();

    Clock& clock_;
    Scheduler& sched_;
    ExceptionState& ex_;
    uint32_t ctrl_ = 0, load_ = 0;
    uint32_t val0_ = 0;          // value when counting (re)started
    Cycle start_ = 0;
    uint64_t crossings_read_ = 0;
    bool countflag_ = false;
    void on_crossing(Cycle at);
    Scheduler::Event event_ = Scheduler::member<&SysTick::on_crossing>(this);
};

// Register numbers (Armv7-M names): each is its slot in the register block. The NVIC banks cover the
// Cortex-M4's 240 lines, of which this chip implements 82; the rest read as zero.
enum class ScsReg : uint8_t {
    ICTR, ACTLR, SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB,
    NVIC_ISER, NVIC_ICER = NVIC_ISER + 8, NVIC_ISPR = NVIC_ICER + 8, NVIC_ICPR = NVIC_ISPR + 8,
    NVIC_IABR = NVIC_ICPR + 8, NVIC_IPR = NVIC_IABR + 8, CPUID = NVIC_IPR + 60,
    ICSR, VTOR, AIRCR, SCR, CCR, SHPR1, SHPR2, SHPR3, SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR, CPACR, STIR,
    FPCCR, FPCAR, FPDSCR,
};
inline constexpr size_t kScsSlots = static_cast<size_t>(ScsReg::FPDSCR) + 1;

namespace scs_diag {
inline constexpr std::string_view BadKey = "bad-key";             // AIRCR written without VECTKEY: ignored
inline constexpr std::string_view SystemReset = "system-reset";   // AIRCR.SYSRESETREQ
}  // namespace scs_diag

class Scs final : public regs::Block<Scs, ScsReg, kScsSlots> {
public:
    Scs(Clock& clock, Scheduler& sched, ExceptionState& ex);
    std::string_view name() const override { return "SCS"; }

    uint32_t vtor() const { return reg(ScsReg::VTOR); }
    uint32_t cpacr() const { return reg(ScsReg::CPACR); }
    // Full or privileged access to CP10 and CP11: FP instructions may execute.
    bool fpu_enabled() const;
    uint32_t fpccr() const { return reg(ScsReg::FPCCR); }
    void set_fpcar(uint32_t a) { reg(ScsReg::FPCAR) = a & ~7u; }
    uint32_t ccr() const { return reg(ScsReg::CCR); }
    uint32_t shcsr() const;
    void set_fault_status(uint32_t cfsr_bits, uint32_t hfsr_bits)
    {
        reg(ScsReg::CFSR) |= cfsr_bits;
        reg(ScsReg::HFSR) |= hfsr_bits;
    }
    uint32_t cfsr() const { return reg(ScsReg::CFSR); }
    uint32_t hfsr() const { return reg(ScsReg::HFSR); }
    SysTick& systick() { return systick_; }

    // A write that may let an interrupt in (enable, pend, priority, grouping): the CPU re-evaluates.
    std::function<void()> on_interrupt_change;
    // AIRCR.SYSRESETREQ with the key: the chip resets every block and the core (reported as system-reset).
    std::function<void()> on_system_reset;
    std::function<uint32_t()> current_ipsr;  // for ICSR.VECTACTIVE

    void walk_state(StateWalker& w) override;
    // NVIC, SCB and SysTick at their reset state; the exception state (enables, pending and active
    // exceptions, priorities, grouping) cleared. The interrupt request lines are the blocks' own.
    void reset() override;

private:
    using enum ScsReg;   // the registers by name in the model's own code
    struct Tables;

    void changed() { if (on_interrupt_change) on_interrupt_change(); }
    uint32_t nvic_bits(const ExceptionSet& set, unsigned bank) const;
    template <typename F>
    void for_written_irqs(const regs::WriteEvent& w, F&& f);

    // Register hooks.
    uint32_t get_syst_csr(unsigned) const { return systick_.ctrl_peek(); }
    void after_syst_csr_read(unsigned) { systick_.ctrl(); }
    void on_syst_csr(const regs::WriteEvent& w);
    uint32_t get_syst_rvr(unsigned) const { return systick_.load(); }
    void on_syst_rvr(const regs::WriteEvent& w) { systick_.write_load(w.value); }
    uint32_t get_syst_cvr(unsigned) const { return systick_.val(); }
    void on_syst_cvr(const regs::WriteEvent&) { systick_.write_val(); }
    uint32_t get_enabled(unsigned bank) const { return nvic_bits(ex_.enabled, bank); }
    uint32_t get_pending(unsigned bank) const { return nvic_bits(ex_.pending, bank); }
    uint32_t get_active(unsigned bank) const { return nvic_bits(ex_.active, bank); }
    void on_iser(const regs::WriteEvent& w);
    void on_icer(const regs::WriteEvent& w);
    void on_ispr(const regs::WriteEvent& w);
    void on_icpr(const regs::WriteEvent& w);
    uint32_t get_ipr(unsigned n) const;
    void on_ipr(const regs::WriteEvent& w);
    uint32_t get_icsr(unsigned) const;
    void on_icsr(const regs::WriteEvent& w);
    uint32_t get_aircr(unsigned) const;
    void on_aircr(const regs::WriteEvent& w);
    uint32_t get_shpr1(unsigned) const { return shpr(4); }
    uint32_t get_shpr2(unsigned) const { return shpr(8); }
    uint32_t get_shpr3(unsigned) const { return shpr(12); }
    void on_shpr1(const regs::WriteEvent& w) { set_shpr(4, w); }
    void on_shpr2(const regs::WriteEvent& w) { set_shpr(8, w); }
    void on_shpr3(const regs::WriteEvent& w) { set_shpr(12, w); }
    uint32_t shpr(unsigned first) const;
    void set_shpr(unsigned first, const regs::WriteEvent& w);
    uint32_t get_shcsr(unsigned) const { return shcsr(); }
    void on_shcsr(const regs::WriteEvent& w);
    void on_stir(const regs::WriteEvent& w);

    ExceptionState& ex_;
    SysTick systick_;
};

}  // namespace ksim
