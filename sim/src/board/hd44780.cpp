#include "board/hd44780.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace ksim {

namespace {

constexpr double kNominalOscHz = 270e3;      // the datasheet's execution times are for fcp = 270 kHz
constexpr Picos kExecShort = 37'000'000;     // 37 us: most instructions and data writes
constexpr Picos kExecLong = 1'520'000'000;   // 1.52 ms: Clear Display, Return Home
constexpr Picos kPicosPerNs = 1000;
constexpr Picos kPicosPerUs = 1'000'000;

// Initialisation by instruction: the waits after the first and the second Function Set 0x3.
constexpr Picos kInitWait1 = 4'100'000'000;   // more than 4.1 ms
constexpr Picos kInitWait2 = 100'000'000;     // more than 100 us
// Times of power-on the model accepts (far beyond any run, and free of overflow in the sums below).
constexpr int64_t kPowerOnLimit = int64_t{1} << 60;

constexpr uint8_t kBlank = 0x20;
constexpr unsigned kCellsPerLine2 = 40;   // DDRAM cells per line in 2-line mode
constexpr unsigned kCells1 = 80;          // DDRAM cells in 1-line mode

// "123 ns", or "12.5 ns" when the interval is not a whole number of ns.
std::string ns_text(Picos ps)
{
    char buf[48];
    if (ps % kPicosPerNs == 0)
        std::snprintf(buf, sizeof buf, "%llu ns", static_cast<unsigned long long>(ps / kPicosPerNs));
    else
        std::snprintf(buf, sizeof buf, "%.3f ns", static_cast<double>(ps) / 1e3);
    return buf;
}

std::string us_text(Picos ps)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(ps) / static_cast<double>(kPicosPerUs));
    return buf;
}

std::string ms_text(int64_t ps)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(ps) * 1e-9);
    return buf;
}

std::string hex2(uint8_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(v));
    return buf;
}

std::string short_text(const char* param, const char* what, Picos measured, uint32_t required_ns)
{
    return std::string(param) + ": " + what + " " + ns_text(measured) + " < " +
           ns_text(Picos{required_ns} * kPicosPerNs);
}

// UTF-8 encoding of one code point.
std::string utf8(char32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// A00 ROM, codes 0xE0-0xFF (Greek letters, umlauts, descender letters, symbols). 0 = no single
// Unicode character fits the glyph; shown as '?'.
constexpr std::array<char32_t, 32> kRomE0 = {
    U'\u03B1', U'\u00E4', U'\u03B2', U'\u03B5', U'\u03BC', U'\u03C3', U'\u03C1', U'g',
    U'\u221A', 0,         U'j',      U'\u02E3', U'\u00A2', 0,         U'\u00F1', U'\u00F6',
    U'p',      U'q',      U'\u03B8', U'\u221E', U'\u03A9', U'\u00FC', U'\u03A3', U'\u03C0',
    0,         U'y',      U'\u5343', U'\u4E07', U'\u5186', U'\u00F7', U' ',      U'\u2588',
};

}  // namespace

Hd44780::Hd44780() : Hd44780(Config{}) {}

Hd44780::Hd44780(const Config& cfg) : cfg_(cfg)
{
    if (!std::isfinite(cfg_.osc_hz) || cfg_.osc_hz <= 0)
        throw std::invalid_argument("Hd44780: oscillator frequency must be positive");
    if (cfg_.power_on_ps && (*cfg_.power_on_ps > kPowerOnLimit || *cfg_.power_on_ps < -kPowerOnLimit))
        throw std::invalid_argument("Hd44780: power-on time out of range");
    // Internal reset done: 8-bit, 1 line, display off, DDRAM blank, AC 0, increment, no shift.
    st_.ddram.fill(kBlank);
}

std::string Hd44780::glyph(uint8_t code)
{
    if (code < 0x10) return utf8(U'\u25AF');   // CGRAM pattern (0x08-0x0F mirror 0x00-0x07)
    if (code == 0x5C) return utf8(U'\u00A5');
    if (code == 0x7E) return utf8(U'\u2192');
    if (code == 0x7F) return utf8(U'\u2190');
    if (code >= 0x20 && code < 0x7E) return std::string(1, static_cast<char>(code));
    if (code >= 0xA1 && code <= 0xDF) return utf8(U'\uFF61' + (code - 0xA1));   // JIS X 0201 kana
    if (code >= 0xE0) {
        char32_t c = kRomE0[code - 0xE0];
        return c ? utf8(c) : std::string("?");
    }
    return " ";   // 0x10-0x1F, 0x80-0xA0: no pattern in this ROM
}

Picos Hd44780::exec_time(Picos nominal_ps) const
{
    return static_cast<Picos>(std::llround(static_cast<double>(nominal_ps) * kNominalOscHz / cfg_.osc_hz));
}

bool Hd44780::ready(Picos t) const
{
    if (!cfg_.power_on_ps) return true;
    return static_cast<int64_t>(t) >= *cfg_.power_on_ps + static_cast<int64_t>(kInternalReset);
}

void Hd44780::report(Picos t, LcdRule rule, std::string what)
{
    if (diag_) {
        const std::string_view kind = rule == LcdRule::Busy ? kBusy : rule == LcdRule::Protocol ? kProtocol : kTiming;
        diag_->report(kSource, kind, what);
    }
    violations_.push_back(LcdViolation{t, std::move(what), rule});
}

void Hd44780::ignored(Picos t, bool rs, uint8_t data)
{
    if (!diag_) return;
    const int64_t on = *cfg_.power_on_ps;   // only without power or in the internal reset
    std::string what = "write " + hex2(data) + " RS=" + (rs ? "1" : "0") + " ignored: ";
    if (static_cast<int64_t>(t) < on)
        what += "no supply yet (VCC reaches 4.5 V at " + ms_text(on) + ")";
    else
        what += "internal reset until " + ms_text(on + static_cast<int64_t>(kInternalReset));
    diag_->report(kSource, kIgnored, std::move(what));
}

void Hd44780::check_init_waits(Picos t, bool rs, uint8_t data)
{
    const bool function_set_8 = !rs && (data & 0xF0) == 0x30;
    auto waited = [&](Picos needed, const char* which) {
        if (t - init_last_ <= needed)
            report(t, LcdRule::InitWait,
                   std::string("init: wait after the ") + which + " Function Set 0x3 " + us_text(t - init_last_) +
                       ", needs more than " + us_text(needed));
    };
    // Initialisation by instruction starts with the first write, a 0x3; anything else is not one.
    switch (init_step_) {
    case InitStep::FirstWrite:
        init_step_ = function_set_8 ? InitStep::AfterFirst : InitStep::Done;
        break;
    case InitStep::AfterFirst:
        waited(kInitWait1, "first");
        init_step_ = function_set_8 ? InitStep::AfterSecond : InitStep::Done;
        break;
    case InitStep::AfterSecond:
        waited(kInitWait2, "second");
        init_step_ = InitStep::Done;
        break;
    case InitStep::Done: return;
    }
    init_last_ = t;
}

void Hd44780::bus(Picos t, const LcdBus& pins)
{
    if (t < now_) throw std::invalid_argument("Hd44780::bus: time went backwards");
    now_ = t;

    const bool rise = !pins_.e && pins.e;
    const bool fall = pins_.e && !pins.e;
    const bool rs_change = pins_.rs != pins.rs || pins_.rw != pins.rw;
    const uint8_t data_mask = st_.eight_bit ? 0xFF : 0xF0;
    const bool data_change = ((pins_.data ^ pins.data) & data_mask) != 0;

    // An edge latches what was on the bus before this call; RS or data moving in the same instant
    // counts as a change right at the edge (zero setup or hold).
    if (rise) edge_rise(t);
    if (fall) edge_fall(t);
    pins_ = pins;
    if (rs_change) rs_changed(t);
    if (data_change) data_changed(t);
}

void Hd44780::edge_rise(Picos t)
{
    const Timing& tm = cfg_.timing;
    if (has_rise_ && t - last_rise_ < Picos{tm.tcyc_e} * kPicosPerNs)
        report(t, LcdRule::CycleTime, short_text("tcycE", "enable cycle time", t - last_rise_, tm.tcyc_e));
    if (has_rs_change_ && t - last_rs_change_ < Picos{tm.t_as} * kPicosPerNs)
        report(t, LcdRule::AddressSetup,
               short_text("tAS", "RS/RW setup before E rise", t - last_rs_change_, tm.t_as));
    has_rise_ = true;
    last_rise_ = t;
    rs_moved_while_high_ = false;
}

void Hd44780::edge_fall(Picos t)
{
    const Timing& tm = cfg_.timing;
    if (t - last_rise_ < Picos{tm.pw_eh} * kPicosPerNs)
        report(t, LcdRule::PulseWidth, short_text("PWEH", "enable pulse width", t - last_rise_, tm.pw_eh));
    if (has_data_change_ && t - last_data_change_ < Picos{tm.t_dsw} * kPicosPerNs)
        report(t, LcdRule::DataSetup,
               short_text("tDSW", "data setup before E fall", t - last_data_change_, tm.t_dsw));
    has_fall_ = true;
    last_fall_ = t;
    rs_hold_checked_ = false;
    data_hold_checked_ = false;
    strobe(t, pins_.rs, pins_.rw, pins_.data);
}

void Hd44780::rs_changed(Picos t)
{
    has_rs_change_ = true;
    last_rs_change_ = t;
    if (pins_.e) {
        // The level latched at the fall was not set up before the rise.
        if (!rs_moved_while_high_)
            report(t, LcdRule::AddressSetup,
                   "tAS: RS/RW changed while E high (" + ns_text(t - last_rise_) + " after E rose), needs " +
                       ns_text(Picos{cfg_.timing.t_as} * kPicosPerNs) + " before E rises");
        rs_moved_while_high_ = true;
        return;
    }
    if (has_fall_ && !rs_hold_checked_ && t - last_fall_ < Picos{cfg_.timing.t_ah} * kPicosPerNs)
        report(t, LcdRule::AddressHold,
               short_text("tAH", "RS/RW hold after E fall", t - last_fall_, cfg_.timing.t_ah));
    rs_hold_checked_ = true;
}

void Hd44780::data_changed(Picos t)
{
    has_data_change_ = true;
    last_data_change_ = t;
    if (pins_.e) return;   // judged by tDSW at the coming fall
    if (has_fall_ && !data_hold_checked_ && t - last_fall_ < Picos{cfg_.timing.t_h} * kPicosPerNs)
        report(t, LcdRule::DataHold, short_text("tH", "data hold after E fall", t - last_fall_, cfg_.timing.t_h));
    data_hold_checked_ = true;
}

void Hd44780::strobe(Picos t, bool rs, bool rw, uint8_t data)
{
    const bool powered = !cfg_.power_on_ps || static_cast<int64_t>(t) >= *cfg_.power_on_ps;
    if (powered && !rw) check_init_waits(t, rs, data);
    if (!ready(t)) {
        ignored(t, rs, data);
        return;
    }
    if (rw) {
        // Nothing on this board reads the controller; keep the nibble pairing and say so.
        report(t, LcdRule::Protocol, "read cycle (R/W high) ignored: the bus has no read path");
        if (!st_.eight_bit) st_.low_nibble_next = !st_.low_nibble_next;
        return;
    }
    const bool is_busy = busy(t);
    auto busy_report = [&] {
        char buf[64];
        std::snprintf(buf, sizeof buf, "write while busy (%.1f us left)",
                      static_cast<double>(busy_until_ - t) / 1e6);
        report(t, LcdRule::Busy, buf);
    };

    if (st_.eight_bit) {
        if (is_busy) {
            busy_report();
            return;
        }
        execute(t, rs, data);
        return;
    }

    const auto nib = static_cast<uint8_t>(data >> 4);
    if (!st_.low_nibble_next) {
        st_.low_nibble_next = true;
        high_nibble_ = nib;
        high_rs_ = rs;
        high_dropped_ = is_busy;
        if (is_busy) busy_report();
        return;
    }
    st_.low_nibble_next = false;
    if (is_busy || high_dropped_) {
        // The byte is lost; one report per byte.
        if (!high_dropped_) busy_report();
        return;
    }
    if (rs != high_rs_)
        report(t, LcdRule::Protocol,
               std::string("RS changed between the nibbles of one byte (high nibble RS=") + (high_rs_ ? "1" : "0") +
                   ", low nibble RS=" + (rs ? "1" : "0") + ")");
    execute(t, rs, static_cast<uint8_t>(high_nibble_ << 4 | nib));
}

void Hd44780::execute(Picos t, bool rs, uint8_t value)
{
    const Shown before = shown();
    if (rs)
        write_data(t, value);
    else
        instruction(t, value);
    if (shown() != before) {
        ++updates_;
        if (on_change) on_change(t);
    }
}

void Hd44780::instruction(Picos t, uint8_t ir)
{
    Picos exec = kExecShort;
    if (ir & 0x80) {   // Set DDRAM Address
        st_.ac = ir & 0x7F;
        st_.ac_cgram = false;
        if (cell_of(st_.ac) < 0)
            report(t, LcdRule::Protocol,
                   "Set DDRAM Address " + hex2(st_.ac) + ": no DDRAM there in " +
                       (st_.two_lines ? "2-line" : "1-line") + " mode");
    } else if (ir & 0x40) {   // Set CGRAM Address
        st_.ac = ir & 0x3F;
        st_.ac_cgram = true;
    } else if (ir & 0x20) {   // Function Set
        // Executed on a byte boundary, so after a switch to 4-bit the next strobe is a high nibble.
        st_.eight_bit = (ir & 0x10) != 0;
        st_.two_lines = (ir & 0x08) != 0;
        st_.font_5x10 = (ir & 0x04) != 0;
    } else if (ir & 0x10) {   // Cursor or Display Shift
        const bool right = (ir & 0x04) != 0;
        if (ir & 0x08)
            shift_display(!right);
        else
            step_ac(right);
    } else if (ir & 0x08) {   // Display On/Off Control
        st_.display_on = (ir & 0x04) != 0;
        st_.cursor_on = (ir & 0x02) != 0;
        st_.blink_on = (ir & 0x01) != 0;
    } else if (ir & 0x04) {   // Entry Mode Set
        st_.increment = (ir & 0x02) != 0;
        st_.shift_on_write = (ir & 0x01) != 0;
    } else if (ir & 0x02) {   // Return Home
        st_.ac = 0;
        st_.ac_cgram = false;
        st_.shift = 0;
        exec = kExecLong;
    } else if (ir & 0x01) {   // Clear Display
        st_.ddram.fill(kBlank);
        st_.ac = 0;
        st_.ac_cgram = false;
        st_.shift = 0;
        st_.increment = true;
        exec = kExecLong;
    } else {
        report(t, LcdRule::Protocol, "instruction 0x00 is undefined; ignored");
        return;
    }
    ++st_.instructions;
    busy_until_ = t + exec_time(exec);
}

void Hd44780::write_data(Picos t, uint8_t value)
{
    if (st_.ac_cgram) {
        st_.cgram[st_.ac & 0x3F] = value;
        step_ac(st_.increment);
    } else {
        const int cell = cell_of(st_.ac);
        if (cell >= 0)
            st_.ddram[static_cast<unsigned>(cell)] = value;
        else
            report(t, LcdRule::Protocol, "data write to DDRAM address " + hex2(st_.ac) + ", which has no RAM; lost");
        step_ac(st_.increment);
        if (st_.shift_on_write) shift_display(st_.increment);
    }
    ++st_.data_writes;
    busy_until_ = t + exec_time(kExecShort);
}

void Hd44780::step_ac(bool up)
{
    uint8_t& ac = st_.ac;
    if (st_.ac_cgram) {
        ac = static_cast<uint8_t>((ac + (up ? 1 : 0x3F)) & 0x3F);
        return;
    }
    if (st_.two_lines) {
        if (up)
            ac = ac == 0x27 ? 0x40 : ac == 0x67 ? 0x00 : static_cast<uint8_t>((ac + 1) & 0x7F);
        else
            ac = ac == 0x40 ? 0x27 : ac == 0x00 ? 0x67 : static_cast<uint8_t>((ac - 1) & 0x7F);
    } else {
        if (up)
            ac = ac == 0x4F ? 0x00 : static_cast<uint8_t>((ac + 1) & 0x7F);
        else
            ac = ac == 0x00 ? 0x4F : static_cast<uint8_t>((ac - 1) & 0x7F);
    }
}

void Hd44780::shift_display(bool left)
{
    const unsigned ring = st_.two_lines ? kCellsPerLine2 : kCells1;
    st_.shift = static_cast<uint8_t>((st_.shift % ring + (left ? 1u : ring - 1)) % ring);
}

int Hd44780::cell_of(uint8_t address) const
{
    if (st_.two_lines) {
        if (address < 0x28) return address;
        if (address >= 0x40 && address < 0x68) return static_cast<int>(kCellsPerLine2) + (address - 0x40);
        return -1;
    }
    return address < kCells1 ? address : -1;
}

uint8_t Hd44780::ddram_at(uint8_t address) const
{
    const int cell = cell_of(address);
    return cell < 0 ? 0 : st_.ddram[static_cast<unsigned>(cell)];
}

Hd44780::Shown Hd44780::shown() const
{
    Shown s;
    if (!st_.display_on) return s;
    s.on = true;
    const int cursor_cell = (st_.cursor_on || st_.blink_on) && !st_.ac_cgram ? cell_of(st_.ac) : -1;
    for (unsigned line = 0; line < kLines; ++line) {
        for (unsigned col = 0; col < kColumns; ++col) {
            int cell = -1;
            if (st_.two_lines)
                cell = static_cast<int>(line * kCellsPerLine2 + (col + st_.shift) % kCellsPerLine2);
            else if (line == 0)
                cell = static_cast<int>((col + st_.shift) % kCells1);   // line 2 is not driven
            const unsigned i = line * kColumns + col;
            s.cells[i] = cell < 0 ? kBlank : st_.ddram[static_cast<unsigned>(cell)];
            if (cell >= 0 && cell == cursor_cell) s.cursor = static_cast<int>(i);
        }
    }
    s.blink = st_.blink_on;
    return s;
}

std::array<std::string, Hd44780::kLines> Hd44780::lines() const
{
    const Shown s = shown();
    std::array<std::string, kLines> out;
    for (unsigned line = 0; line < kLines; ++line) {
        for (unsigned col = 0; col < kColumns; ++col)
            out[line] += s.on ? glyph(s.cells[line * kColumns + col]) : std::string(" ");
    }
    return out;
}

void Hd44780::State::walk_state(StateWalker& w)
{
    w("ddram", ddram);
    w("cgram", cgram);
    w("ac", ac);
    w("ac_cgram", ac_cgram);
    w("display_on", display_on);
    w("cursor_on", cursor_on);
    w("blink_on", blink_on);
    w("increment", increment);
    w("shift_on_write", shift_on_write);
    w("eight_bit", eight_bit);
    w("two_lines", two_lines);
    w("font_5x10", font_5x10);
    w("shift", shift);
    w("low_nibble_next", low_nibble_next);
    w("instructions", instructions);
    w("data_writes", data_writes);
}

void Hd44780::walk_state(StateWalker& w)
{
    w("controller", st_);
    if (w.loading() && (st_.ac > 0x7F || st_.shift >= 80)) throw StateError("LCD: an address counter or shift the controller cannot hold");
    w("pins", pins_);
    w("now", now_);
    w("busy_until", busy_until_);
    for (bool* b : {&has_rise_, &has_fall_, &has_rs_change_, &has_data_change_}) w("seen", *b);
    for (Picos* t : {&last_rise_, &last_fall_, &last_rs_change_, &last_data_change_}) w("last_edge", *t);
    w("rs_hold_checked", rs_hold_checked_);
    w("data_hold_checked", data_hold_checked_);
    w("rs_moved_while_high", rs_moved_while_high_);
    w("high_nibble", high_nibble_);
    w("high_rs", high_rs_);
    w("high_dropped", high_dropped_);
    w("init_step", init_step_);
    if (w.loading() && init_step_ > InitStep::Done) throw StateError("LCD: no such initialisation step");
    w("init_last", init_last_);
    w("updates", updates_);
    const uint32_t n = w.length("violations", violations_.size(), StateWalker::kMaxElements);
    if (w.loading()) violations_.assign(n, LcdViolation{});
    for (auto& v : violations_) w("violation", v);
}

}  // namespace ksim
