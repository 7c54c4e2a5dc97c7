#include "chip/stm32f407.h"

#include <stdexcept>
#include <string>

namespace ksim {

namespace {

using Chip = Stm32f407;

// ---- Memory map: every register block, its window, the clock-enable bits that clock it (any of them; none:
// always clocked) and the NVIC line its interrupt request drives. A block the chip model names (its timers,
// converters, ports) is reached through `part`; any other is made by `make` and owned by the chip, so a new
// peripheral model is its own file and one row here. ----------------------------------------------------------

struct Block {
    const char* name;
    uint32_t base;
    uint32_t size;
    Peripheral& (*part)(Chip&);                    // a block the chip holds as a member
    std::unique_ptr<Peripheral> (*make)(Chip&);    // or one it makes from this row
    std::array<std::optional<ClockEnable>, 3> clocks;
    int irq = -1;                                  // device interrupt number; -1: none routed
};

template <char P>
Peripheral& port(Chip& c) { return c.gpio(P); }

constexpr ClockEnable ahb1(uint8_t bit) { return {EnableReg::AHB1ENR, bit}; }
constexpr ClockEnable apb1(uint8_t bit) { return {EnableReg::APB1ENR, bit}; }
constexpr ClockEnable apb2(uint8_t bit) { return {EnableReg::APB2ENR, bit}; }
namespace irq = stm32f407::irq;
namespace base = stm32f407::base;

const Block kBlocks[] = {
    {"SCS", base::SCS, 0x1000, [](Chip& c) -> Peripheral& { return c.scs; }, nullptr, {}},
    {"RCC", base::RCC, 0x400, [](Chip& c) -> Peripheral& { return c.rcc; }, nullptr, {}},
    {"FLASH", base::FLASH_IF, 0x400, [](Chip& c) -> Peripheral& { return c.flash; }, nullptr, {}},
    {"PWR", base::PWR, 0x400, [](Chip& c) -> Peripheral& { return c.pwr; }, nullptr, {apb1(28)}},
    {"GPIOA", base::gpio('A'), 0x400, port<'A'>, nullptr, {ahb1(0)}},
    {"GPIOB", base::gpio('B'), 0x400, port<'B'>, nullptr, {ahb1(1)}},
    {"GPIOC", base::gpio('C'), 0x400, port<'C'>, nullptr, {ahb1(2)}},
    {"GPIOD", base::gpio('D'), 0x400, port<'D'>, nullptr, {ahb1(3)}},
    {"GPIOE", base::gpio('E'), 0x400, port<'E'>, nullptr, {ahb1(4)}},
    {"GPIOH", base::gpio('H'), 0x400, port<'H'>, nullptr, {ahb1(7)}},
    {"TIM1", base::TIM1, 0x400, [](Chip& c) -> Peripheral& { return c.tim1; }, nullptr, {apb2(0)}, irq::TIM1_UP_TIM10},
    {"TIM4", base::TIM4, 0x400, [](Chip& c) -> Peripheral& { return c.tim4; }, nullptr, {apb1(2)}, irq::TIM4},
    {"ADC1", base::ADC1, 0x100, [](Chip& c) -> Peripheral& { return c.adc1; }, nullptr, {apb2(8)}},
    {"ADC2", base::ADC2, 0x100, [](Chip& c) -> Peripheral& { return c.adc2; }, nullptr, {apb2(9)}},
    // The common registers are clocked with any of the converters; the converters share one interrupt line.
    {"ADC_COMMON", base::ADC_COMMON, 0x100, [](Chip& c) -> Peripheral& { return c.adc_common; }, nullptr,
     {apb2(8), apb2(9), apb2(10)}, irq::ADC},
};

// ---- Internal signals ---------------------------------------------------------------------------------------------

// Timer trigger chain: the master's TRGO is the slave's internal trigger ITRn (TIM1: ITR3 = TIM4;
// TIM4: ITR0 = TIM1).
struct TriggerLink { unsigned master, slave, itr; };
constexpr TriggerLink kTriggers[] = {{1, 4, 0}, {4, 1, 3}};

// Converter regular-group triggers taken from a timer's OCxREF.
struct ConverterTrigger { unsigned timer, channel; AdcTrigger source; };
constexpr ConverterTrigger kConverterTriggers[] = {
    {1, 1, AdcTrigger::Tim1Cc1},
    {1, 2, AdcTrigger::Tim1Cc2},
    {1, 3, AdcTrigger::Tim1Cc3},
    {4, 4, AdcTrigger::Tim4Cc4},
};

// Timer channel outputs on their alternate-function pins (TIM1: AF1, TIM4: AF2).
struct AfRoute { unsigned timer, channel; Pin pin; unsigned af; };
constexpr AfRoute kAfRoutes[] = {
    {1, 1, {'A', 8}, 1},  {1, 1, {'E', 9}, 1},  {1, 2, {'A', 9}, 1},  {1, 2, {'E', 11}, 1},
    {1, 3, {'A', 10}, 1}, {1, 3, {'E', 13}, 1}, {1, 4, {'A', 11}, 1}, {1, 4, {'E', 14}, 1},
    {4, 1, {'B', 6}, 2},  {4, 1, {'D', 12}, 2}, {4, 2, {'B', 7}, 2},  {4, 2, {'D', 13}, 2},
    {4, 3, {'B', 8}, 2},  {4, 3, {'D', 14}, 2}, {4, 4, {'B', 9}, 2},  {4, 4, {'D', 15}, 2},
};
static_assert([] {
    for (const AfRoute& r : kAfRoutes)
        if (r.timer != 1 && r.timer != 4) return false;
    return true;
}(), "the chip models TIM1 and TIM4 only");

// Analog inputs ADC12_IN0..15 (channels 16-18 are internal: temperature, VREFINT, VBAT).
constexpr Pin kAdcPins[] = {
    {'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 5}, {'A', 6}, {'A', 7},
    {'B', 0}, {'B', 1}, {'C', 0}, {'C', 1}, {'C', 2}, {'C', 3}, {'C', 4}, {'C', 5},
};

}  // namespace

Stm32f407::Stm32f407(Config cfg)
    : bus(diag), scs(clock, sched, ex), rcc(Rcc::Config{cfg.hse_hz}, clock, sched),
      tim1(Timer::Config{"TIM1", true, Apb::Apb2}, clock, sched, rcc),
      tim4(Timer::Config{"TIM4", false, Apb::Apb1}, clock, sched, rcc), adc1("ADC1", 1, clock, sched, rcc),
      adc2("ADC2", 2, clock, sched, rcc), adc_common(adc1, adc2, nullptr, rcc),
      cpu_(make_cpu(cfg.cpu, Cpu::Wiring{clock, sched, bus, ex, scs, flash, stm32f407::kMemory}))
{
    sched.bind_clock(clock);
    diag.bind_clock(clock);
    for (size_t i = 0; i < ports.size(); ++i) ports[i] = std::make_unique<Gpio>(kPorts[i], clock);
    map_blocks();
    route_signals();
}

void Stm32f407::no_port(char port) { throw std::out_of_range(std::string("no port ") + port); }

Timer& Stm32f407::timer(unsigned n)
{
    if (n == 1) return tim1;
    if (n == 4) return tim4;
    throw std::out_of_range("no timer TIM" + std::to_string(n));
}

void Stm32f407::map_blocks()
{
    for (const Block& b : kBlocks) {
        Peripheral* p = nullptr;
        if (b.part) {
            p = &b.part(*this);
        } else {
            blocks_.push_back(b.make(*this));
            p = blocks_.back().get();
        }
        if (p->name() != b.name) throw std::logic_error(std::string("memory map row ") + b.name + " holds " + std::string(p->name()));
        Bus::ClockGate gate;
        for (const auto& c : b.clocks) {
            if (!c) continue;
            if (gate.enables && gate.enables != rcc.enables(c->reg))
                throw std::logic_error(std::string("memory map row ") + b.name + ": clock enables in two registers");
            gate.enables = rcc.enables(c->reg);
            gate.mask |= 1u << c->bit;
        }
        bus.map(b.base, b.size, *p, gate);
        if (b.irq >= 0)
            p->on_irq = [this, irq = static_cast<unsigned>(b.irq)](bool level, Cycle when) { irq_line(irq, level, when); };
    }
}

void Stm32f407::route_signals()
{
    // A clock the chip cannot make ends the run as a firmware fault at the instruction that asked for it.
    rcc.on_unsupported = [this](const std::string& why) {
        cpu_->halt("unsupported clock configuration: " + why,
                   diag.access_pc().value_or(cpu_->reg(CoreReg::PC)));
    };
    rcc.on_change([this](Cycle when) {
        tim1.clocks_changed(when);
        tim4.clocks_changed(when);
        adc_common.clocks_changed(when);
    });

    for (const TriggerLink& l : kTriggers) timer(l.master).link_slave(timer(l.slave), l.itr);

    for (unsigned t : {1u, 4u}) {
        uint8_t channels = 0;
        for (const ConverterTrigger& c : kConverterTriggers) {
            if (c.timer != t) continue;
            channels = static_cast<uint8_t>(channels | 1u << (c.channel - 1));
            adc_common.link_trigger(c.source, timer(t).ref_train(c.channel));
        }
        timer(t).link_refs(channels, adc_common, &Stm32f407::ref_pushed, this);
        timer(t).link_outputs(*this);
    }
    for (size_t k = 0; k < std::size(kAfRoutes); ++k) {
        const AfRoute& r = kAfRoutes[k];
        port_routes_[static_cast<size_t>(r.pin.port - 'A')].push_back(static_cast<uint8_t>(k));
        output_routes_[output_slot(r.timer, r.channel)].push_back({&gpio(r.pin.port), static_cast<uint8_t>(r.pin.pin), static_cast<uint8_t>(r.af)});
    }
    for (const auto& p : ports)   // a port no timer drives has nothing to catch up before an access
        p->set_hooks(&Stm32f407::port_access, &Stm32f407::port_config, this, &af_driven_[static_cast<size_t>(p->port() - 'A')]);

    adc1.analog = [this](unsigned ch, Cycle when) { return analog(ch, when); };
    adc2.analog = [this](unsigned ch, Cycle when) { return analog(ch, when); };

    scs.on_interrupt_change = [this] { cpu_->exceptions_changed(); };
    // The reset happens outside the write that asks for it: at the core's next instruction boundary.
    scs.on_system_reset = [this] {   // the SCS reports the request
        reset_requested_ = true;
        cpu_->request_stop();
    };
    scs.systick().on_request = [this](Cycle) { cpu_->exceptions_changed(); };
}

void Stm32f407::ref_pushed(void* chip, const Timer& t, unsigned ch, bool level, Cycle when)
{
    auto* c = static_cast<Stm32f407*>(chip);
    const unsigned n = c->number(t);
    for (const ConverterTrigger& r : kConverterTriggers)
        if (r.timer == n && r.channel == ch) c->adc_common.trigger(r.source, level, when);
}

void Stm32f407::output(const Timer& t, unsigned ch, bool level, Cycle when)
{
    for (const PinRoute& r : output_routes_[output_slot(number(t), ch)]) r.port->af_output(r.pin, r.af, level, when);
}

// A pin listened to at its time needs each change then; one only looked at, each change before the look.
TimerRoutes::Need Stm32f407::output_need(const Timer& t, unsigned ch) const
{
    const unsigned n = number(t);
    Need need = Need::LevelOnly;
    for (const AfRoute& r : kAfRoutes) {
        if (r.timer != n || r.channel != ch) continue;
        const Gpio& g = gpio(r.pin.port);
        if (g.mode(r.pin.pin) != PinMode::Alternate || g.alternate(r.pin.pin) != r.af) continue;
        if (g.listened_at_time(r.pin.pin)) return Need::AtTime;
        if (!g.listened(r.pin.pin)) continue;
        // The edges of a push-pull pin nothing else drives are the output's own: worked out when looked at.
        const bool latest = g.listened_latest_only(r.pin.pin) && !g.open_drain(r.pin.pin) && !g.driven_externally(r.pin.pin);
        if (!latest) need = Need::EveryEdge;
        else if (need == Need::LevelOnly) need = Need::Latest;
    }
    return need;
}

// Before an access to a port, the timers driving its pins catch up with the access.
void Stm32f407::port_access(void* chip, Gpio& port, Cycle when)
{
    auto* c = static_cast<Stm32f407*>(chip);
    const auto p = static_cast<size_t>(port.port() - 'A');
    if (!c->af_driven_[p]) return;
    for (const uint8_t k : c->port_routes_[p]) {
        const AfRoute& r = kAfRoutes[k];
        if ((c->af_driven_[p] >> r.pin.pin) & 1u) c->timer(r.timer).catch_up(when);
    }
}

// A port's pins changed function or listeners: what the timers must tell at its time changes with them.
void Stm32f407::port_config(void* chip, Gpio& port, Cycle when)
{
    auto* c = static_cast<Stm32f407*>(chip);
    c->route_port(port);
    c->tim1.outputs_changed(when);
    c->tim4.outputs_changed(when);
}

void Stm32f407::route_port(const Gpio& port)
{
    const auto p = static_cast<size_t>(port.port() - 'A');
    uint16_t driven = 0;
    af_route_[p].fill(0);
    for (const uint8_t k : port_routes_[p]) {
        const AfRoute& r = kAfRoutes[k];
        if (port.mode(r.pin.pin) != PinMode::Alternate || port.alternate(r.pin.pin) != r.af) continue;
        driven = static_cast<uint16_t>(driven | 1u << r.pin.pin);
        af_route_[p][r.pin.pin] = static_cast<uint8_t>(k + 1);
    }
    af_driven_[p] = driven;
}

size_t Stm32f407::recent_edges(Pin pin, Cycle since, Cycle when, std::span<Timer::OutputEdge> out)
{
    const auto p = static_cast<size_t>(pin.port - 'A');
    const uint8_t k = p < af_route_.size() && pin.pin < 16 ? af_route_[p][pin.pin] : 0;
    if (k == 0) return 0;   // no timer drives it: all told
    const AfRoute& r = kAfRoutes[k - 1];
    Timer& t = r.timer == 1 ? tim1 : tim4;   // the routes' timers
    if (!t.output_latest(r.channel)) return 0;   // caught up before the sample
    if (const auto n = t.output_edges(r.channel, since, when, out)) return *n;
    t.catch_up(when);   // not from the pattern: told now
    return 0;
}

void Stm32f407::catch_up_outputs(Cycle when, bool all)
{
    for (Timer* t : {&tim1, &tim4}) {
        if (all) t->catch_up_idle(when);
        else if (t->outputs_looked_at()) t->catch_up(when);
    }
}

void Stm32f407::on_pin(PinListener l)
{
    PinListener* f = &pin_listeners_.emplace_back(std::move(l));
    for (const auto& p : ports)
        p->listen(0xFFFF, [](void* ctx, char port, unsigned pin, std::optional<bool> level, Cycle when) {
            (*static_cast<PinListener*>(ctx))(Pin{port, pin}, level, when);
        }, f);
}

void Stm32f407::irq_line(unsigned irq, bool level, Cycle when)
{
    const bool rising = level && !ex.line.test(irq);
    ex.set_line(irq, level);
    if (!level) return;
    cpu_->exceptions_changed();
    if (rising && on_irq_request) on_irq_request(irq, when);
}

// The code a converter gets from an input channel: a pin the port drives as an output reads its own
// level; otherwise whatever the board puts on the pin.
uint16_t Stm32f407::analog(unsigned channel, Cycle when)
{
    if (channel >= std::size(kAdcPins)) return 0;
    const Pin pin = kAdcPins[channel];
    catch_up_outputs(when, false);   // what the board's parts look at on the pins, up to the sample
    const Gpio& g = gpio(pin.port);
    if (g.mode(pin.pin) == PinMode::Output) return g.level(pin.pin).value_or(false) ? 4095 : 0;
    return analog_ ? analog_(analog_ctx_, pin, when) : 0;
}

void Stm32f407::load(const ElfImage& image) { cpu_->load(image.segments()); }

void Stm32f407::reset() { cpu_->reset(); }

void Stm32f407::system_reset()
{
    bus.for_each_block([](uint32_t, uint32_t, Peripheral& p) { p.reset(); });
    ex = ExceptionState{};
    cpu_->reset();
    ++system_resets_;
}

StopReason Stm32f407::run(Cycle end)
{
    for (;;) {
        const StopReason r = cpu_->run(end);
        catch_up_outputs(clock.now(), true);   // the pins as they are now, for whoever looks between runs
        if (!reset_requested_ || r != StopReason::StopRequested) return r;
        reset_requested_ = false;
        system_reset();
        if (clock.now() >= end) return StopReason::TimeReached;
    }
}

void Stm32f407::walk_state(StateWalker& w)
{
    w.section("clock", [&] { clock.walk_state(w); });
    w.section("scheduler", [&] { sched.walk_state(w); });
    w.section("core", [&] { cpu_->walk_state(w); });
    w.section("exceptions", [&] { ex.walk_state(w); });
    w.section("diagnostics", [&] { diag.walk_state(w); });
    w.section("bus", [&] { bus.walk_state(w); });
    Peripheral* parts[] = {&scs, &rcc, &flash, &pwr, &tim1, &tim4, &adc1, &adc2, &adc_common};
    for (Peripheral* p : parts) w.section(p->name(), [&] { p->walk_state(w); });
    for (auto& p : ports) w.section(p->name(), [&] { p->walk_state(w); });
    for (auto& p : blocks_) w.section(p->name(), [&] { p->walk_state(w); });
    w("af_driven", af_driven_);
    if (w.loading())
        for (const auto& p : ports) route_port(*p);   // the routes follow the ports' registers
    w("reset_requested", reset_requested_);
    w("system_resets", system_resets_);
}

void Stm32f407::replan_listeners()
{
    tim1.replan_listeners(clock.now());
    tim4.replan_listeners(clock.now());
}

}  // namespace ksim
