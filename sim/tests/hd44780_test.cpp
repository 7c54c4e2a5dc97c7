// HD44780 display model: bus protocol, instruction set, execution times and write-cycle checks.
#include "board/hd44780.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ksim {
namespace {

constexpr Picos ns(uint64_t v) { return v * 1000; }
constexpr Picos us(double v) { return static_cast<Picos>(v * 1e6); }

const std::string kBlankLine(16, ' ');

// Drives the 4-bit bus the way the firmware does: both pin changes of the nibble, 3.57 us setup,
// 1.07 us E high, then 48.5 us after each nibble.
struct Driver {
    explicit Driver(const Hd44780::Config& cfg = Hd44780::Config{}) : lcd(cfg) {}

    Hd44780 lcd;
    LcdBus pins{};
    Picos now = 0;

    void apply() { lcd.bus(now, pins); }
    void wait(Picos d) { now += d; }

    void set_rs(bool rs)
    {
        pins.rs = rs;
        apply();
    }
    void nib(uint8_t n)
    {
        pins.data = 0;   // DB4-DB7 cleared, then the nibble set: two writes of the port
        apply();
        wait(ns(24));
        pins.data = static_cast<uint8_t>(n << 4);
        apply();
        wait(us(3.57));
        pins.e = true;
        apply();
        wait(us(1.07));
        pins.e = false;
        apply();
    }
    // One nibble whose E falling edge is at `fall` (clean timing around it).
    void nib_falling_at(Picos fall, bool rs, uint8_t n)
    {
        now = fall - us(2);
        pins.rs = rs;
        pins.data = static_cast<uint8_t>(n << 4);
        apply();
        now = fall - us(1);
        pins.e = true;
        apply();
        now = fall;
        pins.e = false;
        apply();
    }
    void byte(bool rs, uint8_t b)
    {
        set_rs(rs);
        nib(static_cast<uint8_t>(b >> 4));
        wait(us(48.5));
        nib(b & 0x0F);
        wait(us(48.5));
    }
    void cmd(uint8_t b) { byte(false, b); }
    void chr(uint8_t b) { byte(true, b); }
    void text(uint8_t pos, const std::string& s)
    {
        cmd(static_cast<uint8_t>(0x80 | (pos & 0x7F)));
        for (char c : s) chr(static_cast<uint8_t>(c));
    }
    // The firmware's start-up, with the 1.52 ms that Clear Display needs before the next instruction.
    void init()
    {
        set_rs(false);
        nib(0x3);
        wait(us(5850));
        nib(0x3);
        wait(us(292));
        nib(0x3);
        wait(us(146));
        nib(0x2);
        wait(us(146));
        cmd(0x28);
        cmd(0x0C);
        cmd(0x01);
        wait(us(1520));
        cmd(0x06);
        wait(us(2340));
    }
    void labels()
    {
        text(0x00, "Result = ");
        text(0x40, "f[Hz]  = ");
    }
    size_t count(LcdRule r) const
    {
        const auto& v = lcd.violations();
        return static_cast<size_t>(std::count_if(v.begin(), v.end(), [r](const LcdViolation& x) { return x.rule == r; }));
    }
};

TEST(Hd44780, PowerOnState)
{
    Hd44780 lcd;
    const auto& s = lcd.state();
    EXPECT_TRUE(s.eight_bit);
    EXPECT_FALSE(s.two_lines);
    EXPECT_FALSE(s.display_on);
    EXPECT_TRUE(s.increment);
    EXPECT_FALSE(s.shift_on_write);
    EXPECT_EQ(s.ac, 0);
    EXPECT_TRUE(std::all_of(s.ddram.begin(), s.ddram.end(), [](uint8_t c) { return c == 0x20; }));
    EXPECT_FALSE(lcd.busy(0));
    EXPECT_EQ(lcd.lines()[0], kBlankLine);
}

TEST(Hd44780, FirmwareStartupAndLabels)
{
    Driver d;
    d.init();
    const auto& s = d.lcd.state();
    EXPECT_FALSE(s.eight_bit);
    EXPECT_TRUE(s.two_lines);
    EXPECT_TRUE(s.display_on);
    EXPECT_FALSE(s.cursor_on);
    EXPECT_FALSE(s.blink_on);
    EXPECT_TRUE(s.increment);
    EXPECT_EQ(d.lcd.lines()[0], kBlankLine);

    d.labels();
    EXPECT_EQ(d.lcd.lines()[0], "Result =        ");
    EXPECT_EQ(d.lcd.lines()[1], "f[Hz]  =        ");
    EXPECT_EQ(s.ac, 0x49);
    EXPECT_EQ(s.instructions, 4u + 4u + 2u);   // 0x30 x3 and 0x20, four set-up bytes, two addresses
    EXPECT_EQ(s.data_writes, 18u);
    for (const auto& v : d.lcd.violations()) ADD_FAILURE() << v.time << " ps: " << v.what;
}

// The 0x3, 0x3, 0x3, 0x2 start-up brings the bus back to byte boundaries from any nibble phase.
TEST(Hd44780, StartupResynchronisesFourBitPairing)
{
    for (int stray : {-1, 0x0, 0x8, 0x3}) {
        SCOPED_TRACE(stray);
        Driver d;
        d.init();   // 4-bit mode
        if (stray >= 0) {
            d.nib(static_cast<uint8_t>(stray));   // half a byte left over
            ASSERT_TRUE(d.lcd.state().low_nibble_next);
            d.wait(us(2000));
        }
        d.init();
        d.labels();
        EXPECT_FALSE(d.lcd.state().eight_bit);
        EXPECT_EQ(d.lcd.lines()[0], "Result =        ");
        EXPECT_EQ(d.lcd.lines()[1], "f[Hz]  =        ");
    }
}

TEST(Hd44780, FourBitNibblePairing)
{
    Driver d;
    d.set_rs(false);
    d.nib(0x2);   // Function Set, DL = 0, latched as one 8-bit transfer
    d.wait(us(100));
    EXPECT_FALSE(d.lcd.state().eight_bit);
    EXPECT_FALSE(d.lcd.state().low_nibble_next);

    d.cmd(0x28);   // now two nibbles, high first
    EXPECT_TRUE(d.lcd.state().two_lines);
    d.cmd(0x0C);
    d.chr('A');
    EXPECT_EQ(d.lcd.ddram_at(0x00), 'A');

    d.set_rs(true);
    d.nib(0x4);   // stray nibble: the next byte pairs with it
    EXPECT_TRUE(d.lcd.state().low_nibble_next);
    d.wait(us(50));
    d.chr(0x41);   // high 4 completes 0x44, low 1 dangles
    EXPECT_EQ(d.lcd.ddram_at(0x01), 0x44);
    EXPECT_TRUE(d.lcd.state().low_nibble_next);

    // Back to 8-bit (0x30 as two nibbles), then one strobe of 0x20 returns to 4-bit on a byte boundary.
    d.nib(0x0);   // completes the dangling byte (data 0x10)
    d.wait(us(50));
    d.cmd(0x30);
    EXPECT_TRUE(d.lcd.state().eight_bit);
    d.set_rs(false);
    d.nib(0x2);
    d.wait(us(50));
    EXPECT_FALSE(d.lcd.state().eight_bit);
    EXPECT_FALSE(d.lcd.state().low_nibble_next);
    d.cmd(0x83);
    d.chr('Z');
    EXPECT_EQ(d.lcd.ddram_at(0x03), 'Z');
    EXPECT_TRUE(d.lcd.violations().empty());
}

TEST(Hd44780, WriteWhileBusyIsReportedAndDropped)
{
    Driver d;
    d.init();
    d.cmd(0x01);                          // Clear Display: 1.52 ms
    d.wait(us(50));                       // the next byte lands about 0.1 ms after the clear
    d.cmd(0x04);                          // Entry Mode Set, decrement: must not take effect
    ASSERT_EQ(d.count(LcdRule::Busy), 1u);
    const auto& v = d.lcd.violations().front();
    EXPECT_EQ(v.what.rfind("write while busy (", 0), 0u) << v.what;
    EXPECT_NE(v.what.find("us left)"), std::string::npos) << v.what;
    EXPECT_TRUE(d.lcd.state().increment);
    EXPECT_FALSE(d.lcd.state().low_nibble_next);   // both nibbles counted

    d.wait(us(2000));
    d.chr('A');   // pairing intact: lands whole at 0x00
    EXPECT_EQ(d.lcd.ddram_at(0x00), 'A');
    d.cmd(0x04);
    EXPECT_FALSE(d.lcd.state().increment);
    EXPECT_EQ(d.lcd.violations().size(), 1u);
}

// Execution time scales with 270 kHz / fosc; a byte is lost if either nibble falls inside it.
struct BusyCase {
    double osc_hz;
    double high_after_us;   // high nibble's E fall after the previous instruction was latched
    double low_after_us;    // low nibble's E fall after the high nibble's
    bool executed;
};

void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.osc_hz / 1e3 << " kHz, high nibble after " << c.high_after_us << " us, low after " << c.low_after_us
        << " us, " << (c.executed ? "taken" : "lost");
}

class Hd44780Busy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(Hd44780Busy, ByteTakenOnlyOutsideExecutionTime)
{
    const BusyCase& c = GetParam();
    Hd44780::Config cfg;
    cfg.osc_hz = c.osc_hz;
    Driver d(cfg);
    d.nib_falling_at(us(10), false, 0x2);     // 4-bit
    d.nib_falling_at(us(1000), false, 0x0);   // Display On
    d.nib_falling_at(us(1100), false, 0xC);
    const Picos latched = us(1100);
    ASSERT_TRUE(d.lcd.state().display_on);

    const Picos high = latched + us(c.high_after_us);
    d.nib_falling_at(high, true, 0x4);
    d.nib_falling_at(high + us(c.low_after_us), true, 0x1);
    EXPECT_EQ(d.lcd.ddram_at(0x00), c.executed ? 'A' : ' ');
    EXPECT_EQ(d.count(LcdRule::Busy), c.executed ? 0u : 1u);
    EXPECT_EQ(d.lcd.state().data_writes, c.executed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hd44780Busy,
                         ::testing::Values(BusyCase{270e3, 38, 5, true},     // 37 us
                                           BusyCase{270e3, 30, 40, false},   // high nibble busy
                                           BusyCase{270e3, 5, 20, false},    // both nibbles busy
                                           BusyCase{135e3, 60, 30, false},   // 74 us
                                           BusyCase{135e3, 75, 5, true},
                                           BusyCase{540e3, 19, 5, true}),    // 18.5 us
                         ktest::NamedByPrintTo());

TEST(Hd44780, ClearAndHomeTakeLong)
{
    for (uint8_t ir : {uint8_t{0x01}, uint8_t{0x02}}) {
        Driver d;
        d.nib_falling_at(us(10), false, 0x2);
        d.nib_falling_at(us(100), false, 0x0);
        d.nib_falling_at(us(110), false, ir);
        EXPECT_TRUE(d.lcd.busy(us(110) + us(1519)));
        EXPECT_FALSE(d.lcd.busy(us(110) + us(1521)));
    }
}

TEST(Hd44780, ClearDisplayResetsAddressShiftAndDirection)
{
    Driver d;
    d.init();
    d.labels();
    d.cmd(0x04);   // decrement
    d.cmd(0x18);   // window shifted
    d.cmd(0xC3);
    d.cmd(0x01);
    d.wait(us(1600));
    const auto& s = d.lcd.state();
    EXPECT_TRUE(s.increment);
    EXPECT_EQ(s.shift, 0);
    EXPECT_EQ(s.ac, 0x00);
    EXPECT_FALSE(s.ac_cgram);
    EXPECT_EQ(d.lcd.lines()[0], kBlankLine);
    EXPECT_EQ(d.lcd.lines()[1], kBlankLine);
    d.chr('a');
    d.chr('b');
    EXPECT_EQ(d.lcd.lines()[0], "ab              ");
}

// One data byte ('A') in 4-bit mode with chosen write-cycle timing, as a time-ordered script;
// changes that share an instant go to the model in one call.
struct CycleTiming {
    int64_t as = 100;    // RS rises this long before the first E rise (negative: after it)
    int64_t pw = 500;    // E high time of both nibbles
    int64_t dsw = 600;   // high nibble on DB this long before the first E fall
    int64_t h = 50;      // DB changes this long after each E fall
    int64_t ah = 50;     // RS falls this long after the last E fall
    int64_t cyc = 1200;  // E rise to E rise
};

struct TimingCase {
    const char* name;
    CycleTiming t;
    LcdRule rule;
    size_t count;
    const char* text;   // in the first violation
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class Hd44780Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Hd44780Timing, WriteCycleChecks)
{
    const TimingCase& c = GetParam();
    Driver d;
    d.nib_falling_at(us(10), false, 0x2);   // 4-bit
    d.nib_falling_at(us(100), false, 0x0);
    d.nib_falling_at(us(200), false, 0xC);   // display on
    ASSERT_TRUE(d.lcd.violations().empty());

    const int64_t r1 = 300'000;   // ns
    const int64_t f1 = r1 + c.t.pw;
    const int64_t r2 = r1 + c.t.cyc;
    const int64_t f2 = r2 + c.t.pw;
    std::vector<std::pair<int64_t, std::function<void(LcdBus&)>>> script = {
        {r1 - c.t.as, [](LcdBus& b) { b.rs = true; }},
        {f1 - c.t.dsw, [](LcdBus& b) { b.data = 0x40; }},
        {r1, [](LcdBus& b) { b.e = true; }},
        {f1, [](LcdBus& b) { b.e = false; }},
        {f1 + c.t.h, [](LcdBus& b) { b.data = 0x10; }},
        {r2, [](LcdBus& b) { b.e = true; }},
        {f2, [](LcdBus& b) { b.e = false; }},
        {f2 + c.t.h, [](LcdBus& b) { b.data = 0x00; }},
        {f2 + c.t.ah, [](LcdBus& b) { b.rs = false; }},
    };
    std::stable_sort(script.begin(), script.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < script.size();) {
        const int64_t when = script[i].first;
        for (; i < script.size() && script[i].first == when; ++i) script[i].second(d.pins);
        d.lcd.bus(ns(static_cast<uint64_t>(when)), d.pins);
    }

    const auto& v = d.lcd.violations();
    ASSERT_EQ(v.size(), c.count);
    for (const auto& x : v) EXPECT_EQ(x.rule, c.rule) << x.what;
    if (c.count > 0) {
        EXPECT_NE(v[0].what.find(c.text), std::string::npos) << v[0].what;
    }
    // The check reports; the controller still takes what was on the bus at each fall.
    EXPECT_EQ(d.lcd.ddram_at(0x00), 'A');
    EXPECT_EQ(d.lcd.lines()[0][0], 'A');
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Hd44780Timing, ::testing::Values(
    TimingCase{"clean",              {},                                 LcdRule::Protocol,     0, ""},
    TimingCase{"dataSetWhileEHigh",  {.dsw = 300},                       LcdRule::Protocol,     0, ""},
    TimingCase{"pulseWidth",         {.pw = 300},                        LcdRule::PulseWidth,   2, "PWEH: enable pulse width 300 ns < 450 ns"},
    TimingCase{"cycleTime",          {.cyc = 800},                       LcdRule::CycleTime,    1, "tcycE: enable cycle time 800 ns < 1000 ns"},
    TimingCase{"addressSetup",       {.as = 30},                         LcdRule::AddressSetup, 1, "tAS: RS/RW setup before E rise 30 ns < 60 ns"},
    TimingCase{"rsWhileEHigh",       {.as = -100},                       LcdRule::AddressSetup, 1, "tAS: RS/RW changed while E high (100 ns after E rose)"},
    TimingCase{"addressHold",        {.ah = 10},                         LcdRule::AddressHold,  1, "tAH: RS/RW hold after E fall 10 ns < 20 ns"},
    TimingCase{"addressHoldZero",    {.ah = 0},                          LcdRule::AddressHold,  1, "tAH: RS/RW hold after E fall 0 ns < 20 ns"},
    TimingCase{"dataSetup",          {.dsw = 100},                       LcdRule::DataSetup,    1, "tDSW: data setup before E fall 100 ns < 195 ns"},
    TimingCase{"dataHold",           {.h = 5},                           LcdRule::DataHold,     2, "tH: data hold after E fall 5 ns < 10 ns"},
    TimingCase{"dataHoldZero",       {.h = 0},                           LcdRule::DataHold,     2, "tH: data hold after E fall 0 ns < 10 ns"},
    TimingCase{"atTheLimits",        {.as = 60, .pw = 450, .dsw = 195, .h = 10, .ah = 20, .cyc = 1000},
                                                                         LcdRule::Protocol,     0, ""}),
    [](const ::testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(Hd44780, SetDdramAddressWithBit7)
{
    Driver d;
    d.init();
    d.cmd(0xC5);   // 0x80 | 0x45: line 2, column 6
    EXPECT_EQ(d.lcd.state().ac, 0x45);
    d.chr('X');
    EXPECT_EQ(d.lcd.lines()[1], "     X          ");
    EXPECT_EQ(d.lcd.state().ac, 0x46);
}

TEST(Hd44780, TwentyCharactersOnLineOneAndDisplayShift)
{
    Driver d;
    d.init();
    const std::string s = "ABCDEFGHIJKLMNOPQRST";
    d.text(0x00, s);
    EXPECT_EQ(d.lcd.lines()[0], "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(d.lcd.lines()[1], kBlankLine);
    for (uint8_t a = 0x10; a < 0x14; ++a) EXPECT_EQ(d.lcd.ddram_at(a), s[a]);
    EXPECT_EQ(d.lcd.state().ac, 0x14);

    for (int i = 0; i < 4; ++i) d.cmd(0x18);   // display shift left
    EXPECT_EQ(d.lcd.lines()[0], "EFGHIJKLMNOPQRST");
    EXPECT_EQ(d.lcd.state().ac, 0x14);   // the address counter does not move with the display
    for (int i = 0; i < 5; ++i) d.cmd(0x1C);   // right, one past the start: cell 39 comes in
    EXPECT_EQ(d.lcd.lines()[0], " ABCDEFGHIJKLMNO");
    d.cmd(0x02);   // Return Home undoes the shift
    d.wait(us(1600));
    EXPECT_EQ(d.lcd.lines()[0], "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(d.lcd.state().ac, 0x00);
}

TEST(Hd44780, EntryModeShiftMovesWindowOnWrite)
{
    Driver d;
    d.init();
    d.cmd(0x8F);
    d.cmd(0x07);   // increment, shift on write: the text scrolls left as it is typed
    d.chr('a');
    d.chr('b');
    EXPECT_EQ(d.lcd.lines()[0], "             ab ");
    EXPECT_EQ(d.lcd.state().shift, 2);
}

struct WrapCase {
    uint8_t start;
    bool increment;
    uint8_t next;
};

void PrintTo(const WrapCase& c, std::ostream* os)
{
    *os << std::hex << std::setfill('0') << "0x" << std::setw(2) << unsigned{c.start}
        << (c.increment ? " up to 0x" : " down to 0x") << std::setw(2) << unsigned{c.next};
}

class Hd44780Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Hd44780Wrap, AddressCounterFollowsTwoLineMap)
{
    const WrapCase& c = GetParam();
    Driver d;
    d.init();
    if (!c.increment) d.cmd(0x04);
    d.cmd(static_cast<uint8_t>(0x80 | c.start));
    d.chr('*');
    EXPECT_EQ(d.lcd.ddram_at(c.start), '*');
    EXPECT_EQ(d.lcd.state().ac, c.next);
    d.cmd(static_cast<uint8_t>(0x80 | c.start));
    d.cmd(c.increment ? 0x14 : 0x10);   // cursor move follows the same map
    EXPECT_EQ(d.lcd.state().ac, c.next);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hd44780Wrap,
                         ::testing::Values(WrapCase{0x27, true, 0x40}, WrapCase{0x67, true, 0x00},
                                           WrapCase{0x40, false, 0x27}, WrapCase{0x00, false, 0x67},
                                           WrapCase{0x0F, true, 0x10}, WrapCase{0x4A, false, 0x49}),
                         ktest::NamedByPrintTo());

TEST(Hd44780, ControlCodeAsDataIsACharacter)
{
    Driver d;
    d.init();
    d.text(0x40, "xyz");
    d.text(0x00, std::string("A\x01" "B", 3));
    EXPECT_EQ(d.lcd.ddram_at(0x00), 'A');
    EXPECT_EQ(d.lcd.ddram_at(0x01), 0x01);
    EXPECT_EQ(d.lcd.ddram_at(0x02), 'B');
    EXPECT_EQ(d.lcd.lines()[0], "A" + Hd44780::glyph(0x01) + "B             ");
    EXPECT_EQ(d.lcd.lines()[1], "xyz             ");   // not cleared
}

TEST(Hd44780, DisplayOffBlanksButKeepsRam)
{
    Driver d;
    d.init();
    d.labels();
    const uint64_t before = d.lcd.updates();
    d.cmd(0x08);
    EXPECT_EQ(d.lcd.lines()[0], kBlankLine);
    EXPECT_EQ(d.lcd.lines()[1], kBlankLine);
    EXPECT_EQ(d.lcd.ddram_at(0x00), 'R');
    d.text(0x0A, "7");   // written while dark: not a visible change
    EXPECT_EQ(d.lcd.updates(), before + 1);
    d.cmd(0x0C);
    EXPECT_EQ(d.lcd.lines()[0], "Result =  7     ");
    EXPECT_EQ(d.lcd.updates(), before + 2);
}

TEST(Hd44780, UpdatesCountVisibleChanges)
{
    Driver d;
    std::vector<Picos> calls;
    d.lcd.on_change = [&](Picos t) { calls.push_back(t); };
    d.init();
    EXPECT_EQ(d.lcd.updates(), 1u);   // display on; clearing a blank screen changes nothing
    d.labels();
    // Blanks written over blank cells change nothing: "Result = " has 7 other characters, "f[Hz]  = " 6.
    EXPECT_EQ(d.lcd.updates(), 1u + 7u + 6u);
    d.labels();   // the same text again
    EXPECT_EQ(d.lcd.updates(), 14u);
    d.text(0x20, "hidden");   // cells 32-37 of line 1, outside the window
    EXPECT_EQ(d.lcd.updates(), 14u);
    d.cmd(0x1C);   // display shift right: everything moves
    EXPECT_EQ(d.lcd.updates(), 15u);
    d.cmd(0x18);
    EXPECT_EQ(d.lcd.updates(), 16u);
    d.cmd(0x01);   // clear of a written screen
    d.wait(us(1600));
    EXPECT_EQ(d.lcd.updates(), 17u);
    d.cmd(0x01);   // clear of a blank one
    d.wait(us(1600));
    EXPECT_EQ(d.lcd.updates(), 17u);
    d.cmd(0x0E);   // cursor on: shown
    EXPECT_EQ(d.lcd.updates(), 18u);
    ASSERT_EQ(calls.size(), d.lcd.updates());
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
}

TEST(Hd44780, CgramWrites)
{
    Driver d;
    d.init();
    d.cmd(0x48);   // CGRAM address 0x08: character 1, row 0
    for (uint8_t row : {uint8_t{0x1F}, uint8_t{0x11}, uint8_t{0x1F}}) d.chr(row);
    EXPECT_EQ(d.lcd.state().cgram[0x08], 0x1F);
    EXPECT_EQ(d.lcd.state().cgram[0x09], 0x11);
    EXPECT_EQ(d.lcd.state().ac, 0x0B);
    EXPECT_TRUE(d.lcd.state().ac_cgram);
    EXPECT_EQ(d.lcd.lines()[0], kBlankLine);   // DDRAM untouched
    d.cmd(0x80);
    d.chr('Q');
    EXPECT_EQ(d.lcd.ddram_at(0x00), 'Q');
}

TEST(Hd44780, Glyphs)
{
    const std::pair<uint8_t, const char*> table[] = {
        {0x41, "A"}, {0x20, " "}, {0x7D, "}"}, {0x5C, "\u00A5"}, {0x7E, "\u2192"}, {0x7F, "\u2190"},
        {0xB1, "\uFF71"}, {0xDF, "\uFF9F"}, {0xE0, "\u03B1"}, {0xF4, "\u03A9"}, {0x10, " "}, {0x80, " "},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(Hd44780::glyph(code), text) << int{code};
    EXPECT_EQ(Hd44780::glyph(0x00), Hd44780::glyph(0x08));   // CGRAM codes mirror
    EXPECT_NE(Hd44780::glyph(0x00), " ");
}

TEST(Hd44780, OneLineModeShowsOnlyTheFirstLine)
{
    Driver d;
    d.set_rs(false);
    d.nib(0x2);   // 4-bit, N = 0
    d.wait(us(100));
    d.cmd(0x20);
    d.cmd(0x0C);
    d.cmd(0x80 | 0x40);
    d.chr('L');
    EXPECT_EQ(d.lcd.ddram_at(0x40), 'L');
    EXPECT_EQ(d.lcd.lines()[1], kBlankLine);
    d.cmd(0x80 | 0x4F);
    d.chr('M');
    EXPECT_EQ(d.lcd.state().ac, 0x00);   // 80 cells in one ring
    d.chr('N');
    EXPECT_EQ(d.lcd.lines()[0], "N               ");
    EXPECT_EQ(d.lcd.lines()[1], kBlankLine);   // the second row is not driven in 1-line mode
}

// --- power-on -------------------------------------------------------------------------------------

Hd44780::Config powered_at(double ms)
{
    Hd44780::Config c;
    c.power_on_ps = static_cast<int64_t>(std::llround(ms * 1e9));
    return c;
}

// The firmware's start-up 2.3 ms after the chip's reset, on a display whose supply came up `power_ms`
// before it: the internal reset lasts 10 ms, so a first 0x3 inside it is lost, and the sequence still ends
// in 4-bit mode because the later ones come after it.
TEST(Hd44780, InternalResetIgnoresWritesAndReportsEach)
{
    struct Case { double power_ms; uint64_t ignored; };
    const Case cases[] = {{0, 1}, {2, 1}, {7.0, 1}, {8.0, 0}, {50, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.power_ms);
        Diagnostics diag;
        Driver d(powered_at(-c.power_ms));
        d.lcd.attach(diag);
        d.now = us(2300);
        EXPECT_EQ(d.lcd.busy(d.now), c.ignored > 0) << "busy through the internal reset";
        // The gaps the board measures between the image's start-up nibbles.
        d.set_rs(false);
        d.nib(0x3);
        d.wait(us(12'700));
        d.nib(0x3);
        d.wait(us(642));
        d.nib(0x3);
        d.wait(us(321));
        d.nib(0x2);
        d.wait(us(321));
        d.cmd(0x28);
        d.cmd(0x0C);
        d.cmd(0x01);
        d.wait(us(1520));
        d.cmd(0x06);
        d.labels();
        EXPECT_FALSE(d.lcd.state().eight_bit);
        EXPECT_TRUE(d.lcd.state().two_lines);
        EXPECT_EQ(d.lcd.lines()[0], "Result =        ");
        EXPECT_EQ(d.lcd.lines()[1], "f[Hz]  =        ");
        EXPECT_TRUE(d.lcd.violations().empty()) << d.lcd.violations().front().what;
        EXPECT_EQ(diag.count(Hd44780::kSource, Hd44780::kIgnored), c.ignored);
        EXPECT_EQ(diag.entries().size(), c.ignored > 0 ? 1u : 0u);
        if (c.ignored > 0) {
            EXPECT_NE(diag.entries()[0].detail.find("write 0x30 RS=0 ignored: internal reset until"), std::string::npos)
                << diag.entries()[0].detail;
        }
    }
}

TEST(Hd44780, WritesBeforeTheSupplyAreIgnoredAndStartNoInitialisation)
{
    Diagnostics diag;
    Driver d(powered_at(5.0));
    d.lcd.attach(diag);
    d.now = us(1000);
    d.set_rs(false);
    d.nib(0x3);   // no supply yet: neither taken nor the start of the initialisation
    d.now = us(15'100);
    EXPECT_FALSE(d.lcd.busy(d.now));
    d.init();     // its first 0x3 is the first write the controller sees: timed from there, all in order
    d.labels();
    EXPECT_EQ(d.lcd.lines()[0], "Result =        ");
    EXPECT_TRUE(d.lcd.violations().empty()) << d.lcd.violations().front().what;
    ASSERT_EQ(diag.entries().size(), 1u);
    EXPECT_NE(diag.entries()[0].detail.find("no supply yet (VCC reaches 4.5 V at 5.000 ms)"), std::string::npos)
        << diag.entries()[0].detail;
}

// The waits of the initialisation by instruction, E fall to E fall, counted from the first write after
// power-on whether or not the controller took it.
TEST(Hd44780, InitialisationWaitsAreChecked)
{
    struct Case {
        const char* what;
        double power_ms;                  // supply up at this time (the default model: long ago)
        std::vector<uint8_t> nibbles;     // RS = 0 throughout
        std::vector<double> gaps_us;      // after each nibble
        std::vector<const char*> reports;
    };
    const Case cases[] = {
        {"the datasheet's waits", -1e3, {3, 3, 3, 2}, {4200, 150, 50, 50}, {}},
        {"first wait short", -1e3, {3, 3, 3, 2}, {4000, 150, 50, 50}, {"after the first Function Set 0x3 4000.0 us"}},
        {"exactly 4.1 ms is not more", -1e3, {3, 3, 3, 2}, {4100, 150, 50, 50}, {"after the first"}},
        {"second wait short", -1e3, {3, 3, 3, 2}, {4200, 90, 50, 50}, {"after the second Function Set 0x3 90.0 us"}},
        {"both short", -1e3, {3, 3, 3, 2}, {70, 70, 70, 70}, {"after the first", "after the second"}},
        {"first 0x3 swallowed by the internal reset still counts", -2, {3, 3, 3, 2}, {7000, 60, 50, 50},
         {"after the second Function Set 0x3 60.0 us"}},
        {"no initialisation by instruction", -1e3, {2, 0, 0xC}, {50, 50, 50}, {}},
        {"second write not 0x3: only the first wait", -1e3, {3, 2, 0, 0xC}, {4200, 50, 50, 50}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Diagnostics diag;
        Driver d(powered_at(c.power_ms));
        d.lcd.attach(diag);
        d.now = us(10);
        d.set_rs(false);
        for (size_t i = 0; i < c.nibbles.size(); ++i) {
            d.nib(c.nibbles[i]);
            d.wait(us(c.gaps_us[i]) - ns(24) - us(3.57 + 1.07));   // nib() spends its set-up and E high time first
        }
        std::vector<std::string> init;
        for (const auto& v : d.lcd.violations())
            if (v.rule == LcdRule::InitWait) init.push_back(v.what);
        EXPECT_EQ(d.lcd.violations().size(), init.size()) << "only initialisation waits";
        ASSERT_EQ(init.size(), c.reports.size());
        for (size_t i = 0; i < init.size(); ++i) EXPECT_NE(init[i].find(c.reports[i]), std::string::npos) << init[i];
        EXPECT_EQ(diag.count(Hd44780::kSource, Hd44780::kTiming), init.size());
    }
}

// Violations go to the diagnostics sink as well, each under its kind.
TEST(Hd44780, ViolationsReachTheDiagnostics)
{
    Diagnostics diag;
    Driver d;
    d.lcd.attach(diag);
    d.init();
    d.cmd(0x01);
    d.wait(us(50));
    d.cmd(0x04);   // while the clear runs
    d.wait(us(2000));
    d.cmd(0x00);   // undefined
    d.pins.e = true;
    d.apply();
    d.wait(ns(100));
    d.pins.e = false;   // E pulse of 100 ns
    d.apply();
    EXPECT_EQ(diag.count(Hd44780::kSource, Hd44780::kBusy), d.count(LcdRule::Busy));
    EXPECT_EQ(diag.count(Hd44780::kSource, Hd44780::kProtocol), d.count(LcdRule::Protocol));
    EXPECT_EQ(diag.count(Hd44780::kSource, Hd44780::kTiming), d.count(LcdRule::PulseWidth));
    EXPECT_EQ(d.count(LcdRule::Busy), 1u);
    EXPECT_EQ(d.count(LcdRule::Protocol), 1u);
    EXPECT_EQ(d.count(LcdRule::PulseWidth), 1u);
    EXPECT_EQ(diag.count(Hd44780::kSource, Hd44780::kIgnored), 0u) << "powered long ago";
}

TEST(Hd44780, BadInputIsReported)
{
    Hd44780::Config bad;
    bad.osc_hz = 0;
    EXPECT_THROW({ Hd44780 lcd(bad); }, std::invalid_argument);
    Hd44780::Config never;
    never.power_on_ps = INT64_MAX;
    EXPECT_THROW({ Hd44780 lcd(never); }, std::invalid_argument);

    Driver d;
    d.init();
    d.cmd(0xA8);   // 0x28: between the two lines' RAM
    EXPECT_EQ(d.count(LcdRule::Protocol), 1u);
    d.cmd(0x00);
    EXPECT_EQ(d.count(LcdRule::Protocol), 2u);
    d.pins.rw = true;
    d.apply();
    d.wait(us(1));
    d.nib(0x0);   // read cycle
    EXPECT_EQ(d.count(LcdRule::Protocol), 3u);
    EXPECT_THROW(d.lcd.bus(d.now - 1, d.pins), std::invalid_argument);
}

}  // namespace
}  // namespace ksim
