#pragma once
// STM32F407 ADC1/ADC2/ADC3 and their common block (CSR, CCR, CDR): regular group, dual regular
// simultaneous mode, overrun, power-up time. Timing in core cycles, integer arithmetic only.
//
// Timing as modelled:
//  - ADC clock period = pclk_cycles(APB2) * (2, 4, 6, 8 per CCR.ADCPRE) core cycles; its edges are taken to
//    lie on multiples of that period.
//  - A trigger (external edge or SWSTART) starts the conversion at the first ADC clock edge strictly after it
//    (latency 1..period core cycles; the datasheet allows up to 2 ADC clocks).
//  - The input is taken at the end of the sampling phase (analog(ch, t) is called then); the result, EOC and
//    the interrupt request follow `resolution bits` ADC clocks later. The next rank of a scan (or the next
//    sequence in continuous mode) starts at that same edge.
//  - ADON 0->1 powers up; triggers during tSTAB (3 us, datasheet maximum) are ignored and counted.
//  - Clock divider, channel, sampling time and resolution are latched when a conversion starts.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/regs.h"
#include "core/scheduler.h"
#include "periph/clock_tree.h"
#include "periph/signal_train.h"

namespace ksim {

// Regular-group trigger sources in EXTSEL order 0..15.
enum class AdcTrigger : uint8_t {
    Tim1Cc1, Tim1Cc2, Tim1Cc3, Tim2Cc2, Tim2Cc3, Tim2Cc4, Tim2Trgo, Tim3Cc1,
    Tim3Trgo, Tim4Cc4, Tim5Cc1, Tim5Cc2, Tim5Cc3, Tim8Cc1, Tim8Trgo, Exti11,
};

// Register numbers: each is its slot in the register block (JOFR1..4 are JOFR + 0..3, JDR1..4 JDR + 0..3).
enum class AdcReg : uint8_t {
    SR, CR1, CR2, SMPR1, SMPR2, JOFR, HTR = JOFR + 4, LTR, SQR1, SQR2, SQR3, JSQR, JDR, DR = JDR + 4,
};
inline constexpr size_t kAdcSlots = static_cast<size_t>(AdcReg::DR) + 1;
enum class AdcCommonReg : uint8_t { CSR, CCR, CDR };

// Diagnostic kinds of the converters (besides the shared ones in core/diagnostics.h).
namespace adc_diag {
inline constexpr std::string_view Overrun = "overrun";                   // a result replaced an unread one (OVR)
inline constexpr std::string_view TriggerOff = "trigger-off";            // trigger or SWSTART while ADON = 0
inline constexpr std::string_view TriggerUnstable = "trigger-unstable";  // trigger within tSTAB of power-up
inline constexpr std::string_view TriggerBusy = "trigger-busy";          // trigger while a conversion was under way
inline constexpr std::string_view TriggerOverrun = "trigger-overrun";    // trigger ignored while OVR = 1
inline constexpr std::string_view SetupWhileOn = "setup-while-on";       // set-up field changed while on (applied)
inline constexpr std::string_view SequenceRestart = "sequence-restart";  // SQRx written during a conversion
inline constexpr std::string_view SpuriousSlaveStart = "spurious-slave-start";   // slave's own trigger in dual mode
inline constexpr std::string_view BadChannel = "bad-channel";            // a rank holding a channel above 18
inline constexpr std::string_view SlaveMissed = "slave-missed";          // dual mode: master started, slave could not
inline constexpr std::string_view UnmodelledMode = "unmodelled-mode";    // trigger while MULTI selects an unmodelled mode
}  // namespace adc_diag

class AdcCommon;

// One converter, 0x50 bytes of registers at ADCx base.
class Adc final : public regs::Block<Adc, AdcReg, kAdcSlots> {
public:
    // Counts of what the model met; each but `conversions` is also reported to the diagnostics.
    struct Stats {
        uint64_t conversions = 0;             // regular conversions completed
        uint64_t triggers_off = 0;            // trigger / SWSTART while ADON = 0
        uint64_t triggers_unstable = 0;       // trigger within tSTAB of power-up
        uint64_t triggers_busy = 0;           // trigger while a regular conversion was under way
        uint64_t triggers_overrun = 0;        // trigger while OVR = 1 (ignored until OVR is cleared)
        uint64_t overruns = 0;                // OVR events
        uint64_t setup_writes_while_on = 0;   // a set-up field changed while ADON = 1 (applied, as on silicon)
        uint64_t sequence_restarts = 0;       // SQRx changed during a conversion: conversion reset, restarted
        uint64_t spurious_slave_starts = 0;   // slave's own trigger in dual mode started a slave-only conversion
        uint64_t bad_channel = 0;             // rank holding a channel number above 18
        uint64_t readonly_writes = 0;         // writes to DR / JDRx (no effect)
        void walk_state(StateWalker& w)
        {
            for (uint64_t* f : {&conversions, &triggers_off, &triggers_unstable, &triggers_busy, &triggers_overrun,
                                &overruns, &setup_writes_while_on, &sequence_restarts, &spurious_slave_starts,
                                &bad_channel, &readonly_writes})
                w("stats", *f);
        }
    };

    static constexpr Picos kTstabPicos = 3'000'000;   // power-up time, datasheet maximum

    Adc(const char* name, unsigned index /*1..3*/, Clock&, Scheduler&, const ClockTree&);

    std::string_view name() const override { return name_; }
    unsigned index() const { return index_; }

    // Analog input: the board supplies the 12-bit code of channel `ch` at the end of the sampling phase
    // (values above 4095 are clipped).
    std::function<uint16_t(unsigned ch, Cycle sample_time)> analog;
    // This converter's interrupt request (EOC&EOCIE | OVR&OVRIE | AWD&AWDIE | JEOC&JEOCIE), on each change.
    using Peripheral::on_irq;

    bool powered() const;
    bool converting() const { return busy_; }
    bool irq_active() const { return irq_; }
    uint32_t status() const { return reg(AdcReg::SR); }
    uint16_t data() const { return static_cast<uint16_t>(reg(AdcReg::DR)); }   // DR without the read side effect
    const Stats& stats() const { return stats_; }

    void reset() override;
    void walk_state(StateWalker& w) override;
    bool write(uint32_t offset, uint32_t value, unsigned size) override;

private:
    using enum AdcReg;   // the registers by name in the model's own code
    friend class AdcCommon;
    struct Tables;
    enum class Refusal : uint8_t { None, Off, Unstable, Busy, Overrun };
    // Whether a trigger at `when` would start this converter, as far as can be told now: Later when it is
    // converting and becomes free before then (it plans again at its end of conversion).
    enum class Outlook : uint8_t { Starts, Refused, Later };
    Outlook outlook(Cycle when) const;
    bool single() const;   // one conversion per trigger (no continuous mode, no sequence of several)
    // The end of conversion of a start at `edge` with the configuration as it is now.
    Cycle end_of(Cycle edge) const;
    void plan_end();                    // the end of the conversion begun but not yet started
    void plan_predicted(Cycle edge);    // the end of a conversion a trigger will begin at `edge`
    void lazy_step();
    void update_lazy() { lazy_.due_at(start_at_ < sample_at_ ? start_at_ : sample_at_); }
    uint32_t get_sr(unsigned) const;
    uint32_t get_cr2(unsigned) const;

    Refusal refusal(Cycle when) const;
    bool take_start(Cycle when);            // accept a start of the regular group or count why not
    void begin_group(Cycle edge);           // regular group starts at ADC clock edge `edge`
    void start_conversion(Cycle at);
    void sample(Cycle when);
    void finish_conversion(Cycle when);
    void abort_group();
    void software_start(Cycle now);
    bool edge_selected(AdcTrigger src, bool rising) const;

    unsigned sequence_length() const;
    // A conversion of rank `pos` with the set-up as it is now: its channel, resolution, and the core cycles from
    // its start to its sample and to its end. Kept while the set-up (the registers and the ADC clock) holds.
    struct Timing {
        unsigned ch = 0;
        unsigned bits = 12;
        Cycle sample = 0;
        Cycle end = 0;
    };
    const Timing& timing(unsigned pos) const;   // inline below: the kept one while it holds
    const Timing& find_timing(unsigned pos) const;
    unsigned rank_channel(unsigned rank) const;
    unsigned sample_cycles(unsigned ch) const;
    unsigned resolution_bits() const;
    Cycle adc_clock() const;
    Cycle next_edge(Cycle t) const;
    void update_irq(Cycle when);
    void setup_changed(std::string_view reg);

    // Register hooks.
    void on_sr(const regs::WriteEvent& w);
    void on_cr1(const regs::WriteEvent& w);
    void on_cr2(const regs::WriteEvent& w);
    void on_setup(const regs::WriteEvent& w);
    void on_sequence(const regs::WriteEvent& w);
    void on_read_only(const regs::WriteEvent& w);
    void after_dr_read(unsigned);

    std::string name_;
    unsigned index_;
    Clock& clock_;
    Scheduler& sched_;
    const ClockTree& tree_;
    AdcCommon* common_ = nullptr;   // set by the common block, which ORs the converters' requests

    // Conversion state.
    Cycle ready_at_ = 0;          // end of the power-up time
    bool busy_ = false;           // regular group start pending or conversion under way
    bool dr_unread_ = false;      // DR holds a result nobody has read (overrun detection)
    unsigned pos_ = 0;            // rank being converted (0-based)
    unsigned disc_left_ = 0;      // conversions left in the current discontinuous subgroup
    unsigned cur_ch_ = 0, cur_bits_ = 12;
    uint16_t cur_code_ = 0;
    // The start of a conversion (at an ADC clock edge) and its sample are worked out when someone looks (an
    // access, the end of conversion): they change nothing the CPU sees before then. The end of conversion is
    // the event: it interrupts.
    Cycle start_at_ = Scheduler::kNever;
    Cycle sample_at_ = Scheduler::kNever;
    bool predicted_ = false;   // ev_end_ is planned for a conversion that a trigger has yet to begin
    void on_end(Cycle t)
    {
        if (predicted_) {   // planned for a conversion the trigger did not begin after all
            predicted_ = false;
            return;
        }
        finish_conversion(t);
    }
    Scheduler::Event ev_end_ = Scheduler::member<&Adc::on_end>(this);
    Scheduler::Lazy lazy_{this, [](void* a) { static_cast<Adc*>(a)->lazy_step(); }};
    bool irq_ = false;
    Stats stats_;
    uint64_t setup_gen_ = 1;   // counts what may change the set-up: register writes, resets, loads
    mutable Timing timing_;    // timing(timing_pos_) while setup_gen_ and the ADC clock are as noted
    mutable uint64_t timing_gen_ = 0;
    mutable unsigned timing_pos_ = 0;
    mutable Cycle timing_clock_ = 0;
};

// CSR, CCR, CDR at ADC1 base + 0x300.
class AdcCommon final : public regs::Block<AdcCommon, AdcCommonReg, 3>, public SignalFollower {
public:
    // Counts of what the model met; each is also reported to the diagnostics.
    struct Stats {
        uint64_t setup_writes_while_on = 0;     // CCR set-up field changed while a converter was on
        uint64_t unmodelled_mode_triggers = 0;  // triggers met while MULTI selects a mode not modelled
        uint64_t slave_missed = 0;              // master started, slave could not (off, busy, overrun...)
        uint64_t readonly_writes = 0;           // writes to CSR / CDR
        void walk_state(StateWalker& w)
        {
            for (uint64_t* f : {&setup_writes_while_on, &unmodelled_mode_triggers, &slave_missed, &readonly_writes})
                w("stats", *f);
        }
    };

    AdcCommon(Adc& adc1, Adc& adc2, Adc* adc3, const ClockTree& tree);

    std::string_view name() const override { return "ADC_COMMON"; }

    // An edge of a regular-group trigger source at core cycle `when`.
    void trigger(AdcTrigger src, bool rising, Cycle when);
    // A source whose edges the converters can work out themselves (a steady timer's OCxREF): while its train is
    // known they are not told each edge; the source calls source_changing() and source_changed() (SignalFollower).
    void link_trigger(AdcTrigger src, const EdgeTrain& train);
    void source_changing(Cycle when) override;
    void source_changed(Cycle when) override;
    // The ADC clock may have changed (APB2 prescaler).
    void clocks_changed(Cycle when);
    // ADC_IRQn: OR of the converters' requests (shared line 18), on each change.
    using Peripheral::on_irq;

    uint32_t multi() const;
    // Independent and dual regular simultaneous modes are modelled; any other MULTI value makes triggers
    // start nothing and counts them in stats().unmodelled_mode_triggers.
    bool multi_mode_modelled() const;
    bool irq_active() const { return irq_; }
    const Stats& stats() const { return stats_; }

    // ADC clock period in core cycles.
    Cycle adc_clock() const;

    void reset() override;
    void walk_state(StateWalker& w) override;
    bool write(uint32_t offset, uint32_t value, unsigned size) override;

private:
    friend class Adc;
    struct Tables;
    // Plans with the trains of the sources the converters select: the next edge of each, and the ends of
    // conversion those edges will bring (or a wake at the edge where they cannot be told in advance).
    void arm(Cycle now);
    void plan_conversions();
    bool nothing_to_plan() const;
    void update_clock();
    Cycle clock_cycles_ = 8;   // ADC clock period: APB2's divider (RCC) and ADCPRE, worked out when either changes
    uint64_t armings_ = 0;
    void lazy_step();
    void fire(AdcTrigger src, bool rising, Cycle when);   // trigger() without planning again
    struct Armed {
        AdcTrigger src;
        bool rising;
        Cycle next;
        Cycle period;
        void walk_state(StateWalker& w)
        {
            w("src", src);
            w("rising", rising);
            w("next", next);
            w("period", period);
        }
    };
    std::array<const EdgeTrain*, 16> trains_{};
    std::vector<Armed> armed_;
    // How the converters take each armed edge (find_roles), kept while the set-up and the armed edges hold.
    struct Role {
        enum Kind : uint8_t { None, Solo, Pair, Slave };
        Adc* adc = nullptr;
        Kind kind = None;
    };
    std::vector<std::array<Role, 3>> roles_;
    uint64_t roles_key_ = 0;
    uint64_t setup_gen_ = 1;   // counts what may change the selections, the mode or the armed edges
    uint64_t setup_key() const;
    void find_roles();
    Scheduler::Lazy lazy_{this, [](void* c) { static_cast<AdcCommon*>(c)->lazy_step(); }};
    // Stops the CPU at an edge whose conversion could not be planned ahead: the edge itself is done first, as
    // lazy work, before the event (which does nothing more).
    Scheduler::Event wake_{nullptr, [](void*, Cycle) {}};
    bool route(Adc& adc, Cycle when);   // a start request (edge or SWSTART); true if that converter starts
    bool start_pair(Cycle when);
    void recompute_irq(Cycle when);
    bool any_powered() const;

    // Register hooks.
    uint32_t get_csr(unsigned) const;
    uint32_t get_cdr(unsigned) const;
    void on_ccr(const regs::WriteEvent& w);
    void on_read_only(const regs::WriteEvent& w);

    Adc& adc1_;
    Adc& adc2_;
    Adc* adc3_;
    const ClockTree& tree_;
    bool irq_ = false;
    Stats stats_;
};

inline Cycle AdcCommon::adc_clock() const { return clock_cycles_; }

inline const Adc::Timing& Adc::timing(unsigned pos) const
{
    const Cycle p = adc_clock();
    if (timing_gen_ == setup_gen_ && timing_pos_ == pos && timing_clock_ == p) return timing_;
    return find_timing(pos);
}

}  // namespace ksim
