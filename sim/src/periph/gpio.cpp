/*
 * Models how a port's registers, its peripherals and the outside board together settle the level
 * of 16 pins. Register writes, drive() and af_output() store their part and then call update(),
 * which recomputes the affected pins through port_drive() and compute(), keeps the result in
 * levels_ and tells the listeners of a changed pin. Reads of the input register and level() take
 * levels_ as it stands. What drives the pins may run behind, so the access hook must run before a
 * register is read or written, and the configuration hook after the new levels are in place.
 */
#include "periph/gpio.h"

#include <stdexcept>

namespace ksim {

using regs::Field;

// ---- register tables (RM0090, GPIO registers)

struct Gpio::Layout {
    using Row = regs::Register<GpioReg>;
    // Pull::Reserved, the value 3, falls into the default case of compute(), so such a pin floats
    // unless something drives it.
    static constexpr uint32_t kPullReserved = regs::values({3});
    static constexpr std::string_view kReservedValue = "reserved value; no pull applied";
    static constexpr std::string_view kNoLock = "the lock key sequence is not modelled; nothing is locked";

    static constexpr Field kModer[] = {
        regs::rw("MODER0", 0, 2), regs::rw("MODER1", 2, 2), regs::rw("MODER2", 4, 2), regs::rw("MODER3", 6, 2),
        regs::rw("MODER4", 8, 2), regs::rw("MODER5", 10, 2), regs::rw("MODER6", 12, 2), regs::rw("MODER7", 14, 2),
        regs::rw("MODER8", 16, 2), regs::rw("MODER9", 18, 2), regs::rw("MODER10", 20, 2), regs::rw("MODER11", 22, 2),
        regs::rw("MODER12", 24, 2), regs::rw("MODER13", 26, 2), regs::rw("MODER14", 28, 2),
        regs::rw("MODER15", 30, 2),
    };
    static constexpr Field kOtyper[] = {
        regs::rw("OT0", 0, 1), regs::rw("OT1", 1, 1), regs::rw("OT2", 2, 1), regs::rw("OT3", 3, 1),
        regs::rw("OT4", 4, 1), regs::rw("OT5", 5, 1), regs::rw("OT6", 6, 1), regs::rw("OT7", 7, 1),
        regs::rw("OT8", 8, 1), regs::rw("OT9", 9, 1), regs::rw("OT10", 10, 1), regs::rw("OT11", 11, 1),
        regs::rw("OT12", 12, 1), regs::rw("OT13", 13, 1), regs::rw("OT14", 14, 1), regs::rw("OT15", 15, 1),
    };
    static constexpr Field kOspeedr[] = {
        regs::rw("OSPEEDR0", 0, 2), regs::rw("OSPEEDR1", 2, 2), regs::rw("OSPEEDR2", 4, 2),
        regs::rw("OSPEEDR3", 6, 2), regs::rw("OSPEEDR4", 8, 2), regs::rw("OSPEEDR5", 10, 2),
        regs::rw("OSPEEDR6", 12, 2), regs::rw("OSPEEDR7", 14, 2), regs::rw("OSPEEDR8", 16, 2),
        regs::rw("OSPEEDR9", 18, 2), regs::rw("OSPEEDR10", 20, 2), regs::rw("OSPEEDR11", 22, 2),
        regs::rw("OSPEEDR12", 24, 2), regs::rw("OSPEEDR13", 26, 2), regs::rw("OSPEEDR14", 28, 2),
        regs::rw("OSPEEDR15", 30, 2),
    };
    static constexpr Field kPupdr[] = {
        regs::rw_except("PUPDR0", 0, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR1", 2, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR2", 4, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR3", 6, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR4", 8, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR5", 10, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR6", 12, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR7", 14, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR8", 16, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR9", 18, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR10", 20, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR11", 22, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR12", 24, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR13", 26, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR14", 28, 2, kPullReserved, kReservedValue),
        regs::rw_except("PUPDR15", 30, 2, kPullReserved, kReservedValue),
    };
    // The stored word is not used for reads: get_idr() builds the value from levels_ each time.
    static constexpr Field kIdr[] = {
        regs::ro("IDR0", 0, 1), regs::ro("IDR1", 1, 1), regs::ro("IDR2", 2, 1), regs::ro("IDR3", 3, 1),
        regs::ro("IDR4", 4, 1), regs::ro("IDR5", 5, 1), regs::ro("IDR6", 6, 1), regs::ro("IDR7", 7, 1),
        regs::ro("IDR8", 8, 1), regs::ro("IDR9", 9, 1), regs::ro("IDR10", 10, 1), regs::ro("IDR11", 11, 1),
        regs::ro("IDR12", 12, 1), regs::ro("IDR13", 13, 1), regs::ro("IDR14", 14, 1), regs::ro("IDR15", 15, 1),
    };
    static constexpr Field kOdr[] = {
        regs::rw("ODR0", 0, 1), regs::rw("ODR1", 1, 1), regs::rw("ODR2", 2, 1), regs::rw("ODR3", 3, 1),
        regs::rw("ODR4", 4, 1), regs::rw("ODR5", 5, 1), regs::rw("ODR6", 6, 1), regs::rw("ODR7", 7, 1),
        regs::rw("ODR8", 8, 1), regs::rw("ODR9", 9, 1), regs::rw("ODR10", 10, 1), regs::rw("ODR11", 11, 1),
        regs::rw("ODR12", 12, 1), regs::rw("ODR13", 13, 1), regs::rw("ODR14", 14, 1), regs::rw("ODR15", 15, 1),
    };
    // Bit n sets pin n and bit n + 16 resets it; on_bsrr() relies on this split when it shifts the
    // written word by 16.
    static constexpr Field kBsrr[] = {
        regs::wo("BS0", 0), regs::wo("BS1", 1), regs::wo("BS2", 2), regs::wo("BS3", 3), regs::wo("BS4", 4),
        regs::wo("BS5", 5), regs::wo("BS6", 6), regs::wo("BS7", 7), regs::wo("BS8", 8), regs::wo("BS9", 9),
        regs::wo("BS10", 10), regs::wo("BS11", 11), regs::wo("BS12", 12), regs::wo("BS13", 13), regs::wo("BS14", 14),
        regs::wo("BS15", 15), regs::wo("BR0", 16), regs::wo("BR1", 17), regs::wo("BR2", 18), regs::wo("BR3", 19),
        regs::wo("BR4", 20), regs::wo("BR5", 21), regs::wo("BR6", 22), regs::wo("BR7", 23), regs::wo("BR8", 24),
        regs::wo("BR9", 25), regs::wo("BR10", 26), regs::wo("BR11", 27), regs::wo("BR12", 28), regs::wo("BR13", 29),
        regs::wo("BR14", 30), regs::wo("BR15", 31),
    };
    static constexpr Field kLckr[] = {
        regs::tag("LCK0", 0, 1, kNoLock), regs::tag("LCK1", 1, 1, kNoLock), regs::tag("LCK2", 2, 1, kNoLock),
        regs::tag("LCK3", 3, 1, kNoLock), regs::tag("LCK4", 4, 1, kNoLock), regs::tag("LCK5", 5, 1, kNoLock),
        regs::tag("LCK6", 6, 1, kNoLock), regs::tag("LCK7", 7, 1, kNoLock), regs::tag("LCK8", 8, 1, kNoLock),
        regs::tag("LCK9", 9, 1, kNoLock), regs::tag("LCK10", 10, 1, kNoLock), regs::tag("LCK11", 11, 1, kNoLock),
        regs::tag("LCK12", 12, 1, kNoLock), regs::tag("LCK13", 13, 1, kNoLock), regs::tag("LCK14", 14, 1, kNoLock),
        regs::tag("LCK15", 15, 1, kNoLock), regs::tag("LCKK", 16, 1, kNoLock),
    };
    static constexpr Field kAfrl[] = {
        regs::rw("AFRL0", 0, 4), regs::rw("AFRL1", 4, 4), regs::rw("AFRL2", 8, 4), regs::rw("AFRL3", 12, 4),
        regs::rw("AFRL4", 16, 4), regs::rw("AFRL5", 20, 4), regs::rw("AFRL6", 24, 4), regs::rw("AFRL7", 28, 4),
    };
    // Pin 9 has its function number in bits 4 to 7 here. Gpio::alternate() gets at this register
    // as AFRL plus one slot for pins 8 to 15, so AFRH has to stay directly behind AFRL in GpioReg.
    static constexpr Field kAfrh[] = {
        regs::rw("AFRH8", 0, 4), regs::rw("AFRH9", 4, 4), regs::rw("AFRH10", 8, 4), regs::rw("AFRH11", 12, 4),
        regs::rw("AFRH12", 16, 4), regs::rw("AFRH13", 20, 4), regs::rw("AFRH14", 24, 4), regs::rw("AFRH15", 28, 4),
    };
    // The reset values that differ between ports.
    struct Resets {
        uint32_t moder, ospeedr, pupdr;
    };
    // Builds the same ten rows for each port and fills in only the reset values that differ. A row
    // whose bits can change a pin's level needs a write hook, or levels_ would go stale; OSPEEDR
    // and LCKR have none because no level is worked out from them.
    static constexpr auto rows(Resets r)
    {
        return std::to_array<Row>({
            {.id = MODER, .offset = 0x00, .name = "MODER", .reset = r.moder, .fields = kModer, .on_write = regs::on_write<&Gpio::on_config>},
            {.id = OTYPER, .offset = 0x04, .name = "OTYPER", .fields = kOtyper, .on_write = regs::on_write<&Gpio::on_config>},
            {.id = OSPEEDR, .offset = 0x08, .name = "OSPEEDR", .reset = r.ospeedr, .fields = kOspeedr},   // slew rate only
            {.id = PUPDR, .offset = 0x0C, .name = "PUPDR", .reset = r.pupdr, .fields = kPupdr, .on_write = regs::on_write<&Gpio::on_config>},
            {.id = IDR, .offset = 0x10, .name = "IDR", .fields = kIdr, .get = regs::get<&Gpio::get_idr>},
            {.id = ODR, .offset = 0x14, .name = "ODR", .fields = kOdr, .on_write = regs::on_write<&Gpio::on_odr>},
            {.id = BSRR, .offset = 0x18, .name = "BSRR", .fields = kBsrr, .on_write = regs::on_write<&Gpio::on_bsrr>},
            {.id = LCKR, .offset = 0x1C, .name = "LCKR", .fields = kLckr},
            {.id = AFRL, .offset = 0x20, .name = "AFRL", .fields = kAfrl, .on_write = regs::on_write<&Gpio::on_config>},
            {.id = AFRH, .offset = 0x24, .name = "AFRH", .fields = kAfrh, .on_write = regs::on_write<&Gpio::on_config>},
        });
    }
};

// One constant register table for each distinct set of reset values. For port A, MODER 0xA8000000
// puts the value 2 (alternate) in the fields of pins 13, 14 and 15, and PUPDR 0x64000000 gives
// pins 13 and 15 a pull-up and pin 14 a pull-down. The span 0x28 is ten registers of four bytes.
struct Gpio::Tables {
    // Port A: PA13-PA15 are the debug pins (SWDIO, SWCLK, JTDI); port B: PB3, PB4 (SWO, NJTRST).
    static constexpr auto kA = regs::table<0x28, 10>(Layout::rows({0xA800'0000, 0x0C00'0000, 0x6400'0000}));
    // MODER 0x280 sets pins 3 and 4 to alternate, OSPEEDR 0xC0 gives pin 3 the speed value 3, and
    // PUPDR 0x100 pulls pin 4 up.
    static constexpr auto kB = regs::table<0x28, 10>(Layout::rows({0x0000'0280, 0x0000'00C0, 0x0000'0100}));
    static constexpr auto kOther = regs::table<0x28, 10>(Layout::rows({0, 0, 0}));

    static const regs::Binding& of(char port)
    {
        if (port < 'A' || port > 'I') throw std::invalid_argument(std::string("no GPIO port ") + port);
        if (port == 'A') return regs::bind<Gpio, kA>;
        return port == 'B' ? regs::bind<Gpio, kB> : regs::bind<Gpio, kOther>;
    }
};

Gpio::Gpio(char port, Clock& clock)
    : Block(Tables::of(port)), port_(port), name_(std::string("GPIO") + port), clock_(clock)
{
    // There are no listeners yet, so the levels are filled in directly instead of through
    // update().
    for (unsigned p = 0; p < 16; ++p) levels_[p] = compute(p);
}

// Goes through update() rather than writing levels_, so listeners hear of pins that move because
// their mode or pull fell back to the reset value. The configuration hook comes last and finds
// registers and levels already settled.
void Gpio::reset()
{
    reset_registers();
    update(0xFFFF, clock_.now());
    if (config_changed_) config_changed_(hook_ctx_, *this, clock_.now());
}

// What the port itself puts on the pin, or nullopt when it leaves the pin alone. That covers input
// and analog mode, and also an open-drain output at high: such an output can only pull low, so a 1
// leaves the level to an external part or the pull resistor.
inline std::optional<bool> Gpio::port_drive(unsigned pin) const
{
    switch (mode(pin)) {
    case PinMode::Output: {
        const bool high = (odr() >> pin) & 1;
        if (open_drain(pin) && high) return std::nullopt;
        return high;
    }
    case PinMode::Alternate: {
        // The stored level is that of the function selected now; af_output() keeps levels for the
        // other functions too.
        const auto& out = af_[pin][alternate(pin)];
        if (!out) return std::nullopt;   // no peripheral output on this function
        if (open_drain(pin) && *out) return std::nullopt;
        return out;
    }
    default: return std::nullopt;
    }
}

std::optional<bool> Gpio::compute(unsigned pin) const { return compute(pin, port_drive(pin)); }

// Takes the first source that has a value: the port's own drive, then the external part, then the
// pull. When port and part disagree, the port's level is the one that is seen. With an open-drain
// output at 1, no external part and a pull-up, `own` is empty and the result is high.
std::optional<bool> Gpio::compute(unsigned pin, std::optional<bool> own) const
{
    if (own) return own;
    if (external_[pin]) return external_[pin];
    if (mode(pin) == PinMode::Analog) return std::nullopt;   // pulls are cut off in analog mode
    switch (pull(pin)) {
    case Pull::Up: return true;
    case Pull::Down: return false;
    default: return std::nullopt;
    }
}

std::optional<bool> Gpio::level(unsigned pin) const { return levels_[pin]; }

// The path for a mask without any listened pin: it stores the new levels without comparing them to
// the old ones, as there is nobody to tell.
void Gpio::settle_levels(uint32_t pins)
{
    // Clears the lowest set bit on each round, so only pins in the mask cost time: 0b1010 visits
    // pin 1, then pin 3.
    for (; pins != 0; pins &= pins - 1) {
        const unsigned p = static_cast<unsigned>(__builtin_ctz(pins));
        const auto own = port_drive(p);
        if (own && external_[p] && *own != *external_[p]) [[unlikely]] contend(p);
        levels_[p] = compute(p, own);
    }
}

// Does the work of settle_levels() and also calls the listeners of each pin whose level really
// changed, lowest pin first. Going from driven low to floating counts as a change, since nullopt
// differs from false.
void Gpio::update_told(uint32_t pins, Cycle when)
{
    for (; pins != 0; pins &= pins - 1) {
        const unsigned p = static_cast<unsigned>(__builtin_ctz(pins));
        const auto own = port_drive(p);
        if (own && external_[p] && *own != *external_[p]) [[unlikely]] contend(p);
        const auto lv = compute(p, own);
        if (lv == levels_[p]) continue;
        // Stored before the calls, so a listener that asks level() gets the new value. The loop
        // runs over sinks_ itself, so a listener must not add another one from inside its call.
        levels_[p] = lv;
        for (const Sink& l : sinks_)
            if ((l.pins >> p) & 1u) l.fn(l.ctx, port_, p, lv, when);
    }
}

// Runs at each evaluation that finds the two sides apart. A conflict that lasts is therefore
// counted and reported again whenever the pin is evaluated again.
void Gpio::contend(unsigned pin)
{
    ++contentions_;
    report(gpio_diag::Contention, std::string("P") + port_ + std::to_string(pin));
}

// Latest only takes hold on pins nobody listened to before; one listener of another kind clears it
// for good. If pin 3 already has an AtTime listener, a later Latest one leaves its bit in latest_
// clear. This test needs the old listened_, so the mask is extended only afterwards.
void Gpio::listen(uint16_t pins, PinFn fn, void* ctx, PinWatch watch)
{
    // A pin is latest-only while every listener it has watches it so.
    if (watch == PinWatch::Latest) latest_ = static_cast<uint16_t>(latest_ | (pins & ~listened_));
    else latest_ = static_cast<uint16_t>(latest_ & ~pins);
    sinks_.push_back({pins, fn, ctx});
    listened_ = static_cast<uint16_t>(listened_ | pins);
    if (watch == PinWatch::AtTime) at_time_ = static_cast<uint16_t>(at_time_ | pins);
    // A new listener can change how promptly a pin must be kept up, so the chip is told just as
    // for a configuration change.
    if (config_changed_) config_changed_(hook_ctx_, *this, clock_.now());
}

void Gpio::set_hooks(PortHook before_access, PortHook config_changed, void* ctx, const uint16_t* access_gate)
{
    before_access_ = before_access;
    config_changed_ = config_changed;
    hook_ctx_ = ctx;
    access_gate_ = access_gate;
}

// The hook comes first so that a read of the input data sees levels brought up to the present.
std::optional<uint32_t> Gpio::read(uint32_t offset, unsigned size)
{
    run_access_hook();
    return Block::read(offset, size);
}

// What drives the pins catches up under the old configuration before the write changes it; the
// other way round, earlier edges would be judged by the new mode or function.
bool Gpio::write(uint32_t offset, uint32_t value, unsigned size)
{
    run_access_hook();
    return Block::write(offset, value, size);
}

// Wraps the function object for listen(), which takes a plain function pointer and a context. The
// context is the address of the element in functions_, so that container must keep its elements in
// place as it grows; a std::list does, a vector would not.
void Gpio::on_change(Listener l)
{
    listen(0xFFFF, [](void* f, char, unsigned pin, std::optional<bool> level, Cycle when) {
        (*static_cast<Listener*>(f))(pin, level, when);
    }, &functions_.emplace_back(std::move(l)));
}

void Gpio::drive(unsigned pin, std::optional<bool> level, Cycle when)
{
    // A timer's output on a pin only latest-edge listeners hear may lag: it catches up before the part drives
    // the pin, and what it must tell follows (a part against it makes every edge count).
    const bool lagging = before_access_ && access_gate_ && ((*access_gate_ >> pin) & 1u) && ((latest_ >> pin) & 1u);
    if (lagging) before_access_(hook_ctx_, *this, when);
    // Passing nullopt releases the pin, and update() then falls back to the port's drive or the
    // pull. The index is not checked, so `pin` must be 0 to 15.
    external_[pin] = level;
    update(1u << pin, when);
    if (lagging && config_changed_) config_changed_(hook_ctx_, *this, when);
}

// The level is kept even while the pin is not using this function. When firmware later selects it,
// on_config() recomputes the pin and finds the current output at once. An unchanged level returns
// early and costs no evaluation.
void Gpio::af_output(unsigned pin, unsigned af, bool level, Cycle when)
{
    if (af_[pin][af] == level) return;
    af_[pin][af] = level;
    if (mode(pin) == PinMode::Alternate && alternate(pin) == af) update(1u << pin, when);
}

// The input Schmitt trigger is off in analog mode; a floating input reads as low here.
uint32_t Gpio::get_idr(unsigned) const
{
    uint32_t idr = 0;
    for (unsigned p = 0; p < 16; ++p)
        if (mode(p) != PinMode::Analog && levels_[p].value_or(false)) idr |= 1u << p;
    return idr;
}

// Mode, type, pull and function writes all come here, and any of the 16 pins may be affected, so
// all are evaluated again before the hook hears of the change.
void Gpio::on_config(const regs::WriteEvent&)
{
    update(0xFFFF, clock_.now());
    if (config_changed_) config_changed_(hook_ctx_, *this, clock_.now());
}

// Only output bits that differ are evaluated. Changing 0x0005 to 0x0006 gives the mask 0x0003,
// pins 0 and 1.
void Gpio::on_odr(const regs::WriteEvent& w) { update(w.value ^ w.old, clock_.now()); }

void Gpio::on_bsrr(const regs::WriteEvent& w)
{
    // Set bits win over reset bits.
    const uint32_t old = reg(ODR);
    // With 0x0001 in ODR, writing 0x00010002 clears bit 0 and sets bit 1, leaving 0x0002. Writing
    // 0x00010001 leaves bit 0 set, because the set half is ORed in after the clearing.
    reg(ODR) = (old & ~(w.written >> 16)) | (w.written & 0xFFFF);
    // ODR was changed in place here, so this update does the job on_odr() has for a direct write.
    update(reg(ODR) ^ old, clock_.now());
}

// The listeners and hooks are the board's wiring; what they were told stays told.
void Gpio::walk_state(StateWalker& w)
{
    walk_registers(w);
    w("external", external_);
    w("af", af_);
    // Levels are walked as data too, so this method need not call update() after a load, which
    // would announce the restored levels to listeners as new edges.
    w("levels", levels_);
    w("contentions", contentions_);
}

}  // namespace ksim
