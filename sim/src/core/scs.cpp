/*
 * Models the Cortex-M system control space: a SysTick counter worked out from the clock on demand,
 * and a register block whose table routes accesses to hooks. SysTick keeps only a start value and
 * a start time, derives the count and COUNTFLAG from the ticks elapsed since, and uses the
 * scheduler just to pend its exception. The NVIC and SCB hooks work on enables, pending bits,
 * priorities and grouping in the shared ExceptionState, so the CPU and the registers see one
 * state. After an accepted write they call changed(), which lets the CPU look again for an
 * exception to take.
 */
#include "core/scs.h"

#include <algorithm>
#include <string>

namespace ksim {

// ---- SysTick ----------------------------------------------------------------------------------------

uint64_t SysTick::ticks() const { return (std::max(clock_.now(), start_) - start_) / div(); }

// Number of 1 -> 0 transitions within the first `t` ticks since the start.
uint64_t SysTick::zero_crossings(uint64_t t) const
{
    // A full lap takes RELOAD + 1 ticks because zero itself lasts one tick: with load_ 4 the
    // counter runs 4, 3, 2, 1, 0 and then 4 again.
    const uint64_t period = uint64_t{load_} + 1;
    // A zero reload counts no crossings, in line with reschedule(), which arms no event for it.
    if (load_ == 0) return 0;
    if (val0_ == 0) return t / period;   // the first tick reloads
    if (t < val0_) return 0;
    // The first crossing falls at tick val0_ and the others one period apart. With val0_ 3 and
    // load_ 4 they are at ticks 3, 8 and 13, so t = 9 gives 1 + 6 / 5 = 2.
    return 1 + (t - val0_) / period;
}

// Computes the current count without changing state. While the counter is stopped, val0_ is the
// frozen count.
uint32_t SysTick::val() const
{
    if (!(ctrl_ & 1)) return val0_;
    const uint64_t t = ticks();
    // Still in the first run down from val0_, which may be any value and need not match load_.
    if (t <= val0_) return static_cast<uint32_t>(val0_ - t);
    if (load_ == 0) return 0;
    const uint64_t period = uint64_t{load_} + 1;
    // Ticks since the latest reload; the extra 1 is the tick that loads the counter. With val0_ 3
    // and load_ 4, tick 4 gives 0 and reads 4, tick 8 gives 4 and reads 0, and tick 9 wraps to 4.
    const uint64_t since = (t - val0_ - 1) % period;
    return static_cast<uint32_t>(load_ - since);
}

// COUNTFLAG has two sources: the latched countflag_, carried over from before the last restart,
// and crossings since then beyond those already read. Being const, this serves register reads that
// must not clear the flag; the clearing is left to ctrl().
uint32_t SysTick::ctrl_peek() const
{
    bool flag = countflag_;
    if (ctrl_ & 1) flag = flag || zero_crossings(ticks()) > crossings_read_;
    return (ctrl_ & 7) | (flag ? 1u << 16 : 0u);
}

uint32_t SysTick::ctrl()
{
    // Take the value first, since the lines below clear the flag it reports.
    const uint32_t v = ctrl_peek();
    countflag_ = false;
    // Marks the crossings so far as seen. Clearing countflag_ alone would not be enough, because
    // the flag would be derived again from the same crossings.
    if (ctrl_ & 1) crossings_read_ = zero_crossings(ticks());
    return v;
}

// Moves the reference point to the present while the count carries on. Crossings not yet read are
// latched in countflag_ first, because they are counted from the old val0_ and start_ and
// crossings_read_ goes back to 0.
void SysTick::restart()
{
    if (ctrl_ & 1) countflag_ = countflag_ || zero_crossings(ticks()) > crossings_read_;
    // Must come before start_ moves, as val() measures elapsed ticks from it.
    val0_ = val();
    start_ = clock_.now();
    crossings_read_ = 0;
}

void SysTick::write_ctrl(uint32_t v)
{
    // Latch the flag while the old settings still apply; any nonzero result becomes true. A
    // stopped counter has its flag in countflag_ already.
    if (ctrl_ & 1) countflag_ = ctrl_peek() & (1u << 16);
    // The count has to be taken under the old ctrl_: the enable bit decides whether it moved and
    // CLKSOURCE how fast. Stopping the counter this way freezes it at its present value.
    val0_ = val();
    ctrl_ = v & 7;
    start_ = clock_.now();
    crossings_read_ = 0;
    reschedule();
}

void SysTick::write_val()
{
    // Any write clears the counter and COUNTFLAG.
    val0_ = 0;
    // Counting starts again from zero, so the next tick reloads and the next crossing is load_ + 1
    // ticks away. The write itself pends no exception.
    start_ = clock_.now();
    crossings_read_ = 0;
    countflag_ = false;
    reschedule();
}

void SysTick::reset()
{
    // Cancel first, so that a crossing armed before the reset can't pend SysTick afterwards.
    sched_.cancel(event_);
    ctrl_ = load_ = val0_ = 0;
    start_ = clock_.now();
    crossings_read_ = 0;
    countflag_ = false;
}

// Arms one event for the next crossing, replacing the one already armed. Call it after a change to
// the control, reload or current value, or the event would fire at a time worked out from old
// settings.
void SysTick::reschedule()
{
    sched_.cancel(event_);
    // An event is needed only with both ENABLE and TICKINT set. Without TICKINT, the count and
    // COUNTFLAG are still right because they are derived from the clock when read.
    if ((ctrl_ & 3) != 3 || load_ == 0) return;
    restart();
    // Next 1 -> 0 transition.
    const uint64_t t = ticks();
    // restart() has just set start_ to now, so t is 0 and n is 1.
    const uint64_t n = zero_crossings(t) + 1;
    const uint64_t period = uint64_t{load_} + 1;
    // From zero the crossing takes a whole period, otherwise val0_ ticks. With val0_ 0, load_ 999
    // and the divider at 8, the event is due 8000 cycles after start_.
    const uint64_t at_tick = val0_ == 0 ? n * period : val0_ + (n - 1) * period;
    const Cycle when = start_ + at_tick * div();
    sched_.at(event_, when, Wake::Cpu);
}

// Scheduler callback for the counter reaching zero. It pends the exception, tells the listener and
// arms the next crossing, which keeps the interrupt periodic.
void SysTick::on_crossing(Cycle at)
{
    ex_.pending.set(exc::SysTick);
    if (on_request) on_request(at);
    // Count on from the crossing itself, whatever the clock shows.
    const Cycle shown = clock_.now();
    // The clock may already be past the crossing when the event is handled. With load_ 99, divider
    // 1, a crossing at 1000 and the clock at 1003, setting it back puts the next crossing at 1100,
    // not 1103, so lateness does not add up.
    clock_.set_now(at);
    reschedule();
    // Puts the clock back where it was, but not before the crossing.
    clock_.set_now(std::max(shown, at));
}

// ---- SCS --------------------------------------------------------------------------------------------

using regs::Field;

namespace {
// ICSR
constexpr uint32_t kPendstclr = 1u << 25, kPendstset = 1u << 26, kPendsvclr = 1u << 27, kPendsvset = 1u << 28,
                   kNmipendset = 1u << 31, kRettobase = 1u << 11, kIsrpending = 1u << 22;
// AIRCR
constexpr uint32_t kVectreset = 1u << 0, kVectclractive = 1u << 1, kSysresetreq = 1u << 2, kVectkey = 0x05FA,
                   kVectkeystat = 0xFA05'0000;
// SHCSR
constexpr uint32_t kFaultEnables = 0x0007'0000, kMemfaultena = 1u << 16, kBusfaultena = 1u << 17,
                   kUsgfaultena = 1u << 18;
// Must match the 8-slot gaps between the NVIC entries in ScsReg, since each bank takes a slot of
// its own.
constexpr unsigned kBanks = 8;   // NVIC register banks of the Cortex-M4
}  // namespace

// ---- register tables (Armv7-M system control space, Cortex-M4 implementation)

struct Scs::Tables {
    using Row = regs::Register<ScsReg>;
    static constexpr Field kIctr[] = {regs::ro("INTLINESNUM", 0, 4)};
    // Shared text for the ACTLR bits that the model does not act on; it says what happens instead.
    static constexpr std::string_view kCoreTiming = "the core's write buffer, folding and interrupt handling are fixed";
    static constexpr Field kActlr[] = {
        regs::tag("DISMCYCINT", 0, 1, kCoreTiming), regs::tag("DISDEFWBUF", 1, 1, kCoreTiming),
        regs::tag("DISFOLD", 2, 1, kCoreTiming),
        regs::tag("DISFPCA", 8, 1, "CONTROL.FPCA is always maintained"),
        regs::tag("DISOOFP", 9, 1, "FP instructions always complete in order here"),
    };
    static constexpr Field kSystCsr[] = {
        regs::rw("ENABLE", 0), regs::rw("TICKINT", 1), regs::rw("CLKSOURCE", 2), regs::ro("COUNTFLAG", 16),
    };
    // 24 bits wide, the same range that SysTick::write_load() masks to.
    static constexpr Field kSystRvr[] = {regs::rw("RELOAD", 0, 24)};
    static constexpr Field kSystCvr[] = {regs::rw("CURRENT", 0, 24)};   // any write clears it
    // The reset value in kRows, 0x4000'0000, sets SKEW alone; TENMS and NOREF read 0.
    static constexpr Field kSystCalib[] = {regs::ro("TENMS", 0, 24), regs::ro("SKEW", 30), regs::ro("NOREF", 31)};
    // ISER and ICER are two views of one enable set, and ISPR and ICPR of one pending set. Each
    // pair shares a getter, so reading either returns the same bits.
    static constexpr Field kIser[] = {regs::rw("SETENA", 0, 32)};
    static constexpr Field kIcer[] = {regs::rw("CLRENA", 0, 32)};
    static constexpr Field kIspr[] = {regs::rw("SETPEND", 0, 32)};
    static constexpr Field kIcpr[] = {regs::rw("CLRPEND", 0, 32)};
    static constexpr Field kIabr[] = {regs::ro("ACTIVE", 0, 32)};
    // Four priority bits implemented per byte (the upper nibble).
    static constexpr Field kIpr[] = {
        regs::razwi("PRI_N[3:0]", 0, 4),   regs::rw("PRI_N", 4, 4),   regs::razwi("PRI_N1[3:0]", 8, 4),
        regs::rw("PRI_N1", 12, 4),         regs::razwi("PRI_N2[3:0]", 16, 4), regs::rw("PRI_N2", 20, 4),
        regs::razwi("PRI_N3[3:0]", 24, 4), regs::rw("PRI_N3", 28, 4),
    };
    // The reset value 0x410F'C241 splits into Implementer 0x41, Variant 0, Constant 0xF, PartNo
    // 0xC24 and Revision 1.
    static constexpr Field kCpuid[] = {
        regs::ro("Revision", 0, 4), regs::ro("PartNo", 4, 12), regs::ro("Constant", 16, 4), regs::ro("Variant", 20, 4),
        regs::ro("Implementer", 24, 8),
    };
    static constexpr Field kIcsr[] = {
        regs::ro("VECTACTIVE", 0, 9), regs::ro("RETTOBASE", 11), regs::ro("VECTPENDING", 12, 9),
        regs::ro("ISRPENDING", 22), regs::ro("ISRPREEMPT", 23), regs::wo("PENDSTCLR", 25), regs::rw("PENDSTSET", 26),
        regs::wo("PENDSVCLR", 27), regs::rw("PENDSVSET", 28), regs::rw("NMIPENDSET", 31),
    };
    // TBLOFF starts at bit 7, so the vector table base is a multiple of 128 bytes.
    static constexpr Field kVtor[] = {regs::rw("TBLOFF", 7, 25)};
    static constexpr Field kAircr[] = {
        regs::wo("VECTRESET", 0), regs::wo("VECTCLRACTIVE", 1), regs::wo("SYSRESETREQ", 2), regs::rw("PRIGROUP", 8, 3),
        regs::ro("ENDIANNESS", 15), regs::wo("VECTKEY", 16, 16),
    };
    static constexpr std::string_view kNoSleep = "sleep modes are not modelled; WFI only idles";
    static constexpr Field kScr[] = {
        regs::tag("SLEEPONEXIT", 1, 1, kNoSleep), regs::tag("SLEEPDEEP", 2, 1, kNoSleep),
        regs::tag("SEVONPEND", 4, 1, kNoSleep),
    };
    // The reset value 0x200 sets only STKALIGN, which agrees with frames always being 8-byte
    // aligned.
    static constexpr Field kCcr[] = {
        regs::tag("NONBASETHRDENA", 0, 1, "returns to thread mode with exceptions active are not checked"),
        regs::tag("USERSETMPEND", 1, 1, "STIR takes writes from any privilege here"),
        regs::tag("UNALIGN_TRP", 3, 1, "the core's own alignment checks apply, whatever this bit says"),
        regs::tag("DIV_0_TRP", 4, 1, "the core's own divide-by-zero handling applies, whatever this bit says"),
        regs::tag("BFHFNMIGN", 8, 1, "bus faults at priority -1 and -2 are not ignored"),
        regs::tag("STKALIGN", 9, 1, "exception frames are always 8-byte aligned"),
    };
    static constexpr Field kShpr1[] = {
        regs::razwi("PRI_4[3:0]", 0, 4), regs::rw("PRI_4", 4, 4), regs::razwi("PRI_5[3:0]", 8, 4),
        regs::rw("PRI_5", 12, 4), regs::razwi("PRI_6[3:0]", 16, 4), regs::rw("PRI_6", 20, 4),
    };
    // Only exception 11 (SVCall) has a priority in this word. Fields not listed are reserved, and
    // set_shpr() relies on them staying 0.
    static constexpr Field kShpr2[] = {regs::razwi("PRI_11[3:0]", 24, 4), regs::rw("PRI_11", 28, 4)};
    static constexpr Field kShpr3[] = {
        regs::razwi("PRI_12[3:0]", 0, 4), regs::rw("PRI_12", 4, 4), regs::razwi("PRI_14[3:0]", 16, 4),
        regs::rw("PRI_14", 20, 4), regs::razwi("PRI_15[3:0]", 24, 4), regs::rw("PRI_15", 28, 4),
    };
    // The active and pended bits are the exception state's; writing them is not modelled (ignored).
    static constexpr Field kShcsr[] = {
        regs::ro("MEMFAULTACT", 0), regs::ro("BUSFAULTACT", 1), regs::ro("USGFAULTACT", 3), regs::ro("SVCALLACT", 7),
        regs::ro("MONITORACT", 8), regs::ro("PENDSVACT", 10), regs::ro("SYSTICKACT", 11),
        regs::ro("USGFAULTPENDED", 12), regs::ro("MEMFAULTPENDED", 13), regs::ro("BUSFAULTPENDED", 14),
        regs::ro("SVCALLPENDED", 15), regs::rw("MEMFAULTENA", 16), regs::rw("BUSFAULTENA", 17),
        regs::rw("USGFAULTENA", 18),
    };
    // Sticky fault bits: set_fault_status() ORs them in, and software clears one by writing 1 to
    // it. MMFSR is bits 0-7, BFSR bits 8-15 and UFSR the upper half.
    static constexpr Field kCfsr[] = {
        regs::w1c("IACCVIOL", 0),  regs::w1c("DACCVIOL", 1),   regs::w1c("MUNSTKERR", 3), regs::w1c("MSTKERR", 4),
        regs::w1c("MLSPERR", 5),   regs::w1c("MMARVALID", 7),  regs::w1c("IBUSERR", 8),   regs::w1c("PRECISERR", 9),
        regs::w1c("IMPRECISERR", 10), regs::w1c("UNSTKERR", 11), regs::w1c("STKERR", 12), regs::w1c("LSPERR", 13),
        regs::w1c("BFARVALID", 15), regs::w1c("UNDEFINSTR", 16), regs::w1c("INVSTATE", 17), regs::w1c("INVPC", 18),
        regs::w1c("NOCP", 19),     regs::w1c("UNALIGNED", 24), regs::w1c("DIVBYZERO", 25),
    };
    static constexpr Field kHfsr[] = {regs::w1c("VECTTBL", 1), regs::w1c("FORCED", 30), regs::w1c("DEBUGEVT", 31)};
    static constexpr Field kDfsr[] = {
        regs::w1c("HALTED", 0), regs::w1c("BKPT", 1), regs::w1c("DWTTRAP", 2), regs::w1c("VCATCH", 3),
        regs::w1c("EXTERNAL", 4),
    };
    static constexpr Field kAddress[] = {regs::rw("ADDRESS", 0, 32)};
    static constexpr Field kAfsr[] = {regs::razwi("IMPDEF", 0, 32)};
    // Access value 2 is reserved; fpu_enabled() turns it down just as it does 0.
    static constexpr Field kCpacr[] = {
        regs::rw_except("CP10", 20, 2, regs::values({2}), "reserved value; treated as no access"),
        regs::rw_except("CP11", 22, 2, regs::values({2}), "reserved value; treated as no access"),
    };
    static constexpr Field kStir[] = {regs::wo("INTID", 0, 9)};
    // The reset value 0xC000'0000 has ASPEN and LSPEN set.
    static constexpr Field kFpccr[] = {
        regs::ro("LSPACT", 0), regs::ro("USER", 1), regs::ro("THREAD", 3), regs::ro("HFRDY", 4), regs::ro("MMRDY", 5),
        regs::ro("BFRDY", 6), regs::ro("MONRDY", 8), regs::rw("LSPEN", 30),
        regs::rw_except("ASPEN", 31, 1, regs::values({0}), "FP state is always preserved on exception entry"),
    };
    // The low three bits are not part of the address, which matches the mask in set_fpcar().
    static constexpr Field kFpcar[] = {regs::rw("ADDRESS", 3, 29)};
    static constexpr std::string_view kNoDefaults = "the default FP settings are not applied to new contexts";
    static constexpr Field kFpdscr[] = {
        regs::tag("RMode", 22, 2, kNoDefaults), regs::tag("FZ", 24, 1, kNoDefaults),
        regs::tag("DN", 25, 1, kNoDefaults), regs::tag("AHP", 26, 1, kNoDefaults),
    };

    // Offsets count from 0xE000E000. A row with a count fills that many consecutive ScsReg slots,
    // so changing a count means changing the enum too. SYST_CSR splits its read: get uses
    // ctrl_peek() and has no side effect, while after_read calls ctrl() to clear COUNTFLAG.
    static constexpr Row kRows[] = {
        {.id = ICTR, .offset = 0x004, .name = "ICTR", .reset = 2, .fields = kIctr},   // up to 96 lines
        {.id = ACTLR, .offset = 0x008, .name = "ACTLR", .fields = kActlr},
        {.id = SYST_CSR, .offset = 0x010, .name = "SYST_CSR", .fields = kSystCsr, .get = regs::get<&Scs::get_syst_csr>,
         .after_read = regs::after_read<&Scs::after_syst_csr_read>, .on_write = regs::on_write<&Scs::on_syst_csr>},
        {.id = SYST_RVR, .offset = 0x014, .name = "SYST_RVR", .fields = kSystRvr, .get = regs::get<&Scs::get_syst_rvr>,
         .on_write = regs::on_write<&Scs::on_syst_rvr>},
        {.id = SYST_CVR, .offset = 0x018, .name = "SYST_CVR", .fields = kSystCvr, .get = regs::get<&Scs::get_syst_cvr>,
         .on_write = regs::on_write<&Scs::on_syst_cvr>},
        {.id = SYST_CALIB, .offset = 0x01C, .name = "SYST_CALIB", .reset = 0x4000'0000, .fields = kSystCalib},   // no exact 10 ms
        {.id = NVIC_ISER, .offset = 0x100, .name = "NVIC_ISER", .fields = kIser, .count = kBanks,
         .get = regs::get<&Scs::get_enabled>, .on_write = regs::on_write<&Scs::on_iser>},
        {.id = NVIC_ICER, .offset = 0x180, .name = "NVIC_ICER", .fields = kIcer, .count = kBanks,
         .get = regs::get<&Scs::get_enabled>, .on_write = regs::on_write<&Scs::on_icer>},
        {.id = NVIC_ISPR, .offset = 0x200, .name = "NVIC_ISPR", .fields = kIspr, .count = kBanks,
         .get = regs::get<&Scs::get_pending>, .on_write = regs::on_write<&Scs::on_ispr>},
        {.id = NVIC_ICPR, .offset = 0x280, .name = "NVIC_ICPR", .fields = kIcpr, .count = kBanks,
         .get = regs::get<&Scs::get_pending>, .on_write = regs::on_write<&Scs::on_icpr>},
        {.id = NVIC_IABR, .offset = 0x300, .name = "NVIC_IABR", .fields = kIabr, .count = kBanks,
         .get = regs::get<&Scs::get_active>},
        {.id = NVIC_IPR, .offset = 0x400, .name = "NVIC_IPR", .fields = kIpr, .count = 60, .widths = regs::AnyWidth,
         .get = regs::get<&Scs::get_ipr>, .on_write = regs::on_write<&Scs::on_ipr>},
        {.id = CPUID, .offset = 0xD00, .name = "CPUID", .reset = 0x410F'C241, .fields = kCpuid},   // Cortex-M4 r0p1
        {.id = ICSR, .offset = 0xD04, .name = "ICSR", .fields = kIcsr, .get = regs::get<&Scs::get_icsr>, .on_write = regs::on_write<&Scs::on_icsr>},
        {.id = VTOR, .offset = 0xD08, .name = "VTOR", .fields = kVtor},
        {.id = AIRCR, .offset = 0xD0C, .name = "AIRCR", .fields = kAircr, .get = regs::get<&Scs::get_aircr>,
         .on_write = regs::on_write<&Scs::on_aircr>},
        {.id = SCR, .offset = 0xD10, .name = "SCR", .fields = kScr},
        {.id = CCR, .offset = 0xD14, .name = "CCR", .reset = 0x0000'0200, .fields = kCcr},
        {.id = SHPR1, .offset = 0xD18, .name = "SHPR1", .fields = kShpr1, .widths = regs::AnyWidth,
         .get = regs::get<&Scs::get_shpr1>, .on_write = regs::on_write<&Scs::on_shpr1>},
        {.id = SHPR2, .offset = 0xD1C, .name = "SHPR2", .fields = kShpr2, .widths = regs::AnyWidth,
         .get = regs::get<&Scs::get_shpr2>, .on_write = regs::on_write<&Scs::on_shpr2>},
        {.id = SHPR3, .offset = 0xD20, .name = "SHPR3", .fields = kShpr3, .widths = regs::AnyWidth,
         .get = regs::get<&Scs::get_shpr3>, .on_write = regs::on_write<&Scs::on_shpr3>},
        {.id = SHCSR, .offset = 0xD24, .name = "SHCSR", .fields = kShcsr, .get = regs::get<&Scs::get_shcsr>,
         .on_write = regs::on_write<&Scs::on_shcsr>},
        {.id = CFSR, .offset = 0xD28, .name = "CFSR", .fields = kCfsr, .widths = regs::AnyWidth},   // MMFSR, BFSR, UFSR
        {.id = HFSR, .offset = 0xD2C, .name = "HFSR", .fields = kHfsr},
        {.id = DFSR, .offset = 0xD30, .name = "DFSR", .fields = kDfsr},
        {.id = MMFAR, .offset = 0xD34, .name = "MMFAR", .fields = kAddress},
        {.id = BFAR, .offset = 0xD38, .name = "BFAR", .fields = kAddress},
        {.id = AFSR, .offset = 0xD3C, .name = "AFSR", .fields = kAfsr},
        {.id = CPACR, .offset = 0xD88, .name = "CPACR", .fields = kCpacr},
        {.id = STIR, .offset = 0xF00, .name = "STIR", .fields = kStir, .on_write = regs::on_write<&Scs::on_stir>},
        {.id = FPCCR, .offset = 0xF34, .name = "FPCCR", .reset = 0xC000'0000, .fields = kFpccr},
        {.id = FPCAR, .offset = 0xF38, .name = "FPCAR", .fields = kFpcar},
        {.id = FPDSCR, .offset = 0xF3C, .name = "FPDSCR", .fields = kFpdscr},
    };
    // 0xF40 is the first offset after FPDSCR (0xF3C + 4).
    static constexpr auto kTable = regs::table<0xF40, regs::slots(kRows)>(kRows);
};

// The block and its SysTick share one ExceptionState, held by reference, so it must outlive both.
Scs::Scs(Clock& clock, Scheduler& sched, ExceptionState& ex)
    : Block(regs::bind<Scs, Tables::kTable>), ex_(ex), systick_(clock, sched, ex)
{
}

void Scs::reset()
{
    // SysTick keeps its registers itself, so it needs its own reset besides reset_registers().
    systick_.reset();
    reset_registers();
    ex_.enabled.reset();
    ex_.pending.reset();
    ex_.active.reset();
    ex_.priority.fill(0);
    ex_.prigroup = 0;
    // Comes last, so the CPU looks at the exception state only once it is fully cleared.
    changed();
}

// Both coprocessor fields must grant access, as 1 (privileged) or 3 (full). CPACR 0x00F0'0000
// gives 3 and 3 and passes; 0x0030'0000 gives CP10 alone and fails.
bool Scs::fpu_enabled() const
{
    const unsigned cp10 = (cpacr() >> 20) & 3, cp11 = (cpacr() >> 22) & 3;
    auto ok = [](unsigned f) { return f == 1 || f == 3; };
    return ok(cp10) && ok(cp11);
}

uint32_t Scs::shcsr() const
{
    // Only the three enable bits come from the stored register. The active bits are read from the
    // exception state each time, so they can't go stale.
    uint32_t v = reg(SHCSR) & kFaultEnables;
    if (ex_.active.test(exc::MemManage)) v |= 1u << 0;
    if (ex_.active.test(exc::BusFault)) v |= 1u << 1;
    if (ex_.active.test(exc::UsageFault)) v |= 1u << 3;
    if (ex_.active.test(exc::SVCall)) v |= 1u << 7;
    if (ex_.active.test(exc::DebugMonitor)) v |= 1u << 8;
    if (ex_.active.test(exc::PendSV)) v |= 1u << 10;
    if (ex_.active.test(exc::SysTick)) v |= 1u << 11;
    return v;
}

void Scs::on_syst_csr(const regs::WriteEvent& w)
{
    systick_.write_ctrl(w.value);
    changed();
}

// Bits of bank `bank` (interrupts 32 * bank ..) of a set of exceptions; unimplemented lines read as zero.
uint32_t Scs::nvic_bits(const ExceptionSet& set, unsigned bank) const
{
    uint32_t v = 0;
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned irq = bank * 32 + i;
        // The range check comes first and keeps unimplemented lines from being looked up. With 82
        // lines, bank 2 shows interrupts 64 to 81 in bits 0 to 17.
        if (irq < kDeviceIrqs && set.test(exc::irq(irq))) v |= 1u << i;
    }
    return v;
}

// Calls f with the exception number of each implemented interrupt whose bit was written as 1;
// zeros have no effect. Listeners are told once at the end, not once per interrupt.
template <typename F>
void Scs::for_written_irqs(const regs::WriteEvent& w, F&& f)
{
    // bits & (bits - 1) drops the lowest set bit, so the loop runs once per 1 written, and the
    // test for zero keeps __builtin_ctz off an undefined input. Writing 0x5 to bank 1 reaches
    // interrupts 32 and 34.
    for (uint32_t bits = w.written; bits != 0; bits &= bits - 1) {
        const unsigned irq = w.index * 32 + static_cast<unsigned>(__builtin_ctz(bits));
        if (irq < kDeviceIrqs) f(exc::irq(irq));
    }
    changed();
}

void Scs::on_iser(const regs::WriteEvent& w) { for_written_irqs(w, [this](unsigned e) { ex_.enabled.set(e); }); }
void Scs::on_icer(const regs::WriteEvent& w) { for_written_irqs(w, [this](unsigned e) { ex_.enabled.reset(e); }); }
void Scs::on_ispr(const regs::WriteEvent& w) { for_written_irqs(w, [this](unsigned e) { ex_.pending.set(e); }); }
void Scs::on_icpr(const regs::WriteEvent& w) { for_written_irqs(w, [this](unsigned e) { ex_.pending.reset(e); }); }

// Packs four priority bytes into a word, lowest interrupt in the lowest byte: word 1 holds
// interrupts 4 to 7. Bytes of unimplemented lines stay 0.
uint32_t Scs::get_ipr(unsigned n) const
{
    uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b)
        if (4 * n + b < kDeviceIrqs) v |= uint32_t{ex_.priority[exc::irq(4 * n + b)]} << (8 * b);
    return v;
}

void Scs::on_ipr(const regs::WriteEvent& w)
{
    for (unsigned b = 0; b < 4; ++b) {
        const unsigned irq = 4 * w.index + b;
        // Only the bytes actually accessed are changed, so a byte store leaves the other three
        // priorities alone. The low nibble is dropped: 0xAB is kept as 0xA0.
        if (((w.lanes >> (8 * b)) & 0xFF) && irq < kDeviceIrqs)
            ex_.priority[exc::irq(irq)] = static_cast<uint8_t>((w.written >> (8 * b)) & 0xF0);
    }
    changed();
}

uint32_t Scs::get_icsr(unsigned) const
{
    // VECTACTIVE reads 0 when no current_ipsr callback is installed.
    uint32_t v = current_ipsr ? current_ipsr() & 0x1FF : 0;
    if (auto p = ex_.highest_pending()) v |= (*p & 0x1FF) << 12;
    // Starts at 16, the first external interrupt, so a pending system exception such as SysTick
    // does not set ISRPENDING.
    for (unsigned e = 16; e < kExceptions; ++e)
        if (ex_.pending.test(e)) {
            v |= kIsrpending;
            break;
        }
    if (ex_.pending.test(exc::SysTick)) v |= kPendstset;
    if (ex_.pending.test(exc::PendSV)) v |= kPendsvset;
    if (ex_.pending.test(exc::Nmi)) v |= kNmipendset;
    // RETTOBASE: no other exception active besides the current one.
    if (ex_.active.count() <= 1) v |= kRettobase;
    return v;
}

void Scs::on_icsr(const regs::WriteEvent& w)
{
    // Works from the bits written, so a 0 leaves its exception as it is. Set is handled before
    // clear, so a write with both bits leaves the exception not pending.
    const uint32_t v = w.written;
    if (v & kNmipendset) ex_.pending.set(exc::Nmi);
    if (v & kPendsvset) ex_.pending.set(exc::PendSV);
    if (v & kPendsvclr) ex_.pending.reset(exc::PendSV);
    if (v & kPendstset) ex_.pending.set(exc::SysTick);
    if (v & kPendstclr) ex_.pending.reset(exc::SysTick);
    changed();
}

// The upper half reads 0xFA05, not the 0x05FA key used for writing. With grouping 5 the register
// reads 0xFA05'0500.
uint32_t Scs::get_aircr(unsigned) const { return kVectkeystat | (ex_.prigroup << 8); }

void Scs::on_aircr(const regs::WriteEvent& w)
{
    if ((w.written >> 16) != kVectkey) {   // without the key the write is ignored
        // Put the old value back so that the rejected write leaves no trace in the stored
        // register; the grouping is untouched and changed() is not called.
        reg(AIRCR) = w.old;
        report(scs_diag::BadKey, regs::hex32(w.written));
        return;
    }
    // PRIGROUP is bits 8 to 10: writing 0x05FA'0500 selects 5.
    ex_.prigroup = (w.value >> 8) & 7;
    if (w.written & (kVectreset | kVectclractive))
        report(diag::UnmodelledField, "AIRCR.VECTRESET/VECTCLRACTIVE: debug-only, not modelled; ignored");
    changed();
    // The reset request goes last because the callback resets this block as well. Anything done
    // after it would act on state that has just been reset.
    if (w.written & kSysresetreq) {
        report(scs_diag::SystemReset);
        if (on_system_reset) on_system_reset();
    }
}

// Reads four consecutive exception priorities as one word. With first 12, SysTick (exception 15)
// is in the top byte.
uint32_t Scs::shpr(unsigned first) const
{
    uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b) v |= uint32_t{ex_.priority[first + b]} << (8 * b);
    return v;
}

// The implemented priority bytes of SHPRn: the table keeps reserved ones at 0, so only those are non-zero.
void Scs::set_shpr(unsigned first, const regs::WriteEvent& w)
{
    // Takes only the accessed bytes. A byte store of 0xE0 to the top of SHPR3 sets priority[15] to
    // 0xE0 and leaves PendSV in byte 2 alone.
    for (unsigned b = 0; b < 4; ++b)
        if ((w.lanes >> (8 * b)) & 0xFF) ex_.priority[first + b] = static_cast<uint8_t>((w.value >> (8 * b)) & 0xF0);
    changed();
}

void Scs::on_shcsr(const regs::WriteEvent& w)
{
    // Copies the enable bits into the exception state, so clearing one disables its fault as well.
    // shcsr() reads these bits back from the register, so the two copies have to change together.
    ex_.enabled.set(exc::MemManage, w.value & kMemfaultena);
    ex_.enabled.set(exc::BusFault, w.value & kBusfaultena);
    ex_.enabled.set(exc::UsageFault, w.value & kUsgfaultena);
    changed();
}

void Scs::on_stir(const regs::WriteEvent& w)
{
    // Pends an interrupt by number, as ISPR would: writing 3 pends interrupt 3. Numbers beyond the
    // implemented lines are ignored.
    if (w.written < kDeviceIrqs) ex_.pending.set(exc::irq(w.written));
    changed();
}

void SysTick::walk_state(StateWalker& w)
{
    // The count itself is not walked: it follows from val0_, start_, load_, ctrl_ and the clock. A
    // new field that affects counting has to be added here.
    w("ctrl", ctrl_);
    w("load", load_);
    w("val0", val0_);
    w("start", start_);
    w("crossings_read", crossings_read_);
    w("countflag", countflag_);
    // The armed crossing belongs to the state too, as it decides when the next SysTick is pended.
    sched_.walk_event(w, "crossing", event_);
}

// The exception state is the core's (ExceptionState, walked with it); the registers and SysTick are the block's.
void Scs::walk_state(StateWalker& w)
{
    // SysTick gets its own section because its values are held outside the block's register slots.
    walk_registers(w);
    w.section("systick", [&] { systick_.walk_state(w); });
}

}  // namespace ksim
