#pragma once
// STM32F4 timer: TIM1 (advanced-control) or a 16-bit general-purpose timer (TIM3/TIM4 class).
//
// The counter is never ticked. Its value follows from the time since an anchor, a timer-clock edge at which
// the counter and the prescaler phase are known; events are scheduled only for the counts at which something
// seen from outside happens (overflow/update, compare matches that move OCxREF or raise a request).
// Everything is integer arithmetic in core cycles.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/regs.h"
#include "core/scheduler.h"
#include "periph/clock_tree.h"
#include "periph/signal_train.h"

namespace ksim {

class Timer;

// Where the chip routes a timer's channel outputs: the pins of their alternate functions, and how the pins'
// listeners need the changes.
class TimerRoutes {
public:
    enum class Need : uint8_t {
        LevelOnly,   // nobody listens: the pins' levels are brought up to date when the chip looks at them
        EveryEdge,   // listeners look at the pin's past edges when they look (the chip first catches the timer up)
        AtTime,      // a listener sees each change as it happens (a trace, the scope)
        Latest,      // listeners look only at the pin's last two periods: while the counter runs a fixed pattern
                     // they are told at most those when the timer catches up, and work the edges since out with
                     // Timer::output_edges
    };
    virtual void output(const Timer& t, unsigned ch, bool level, Cycle when) = 0;
    virtual Need output_need(const Timer& t, unsigned ch) const = 0;

protected:
    ~TimerRoutes() = default;
};

// Chip behaviour that a program can select but this model does not reproduce. The register table reports
// each to the diagnostics when it is selected; Timer::gaps() keeps the set used since construction. The
// counter keeps counting up meanwhile.
enum class TimerGap : uint32_t {
    DownCounting  = 1u << 0,   // CR1.DIR = 1
    CenterAligned = 1u << 1,   // CR1.CMS != 0
    EncoderMode   = 1u << 2,   // SMCR.SMS = 001..011
    GatedMode     = 1u << 3,   // SMCR.SMS = 101: needs the trigger's level, only its rising edges come in
    ExternalInput = 1u << 4,   // TRGI from TI1/TI2/ETR (TS >= 4) or external clock mode 2 (ECE)
    InputCapture  = 1u << 5,   // a channel with CCxS != 00
    Complementary = 1u << 6,   // CCxNE (TIM1): OCxN outputs and dead time
    ComPreload    = 1u << 7,   // CR2.CCPC (TIM1): preloaded channel control bits
    Dma           = 1u << 8,   // a DMA request enable in DIER
    OcClear       = 1u << 9,   // OCxCE: clearing OCxREF from ETRF
    BreakInput    = 1u << 10,  // BDTR.BKE (TIM1): the BKIN pin is not modelled
};

// Register numbers: each is its slot in the register block (CCR1..CCR4 are CCR + 0..3). The last two exist
// on the advanced-control timer only.
enum class TimerReg : uint8_t {
    CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, CCR, DCR = CCR + 4, RCR, BDTR,
};
inline constexpr size_t kTimerSlots = static_cast<size_t>(TimerReg::BDTR) + 1;

class Timer final : public regs::Block<Timer, TimerReg, kTimerSlots>, private SignalFollower {
public:
    struct Config {
        const char* name;
        bool advanced;   // TIM1: RCR, BDTR, CCxN, OISx, COM and break events
        Apb bus;
    };

    Timer(Config cfg, Clock& clock, Scheduler& sched, const ClockTree& clocks);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    std::string_view name() const override { return cfg_.name; }

    // Outputs (set by the board; each may be empty).
    // One pulse per TRGO event. Level-type selections (MMS 001 enable, 1xx OCxREF) pulse on their rising edge.
    // The slave behind TRGO is unknown here, so events that can pulse TRGO wake the CPU, as do OCxREF edges
    // heard through on_oc_ref (converter triggers) and enabled interrupt sources; pin-only changes are quiet.
    std::function<void(Cycle when)> on_trgo;
    std::function<void(unsigned ch, bool level, Cycle when)> on_oc_ref;   // OCxREF of channel 1..4 changed
    // OCx pin drive changed: level, or whether the timer drives the pin at all (output_driven); an undriven
    // output is passed as level false.
    std::function<void(unsigned ch, bool level, Cycle when)> on_output;
    // Interrupt request changed: (DIER & SR) of a general-purpose timer; of TIM1 the update interrupt alone
    // (TIM1_UP; its capture/compare, trigger/commutation and break lines are not modelled).
    using Peripheral::on_irq;

    // The chip's links, where the receiver may work out what the timer puts out instead of being told each
    // change at its time (a test bench sets the callbacks above, which are told everything).
    //  - TRGO drives ITRn of `slave`. A slave in external clock mode 1 counts the pulses of a steady master
    //    itself; any other slave mode that takes the trigger gets each pulse at its time.
    void link_slave(Timer& slave, unsigned itr);
    //  - OCxREF of the channels in `channels` (bit 0: channel 1) triggers converters: while this timer is steady
    //    `follower` works the edges out from ref_train(); otherwise `push` gets each edge at its time.
    using RefPush = void (*)(void* ctx, const Timer& t, unsigned ch, bool level, Cycle when);
    void link_refs(uint8_t channels, SignalFollower& follower, RefPush push, void* ctx);
    //  - the channel outputs drive pins.
    void link_outputs(TimerRoutes& routes);
    // The edges of OCxREF of channel `ch` (1..4) while the timer is steady.
    const EdgeTrain& ref_train(unsigned ch) const { return ref_trains_[ch - 1]; }
    // Steady: the counter runs a fixed pattern on the internal clock -- no slave mode, no one-pulse mode, every
    // overflow an update, nothing waiting in ARR or PSC -- so its TRGO pulses and OCxREF edges repeat with its
    // period until a register write, an input or a clock change (which the followers are told of).
    bool steady() const { return steady_; }
    // Brings the counter and the outputs up to `when`: the chip looks at the pins.
    void catch_up(Cycle when);
    // The same for a timer with no events planned (one with events is brought up to date by them).
    void catch_up_idle(Cycle when);
    // The pins' functions or listeners changed: what must be told at its time follows.
    void outputs_changed(Cycle when);
    // Some output's listeners look at its past edges (the chip catches the timer up before they look).
    bool outputs_looked_at() const { return looked_at_; }
    // Whether the listeners of output `ch` (1..4) look only at its latest edges (TimerRoutes::Need::Latest).
    bool output_latest(unsigned ch) const { return ch >= 1 && ch <= 4 && out_need_[ch - 1] == TimerRoutes::Need::Latest; }
    // The latest edges the drive level of output `ch` (1..4) makes after `since` and at or before `when` (which
    // lies ahead of the last catch-up), at most out.size() of them, oldest first, with the level each sets:
    // their count, or nullopt when the counter's pattern does not give them (then the timer must catch up).
    struct OutputEdge {
        Cycle when;
        bool level;
    };
    std::optional<size_t> output_edges(unsigned ch, Cycle since, Cycle when, std::span<OutputEdge> out) const;

    // Inputs.
    void itr(unsigned n, Cycle when);   // rising edge on internal trigger ITRn (n = 0..3)
    // The board forwards ClockTree::on_change here (the tree is only seen through a const reference).
    void clocks_changed(Cycle when);

    // Introspection for tests and traces. counter() is exact for any `when` up to the next pending event.
    uint32_t counter(Cycle when) const;
    bool oc_ref(unsigned ch) const;          // ch 1..4
    bool output(unsigned ch) const;          // level passed to on_output
    bool output_driven(unsigned ch) const;
    bool irq() const { return irq_; }
    uint32_t gaps() const { return gaps_; }

    // Bus side: a read or write first brings the counter up to date (peek does not).
    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    void walk_state(StateWalker& w) override;
    // After a snapshot was loaded into a board whose listeners differ from the original's (a trace attached):
    // plans again for who listens here.
    void replan_listeners(Cycle when) { outputs_changed(when); }

private:
    using enum TimerReg;   // the registers by name in the model's own code
    struct Layout;   // fields and rows of the register tables
    struct Tables;
    enum class Source : uint8_t { Off, Internal, Trgi };
    enum class Cause : uint8_t { Overflow, Software, Slave };

    struct Channel {
        uint16_t active = 0;   // shadow of CCRx compared with the counter
        bool ref = false;      // OCxREF
        bool ref_seen = false; // last OCxREF reported
        bool out = false;      // last OCx level reported
        bool driven = false;   // last OCx drive reported
        void walk_state(StateWalker& w)
        {
            w("active", active);
            w("ref", ref);
            w("ref_seen", ref_seen);
            w("out", out);
            w("driven", driven);
        }
    };

    // Counter model.
    Source source() const;
    uint64_t steps_by(Cycle t) const;              // counter steps due in (anchor_, t]
    Cycle step_time(uint64_t k) const;             // time of the k-th step after anchor_ (k >= 1)
    uint32_t steps_to_happening() const;           // steps from cnt_ to the next overflow, rollover or match
    void rebase(Cycle t);                          // move the anchor to t; no happening may lie in between
    bool advance(Cycle t);                         // bring the counter to t, running what happens on the way
    void step(Cycle t);                            // one counter step at t
    void overflow(Cycle t);
    void compare(Cycle t);                         // matches of the counter's new value
    void match(unsigned i, Cycle t);
    void update_event(Cycle t, Cause cause);
    void reinit(Cycle t, Cause cause);             // UG or slave reset
    void trgo_pulse(Cycle t);

    // Signals and requests.
    void refresh(Cycle t, bool pattern = false);   // OCxREF of forced/PWM modes, outputs, TRGO level, IRQ
    void drive(unsigned i, uint32_t ccer, bool ref, bool& level, bool& driven) const;   // OCx for OCxREF `ref`
    bool trgo_level() const;
    void check_gaps();
    [[gnu::noinline]] void catch_up_for_access(Cycle t);   // a read past the next happening

    // Scheduling.
    void settle(Cycle t, bool changed = false);    // after any change: anchor, signals, plan; `changed`: of the
                                                   // registers or inputs (the followers are told)
    void plan();                                   // what must be told at its time, and the events for it
    void replan();
    void schedule(Cycle when, Wake wake);
    void cancel_events();
    bool ref_listened(unsigned i) const;
    bool cpu_interest() const;
    bool compute_steady() const;
    // The counter repeats its period until a register write or a change of its clock or master (each of which
    // catches it up first): steady, or counting a steady master's pulses with nothing waiting in a shadow.
    bool fixed_pattern() const;
    std::optional<Train> ref_edges(unsigned i, bool rising) const;
    std::optional<Train> trgo_pulses() const;
    void changing(Cycle t);                        // before a change of the registers or inputs
    bool pushes_trgo() const;                      // some receiver needs each TRGO pulse at its time
    bool needs_itr(unsigned n, const Timer& master) const;   // as a slave: each pulse of `master` on ITRn
    bool chainable() const;                        // as a slave: can count a steady master's pulses itself
    void source_changing(Cycle when) override;     // a master's pattern changes (SignalFollower)
    void source_changed(Cycle when) override;
    void receivers_changed(Cycle when);            // what a slave needs of this master changed

    // Register helpers.
    unsigned mms() const;
    unsigned oc_mode(unsigned i) const;
    bool oc_preload(unsigned i) const;
    bool is_output(unsigned i) const;
    unsigned lock_level() const;
    uint16_t ccr(unsigned i) const;
    uint32_t irq_sources() const;
    uint32_t flags_due(Cycle t) const;   // CCxIF of matches passed since the counter was last brought up to date

    // Register hooks.
    uint32_t get_sr(unsigned) const;
    uint32_t get_cnt(unsigned) const;
    void on_cr1(const regs::WriteEvent& w);
    void on_cr2(const regs::WriteEvent& w);
    void on_egr(const regs::WriteEvent& w);
    void on_ccmr1(const regs::WriteEvent& w) { write_ccmr(0, w); }
    void on_ccmr2(const regs::WriteEvent& w) { write_ccmr(1, w); }
    void write_ccmr(unsigned n, const regs::WriteEvent& w);
    void on_ccer(const regs::WriteEvent& w);
    void on_cnt(const regs::WriteEvent& w);
    void on_arr(const regs::WriteEvent& w);
    void on_ccr(const regs::WriteEvent& w);
    void on_bdtr(const regs::WriteEvent& w);

    Config cfg_;
    Clock& clock_;
    Scheduler& sched_;
    const ClockTree& clocks_;

    std::array<Channel, 4> ch_{};
    uint16_t arr_active_ = 0, psc_active_ = 0;   // shadows of ARR and PSC
    uint8_t rep_ = 0;                            // repetition down-counter
    bool bdtr_written_ = false;    // LOCK is write-once after reset

    uint16_t cnt_ = 0;             // counter value at anchor_
    uint32_t pre_ = 0;             // prescaler clocks already counted toward the next step
    Cycle anchor_ = 0;             // timer-clock edge where cnt_ and pre_ hold (internal clock only)
    Cycle tick_ = 1;               // core cycles per timer-clock tick (chained: per pulse of the master)
    bool internal_ = false;        // anchor_ is live: the internal clock moves the counter

    bool chained_ = false;         // counting a steady master's TRGO pulses: tick_ is its period, anchor_ a pulse
    Cycle due_ = 0;                // the counter's next overflow, rollover or match: nothing to bring up to date before

    bool trgo_ = false;            // level of a level-type TRGO selection
    bool irq_ = false;
    uint32_t gaps_ = 0;
    bool busy_ = false;            // inside an update: trigger edges arriving now are deferred
    void on_event(Cycle when);
    // The moments replan() plans: the overflow, the 16-bit rollover and the four compare matches.
    static constexpr size_t kPlanned = 6;
    std::array<Scheduler::Event, kPlanned> events_{
        Scheduler::member<&Timer::on_event>(this), Scheduler::member<&Timer::on_event>(this),
        Scheduler::member<&Timer::on_event>(this), Scheduler::member<&Timer::on_event>(this),
        Scheduler::member<&Timer::on_event>(this), Scheduler::member<&Timer::on_event>(this)};
    size_t planned_ = 0;
    // A trigger edge put off while busy: run as an event of its own.
    struct Deferred {
        Deferred(Timer* t, unsigned input) : timer(t), n(input) {}
        Timer* timer;
        unsigned n;
        Scheduler::Event ev{this, [](void* d, Cycle w) { static_cast<Deferred*>(d)->timer->run_deferred(static_cast<Deferred*>(d), w); }};
    };
    void run_deferred(Deferred* d, Cycle when);
    std::list<Deferred> deferred_;

    // The chip's links and what they need now.
    struct SlaveLink {
        Timer* timer;
        unsigned itr;
    };
    std::vector<SlaveLink> slaves_;
    std::array<Timer*, 4> masters_{};   // by ITR
    uint8_t ref_channels_ = 0;
    SignalFollower* ref_follower_ = nullptr;
    RefPush ref_push_fn_ = nullptr;
    void* ref_push_ctx_ = nullptr;
    TimerRoutes* routes_ = nullptr;
    struct RefTrain final : EdgeTrain {
        const Timer* t = nullptr;
        unsigned i = 0;
        std::optional<Train> edges(bool rising) const override { return t->ref_edges(i, rising); }
    };
    std::array<RefTrain, 4> ref_trains_{};
    bool steady_ = false;
    bool trgo_push_ = false;                    // TRGO pulses are told at their time
    std::array<bool, 4> ref_push_{};            // OCxREF changes are told at their time (to on_oc_ref or the link)
    std::array<TimerRoutes::Need, 4> out_need_{};
    bool looked_at_ = false;                    // some out_need_ is EveryEdge (worked out with them)
    void note_needs();                          // looked_at_ and keep_periods_ from out_need_
    bool skip_periods_ = false;                 // whole periods may be jumped over (nobody needs their edges)
    uint8_t keep_periods_ = 0;                  // ... but the last ones, which latest-edge listeners are told
    // What output_edges() worked out of channel `ch` with the counter as it was at `version`: after `from` its
    // drive moves at `ovf` and at `match`, to the levels given, and again every `span` cycles after each. A
    // cache: every change of the counter's state moves version_ on.
    struct Ahead {
        uint64_t version = ~uint64_t{0};
        unsigned ch = 0;
        Cycle from = 0, ovf = 0, match = 0, span = 0;
        bool ovf_level = false, match_level = false;
    };
    uint64_t version_ = 0;
    mutable Ahead ahead_;
    bool flags_jumped_ = false;                 // the last advance() set the flags of periods it jumped over
    bool drive_dirty_ = false;                  // the update changed what drives the outputs (MOE)
    // CCMR decoded (rebuilt whenever it is written, reset or loaded): the output channels in a PWM mode.
    void decode_channels();
    uint8_t pwm_ = 0;
    uint8_t matched_ = 0;                       // channels whose OCxREF a compare match of the current step set
};

}  // namespace ksim
