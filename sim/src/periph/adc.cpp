/*
 * Simulates the regular conversions of two or three ADCs, with the clock, dual mode and trigger
 * routing they share. A software start or trigger edge passes through take_start() and
 * begin_group(); the start and the sample are then lazy work, while the end of conversion is a
 * scheduler event that can wake the CPU. finish_conversion() stores the result, sets flags and
 * starts the next rank or frees the converter. AdcCommon arms the coming trigger edges and
 * predicts the ends they will cause, so a change of set-up has to advance setup_gen_ and plan
 * again, as write() does.
 */
#include "periph/adc.h"

#include <algorithm>

namespace ksim {

using regs::Field;

namespace {
// Bits the behaviour code tests. Masks, access rules and reset values are the register tables'.
// SR
constexpr uint32_t kAwd = 1u << 0, kEoc = 1u << 1, kJeoc = 1u << 2, kStrt = 1u << 4, kOvr = 1u << 5;
constexpr uint32_t kSrFlags = 0x3F;
// CR1
constexpr uint32_t kAwdch = 0x1Fu, kEocie = 1u << 5, kAwdie = 1u << 6, kJeocie = 1u << 7, kScan = 1u << 8,
                   kAwdsgl = 1u << 9, kJauto = 1u << 10, kDiscen = 1u << 11, kJdiscen = 1u << 12,
                   kDiscnumPos = 13, kDiscnum = 7u << 13, kAwden = 1u << 23, kResPos = 24, kRes = 3u << 24,
                   kOvrie = 1u << 26;
// CR2
constexpr uint32_t kAdon = 1u << 0, kCont = 1u << 1, kDma = 1u << 8, kDds = 1u << 9, kEocs = 1u << 10,
                   kAlign = 1u << 11, kExtselPos = 24, kExtsel = 0xFu << 24, kExtenPos = 28, kExten = 3u << 28,
                   kSwstart = 1u << 30;
// SQR1
constexpr uint32_t kLPos = 20, kL = 0xFu << 20;
// CCR
constexpr uint32_t kMulti = 0x1Fu, kDelay = 0xFu << 8, kCcrDds = 1u << 13, kCcrDma = 3u << 14, kAdcprePos = 16,
                   kAdcpre = 3u << 16;
constexpr uint32_t kMultiIndependent = 0x00, kMultiDualRegSimult = 0x06;

// Set-up fields. The silicon takes them at any time (the reference manual restricts none of them to
// ADON = 0); our driver layer only writes them while the converter is off, so a change while on is counted.
// Trigger selection and polarity are documented as changeable on the fly and are not counted.
constexpr uint32_t kCr1Setup = kRes | kScan | kDiscen | kDiscnum | kJdiscen | kJauto;
constexpr uint32_t kCr2Setup = kCont | kDma | kDds | kEocs | kAlign;
constexpr uint32_t kCcrSetup = kMulti | kDelay | kCcrDds | kCcrDma | kAdcpre;

// Sampling times in ADC clock cycles, indexed by a channel's 3-bit SMP field; find_timing() turns
// them into simulator cycles.
constexpr unsigned kSmpCycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
constexpr unsigned kMaxChannel = 18;
constexpr uint16_t kMaxCode = 0xFFF;

constexpr std::string_view kInjected = "the injected group is not modelled";
constexpr std::string_view kNoDma = "DMA requests are not modelled";
}  // namespace

// --------------------------------------------------------------------------------- register tables (RM0090)

struct Adc::Tables {
    using Row = regs::Register<AdcReg>;
    static constexpr Field kSr[] = {
        regs::w0c("AWD", 0), regs::w0c("EOC", 1), regs::w0c("JEOC", 2), regs::w0c("JSTRT", 3), regs::w0c("STRT", 4),
        regs::w0c("OVR", 5),
    };
    static constexpr Field kCr1[] = {
        regs::rw("AWDCH", 0, 5), regs::rw("EOCIE", 5), regs::rw("AWDIE", 6), regs::rw("JEOCIE", 7),
        regs::rw("SCAN", 8), regs::rw("AWDSGL", 9), regs::tag("JAUTO", 10, 1, kInjected), regs::rw("DISCEN", 11),
        regs::tag("JDISCEN", 12, 1, kInjected), regs::rw("DISCNUM", 13, 3), regs::tag("JAWDEN", 22, 1, kInjected),
        regs::rw("AWDEN", 23), regs::rw("RES", 24, 2), regs::rw("OVRIE", 26),
    };
    static constexpr Field kCr2[] = {
        regs::rw("ADON", 0), regs::rw("CONT", 1), regs::tag("DMA", 8, 1, kNoDma), regs::rw("DDS", 9),
        regs::rw("EOCS", 10), regs::rw("ALIGN", 11), regs::rw("JEXTSEL", 16, 4),
        regs::tag("JEXTEN", 20, 2, kInjected), regs::tag("JSWSTART", 22, 1, kInjected), regs::rw("EXTSEL", 24, 4),
        regs::rw("EXTEN", 28, 2),
        regs::wo("SWSTART", 30),   // set by software, cleared by the converter when the conversion starts
    };
    static constexpr Field kSmpr1[] = {
        regs::rw("SMP10", 0, 3),  regs::rw("SMP11", 3, 3),  regs::rw("SMP12", 6, 3),
        regs::rw("SMP13", 9, 3),  regs::rw("SMP14", 12, 3), regs::rw("SMP15", 15, 3),
        regs::rw("SMP16", 18, 3), regs::rw("SMP17", 21, 3), regs::rw("SMP18", 24, 3),
    };
    static constexpr Field kSmpr2[] = {
        regs::rw("SMP0", 0, 3),  regs::rw("SMP1", 3, 3),  regs::rw("SMP2", 6, 3),  regs::rw("SMP3", 9, 3),
        regs::rw("SMP4", 12, 3), regs::rw("SMP5", 15, 3), regs::rw("SMP6", 18, 3), regs::rw("SMP7", 21, 3),
        regs::rw("SMP8", 24, 3), regs::rw("SMP9", 27, 3),
    };
    static constexpr Field kJofr[] = {regs::rw("JOFFSET", 0, 12)};
    static constexpr Field kHtr[] = {regs::rw("HT", 0, 12)};
    static constexpr Field kLtr[] = {regs::rw("LT", 0, 12)};
    // Ranks run backwards through the sequence registers: SQR3 holds the first six, SQR2 the next
    // six and SQR1 the last four beside the length L, which is stored as one less than the number
    // of ranks.
    static constexpr Field kSqr1[] = {
        regs::rw("SQ13", 0, 5), regs::rw("SQ14", 5, 5), regs::rw("SQ15", 10, 5), regs::rw("SQ16", 15, 5),
        regs::rw("L", 20, 4),
    };
    static constexpr Field kSqr2[] = {
        regs::rw("SQ7", 0, 5),   regs::rw("SQ8", 5, 5),   regs::rw("SQ9", 10, 5),
        regs::rw("SQ10", 15, 5), regs::rw("SQ11", 20, 5), regs::rw("SQ12", 25, 5),
    };
    static constexpr Field kSqr3[] = {
        regs::rw("SQ1", 0, 5),  regs::rw("SQ2", 5, 5),  regs::rw("SQ3", 10, 5),
        regs::rw("SQ4", 15, 5), regs::rw("SQ5", 20, 5), regs::rw("SQ6", 25, 5),
    };
    static constexpr Field kJsqr[] = {
        regs::rw("JSQ1", 0, 5), regs::rw("JSQ2", 5, 5), regs::rw("JSQ3", 10, 5), regs::rw("JSQ4", 15, 5),
        regs::rw("JL", 20, 2),
    };
    static constexpr Field kJdr[] = {regs::ro("JDATA", 0, 16)};   // the injected group never converts: 0
    static constexpr Field kDr[] = {regs::ro("DATA", 0, 16)};

    // SR and CR2 have getters because a start may be due that lazy_step() has not yet entered in
    // the stored values. DR has a read hook, since reading it clears EOC.
    static constexpr Row kRows[] = {
        {.id = SR, .offset = 0x00, .name = "SR", .fields = kSr, .get = regs::get<&Adc::get_sr>, .on_write = regs::on_write<&Adc::on_sr>},
        {.id = CR1, .offset = 0x04, .name = "CR1", .fields = kCr1, .on_write = regs::on_write<&Adc::on_cr1>},
        {.id = CR2, .offset = 0x08, .name = "CR2", .fields = kCr2, .get = regs::get<&Adc::get_cr2>, .on_write = regs::on_write<&Adc::on_cr2>},
        {.id = SMPR1, .offset = 0x0C, .name = "SMPR1", .fields = kSmpr1, .on_write = regs::on_write<&Adc::on_setup>},
        {.id = SMPR2, .offset = 0x10, .name = "SMPR2", .fields = kSmpr2, .on_write = regs::on_write<&Adc::on_setup>},
        {.id = JOFR, .offset = 0x14, .name = "JOFR", .fields = kJofr, .count = 4, .first = 1, .on_write = regs::on_write<&Adc::on_setup>},
        {.id = HTR, .offset = 0x24, .name = "HTR", .reset = 0x0FFF, .fields = kHtr},   // may change during conversions
        {.id = LTR, .offset = 0x28, .name = "LTR", .fields = kLtr},
        {.id = SQR1, .offset = 0x2C, .name = "SQR1", .fields = kSqr1, .on_write = regs::on_write<&Adc::on_sequence>},
        {.id = SQR2, .offset = 0x30, .name = "SQR2", .fields = kSqr2, .on_write = regs::on_write<&Adc::on_sequence>},
        {.id = SQR3, .offset = 0x34, .name = "SQR3", .fields = kSqr3, .on_write = regs::on_write<&Adc::on_sequence>},
        {.id = JSQR, .offset = 0x38, .name = "JSQR", .fields = kJsqr, .on_write = regs::on_write<&Adc::on_setup>},
        {.id = JDR, .offset = 0x3C, .name = "JDR", .fields = kJdr, .count = 4, .first = 1, .on_write = regs::on_write<&Adc::on_read_only>},
        {.id = DR, .offset = 0x4C, .name = "DR", .fields = kDr, .after_read = regs::after_read<&Adc::after_dr_read>,
         .on_write = regs::on_write<&Adc::on_read_only>},
    };
    static constexpr auto kTable = regs::table<0x50, regs::slots(kRows)>(kRows);
};

struct AdcCommon::Tables {
    using Row = regs::Register<AdcCommonReg>;
    static constexpr Field kCsr[] = {
        regs::ro("AWD1", 0),  regs::ro("EOC1", 1),  regs::ro("JEOC1", 2),  regs::ro("JSTRT1", 3),
        regs::ro("STRT1", 4), regs::ro("OVR1", 5),  regs::ro("AWD2", 8),   regs::ro("EOC2", 9),
        regs::ro("JEOC2", 10), regs::ro("JSTRT2", 11), regs::ro("STRT2", 12), regs::ro("OVR2", 13),
        regs::ro("AWD3", 16), regs::ro("EOC3", 17), regs::ro("JEOC3", 18), regs::ro("JSTRT3", 19),
        regs::ro("STRT3", 20), regs::ro("OVR3", 21),
    };
    static constexpr Field kCcr[] = {
        regs::rw_except("MULTI", 0, 5, ~regs::values({kMultiIndependent, kMultiDualRegSimult}),
                        "only independent and dual regular simultaneous modes are modelled; triggers start nothing"),
        regs::rw("DELAY", 8, 4), regs::rw("DDS", 13), regs::tag("DMA", 14, 2, kNoDma), regs::rw("ADCPRE", 16, 2),
        regs::tag("VBATE", 22, 1, "the internal channels are not modelled"),
        regs::tag("TSVREFE", 23, 1, "the internal channels are not modelled"),
    };
    static constexpr Field kCdr[] = {regs::ro("DATA1", 0, 16), regs::ro("DATA2", 16, 16)};
    static constexpr Row kRows[] = {
        {.id = AdcCommonReg::CSR, .offset = 0x00, .name = "CSR", .fields = kCsr, .get = regs::get<&AdcCommon::get_csr>,
         .on_write = regs::on_write<&AdcCommon::on_read_only>},
        {.id = AdcCommonReg::CCR, .offset = 0x04, .name = "CCR", .fields = kCcr, .on_write = regs::on_write<&AdcCommon::on_ccr>},
        {.id = AdcCommonReg::CDR, .offset = 0x08, .name = "CDR", .fields = kCdr, .get = regs::get<&AdcCommon::get_cdr>,
         .on_write = regs::on_write<&AdcCommon::on_read_only>},
    };
    static constexpr auto kTable = regs::table<0x0C, regs::slots(kRows)>(kRows);
};

// ---------------------------------------------------------------------------------------------- Adc

Adc::Adc(const char* name, unsigned index, Clock& clock, Scheduler& sched, const ClockTree& tree)
    : Block(regs::bind<Adc, Tables::kTable>), name_(name), index_(index), clock_(clock), sched_(sched), tree_(tree)
{
    sched_.join(lazy_);
}

bool Adc::powered() const { return (reg(CR2) & kAdon) != 0; }

// The new generation keeps timings cached under the old registers from being used again. The
// interrupt line and the armed edges come last, as they are worked out from the reset registers.
void Adc::reset()
{
    abort_group();
    reset_registers();
    ++setup_gen_;
    ready_at_ = 0;
    dr_unread_ = false;
    pos_ = 0;
    cur_ch_ = 0;
    cur_bits_ = 12;
    cur_code_ = 0;
    update_irq(clock_.now());
    if (common_) common_->arm(clock_.now());
}

// Length of one ADC clock in simulator cycles. A converter without an AdcCommon uses the divider
// of 2 that ADCPRE = 0 selects.
Cycle Adc::adc_clock() const
{
    return common_ ? common_->adc_clock() : Cycle{tree_.pclk_cycles(Apb::Apb2)} * 2;
}

// The first ADC clock edge strictly after t, so a start that falls on an edge waits for the
// following one: with p = 4, both t = 8 and t = 11 give 12.
Cycle Adc::next_edge(Cycle t) const
{
    const Cycle p = adc_clock();
    return (t / p + 1) * p;
}

// Works out the sample point and the end as offsets from the start. With p = 4, a 3-cycle sampling
// time and 12 bits, the sample falls at 12 and the end at (3 + 12) * 4 = 60 cycles. The result is
// cached with the generation, rank and clock it holds for.
const Adc::Timing& Adc::find_timing(unsigned pos) const
{
    const Cycle p = adc_clock();
    const unsigned ch = rank_channel(pos);
    const Cycle smp = sample_cycles(ch);
    const unsigned bits = resolution_bits();
    timing_ = {ch, bits, smp * p, (smp + bits) * p};
    timing_gen_ = setup_gen_;
    timing_pos_ = pos;
    timing_clock_ = p;
    return timing_;
}

unsigned Adc::sequence_length() const { return ((reg(SQR1) & kL) >> kLPos) + 1; }

// rank counts from 0, so rank 7 is SQ8, read from SQR2 at bit 5.
unsigned Adc::rank_channel(unsigned rank) const
{
    if (rank < 6) return (reg(SQR3) >> (5 * rank)) & 0x1F;
    if (rank < 12) return (reg(SQR2) >> (5 * (rank - 6))) & 0x1F;
    return (reg(SQR1) >> (5 * (rank - 12))) & 0x1F;
}

unsigned Adc::sample_cycles(unsigned ch) const
{
    if (ch < 10) return kSmpCycles[(reg(SMPR2) >> (3 * ch)) & 7];
    if (ch <= kMaxChannel) return kSmpCycles[(reg(SMPR1) >> (3 * (ch - 10))) & 7];
    return kSmpCycles[0];
}

// RES values 0 to 3 give 12, 10, 8 and 6 bits.
unsigned Adc::resolution_bits() const { return 12 - 2 * ((reg(CR1) & kRes) >> kResPos); }

// EXTEN is a pair of enable bits, 1 for rising and 2 for falling, so 3 selects both edges and 0
// neither.
bool Adc::edge_selected(AdcTrigger src, bool rising) const
{
    const uint32_t exten = (reg(CR2) & kExten) >> kExtenPos;
    const uint32_t extsel = (reg(CR2) & kExtsel) >> kExtselPos;
    if (extsel != static_cast<uint32_t>(src)) return false;
    return rising ? (exten & 1) != 0 : (exten & 2) != 0;
}

// Judges a start without counting or reporting it, so outlook() can ask about a future edge;
// take_start() is the counting form for a start that is really happening. The first reason that
// applies wins.
Adc::Refusal Adc::refusal(Cycle when) const
{
    if (!powered()) return Refusal::Off;
    if (when < ready_at_) return Refusal::Unstable;
    if (busy_) return Refusal::Busy;
    if (reg(SR) & kOvr) return Refusal::Overrun;   // regular triggers are ignored until OVR is cleared
    return Refusal::None;
}

bool Adc::take_start(Cycle when)
{
    switch (refusal(when)) {
    case Refusal::None: return true;
    case Refusal::Off: ++stats_.triggers_off; report(adc_diag::TriggerOff); break;
    case Refusal::Unstable: ++stats_.triggers_unstable; report(adc_diag::TriggerUnstable); break;
    case Refusal::Busy: ++stats_.triggers_busy; report(adc_diag::TriggerBusy); break;
    case Refusal::Overrun: ++stats_.triggers_overrun; report(adc_diag::TriggerOverrun); break;
    }
    return false;
}

// The converter is busy from the trigger on, although the conversion starts at edge, so a second
// trigger in between is refused. The caller must have had true from take_start() or be restarting
// a group.
void Adc::begin_group(Cycle edge)
{
    busy_ = true;
    // In discontinuous mode pos_ is kept across triggers and a subgroup has DISCNUM + 1 ranks.
    // Five ranks with DISCNUM = 1 convert as 1-2, 3-4, then 5 alone, and the next trigger begins
    // at rank 1 again.
    if (reg(CR1) & kDiscen)
        disc_left_ = ((reg(CR1) & kDiscnum) >> kDiscnumPos) + 1;   // subgroup goes on from pos_
    else
        pos_ = 0;
    start_at_ = edge;
    update_lazy();
    plan_end();   // the end of conversion interrupts: planned now, moved if the set-up changes before the start
}

// The end of the first conversion that a start at edge would have. The rank is picked by the same
// rule as in begin_group(), which has not run yet when a prediction asks.
Cycle Adc::end_of(Cycle edge) const
{
    return edge + timing((reg(CR1) & kDiscen) ? pos_ : 0).end;
}

void Adc::plan_end()
{
    // With no start waiting there is nothing to move: a conversion that has begun keeps the timing
    // it was started with, whatever is written later.
    if (start_at_ == Scheduler::kNever) return;
    predicted_ = false;
    const Cycle x = start_at_ + timing(pos_).end;
    if (!ev_end_.pending() || ev_end_.when() != x) sched_.at(ev_end_, x, Wake::Cpu);
}

// Schedules the end for a trigger edge that has not come yet. predicted_ marks the event as a
// forecast that plan_conversions() may cancel; plan_end() or start_conversion() clears the mark
// once the start is real.
void Adc::plan_predicted(Cycle edge)
{
    predicted_ = true;
    sched_.at(ev_end_, end_of(edge), Wake::Cpu);
}

// Runs the next due step. sample_at_ is kNever while no sample is waiting, so a waiting start
// comes first. start_conversion() then sets sample_at_, and the sample is taken in the same call
// if advance_to() can reach it.
void Adc::lazy_step()
{
    if (start_at_ <= sample_at_) {
        start_at_ = Scheduler::kNever;
        start_conversion(clock_.now());
        if (!lazy_.advance_to(sample_at_)) {   // the sample follows at once when nothing comes between
            update_lazy();
            return;
        }
    }
    sample_at_ = Scheduler::kNever;
    sample(clock_.now());
    update_lazy();
}

// True means an accepted start yields a single conversion, so its end event also ends the group.
// plan_conversions() forecasts such starts from one end time; scans of several ranks, continuous
// mode and longer discontinuous sequences are not forecast.
bool Adc::single() const
{
    if (reg(CR2) & kCont) return false;
    return !(reg(CR1) & (kScan | kDiscen)) || sequence_length() == 1;
}

// Says what an edge at when will meet. Later means a running single conversion ends before then,
// and its result may still raise OVR, so the answer has to wait for that end. Otherwise refusal()
// decides on the present state.
Adc::Outlook Adc::outlook(Cycle when) const
{
    if (busy_ && single() && start_at_ == Scheduler::kNever && ev_end_.pending() && !predicted_ && ev_end_.when() < when)
        return Outlook::Later;
    return refusal(when) == Refusal::None ? Outlook::Starts : Outlook::Refused;
}

// A start due but not yet worked out shows as the converter would show it.
uint32_t Adc::get_sr(unsigned) const
{
    return reg(SR) | (start_at_ <= clock_.now() ? kStrt : 0u);
}

uint32_t Adc::get_cr2(unsigned) const
{
    return start_at_ <= clock_.now() ? reg(CR2) & ~kSwstart : reg(CR2);
}

bool Adc::write(uint32_t offset, uint32_t value, unsigned size)
{
    ++setup_gen_;   // before the hooks, which may plan with the new set-up
    if (!Block::write(offset, value, size)) return false;
    plan_end();
    if (common_) common_->arm(clock_.now());
    return true;
}

// Begins the conversion of rank pos_. Channel and resolution are copied to cur_ch_ and cur_bits_,
// so later register writes do not affect the running conversion.
void Adc::start_conversion(Cycle at)
{
    reg(SR) |= kStrt;
    reg(CR2) &= ~kSwstart;
    const Timing& t = timing(pos_);
    cur_ch_ = t.ch;
    if (cur_ch_ > kMaxChannel) {   // converted as channel 0's sampling time, reading 0
        ++stats_.bad_channel;
        report(adc_diag::BadChannel, "rank " + std::to_string(pos_ + 1) + ": channel " + std::to_string(cur_ch_));
    }
    cur_bits_ = t.bits;
    sample_at_ = at + t.sample;   // the callers update the lazy work's due time
    const Cycle end = at + t.end;
    if (!ev_end_.pending() || ev_end_.when() != end) sched_.at(ev_end_, end, Wake::Cpu);
    predicted_ = false;
}

// Takes the code at the sampling point, so an input that changes between there and the end does
// not alter the result. Without an analog callback the code is 0.
void Adc::sample(Cycle when)
{
    const uint16_t code = analog ? analog(cur_ch_, when) : uint16_t{0};
    cur_code_ = std::min(code, kMaxCode);
}

void Adc::finish_conversion(Cycle when)
{
    ++stats_.conversions;
    // Lower resolutions keep the upper bits: at 8 bits a code of 0xABC becomes 0xAB.
    const unsigned drop = 12 - cur_bits_;
    const uint32_t value = cur_code_ >> drop;

    // Analog watchdog on regular channels: thresholds are 12-bit, compared before alignment.
    if ((reg(CR1) & kAwden) && (!(reg(CR1) & kAwdsgl) || (reg(CR1) & kAwdch) == cur_ch_)) {
        // Shifted back to the 12-bit scale of the thresholds, 0xAB becomes 0xAB0. A value equal to
        // HTR or LTR does not trip the watchdog.
        const uint32_t v12 = value << drop;
        if (v12 > reg(HTR) || v12 < reg(LTR)) reg(SR) |= kAwd;
    }

    uint32_t aligned = value;
    // Left alignment fills the halfword from bit 15 except at 6 bits, where the result sits in the
    // low byte: 0x3F becomes 0xFC, while 0xAB at 8 bits becomes 0xAB00.
    if (reg(CR2) & kAlign) aligned = cur_bits_ == 6 ? value << 2 : value << (16 - cur_bits_);
    reg(DR) = static_cast<uint16_t>(aligned);

    // Overrun detection is on with EOCS = 1 or DMA = 1. An overrun aborts the regular group; further
    // regular triggers are ignored until software clears OVR. The new result replaces the unread one.
    const bool detect = (reg(CR2) & (kEocs | kDma)) != 0;
    // dr_unread_ still refers to the previous result here, so it must be tested before it is set
    // for the new one.
    const bool overrun = detect && dr_unread_;
    dr_unread_ = true;
    if (overrun) {
        reg(SR) |= kOvr;
        ++stats_.overruns;
        report(adc_diag::Overrun);
        // The group ends here without setting EOC for this result, and the next accepted start
        // begins at rank 1.
        busy_ = false;
        pos_ = 0;
        disc_left_ = 0;
        update_irq(when);
        if (common_) common_->plan_conversions();
        return;
    }

    const bool disc = (reg(CR1) & kDiscen) != 0;
    // Without SCAN or DISCEN the sequence is one rank long, whatever L says.
    const unsigned n = ((reg(CR1) & kScan) || disc) ? sequence_length() : 1;
    ++pos_;
    const bool seq_end = pos_ >= n;
    if (seq_end) pos_ = 0;
    // With EOCS = 0, EOC marks the end of the sequence; with EOCS = 1 it is also set after the
    // ranks before the last.
    if ((reg(CR2) & kEocs) || seq_end) reg(SR) |= kEoc;

    bool more;
    if (disc) {
        --disc_left_;
        more = disc_left_ > 0 && !seq_end;   // no rollover within a subgroup
    } else {
        // CONT starts over at rank 1, as pos_ is back at 0 after the last rank; the discontinuous
        // branch above does not look at it.
        more = !seq_end || (reg(CR2) & kCont);
    }
    if (more) {
        start_conversion(when);   // next rank starts on this same ADC clock edge
        update_lazy();
    } else {
        busy_ = false;
    }
    update_irq(when);
    // The converter has become free, so edges whose outlook was Later can now be judged.
    if (!busy_ && common_) common_->plan_conversions();
}

// Stops without a result: the end event is cancelled and the waiting start or sample is forgotten.
// pos_ and the SR flags are left alone, so callers that need rank 1 set pos_ themselves.
void Adc::abort_group()
{
    sched_.cancel(ev_end_);
    start_at_ = sample_at_ = Scheduler::kNever;
    predicted_ = false;
    update_lazy();
    busy_ = false;
    disc_left_ = 0;
    reg(CR2) &= ~kSwstart;
}

// Goes through route() where there is an AdcCommon, so in dual mode a software start of ADC1 also
// starts ADC2.
void Adc::software_start(Cycle now)
{
    bool accepted;
    if (common_) {
        accepted = common_->route(*this, now);
    } else {
        accepted = take_start(now);
        if (accepted) begin_group(next_edge(now));
    }
    // SWSTART reads 1 until the conversion starts; a refused start leaves it clear.
    if (accepted && start_at_ != Scheduler::kNever) reg(CR2) |= kSwstart;
}

// The request is a level, reported when it changes. irq_ is stored before the callback runs, so a
// nested call compares against the new level.
void Adc::update_irq(Cycle when)
{
    const bool req = ((reg(SR) & kEoc) && (reg(CR1) & kEocie)) || ((reg(SR) & kOvr) && (reg(CR1) & kOvrie)) ||
                     ((reg(SR) & kAwd) && (reg(CR1) & kAwdie)) || ((reg(SR) & kJeoc) && (reg(CR1) & kJeocie));
    if (req == irq_) return;
    irq_ = req;
    if (on_irq) on_irq(req, when);
    if (common_) common_->recompute_irq(when);
}

// ---- register hooks

void Adc::setup_changed(std::string_view reg_name)
{
    ++stats_.setup_writes_while_on;
    report(adc_diag::SetupWhileOn, std::string(reg_name));
}

void Adc::on_sr(const regs::WriteEvent& w)
{
    // Flags clear by writing 0. Clearing EOC this way also counts as having taken the result, so
    // the next conversion does not overrun.
    if (!(w.written & kEoc)) dr_unread_ = false;
    update_irq(clock_.now());
}

void Adc::on_cr1(const regs::WriteEvent& w)
{
    // Comparing old and new means a rewrite of the same value is not counted. update_irq() follows
    // because enabling an interrupt whose flag is already set raises the line at once.
    if (powered() && ((w.value ^ w.old) & kCr1Setup)) setup_changed("CR1");
    update_irq(clock_.now());
}

void Adc::on_cr2(const regs::WriteEvent& w)
{
    const Cycle now = clock_.now();
    const bool was_on = (w.old & kAdon) != 0;
    if (was_on && ((w.value ^ w.old) & kCr2Setup)) setup_changed("CR2");
    // Powering on sets the time from which starts are accepted. It precedes the SWSTART test
    // below, so a write that sets both bits is judged against the new ready_at_.
    if (!was_on && powered()) ready_at_ = now + clock_.cycles_for_picos(kTstabPicos);
    if (was_on && !powered()) {
        abort_group();   // power down stops the converter
        pos_ = 0;
    }
    if (w.written & kSwstart) {   // a pending start stays pending; writing 0 does not cancel it
        if (powered()) {
            software_start(now);
        } else {   // SWSTART can only be set while ADON = 1
            ++stats_.triggers_off;
            report(adc_diag::TriggerOff, "SWSTART");
        }
    }
}

void Adc::on_setup(const regs::WriteEvent& w)
{
    if (powered() && w.value != w.old) setup_changed(w.name);
}

void Adc::on_sequence(const regs::WriteEvent& w)
{
    if (w.value == w.old) return;
    if (powered()) setup_changed(w.name);
    if (!busy_) return;
    // Changing the sequence during a conversion resets it and starts the new group.
    abort_group();
    ++stats_.sequence_restarts;
    report(adc_diag::SequenceRestart);
    // begin_group() keeps pos_ in discontinuous mode, so it is cleared here. The restart does not
    // pass through take_start(), as the group it replaces was already accepted.
    pos_ = 0;
    begin_group(next_edge(clock_.now()));
}

void Adc::on_read_only(const regs::WriteEvent&) { ++stats_.readonly_writes; }

void Adc::after_dr_read(unsigned)
{
    reg(SR) &= ~kEoc;
    dr_unread_ = false;
    update_irq(clock_.now());
}

// ---------------------------------------------------------------------------------------- AdcCommon

AdcCommon::AdcCommon(Adc& adc1, Adc& adc2, Adc* adc3, const ClockTree& tree)
    : Block(regs::bind<AdcCommon, Tables::kTable>), adc1_(adc1), adc2_(adc2), adc3_(adc3), tree_(tree)
{
    adc1_.sched_.join(lazy_);
    // The converters divide by clock_cycles_ in next_edge(), so it is set before common_ sends
    // them here for their clock.
    update_clock();
    for (Adc* a : {&adc1_, &adc2_, adc3_})
        if (a) a->common_ = this;
}

// ADCPRE 0 to 3 divides the APB2 clock by 2, 4, 6 or 8; with 2 simulator cycles per APB2 cycle and
// ADCPRE = 1, one ADC clock is 8 cycles.
void AdcCommon::update_clock()
{
    const Cycle div = 2 * (((reg(AdcCommonReg::CCR) & kAdcpre) >> kAdcprePos) + 1);
    clock_cycles_ = Cycle{tree_.pclk_cycles(Apb::Apb2)} * div;
}

uint32_t AdcCommon::multi() const { return reg(AdcCommonReg::CCR) & kMulti; }

void AdcCommon::reset()
{
    reset_registers();
    ++setup_gen_;
    update_clock();
    recompute_irq(adc1_.clock_.now());
    arm(adc1_.clock_.now());
}

bool AdcCommon::write(uint32_t offset, uint32_t value, unsigned size)
{
    ++setup_gen_;
    if (!Block::write(offset, value, size)) return false;
    clocks_changed(adc1_.clock_.now());   // ADCPRE may have changed
    return true;
}

// Moves the ends of waiting starts to the new ADC clock, then arms and predicts the edges again.
// start_at_ itself stays, and a running conversion keeps its end.
void AdcCommon::clocks_changed(Cycle when)
{
    update_clock();
    for (Adc* a : {&adc1_, &adc2_, adc3_})
        if (a) a->plan_end();
    arm(when);
}

// Stores a pointer, so the train must outlive its use here. A source without a train is skipped by
// arm() and can still reach the converters through trigger().
void AdcCommon::link_trigger(AdcTrigger src, const EdgeTrain& train)
{
    trains_[static_cast<size_t>(src)] = &train;
    arm(adc1_.clock_.now());
}

// The edges up to the change have been worked out by then (every access, and every event, does the lazy work
// due first); the plan follows the new pattern.
void AdcCommon::source_changing(Cycle) {}
void AdcCommon::source_changed(Cycle when) { arm(when); }

// Rebuilds the list of coming trigger edges from the converters' EXTSEL and EXTEN, then plans what
// they will start. Advancing armings_ tells a lazy_step() further up the call stack that its list
// has been replaced.
void AdcCommon::arm(Cycle now)
{
    Adc* const adcs[] = {&adc1_, &adc2_, adc3_};
    ++armings_;
    ++setup_gen_;   // the armed edges are new
    armed_.clear();
    Cycle due = Scheduler::kNever;
    for (Adc* a : adcs) {
        if (!a) continue;
        const uint32_t exten = (a->reg(AdcReg::CR2) & kExten) >> kExtenPos;
        const auto src = static_cast<AdcTrigger>((a->reg(AdcReg::CR2) & kExtsel) >> kExtselPos);
        const EdgeTrain* train = trains_[static_cast<size_t>(src)];
        if (!train) continue;
        for (const bool rising : {true, false}) {
            if (!(exten & (rising ? 1u : 2u))) continue;
            // Converters sharing a source and edge need one entry, since fire() offers the edge to
            // each of them.
            bool known = false;
            for (const Armed& x : armed_) known = known || (x.src == src && x.rising == rising);
            if (known) continue;
            const auto edges = train->edges(rising);
            if (!edges || edges->none()) continue;   // told at their time, or there are none
            armed_.push_back({src, rising, edges->after(now), edges->period});
            due = std::min(due, armed_.back().next);
        }
    }
    lazy_.due_at(due);
    plan_conversions();
}

// What each armed edge will start, as far as can be told now: the ends of conversion are planned; where it
// cannot be told (a conversion of several, a mode not modelled) the CPU stops at the edge.
void AdcCommon::plan_conversions()
{
    Scheduler& sched = adc1_.sched_;
    // Earlier forecasts are withdrawn first; the ends of conversions really under way have
    // predicted_ false and stay.
    for (Adc* a : {&adc1_, &adc2_, adc3_})
        if (a && a->predicted_) {
            sched.cancel(a->ev_end_);
            a->predicted_ = false;
        }
    sched.cancel(wake_);
    const uint64_t key = setup_key();
    // Roles depend on registers and the armed list but not on edge times, so they hold from one
    // edge to the next until a generation changes.
    if (roles_key_ != key) find_roles();
    bool wake = false;
    Cycle wake_at = Scheduler::kNever;
    for (size_t i = 0; i < armed_.size(); ++i) {
        const Armed& x = armed_[i];
        bool unsure = false;
        std::array<bool, 3> begun{};   // begun by this edge already: busy when its own route comes
        for (const Role& r : roles_[i]) {
            if (r.kind == Role::None) break;
            Adc* const a = r.adc;
            if (begun[a->index_ - 1]) continue;   // refused as busy
            Adc* first = nullptr;
            Adc* second = nullptr;
            const auto o = a->outlook(x.next);
            // No stop is needed for a solo converter or a master: finish_conversion() plans again
            // when it becomes free, which is before the edge. For a slave on its own trigger the
            // CPU stops at the edge.
            if (o == Adc::Outlook::Later) {
                if (r.kind == Role::Slave) unsure = true;
                continue;
            }
            if (o != Adc::Outlook::Starts) continue;
            first = a;
            if (r.kind == Role::Pair) {
                const auto o2 = adc2_.outlook(x.next);
                if (o2 == Adc::Outlook::Later) unsure = true;
                if (o2 == Adc::Outlook::Starts) second = &adc2_;
            }
            const Cycle edge = a->next_edge(x.next);
            for (Adc* s : {first, second}) {
                if (!s) continue;
                begun[s->index_ - 1] = true;
                // A converter has one end event. If another armed edge has already claimed it with
                // a prediction, or the start leads to several conversions, the CPU has to stop at
                // this edge instead.
                if (s->single() && !s->ev_end_.pending()) s->plan_predicted(edge);
                else unsure = true;
            }
        }
        if (unsure) {
            wake = true;
            wake_at = std::min(wake_at, x.next);
        }
    }
    if (wake) sched.at(wake_, wake_at, Wake::Cpu);
}

// The generations are only counted up, so the sum changes when one of them does.
uint64_t AdcCommon::setup_key() const
{
    return setup_gen_ + adc1_.setup_gen_ + adc2_.setup_gen_ + (adc3_ ? adc3_->setup_gen_ : 0);
}

// For each armed edge, the converters that select it, in order, and how each is started: on its own, as the
// dual pair's master (with its slave), or as the slave on its own trigger. In a mode not modelled, none.
void AdcCommon::find_roles()
{
    const uint32_t m = multi();
    roles_.assign(armed_.size(), {});
    for (size_t i = 0; i < armed_.size(); ++i) {
        size_t n = 0;
        for (Adc* a : {&adc1_, &adc2_, adc3_}) {
            if (!a || !a->edge_selected(armed_[i].src, armed_[i].rising)) continue;
            const bool pair_member = a == &adc1_ || a == &adc2_;
            Role::Kind kind;
            // Without bit 4 the mode is independent or dual, and ADC3 then works on its own.
            if (m == kMultiIndependent || (!pair_member && !(m & 0x10))) kind = Role::Solo;
            else if (m != kMultiDualRegSimult) continue;   // triggers start nothing; counted when they come
            else if (a == &adc1_) kind = Role::Pair;
            else kind = Role::Slave;
            roles_[i][n++] = {a, kind};
        }
    }
    roles_key_ = setup_key();
}

// Whether planning would cancel nothing and plan nothing: no end is predicted, no wake is set, and each converter
// an armed edge selects has a start still to come (a trigger finds it busy; it plans again at its end).
bool AdcCommon::nothing_to_plan() const
{
    const auto settled = [this](const Adc& a) {
        if (a.predicted_) return false;
        if ((a.reg(AdcReg::CR2) & kExten) == 0 || (a.busy_ && a.start_at_ != Scheduler::kNever)) return true;
        for (const Armed& x : armed_)
            if (a.edge_selected(x.src, x.rising)) return false;
        return true;
    };
    return !wake_.pending() && settled(adc1_) && settled(adc2_) && (!adc3_ || settled(*adc3_));
}

void AdcCommon::lazy_step()
{
    const Cycle now = adc1_.clock_.now();
    // Remembered to notice an arm() during fire(): that call has already set the due time and the
    // plan, and going on would overwrite the due time.
    const uint64_t arming = armings_;
    Cycle next = Scheduler::kNever;
    if (armed_.size() == 1 && armed_.front().next == now) {   // one edge armed, the usual case
        Armed& x = armed_.front();
        // Advanced before fire(), because an arm() during it rebuilds armed_ and x may no longer
        // refer to this entry.
        x.next += x.period;   // the source's next edge (its pattern holds: a change would have armed anew)
        fire(x.src, x.rising, now);
        if (armings_ != arming) return;   // a converter's set-up changed on the way: planned anew already
        next = armed_.front().next;
    } else {   // fired from a copy, as a change of set-up on the way arms anew
        struct Due { AdcTrigger src; bool rising; };
        std::array<Due, 32> due{};
        size_t n = 0;
        for (Armed& x : armed_)
            if (x.next == now && n < due.size()) {
                due[n++] = {x.src, x.rising};
                x.next += x.period;
            }
        for (size_t i = 0; i < n; ++i) fire(due[i].src, due[i].rising, now);
        if (armings_ != arming) return;
        for (const Armed& x : armed_) next = std::min(next, x.next);
    }
    lazy_.due_at(next);
    if (!nothing_to_plan()) plan_conversions();   // the steady case: the edge began what it selects
}

bool AdcCommon::multi_mode_modelled() const
{
    const uint32_t m = multi();
    return m == kMultiIndependent || m == kMultiDualRegSimult;
}

bool AdcCommon::any_powered() const
{
    return adc1_.powered() || adc2_.powered() || (adc3_ && adc3_->powered());
}

// For a source whose edges are told as they happen instead of through an EdgeTrain. fire() starts
// the conversions, and arm() then plans from the state they leave.
void AdcCommon::trigger(AdcTrigger src, bool rising, Cycle when)
{
    fire(src, rising, when);
    arm(when);
}

// Offers the edge to ADC1, ADC2 and ADC3 in that order. In dual mode, once ADC1's turn has started
// ADC2 as slave, ADC2's own selection of the same edge is refused as busy.
void AdcCommon::fire(AdcTrigger src, bool rising, Cycle when)
{
    for (Adc* a : {&adc1_, &adc2_, adc3_})
        if (a && a->edge_selected(src, rising)) route(*a, when);
}

// Returns whether adc itself accepted the start, which software_start() needs for SWSTART.
bool AdcCommon::route(Adc& adc, Cycle when)
{
    const uint32_t m = multi();
    const bool pair_member = &adc == &adc1_ || &adc == &adc2_;
    const bool triple = (m & 0x10) != 0;
    if (m == kMultiIndependent || (!pair_member && !triple)) {   // ADC3 stays independent in dual modes
        if (!adc.take_start(when)) return false;
        adc.begin_group(adc.next_edge(when));
        return true;
    }
    if (m != kMultiDualRegSimult) {
        ++stats_.unmodelled_mode_triggers;
        report(adc_diag::UnmodelledMode);
        return false;
    }
    if (&adc == &adc1_) return start_pair(when);
    // The slave's own trigger is not masked in dual mode: it starts an unwanted slave conversion.
    if (!adc.take_start(when)) return false;
    ++adc.stats_.spurious_slave_starts;
    adc.report(adc_diag::SpuriousSlaveStart);
    adc.begin_group(adc.next_edge(when));
    return true;
}

bool AdcCommon::start_pair(Cycle when)
{
    if (!adc1_.take_start(when)) return false;
    // One edge is computed for both converters, so they start in step.
    const Cycle edge = adc1_.next_edge(when);
    adc1_.begin_group(edge);
    if (adc2_.take_start(when)) {
        adc2_.begin_group(edge);
    } else {
        // The master goes on alone, and the return value below still reports success.
        ++stats_.slave_missed;
        report(adc_diag::SlaveMissed);
    }
    return true;
}

// The converters share one interrupt line: it drops when the last active converter drops, and
// on_irq hears of changes in the combined level.
void AdcCommon::recompute_irq(Cycle when)
{
    const bool a = adc1_.irq_active() || adc2_.irq_active() || (adc3_ && adc3_->irq_active());
    if (a == irq_) return;
    irq_ = a;
    if (on_irq) on_irq(a, when);
}

uint32_t AdcCommon::get_csr(unsigned) const
{
    // The converters are a byte apart: ADC2's EOC, bit 1 of its SR, reads as bit 9 here.
    uint32_t v = (adc1_.status() & kSrFlags) | ((adc2_.status() & kSrFlags) << 8);
    if (adc3_) v |= (adc3_->status() & kSrFlags) << 16;
    return v;
}

uint32_t AdcCommon::get_cdr(unsigned) const { return (uint32_t{adc2_.data()} << 16) | adc1_.data(); }

void AdcCommon::on_ccr(const regs::WriteEvent& w)
{
    if (any_powered() && ((w.value ^ w.old) & kCcrSetup)) {
        ++stats_.setup_writes_while_on;
        report(adc_diag::SetupWhileOn, "CCR");
    }
}

void AdcCommon::on_read_only(const regs::WriteEvent&) { ++stats_.readonly_writes; }

void Adc::walk_state(StateWalker& w)
{
    walk_registers(w);
    // Timings cached before loading belong to other registers, and the cache itself is not saved;
    // a new generation retires it.
    if (w.loading()) ++setup_gen_;
    w("ready_at", ready_at_);
    w("busy", busy_);
    w("dr_unread", dr_unread_);
    w("pos", pos_);
    w("disc_left", disc_left_);
    w("cur_ch", cur_ch_);
    w("cur_bits", cur_bits_);
    w("cur_code", cur_code_);
    // Later code relies on these bounds: cur_bits_ above 12 would make 12 - cur_bits_ negative or
    // wrap in finish_conversion(), and pos_ selects one of 16 ranks.
    if (w.loading() && (cur_ch_ > 31 || pos_ >= 16 || disc_left_ > 16 || cur_bits_ > 12))
        throw StateError(name_ + ": a conversion state no converter has");
    w("start_at", start_at_);
    w("sample_at", sample_at_);
    w("predicted", predicted_);
    sched_.walk_event(w, "end_of_conversion", ev_end_);
    Cycle due = lazy_.due();
    w("lazy_due", due);
    if (w.loading()) lazy_.due_at(due);
    w("irq", irq_);
    w("stats", stats_);
}

// The trains of the trigger sources are the chip's wiring; the edges armed from them are state.
void AdcCommon::walk_state(StateWalker& w)
{
    walk_registers(w);
    w("clock_cycles", clock_cycles_);
    w("armings", armings_);
    // The roles are not saved; the new generation makes plan_conversions() find them again for the
    // loaded edges.
    if (w.loading()) ++setup_gen_;
    const uint32_t n = w.length("armed", armed_.size(), 16);
    if (w.loading()) armed_.resize(n);
    for (Armed& a : armed_) w("armed", a);
    // A period of 0 would leave an edge at the same time after lazy_step() adds it, so the work
    // would stay due for ever; src is an index into trains_.
    for (const Armed& a : armed_)
        if (w.loading() && (a.period == 0 || static_cast<unsigned>(a.src) >= trains_.size()))
            throw StateError("ADC_COMMON: an armed trigger without a period");
    // next_edge() divides by this value.
    if (w.loading() && clock_cycles_ == 0) throw StateError("ADC_COMMON: an ADC clock of 0 cycles");
    Cycle due = lazy_.due();
    w("lazy_due", due);
    if (w.loading()) lazy_.due_at(due);
    adc1_.sched_.walk_event(w, "wake", wake_);
    w("irq", irq_);
    w("stats", stats_);
}

}  // namespace ksim
