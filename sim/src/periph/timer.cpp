#include "periph/timer.h"

#include <algorithm>

namespace ksim {

using regs::Field;

namespace {

// Bits the behaviour code tests. Masks, access rules and reset values are the register tables' (Timer::Tables).
// CR1
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kCms = 3u << 5, kArpe = 1u << 7;
// CR2
constexpr uint32_t kCcpc = 1u << 0, kOisMask = 0x7F00;
// SMCR
constexpr uint32_t kEce = 1u << 14;
// DIER / SR / EGR share bit positions for the events.
constexpr uint32_t kUif = 1u << 0, kComif = 1u << 5, kTif = 1u << 6, kBif = 1u << 7;
constexpr uint32_t cc_flag(unsigned i) { return 1u << (1 + i); }
constexpr uint32_t kDmaEnables = 0x7F00;
constexpr uint32_t kIrqSources = 0xFF;
constexpr uint32_t kUg = 1u << 0, kComg = 1u << 5, kTg = 1u << 6, kBg = 1u << 7;
// CCMR (per channel, shifted by 8 for the odd channel of the pair)
constexpr uint32_t kOcPe = 1u << 3, kOcMMask = 7u << 4, kOcCe = 1u << 7;
// BDTR
constexpr uint32_t kDtgMask = 0xFF, kLockMask = 3u << 8, kOssi = 1u << 10, kOssr = 1u << 11, kBke = 1u << 12,
                   kBkp = 1u << 13, kAoe = 1u << 14, kMoe = 1u << 15;

// Output compare modes (OCxM).
constexpr unsigned kFrozen = 0, kActiveOnMatch = 1, kInactiveOnMatch = 2, kToggle = 3, kForceInactive = 4,
                   kForceActive = 5, kPwm1 = 6, kPwm2 = 7;
constexpr bool changes_ref_on_count(unsigned m) { return m != kFrozen && m != kForceInactive && m != kForceActive; }
constexpr bool is_pwm(unsigned m) { return m == kPwm1 || m == kPwm2; }

// Master mode selections (MMS).
constexpr unsigned kMmsReset = 0, kMmsEnable = 1, kMmsUpdate = 2, kMmsComparePulse = 3, kMmsOc1Ref = 4;

// Slave mode selections (SMS).
constexpr unsigned kSmsReset = 4, kSmsGated = 5, kSmsTrigger = 6, kSmsExternal1 = 7;

constexpr uint32_t kCount = 0x10000;   // 16-bit counter

// Marks the timer as inside an update for the lifetime of the guard.
class Busy {
public:
    explicit Busy(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Busy() { flag_ = was_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
private:
    bool& flag_;
    bool was_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Register tables (RM0090, TIM1 and TIM2-TIM5 register maps)

struct Timer::Layout {
    using Row = regs::Register<TimerReg>;
    static constexpr std::string_view kDma = "timer DMA requests are not modelled";
    static constexpr std::string_view kInputs = "timer inputs are not modelled";
    static constexpr std::string_view kComplementary = "complementary outputs and dead time are not modelled";
    static constexpr std::string_view kTim1Lines =
        "only TIM1's update interrupt line is modelled (not TIM1_CC, TIM1_TRG_COM, TIM1_BRK)";

    static constexpr Field kCr1[] = {
        regs::rw("CEN", 0), regs::rw("UDIS", 1), regs::rw("URS", 2), regs::rw("OPM", 3),
        regs::tag("DIR", 4, 1, "down-counting is not modelled; counts up"),
        regs::tag("CMS", 5, 2, "center-aligned counting is not modelled; counts up"),
        regs::rw("ARPE", 7),
        regs::tag("CKD", 8, 2, "the clock division of filters and dead time is not modelled"),
    };
    static constexpr Field kCr2Adv[] = {
        regs::tag("CCPC", 0, 1, "preloaded capture/compare control is not modelled"),
        regs::rw("CCUS", 2), regs::rw("CCDS", 3), regs::rw("MMS", 4, 3), regs::tag("TI1S", 7, 1, kInputs),
        regs::rw("OIS1", 8), regs::rw("OIS1N", 9), regs::rw("OIS2", 10), regs::rw("OIS2N", 11),
        regs::rw("OIS3", 12), regs::rw("OIS3N", 13), regs::rw("OIS4", 14),
    };
    static constexpr Field kCr2Gp[] = {regs::rw("CCDS", 3), regs::rw("MMS", 4, 3), regs::tag("TI1S", 7, 1, kInputs)};
    static constexpr Field kSmcr[] = {
        regs::rw_except("SMS", 0, 3, regs::values({1, 2, 3, 5}),
                        "encoder modes (counter stopped) and gated mode (counts ungated) are not modelled"),
        regs::rw_except("TS", 4, 3, regs::values({4, 5, 6, 7}), "TI1/TI2/ETR trigger inputs are not modelled"),
        regs::tag("MSM", 7, 1, "the master/slave synchronisation delay is not modelled"),
        regs::rw("ETF", 8, 4), regs::rw("ETPS", 12, 2),
        regs::tag("ECE", 14, 1, "external clock mode 2 (ETR) is not modelled; counter stopped"),
        regs::rw("ETP", 15),
    };
    static constexpr Field kDierAdv[] = {
        regs::rw("UIE", 0), regs::tag("CC1IE", 1, 1, kTim1Lines), regs::tag("CC2IE", 2, 1, kTim1Lines),
        regs::tag("CC3IE", 3, 1, kTim1Lines), regs::tag("CC4IE", 4, 1, kTim1Lines),
        regs::tag("COMIE", 5, 1, kTim1Lines), regs::tag("TIE", 6, 1, kTim1Lines), regs::tag("BIE", 7, 1, kTim1Lines),
        regs::tag("UDE", 8, 1, kDma), regs::tag("CC1DE", 9, 1, kDma), regs::tag("CC2DE", 10, 1, kDma),
        regs::tag("CC3DE", 11, 1, kDma), regs::tag("CC4DE", 12, 1, kDma), regs::tag("COMDE", 13, 1, kDma),
        regs::tag("TDE", 14, 1, kDma),
    };
    static constexpr Field kDierGp[] = {
        regs::rw("UIE", 0), regs::rw("CC1IE", 1), regs::rw("CC2IE", 2), regs::rw("CC3IE", 3), regs::rw("CC4IE", 4),
        regs::rw("TIE", 6),
        regs::tag("UDE", 8, 1, kDma), regs::tag("CC1DE", 9, 1, kDma), regs::tag("CC2DE", 10, 1, kDma),
        regs::tag("CC3DE", 11, 1, kDma), regs::tag("CC4DE", 12, 1, kDma), regs::tag("TDE", 14, 1, kDma),
    };
    static constexpr Field kSrAdv[] = {
        regs::w0c("UIF", 0), regs::w0c("CC1IF", 1), regs::w0c("CC2IF", 2), regs::w0c("CC3IF", 3),
        regs::w0c("CC4IF", 4), regs::w0c("COMIF", 5), regs::w0c("TIF", 6), regs::w0c("BIF", 7),
        regs::w0c("CC1OF", 9), regs::w0c("CC2OF", 10), regs::w0c("CC3OF", 11), regs::w0c("CC4OF", 12),
    };
    static constexpr Field kSrGp[] = {
        regs::w0c("UIF", 0), regs::w0c("CC1IF", 1), regs::w0c("CC2IF", 2), regs::w0c("CC3IF", 3),
        regs::w0c("CC4IF", 4), regs::w0c("TIF", 6),
        regs::w0c("CC1OF", 9), regs::w0c("CC2OF", 10), regs::w0c("CC3OF", 11), regs::w0c("CC4OF", 12),
    };
    static constexpr Field kEgrAdv[] = {
        regs::wo("UG", 0), regs::wo("CC1G", 1), regs::wo("CC2G", 2), regs::wo("CC3G", 3), regs::wo("CC4G", 4),
        regs::wo("COMG", 5), regs::wo("TG", 6), regs::wo("BG", 7),
    };
    static constexpr Field kEgrGp[] = {
        regs::wo("UG", 0), regs::wo("CC1G", 1), regs::wo("CC2G", 2), regs::wo("CC3G", 3), regs::wo("CC4G", 4),
        regs::wo("TG", 6),
    };
    // Output-compare layout; a channel set to capture (CCxS != 00) reads its bits as ICxPSC and ICxF.
    static constexpr std::string_view kCapture = "input capture is not modelled";
    static constexpr std::string_view kOcClear = "clearing OCxREF from ETRF is not modelled";
    static constexpr Field kCcmr1[] = {
        regs::rw_except("CC1S", 0, 2, regs::values({1, 2, 3}), kCapture), regs::rw("OC1FE", 2), regs::rw("OC1PE", 3),
        regs::rw("OC1M", 4, 3), regs::tag("OC1CE", 7, 1, kOcClear),
        regs::rw_except("CC2S", 8, 2, regs::values({1, 2, 3}), kCapture), regs::rw("OC2FE", 10),
        regs::rw("OC2PE", 11), regs::rw("OC2M", 12, 3), regs::tag("OC2CE", 15, 1, kOcClear),
    };
    static constexpr Field kCcmr2[] = {
        regs::rw_except("CC3S", 0, 2, regs::values({1, 2, 3}), kCapture), regs::rw("OC3FE", 2), regs::rw("OC3PE", 3),
        regs::rw("OC3M", 4, 3), regs::tag("OC3CE", 7, 1, kOcClear),
        regs::rw_except("CC4S", 8, 2, regs::values({1, 2, 3}), kCapture), regs::rw("OC4FE", 10),
        regs::rw("OC4PE", 11), regs::rw("OC4M", 12, 3), regs::tag("OC4CE", 15, 1, kOcClear),
    };
    static constexpr Field kCcerAdv[] = {
        regs::rw("CC1E", 0), regs::rw("CC1P", 1), regs::tag("CC1NE", 2, 1, kComplementary), regs::rw("CC1NP", 3),
        regs::rw("CC2E", 4), regs::rw("CC2P", 5), regs::tag("CC2NE", 6, 1, kComplementary), regs::rw("CC2NP", 7),
        regs::rw("CC3E", 8), regs::rw("CC3P", 9), regs::tag("CC3NE", 10, 1, kComplementary), regs::rw("CC3NP", 11),
        regs::rw("CC4E", 12), regs::rw("CC4P", 13),
    };
    static constexpr Field kCcerGp[] = {
        regs::rw("CC1E", 0), regs::rw("CC1P", 1), regs::rw("CC1NP", 3), regs::rw("CC2E", 4), regs::rw("CC2P", 5),
        regs::rw("CC2NP", 7), regs::rw("CC3E", 8), regs::rw("CC3P", 9), regs::rw("CC3NP", 11),
        regs::rw("CC4E", 12), regs::rw("CC4P", 13), regs::rw("CC4NP", 15),
    };
    static constexpr Field kCnt[] = {regs::rw("CNT", 0, 16)};
    static constexpr Field kPsc[] = {regs::rw("PSC", 0, 16)};
    static constexpr Field kArr[] = {regs::rw("ARR", 0, 16)};
    static constexpr Field kCcr[] = {regs::rw("CCR", 0, 16)};
    static constexpr Field kDcr[] = {regs::rw("DBA", 0, 5), regs::rw("DBL", 8, 5)};
    static constexpr Field kRcr[] = {regs::rw("REP", 0, 8)};
    static constexpr Field kBdtr[] = {
        regs::rw("DTG", 0, 8), regs::rw("LOCK", 8, 2), regs::rw("OSSI", 10), regs::rw("OSSR", 11),
        regs::tag("BKE", 12, 1, "the break input pin is not modelled; break never active"),
        regs::rw("BKP", 13), regs::rw("AOE", 14), regs::rw("MOE", 15),
    };

    // Where the two kinds differ within the registers they share.
    struct Kind {
        std::span<const Field> cr2, dier, sr, egr, ccer;
    };
    static constexpr Kind kAdv{kCr2Adv, kDierAdv, kSrAdv, kEgrAdv, kCcerAdv};
    static constexpr Kind kGp{kCr2Gp, kDierGp, kSrGp, kEgrGp, kCcerGp};

    // The registers both kinds have, then `extra`.
    template <size_t Extra>
    static constexpr auto rows(const Kind& k, const std::array<Row, Extra>& extra)
    {
        using enum TimerReg;   // (the class's own does not reach into a member template with GCC 12)
        const Row shared[] = {
            {.id = CR1, .offset = 0x00, .name = "CR1", .fields = kCr1, .on_write = regs::on_write<&Timer::on_cr1>},
            {.id = CR2, .offset = 0x04, .name = "CR2", .fields = k.cr2, .on_write = regs::on_write<&Timer::on_cr2>},
            {.id = SMCR, .offset = 0x08, .name = "SMCR", .fields = kSmcr},
            {.id = DIER, .offset = 0x0C, .name = "DIER", .fields = k.dier},
            {.id = SR, .offset = 0x10, .name = "SR", .fields = k.sr, .get = regs::get<&Timer::get_sr>},
            {.id = EGR, .offset = 0x14, .name = "EGR", .fields = k.egr, .on_write = regs::on_write<&Timer::on_egr>},
            {.id = CCMR1, .offset = 0x18, .name = "CCMR1", .fields = kCcmr1, .on_write = regs::on_write<&Timer::on_ccmr1>},
            {.id = CCMR2, .offset = 0x1C, .name = "CCMR2", .fields = kCcmr2, .on_write = regs::on_write<&Timer::on_ccmr2>},
            {.id = CCER, .offset = 0x20, .name = "CCER", .fields = k.ccer, .on_write = regs::on_write<&Timer::on_ccer>},
            {.id = CNT, .offset = 0x24, .name = "CNT", .fields = kCnt, .get = regs::get<&Timer::get_cnt>, .on_write = regs::on_write<&Timer::on_cnt>},
            {.id = PSC, .offset = 0x28, .name = "PSC", .fields = kPsc},   // loaded at the next update
            {.id = ARR, .offset = 0x2C, .name = "ARR", .fields = kArr, .on_write = regs::on_write<&Timer::on_arr>},
            {.id = CCR, .offset = 0x34, .name = "CCR", .fields = kCcr, .count = 4, .first = 1, .on_write = regs::on_write<&Timer::on_ccr>},
            {.id = DCR, .offset = 0x48, .name = "DCR", .fields = kDcr},
        };
        std::array<Row, std::size(shared) + Extra> all{};
        for (size_t i = 0; i < std::size(shared); ++i) all[i] = shared[i];
        for (size_t i = 0; i < Extra; ++i) all[std::size(shared) + i] = extra[i];
        return all;
    }
};

struct Timer::Tables {
    using Row = Layout::Row;
    static constexpr auto kAdvancedRows = Layout::rows(Layout::kAdv, std::array<Row, 2>{{
        {.id = RCR, .offset = 0x30, .name = "RCR", .fields = Layout::kRcr},   // loaded into the repetition counter at update
        {.id = BDTR, .offset = 0x44, .name = "BDTR", .fields = Layout::kBdtr, .on_write = regs::on_write<&Timer::on_bdtr>},
    }});
    static constexpr auto kGeneralRows = Layout::rows(Layout::kGp, std::array<Row, 0>{});
    // 0x4C (DMAR) is not modelled; TIM4 has nothing beyond it.
    static constexpr auto kAdvanced = regs::table<0x50, regs::slots(kAdvancedRows)>(kAdvancedRows);
    static constexpr auto kGeneral = regs::table<0x50, regs::slots(kGeneralRows)>(kGeneralRows);
};

Timer::Timer(Config cfg, Clock& clock, Scheduler& sched, const ClockTree& clocks)
    : Block(cfg.advanced ? regs::bind<Timer, Tables::kAdvanced> : regs::bind<Timer, Tables::kGeneral>), cfg_(cfg), clock_(clock), sched_(sched),
      clocks_(clocks), tick_(clocks.timer_cycles(cfg.bus))
{
    for (unsigned i = 0; i < 4; ++i) {
        ref_trains_[i].t = this;
        ref_trains_[i].i = i;
    }
    decode_channels();
}

Timer::~Timer()
{
    cancel_events();
    deferred_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Counter model

Timer::Source Timer::source() const
{
    if (!(reg(CR1) & kCen) || arr_active_ == 0) return Source::Off;   // a zero auto-reload blocks the counter
    if (reg(SMCR) & kEce) return Source::Off;
    switch (reg(SMCR) & 7u) {
    case 0: case kSmsReset: case kSmsGated: case kSmsTrigger: return Source::Internal;
    case kSmsExternal1: return Source::Trgi;
    default: return Source::Off;   // encoder modes
    }
}

uint64_t Timer::steps_by(Cycle t) const
{
    if (t <= anchor_) return 0;
    // Without division in the common case of one core cycle per tick and no prescaler.
    const uint64_t ticks = tick_ == 1 ? t - anchor_ : (t - anchor_) / tick_;
    return psc_active_ == 0 ? pre_ + ticks : (pre_ + ticks) / (uint64_t{psc_active_} + 1);
}

Cycle Timer::step_time(uint64_t k) const
{
    return anchor_ + (k * (uint64_t{psc_active_} + 1) - pre_) * tick_;
}

uint32_t Timer::steps_to_happening() const
{
    uint32_t k = ((arr_active_ - cnt_) & 0xFFFFu) + 1;              // to the overflow
    if (cnt_ > arr_active_) k = std::min(k, kCount - cnt_);         // past ARR: the 16-bit rollover first
    for (unsigned i = 0; i < 4; ++i) {
        if (!is_output(i)) continue;
        const uint32_t d = (ch_[i].active - cnt_) & 0xFFFFu;
        if (d != 0) k = std::min(k, d);
    }
    return k;
}

void Timer::rebase(Cycle t)
{
    if (t <= anchor_) return;
    const uint64_t ticks = (t - anchor_) / tick_;
    const uint64_t total = pre_ + ticks;
    const uint64_t div = uint64_t{psc_active_} + 1;
    cnt_ = static_cast<uint16_t>((cnt_ + total / div) & 0xFFFFu);
    pre_ = static_cast<uint32_t>(total % div);
    anchor_ += ticks * tick_;
}

bool Timer::advance(Cycle t)
{
    ++version_;
    if (!internal_) return false;
    if (chained_ && t >= anchor_ + tick_) reg(SR) |= kTif;   // each TRGO pulse of the master sets TIF
    bool stepped = false;
    flags_jumped_ = false;
    Cycle next = 0;   // the next happening, once the steps due are done
    for (;;) {
        const uint64_t n = steps_by(t);
        const uint32_t k = steps_to_happening();
        if (n < k) {
            next = step_time(k);   // moving the anchor to t below keeps every step's time
            break;
        }
        const Cycle at = step_time(k);
        cnt_ = static_cast<uint16_t>((cnt_ + k - 1) & 0xFFFFu);
        anchor_ = at;
        pre_ = 0;
        step(at);
        stepped = true;
        if (source() != Source::Internal && !chained_) {   // one-pulse mode stopped the counter
            internal_ = false;
            return true;
        }
        if (skip_periods_ && cnt_ == 0) {   // (due_ is worked out again below)
            // At an overflow of a steady pattern nobody needs the edges of: every whole period from here ends
            // where it began, with the flags a period sets.
            const uint64_t period = uint64_t{arr_active_} + 1;
            const uint64_t periods = steps_by(t) / period;
            const uint64_t whole = periods > keep_periods_ ? periods - keep_periods_ : 0;
            if (whole > 0) {
                anchor_ = step_time(whole * period);
                uint32_t flags = kUif;
                for (unsigned i = 0; i < 4; ++i)
                    if (is_output(i) && ch_[i].active <= arr_active_) flags |= cc_flag(i);
                reg(SR) |= flags;
                flags_jumped_ = true;
            }
        }
    }
    rebase(t);
    if (stepped) due_ = internal_ ? next : Scheduler::kNever;
    return stepped;
}

void Timer::step(Cycle t)
{
    if (cnt_ == arr_active_) {
        overflow(t);
    } else {
        cnt_ = static_cast<uint16_t>((cnt_ + 1) & 0xFFFFu);
        compare(t);
    }
    refresh(t, true);
}

void Timer::overflow(Cycle t)
{
    cnt_ = 0;
    if (cfg_.advanced && rep_ != 0) {
        --rep_;
    } else if (reg(CR1) & kUdis) {
        rep_ = static_cast<uint8_t>(reg(RCR));
    } else {
        update_event(t, Cause::Overflow);
    }
    compare(t);
}

void Timer::compare(Cycle t)
{
    for (unsigned i = 0; i < 4; ++i)
        if (is_output(i) && ch_[i].active == cnt_) match(i, t);
}

void Timer::match(unsigned i, Cycle t)
{
    reg(SR) |= cc_flag(i);
    Channel& c = ch_[i];
    const auto moved = static_cast<uint8_t>(1u << i);
    switch (oc_mode(i)) {
    case kActiveOnMatch: c.ref = true; matched_ |= moved; break;
    case kInactiveOnMatch: c.ref = false; matched_ |= moved; break;
    case kToggle: c.ref = !c.ref; matched_ |= moved; break;
    default: break;   // frozen and forced keep their level; PWM follows the comparison in refresh()
    }
    if (i == 0 && mms() == kMmsComparePulse) trgo_pulse(t);
}

void Timer::update_event(Cycle t, Cause cause)
{
    arr_active_ = static_cast<uint16_t>(reg(ARR));
    psc_active_ = static_cast<uint16_t>(reg(PSC));
    rep_ = static_cast<uint8_t>(reg(RCR));
    for (unsigned i = 0; i < 4; ++i) ch_[i].active = ccr(i);
    if (cause == Cause::Overflow || !(reg(CR1) & kUrs)) reg(SR) |= kUif;
    if (mms() == kMmsUpdate) trgo_pulse(t);
    if (reg(CR1) & kOpm) reg(CR1) &= ~kCen;
    if (cfg_.advanced && (reg(BDTR) & kAoe)) {
        reg(BDTR) |= kMoe;
        drive_dirty_ = true;
    }
}

void Timer::reinit(Cycle t, Cause cause)
{
    // Counter and prescaler restart even with UDIS set; only the update event itself is suppressed.
    cnt_ = 0;
    pre_ = 0;
    anchor_ = t;
    if (!(reg(CR1) & kUdis)) update_event(t, cause);
    if (mms() == kMmsReset) trgo_pulse(t);
}

void Timer::trgo_pulse(Cycle t)
{
    if (on_trgo) on_trgo(t);
    for (const SlaveLink& l : slaves_)
        if (l.timer->needs_itr(l.itr, *this)) l.timer->itr(l.itr, t);
}

// ---------------------------------------------------------------------------------------------------------------
// Signals

// `ccer`: CCER as read once for the four channels.
inline void Timer::drive(unsigned i, uint32_t ccer, bool ref, bool& level, bool& driven) const
{
    level = false;
    driven = false;
    if (!is_output(i)) return;
    const bool cce = (ccer >> (4 * i)) & 1u;
    const bool ccp = (ccer >> (4 * i + 1)) & 1u;
    const bool ccne = cfg_.advanced && i < 3 && ((ccer >> (4 * i + 2)) & 1u);
    const bool ref_level = ref != ccp;
    if (!cfg_.advanced) {
        driven = cce;
        level = cce && ref_level;
        return;
    }
    if (reg(BDTR) & kMoe) {
        if (cce) {
            driven = true;
            level = ref_level;
        } else if ((reg(BDTR) & kOssr) && ccne) {
            driven = true;   // off-state: enabled at the inactive level
            level = ccp;
        }
    } else if ((reg(BDTR) & kOssi) && (cce || ccne)) {
        driven = true;       // idle state
        level = (reg(CR2) >> (8 + 2 * i)) & 1u;
    }
}

bool Timer::trgo_level() const
{
    const unsigned m = mms();
    if (m == kMmsEnable) return (reg(CR1) & kCen) != 0;
    if (m >= kMmsOc1Ref) return ch_[m - kMmsOc1Ref].ref;
    return false;
}

// `pattern`: the counter's own steps (a steady pattern's edges, which the followers work out themselves),
// not a change of the registers or inputs.
void Timer::refresh(Cycle t, bool pattern)
{
    // At the counter's own steps a channel's drive moves only with its OCxREF: what else sets it changes by
    // register writes, each followed by a full refresh, and by the update's MOE, which marks it.
    const bool all = !pattern || drive_dirty_;
    drive_dirty_ = false;
    // A step moves OCxREF of the PWM channels and of those its matches set; forced levels and the drive of the
    // others change only with the registers.
    const uint32_t channels = all ? 0xFu : pwm_ | matched_;
    matched_ = 0;
    for (uint32_t m = channels; m != 0; m &= m - 1) {
        const auto i = static_cast<unsigned>(__builtin_ctz(m));
        Channel& c = ch_[i];
        if (is_output(i)) {
            switch (oc_mode(i)) {
            case kForceInactive: c.ref = false; break;
            case kForceActive: c.ref = true; break;
            case kPwm1: c.ref = cnt_ < c.active; break;
            case kPwm2: c.ref = !(cnt_ < c.active); break;
            default: break;
            }
        }
        if (c.ref == c.ref_seen && !all) continue;   // the drive is as last worked out
        if (c.ref != c.ref_seen) {
            c.ref_seen = c.ref;
            if (on_oc_ref) on_oc_ref(i + 1, c.ref, t);
            if (ref_push_fn_ && (ref_channels_ >> i & 1u) && (!pattern || !steady_))
                ref_push_fn_(ref_push_ctx_, *this, i + 1, c.ref, t);
        }
        bool level = false, driven = false;
        drive(i, reg(CCER), c.ref, level, driven);
        if (level != c.out || driven != c.driven) {
            c.out = level;
            c.driven = driven;
            if (on_output) on_output(i + 1, level, t);
            if (routes_) routes_->output(*this, i + 1, level, t);
        }
    }
    const bool trgo = trgo_level();
    if (trgo != trgo_) {
        trgo_ = trgo;
        if (trgo) trgo_pulse(t);
    }
    const bool irq = (reg(DIER) & reg(SR) & irq_sources()) != 0;
    if (irq != irq_) {
        irq_ = irq;
        if (on_irq) on_irq(irq, t);
    }
}

void Timer::check_gaps()
{
    uint32_t g = 0;
    auto add = [&g](TimerGap x) { g |= static_cast<uint32_t>(x); };
    if (reg(CR1) & kDir) add(TimerGap::DownCounting);
    if (reg(CR1) & kCms) add(TimerGap::CenterAligned);
    const unsigned sms = reg(SMCR) & 7u;
    if (sms >= 1 && sms <= 3) add(TimerGap::EncoderMode);
    if (sms == kSmsGated) add(TimerGap::GatedMode);
    if ((sms != 0 && ((reg(SMCR) >> 4) & 7u) >= 4) || (reg(SMCR) & kEce)) add(TimerGap::ExternalInput);
    for (unsigned i = 0; i < 4; ++i) {
        if (!is_output(i)) add(TimerGap::InputCapture);
        else if ((reg(CCMR1, i / 2) >> (8 * (i % 2))) & kOcCe) add(TimerGap::OcClear);
    }
    if (reg(DIER) & kDmaEnables) add(TimerGap::Dma);
    if (cfg_.advanced) {
        if (reg(CCER) & 0x444u) add(TimerGap::Complementary);
        if (reg(CR2) & kCcpc) add(TimerGap::ComPreload);
        if (reg(BDTR) & kBke) add(TimerGap::BreakInput);
    }
    gaps_ |= g;
}

// ---------------------------------------------------------------------------------------------------------------
// Scheduling

// OCxREF of channel i is told at its time: to a test's callback, to the converters while they cannot work it out,
// or through TRGO to a slave that needs each pulse.
bool Timer::ref_listened(unsigned i) const { return ref_push_[i] || (trgo_push_ && mms() == kMmsOc1Ref + i); }

// Whether anything after the next overflow could need the CPU to stop: then the overflow itself wakes it, so the
// next period is planned before the CPU runs past it.
bool Timer::cpu_interest() const
{
    if (reg(DIER) & irq_sources()) return true;
    if (trgo_push_ && mms() != kMmsReset) return true;
    for (unsigned i = 0; i < 4; ++i)
        if (is_output(i) && changes_ref_on_count(oc_mode(i)) && ref_listened(i)) return true;
    return false;
}

void Timer::cancel_events()
{
    for (size_t i = 0; i < planned_; ++i) sched_.cancel(events_[i]);
    planned_ = 0;
}

void Timer::schedule(Cycle when, Wake wake) { sched_.at(events_[planned_++], when, wake); }

void Timer::on_event(Cycle w)
{
    const Busy busy(busy_);
    advance(w);
    settle(w);
}

// What must be told at its time now, and so the events that must run.
void Timer::plan()
{
    trgo_push_ = pushes_trgo();
    bool any_edge = false;
    for (unsigned i = 0; i < 4; ++i) {
        ref_push_[i] = on_oc_ref || ((ref_channels_ >> i & 1u) && !steady_);
        out_need_[i] = on_output ? TimerRoutes::Need::AtTime
                                 : routes_ ? routes_->output_need(*this, i + 1) : TimerRoutes::Need::LevelOnly;
        const auto need = out_need_[i];
        if (need != TimerRoutes::Need::LevelOnly && need != TimerRoutes::Need::Latest) any_edge = true;
        if (ref_push_[i] && is_output(i) && changes_ref_on_count(oc_mode(i))) any_edge = true;   // frozen and forced keep it
        if (is_output(i) && oc_mode(i) == kToggle) any_edge = true;   // a period does not end where it began
    }
    note_needs();
    skip_periods_ = fixed_pattern() && !any_edge && !trgo_push_ && !(reg(DIER) & irq_sources());
    replan();
}

// Plans the moments up to and including the next overflow that someone needs at their time; the overflow's
// event plans the next period. What nobody needs at its time happens when the counter is next looked at.
void Timer::replan()
{
    cancel_events();
    if (!internal_) return;
    const uint32_t k_ovf = ((arr_active_ - cnt_) & 0xFFFFu) + 1;
    const bool cpu = cpu_interest();
    bool at_time = cpu;   // something is told at its time in the coming periods
    for (unsigned i = 0; i < 4; ++i)
        if (is_output(i) && out_need_[i] == TimerRoutes::Need::AtTime) at_time = true;
    if (!at_time) return;
    schedule(step_time(k_ovf), cpu ? Wake::Cpu : Wake::Quiet);

    if (cnt_ > arr_active_) {   // counting on to the 16-bit rollover, where PWM levels and CCR=0 matches change
        bool pwm_heard = false;
        for (unsigned i = 0; i < 4; ++i)
            if (is_output(i) && is_pwm(oc_mode(i)) && ref_listened(i)) pwm_heard = true;
        schedule(step_time(kCount - cnt_), pwm_heard || cpu ? Wake::Cpu : Wake::Quiet);
    }
    for (unsigned i = 0; i < 4; ++i) {
        if (!is_output(i)) continue;
        const uint32_t d = (ch_[i].active - cnt_) & 0xFFFFu;
        if (d == 0 || d >= k_ovf) continue;
        const bool ref_moves = changes_ref_on_count(oc_mode(i));
        const bool wakes = (reg(DIER) & irq_sources() & cc_flag(i)) || (i == 0 && trgo_push_ && mms() == kMmsComparePulse) ||
                           (ref_moves && ref_listened(i));
        if (wakes) schedule(step_time(d), Wake::Cpu);
        else if (ref_moves && out_need_[i] == TimerRoutes::Need::AtTime) schedule(step_time(d), Wake::Quiet);
        // Otherwise only CCxIF changes, which advance() sets when the counter is next looked at.
    }
}

void Timer::settle(Cycle t, bool changed)
{
    ++version_;
    const bool run = source() == Source::Internal;
    if (run && !internal_) anchor_ = t;   // counting (re)starts on the timer clock from here
    internal_ = run;
    const bool chain = chainable();
    if (chain != chained_) {
        if (chained_) rebase(t);   // the pulses counted so far; the prescaler phase in pulses stays
        chained_ = chain;
        tick_ = clocks_.timer_cycles(cfg_.bus);
        internal_ = run;
        for (Timer* m : masters_)
            if (m) m->receivers_changed(t);
    }
    if (chained_) {   // counting the master's pulses: the last one at or before t is the anchor
        const Train pulses = *masters_[(reg(SMCR) >> 4) & 7u]->trgo_pulses();
        tick_ = pulses.period;
        anchor_ = pulses.after(t) - pulses.period;
        internal_ = true;
    }
    const bool was = steady_;
    steady_ = compute_steady();
    due_ = internal_ ? step_time(steps_to_happening()) : Scheduler::kNever;
    refresh(t);
    plan();
    if ((changed || steady_ != was) && ref_follower_) ref_follower_->source_changed(t);
    if (changed || steady_ != was)
        for (const SlaveLink& l : slaves_) l.timer->source_changed(t);
}

bool Timer::fixed_pattern() const
{
    if (!internal_ || !(steady_ || chained_)) return false;
    if ((reg(CR1) & (kOpm | kUdis)) || cnt_ > arr_active_ || !deferred_.empty()) return false;
    if (arr_active_ != static_cast<uint16_t>(reg(ARR)) || psc_active_ != static_cast<uint16_t>(reg(PSC))) return false;
    return !cfg_.advanced || (rep_ == 0 && reg(RCR) == 0);
}

// PWM: OCxREF changes at each overflow and at the match, each a whole number of periods apart from the next
// ones of its kind; the drive follows OCxREF through CCER (and MOE).
std::optional<size_t> Timer::output_edges(unsigned ch, Cycle since, Cycle when, std::span<OutputEdge> out) const
{
    if (ch < 1 || ch > 4) return std::nullopt;
    // The last query worked out the edges after its own end: none or one of them since is the common case.
    Ahead& a = ahead_;
    if (a.version == version_ && a.ch == ch && since >= a.from && !out.empty()) {
        const bool ovf_first = a.ovf < a.match;
        const Cycle first = ovf_first ? a.ovf : a.match, second = ovf_first ? a.match : a.ovf;
        if (since < first && when < second && when < first + a.span) {
            a.from = when;
            if (when < first) return 0;
            out[0] = {first, ovf_first ? a.ovf_level : a.match_level};
            (ovf_first ? a.ovf : a.match) += a.span;
            return 1;
        }
    }
    const unsigned i = ch - 1;
    if (!fixed_pattern() || !is_output(i)) return std::nullopt;
    const unsigned mode = oc_mode(i);
    const uint16_t c = ch_[i].active;
    if (!is_pwm(mode) || (oc_preload(i) && c != ccr(i))) return std::nullopt;
    if (cfg_.advanced && !(reg(BDTR) & kMoe) && (reg(BDTR) & kAoe)) return std::nullopt;   // MOE comes at the update
    bool low = false, high = false, driven = false;   // the drive with OCxREF low and high
    drive(i, reg(CCER), false, low, driven);
    drive(i, reg(CCER), true, high, driven);
    if (low == high || c == 0 || c > arr_active_) return 0;   // the drive does not follow OCxREF, or it never moves
    const uint64_t period = uint64_t{arr_active_} + 1;
    const uint64_t n = steps_by(when);
    // Steps from the anchor to the first overflow and the first match (cnt_ <= ARR in a fixed pattern).
    const uint64_t first_ovf = period - cnt_, first_match = (c + period - cnt_ - 1) % period + 1;
    // The last of each at or before step n, then back a period at a time; 0: none left.
    auto last = [&](uint64_t first) { return n < first ? 0 : first + (n - first) / period * period; };
    uint64_t ovf = last(first_ovf), match = last(first_match);
    const bool ref_after_ovf = mode == kPwm1;   // PWM1 is active below CCR, so from the overflow on
    // The edges after `when`, for the next query.
    a = Ahead{version_, ch, when, step_time(ovf != 0 ? ovf + period : first_ovf),
              step_time(match != 0 ? match + period : first_match), period * (uint64_t{psc_active_} + 1) * tick_,
              ref_after_ovf ? high : low, ref_after_ovf ? low : high};
    size_t count = 0;
    while (count < out.size() && (ovf != 0 || match != 0)) {
        const bool at_ovf = ovf > match;
        uint64_t& k = at_ovf ? ovf : match;
        const Cycle at = step_time(k);
        if (at <= since) break;
        out[count++] = {at, (at_ovf == ref_after_ovf) ? high : low};
        k = k >= (at_ovf ? first_ovf : first_match) + period ? k - period : 0;
    }
    std::reverse(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

bool Timer::compute_steady() const
{
    if (!internal_ || chained_ || source() != Source::Internal || (reg(SMCR) & 7u) != 0) return false;
    if ((reg(CR1) & (kOpm | kUdis)) || cnt_ > arr_active_ || !deferred_.empty()) return false;
    if (arr_active_ != static_cast<uint16_t>(reg(ARR)) || psc_active_ != static_cast<uint16_t>(reg(PSC))) return false;
    return !cfg_.advanced || (rep_ == 0 && reg(RCR) == 0);
}

// While steady: the next overflow comes after k_ovf steps, then one every period; each is an update.
std::optional<Train> Timer::ref_edges(unsigned i, bool rising) const
{
    if (!steady_) return std::nullopt;
    if (!is_output(i)) return Train{};
    const unsigned mode = oc_mode(i);
    const uint16_t c = ch_[i].active;
    if (mode == kFrozen || mode == kForceInactive || mode == kForceActive) return Train{};
    if (!is_pwm(mode) || (oc_preload(i) && c != ccr(i))) return std::nullopt;
    if (c == 0 || c > arr_active_) return Train{};   // the comparison never changes
    const uint32_t k_ovf = ((arr_active_ - cnt_) & 0xFFFFu) + 1;
    const Cycle period = (uint64_t{arr_active_} + 1) * (uint64_t{psc_active_} + 1) * tick_;
    const Cycle overflow = step_time(k_ovf);
    const uint32_t d = (c - cnt_) & 0xFFFFu;
    const Cycle match = d != 0 && d < k_ovf ? step_time(d) : overflow + uint64_t{c} * (uint64_t{psc_active_} + 1) * tick_;
    // PWM1: high while the count is below CCR, so it rises at the overflow and falls at the match; PWM2 the other way.
    const bool rise_at_overflow = (mode == kPwm1) == rising;
    return Train{rise_at_overflow ? overflow : match, period};
}

std::optional<Train> Timer::trgo_pulses() const
{
    if (!steady_) return std::nullopt;
    switch (const unsigned m = mms()) {
    case kMmsReset: case kMmsEnable: return Train{};   // only a write pulses them
    case kMmsUpdate: {
        const uint32_t k_ovf = ((arr_active_ - cnt_) & 0xFFFFu) + 1;
        return Train{step_time(k_ovf), (uint64_t{arr_active_} + 1) * (uint64_t{psc_active_} + 1) * tick_};
    }
    case kMmsComparePulse: return std::nullopt;
    default: return ref_edges(m - kMmsOc1Ref, true);
    }
}

bool Timer::pushes_trgo() const
{
    if (on_trgo) return true;
    for (const SlaveLink& l : slaves_)
        if (l.timer->needs_itr(l.itr, *this)) return true;
    return false;
}

// A slave needs each pulse on ITRn when its slave mode takes that trigger, unless it counts the pulses itself.
bool Timer::needs_itr(unsigned n, const Timer& master) const
{
    const unsigned sms = reg(SMCR) & 7u;
    if (sms == 0 || sms == kSmsGated || ((reg(SMCR) >> 4) & 7u) != n) return false;
    return !(chained_ && masters_[n] == &master);
}

bool Timer::chainable() const
{
    const unsigned n = (reg(SMCR) >> 4) & 7u;
    if ((reg(SMCR) & 7u) != kSmsExternal1 || (reg(SMCR) & kEce) || n >= 4 || !masters_[n] || !(reg(CR1) & kCen)) return false;
    if (reg(DIER) & kTif) return false;   // the trigger interrupt needs each pulse at its time
    // An output someone sees at its time changes with the master's pulse, in order with what the master
    // itself does then: the slave takes each pulse from the master.
    if (on_output) return false;
    for (unsigned ch = 1; ch <= 4 && routes_; ++ch)
        if (routes_->output_need(*this, ch) == TimerRoutes::Need::AtTime) return false;
    const auto pulses = masters_[n]->trgo_pulses();
    return pulses && !pulses->none() && pulses->first >= pulses->period;
}

void Timer::changing(Cycle t)
{
    if (steady_ && ref_follower_) ref_follower_->source_changing(t);
    for (const SlaveLink& l : slaves_) l.timer->source_changing(t);
}

void Timer::source_changing(Cycle when)
{
    if (!chained_) return;
    const Busy busy(busy_);
    advance(when);
}

void Timer::source_changed(Cycle when)
{
    const Busy busy(busy_);
    advance(when);
    settle(when);
    for (Timer* m : masters_)
        if (m) m->receivers_changed(when);
}

// A slave's needs changed: the events this master plans follow.
void Timer::receivers_changed(Cycle when)
{
    if (pushes_trgo() == trgo_push_) return;
    const Busy busy(busy_);
    advance(when);
    settle(when);
}

void Timer::link_slave(Timer& slave, unsigned itr)
{
    slaves_.push_back({&slave, itr});
    slave.masters_[itr] = this;
}

void Timer::link_refs(uint8_t channels, SignalFollower& follower, RefPush push, void* ctx)
{
    ref_channels_ = channels;
    ref_follower_ = &follower;
    ref_push_fn_ = push;
    ref_push_ctx_ = ctx;
}

void Timer::link_outputs(TimerRoutes& routes) { routes_ = &routes; }

// The counter's own steps up to `when`, with what they put out. The events planned stay as they are: they are
// for what someone needs at its time, which lies ahead.
void Timer::catch_up(Cycle when)
{
    if (when < due_) return;
    const Busy busy(busy_);
    if (!advance(when)) return;
    // The last step refreshed the signals; past it only the flags of periods jumped over can differ.
    if (flags_jumped_) refresh(when, true);
    if (compute_steady() != steady_) settle(when);   // an update loaded the shadow registers
}

void Timer::catch_up_idle(Cycle when)
{
    if (planned_ == 0) catch_up(when);
}

void Timer::outputs_changed(Cycle when)
{
    const Busy busy(busy_);
    advance(when);
    settle(when);
}

void Timer::note_needs()
{
    looked_at_ = false;
    keep_periods_ = 0;
    for (const auto n : out_need_) {
        if (n == TimerRoutes::Need::EveryEdge) looked_at_ = true;
        if (n == TimerRoutes::Need::Latest) keep_periods_ = 2;   // the last two rises and the fall after them
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Inputs

void Timer::itr(unsigned n, Cycle when)
{
    if (busy_) {   // raised from inside our own update (a loop through another timer): run it as its own event
        sched_.at(deferred_.emplace_back(this, n).ev, when, Wake::Cpu);
        return;
    }
    const Busy busy(busy_);
    advance(when);
    const unsigned sms = reg(SMCR) & 7u;
    if (sms != 0 && n < 4 && ((reg(SMCR) >> 4) & 7u) == n) {
        switch (sms) {
        case kSmsReset: reinit(when, Cause::Slave); break;
        case kSmsTrigger: reg(CR1) |= kCen; break;
        case kSmsExternal1:
            if (source() == Source::Trgi && ++pre_ > psc_active_) {
                pre_ = 0;
                step(when);
            }
            break;
        default: break;   // gated and encoder modes: reported as gaps
        }
        if (sms != kSmsGated) reg(SR) |= kTif;
    }
    settle(when);
}

void Timer::run_deferred(Deferred* d, Cycle when)
{
    const unsigned n = d->n;
    deferred_.remove_if([d](const Deferred& x) { return &x == d; });
    itr(n, when);
}

void Timer::clocks_changed(Cycle when)
{
    const Busy busy(busy_);
    advance(when);
    changing(when);
    // The part-done tick is dropped: the next tick of the new period starts at the change.
    if (internal_) anchor_ = when;
    tick_ = clocks_.timer_cycles(cfg_.bus);
    settle(when, true);
}

// ---------------------------------------------------------------------------------------------------------------
// Introspection

uint32_t Timer::counter(Cycle when) const
{
    if (!internal_) return cnt_;
    const uint64_t n = steps_by(when);
    const uint64_t k = ((arr_active_ - cnt_) & 0xFFFFu) + 1;
    if (n < k) return (cnt_ + n) & 0xFFFFu;
    return static_cast<uint32_t>((n - k) % (uint64_t{arr_active_} + 1));
}

bool Timer::oc_ref(unsigned ch) const { return ch >= 1 && ch <= 4 && ch_[ch - 1].ref_seen; }
bool Timer::output(unsigned ch) const { return ch >= 1 && ch <= 4 && ch_[ch - 1].out; }
bool Timer::output_driven(unsigned ch) const { return ch >= 1 && ch <= 4 && ch_[ch - 1].driven; }

// ---------------------------------------------------------------------------------------------------------------
// Registers

unsigned Timer::mms() const { return (reg(CR2) >> 4) & 7u; }
unsigned Timer::oc_mode(unsigned i) const { return (reg(CCMR1, i / 2) >> (4 + 8 * (i % 2))) & 7u; }
bool Timer::oc_preload(unsigned i) const { return (reg(CCMR1, i / 2) >> (3 + 8 * (i % 2))) & 1u; }
bool Timer::is_output(unsigned i) const { return ((reg(CCMR1, i / 2) >> (8 * (i % 2))) & 3u) == 0; }
unsigned Timer::lock_level() const { return cfg_.advanced ? (reg(BDTR) >> 8) & 3u : 0; }
uint16_t Timer::ccr(unsigned i) const { return static_cast<uint16_t>(reg(CCR, i)); }
// TIM1's request line here is TIM1_UP: only the update interrupt reaches it.
uint32_t Timer::irq_sources() const { return cfg_.advanced ? kUif : kIrqSources; }

uint32_t Timer::flags_due(Cycle t) const
{
    if (!internal_) return 0;
    uint32_t f = chained_ && t >= anchor_ + tick_ ? kTif : 0;   // a pulse of the master came
    const uint64_t n = steps_by(t);
    if (n == 0) return f;
    // Flags of what the counter has passed since it was last brought up to date: the matches of this period,
    // and an overflow (nobody may have needed it at its time) with the matches after it.
    const uint32_t k_ovf = ((arr_active_ - cnt_) & 0xFFFFu) + 1;
    const bool update = !(reg(CR1) & kUdis) && !(cfg_.advanced && rep_ != 0);
    if (n >= k_ovf && update) f |= kUif;
    for (unsigned i = 0; i < 4; ++i) {
        if (!is_output(i)) continue;
        const uint32_t d = (ch_[i].active - cnt_) & 0xFFFFu;
        if (d != 0 && d < k_ovf && d <= n) f |= cc_flag(i);
        const uint16_t next = update ? ccr(i) : ch_[i].active;
        const uint16_t top = update ? static_cast<uint16_t>(reg(ARR)) : arr_active_;
        if (n >= k_ovf && next <= top && n - k_ovf >= next) f |= cc_flag(i);
    }
    return f;
}

uint32_t Timer::get_sr(unsigned) const { return reg(SR) | flags_due(clock_.now()); }
uint32_t Timer::get_cnt(unsigned) const { return counter(clock_.now()); }

std::optional<uint32_t> Timer::read(uint32_t offset, unsigned size)
{
    // The counter has something to do on the way only past a happening (the count itself is computed).
    // Nor while whole periods may be jumped over: the count and the flags are worked out from the pattern.
    if (clock_.now() >= due_ && !skip_periods_) [[unlikely]] catch_up_for_access(clock_.now());
    return Block::read(offset, size);
}

void Timer::catch_up_for_access(Cycle t)
{
    const Busy busy(busy_);
    if (advance(t)) settle(t);
}

bool Timer::write(uint32_t offset, uint32_t value, unsigned size)
{
    if (!decodes(offset, size)) return false;
    const Cycle t = clock_.now();
    const Busy busy(busy_);
    advance(t);
    changing(t);
    Block::write(offset, value, size);
    check_gaps();   // only the CPU's writes select features
    settle(t, true);
    for (Timer* m : masters_)
        if (m) m->receivers_changed(t);
    return true;
}

void Timer::reset()
{
    const Cycle t = clock_.now();
    changing(t);
    cancel_events();
    deferred_.clear();
    reset_registers();
    decode_channels();
    arr_active_ = psc_active_ = 0;
    rep_ = 0;
    bdtr_written_ = false;
    cnt_ = 0;
    pre_ = 0;
    anchor_ = t;
    internal_ = false;
    tick_ = clocks_.timer_cycles(cfg_.bus);
    for (auto& c : ch_) {   // the levels last reported stay, so that refresh() reports the drop
        c.active = 0;
        c.ref = false;
    }
    chained_ = false;
    const Busy busy(busy_);
    settle(t, true);
}

void Timer::on_cr1(const regs::WriteEvent&)
{
    if (!(reg(CR1) & kArpe)) arr_active_ = static_cast<uint16_t>(reg(ARR));   // without preload the shadow follows
}

void Timer::on_cr2(const regs::WriteEvent& w)
{
    if (lock_level() >= 1) reg(CR2) = masked(w.value, w.old, kOisMask);   // idle states locked
}

void Timer::on_egr(const regs::WriteEvent& w)
{
    const uint32_t v = w.written;
    const Cycle t = clock_.now();
    if (v & kUg) reinit(t, Cause::Software);
    for (unsigned i = 0; i < 4; ++i) {
        if (!(v & cc_flag(i))) continue;
        reg(SR) |= cc_flag(i);
        if (i == 0 && mms() == kMmsComparePulse) trgo_pulse(t);
    }
    if (v & kTg) reg(SR) |= kTif;
    if (v & kComg) reg(SR) |= kComif;   // COMG and BG exist on TIM1 only; the table passes them only there
    if (v & kBg) {
        reg(SR) |= kBif;
        reg(BDTR) &= ~kMoe;
    }
}

void Timer::write_ccmr(unsigned n, const regs::WriteEvent& w)
{
    if (lock_level() >= 3) {   // output compare mode and preload locked on output channels
        uint32_t locked = 0;
        for (unsigned h = 0; h < 2; ++h)
            if (((w.old >> (8 * h)) & 3u) == 0) locked |= (kOcMMask | kOcPe) << (8 * h);
        reg(CCMR1, n) = masked(w.value, w.old, locked);
    }
    for (unsigned h = 0; h < 2; ++h) {
        const unsigned i = 2 * n + h;
        if (!oc_preload(i)) ch_[i].active = ccr(i);   // the shadow follows the register again
        if (!is_output(i)) ch_[i].ref = false;
    }
    decode_channels();
}

void Timer::decode_channels()
{
    pwm_ = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (is_output(i) && is_pwm(oc_mode(i))) pwm_ = static_cast<uint8_t>(pwm_ | 1u << i);
}

void Timer::on_ccer(const regs::WriteEvent& w)
{
    if (lock_level() < 2) return;
    uint32_t locked = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (is_output(i)) locked |= 0xAu << (4 * i);   // CCxP, CCxNP
    reg(CCER) = masked(w.value, w.old, locked);
}

void Timer::on_cnt(const regs::WriteEvent& w) { cnt_ = static_cast<uint16_t>(w.value); }   // prescaler phase kept

void Timer::on_arr(const regs::WriteEvent&)
{
    if (!(reg(CR1) & kArpe)) arr_active_ = static_cast<uint16_t>(reg(ARR));
}

void Timer::on_ccr(const regs::WriteEvent& w)
{
    const unsigned i = w.index;
    if (!is_output(i)) {   // read-only while the channel captures
        reg(CCR, i) = w.old;
        return;
    }
    if (!oc_preload(i)) ch_[i].active = ccr(i);
}

void Timer::on_bdtr(const regs::WriteEvent& w)
{
    uint32_t free = 0xFFFF;
    if (bdtr_written_) free &= ~kLockMask;   // LOCK is write-once after reset
    const unsigned lock = (w.old >> 8) & 3u;
    if (lock >= 1) free &= ~(kDtgMask | kBke | kBkp | kAoe);
    if (lock >= 2) free &= ~(kOssr | kOssi);
    reg(BDTR) = masked(w.old, w.value, free);
    bdtr_written_ = true;
}

// The links to the other timers, the converters and the pins are the chip's wiring; the plans made for the
// listeners are state (loaded as they were, replan_listeners() makes them anew).
void Timer::walk_state(StateWalker& w)
{
    walk_registers(w);
    w("channels", ch_);
    w("arr_active", arr_active_);
    w("psc_active", psc_active_);
    w("rep", rep_);
    w("bdtr_written", bdtr_written_);
    w("cnt", cnt_);
    w("pre", pre_);
    w("anchor", anchor_);
    w("tick", tick_);
    if (w.loading() && tick_ == 0) throw StateError(std::string(name()) + ": a timer clock of 0 cycles");
    w("internal", internal_);
    w("chained", chained_);
    w("due", due_);
    w("trgo", trgo_);
    w("irq", irq_);
    w("gaps", gaps_);
    w("busy", busy_);
    for (auto& e : events_) sched_.walk_event(w, "planned_event", e);
    auto planned = static_cast<uint32_t>(planned_);
    w("planned", planned);
    if (planned > kPlanned) throw StateError(std::string(name()) + ": more planned events than a timer has");
    planned_ = planned;
    const uint32_t n = w.length("deferred", deferred_.size(), 64);
    if (w.loading()) {
        deferred_.clear();
        for (uint32_t i = 0; i < n; ++i) deferred_.emplace_back(this, 0);
    }
    for (Deferred& d : deferred_) {
        w("deferred_input", d.n);
        if (w.loading() && d.n >= masters_.size()) throw StateError(std::string(name()) + ": no trigger input ITR" + std::to_string(d.n));
        sched_.walk_event(w, "deferred_edge", d.ev);
    }
    w("steady", steady_);
    w("trgo_push", trgo_push_);
    w("ref_push", ref_push_);
    w("out_need", out_need_);
    if (w.loading()) {
        note_needs();
        ++version_;
    }
    w("skip_periods", skip_periods_);
    if (w.loading()) {
        decode_channels();
        drive_dirty_ = true;   // the drive is worked out whole at the next step
    }
}

}  // namespace ksim
