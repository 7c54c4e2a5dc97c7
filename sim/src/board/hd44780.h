#pragma once
// HD44780U character display controller (A00 character ROM) as seen from its write bus.
//
// The board calls bus() whenever one of the controller's input pins changes; the model finds the E
// edges itself, latches RS and DB7..DB0 on the falling edge of E, executes instructions with the
// datasheet's execution times and checks the write-cycle timing. It never drives the bus.
//
// Power-on: once VCC reaches 4.5 V the controller initialises itself (internal reset circuit) and stays
// busy for 10 ms; every write before that end is ignored and reported to the diagnostics sink. The waits
// of the initialisation by instruction (more than 4.1 ms after the first Function Set 0x3, more than
// 100 us after the second) are checked on the bus from the first write after power-on, whether or not
// the controller took it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/diagnostics.h"

namespace ksim {

// Levels of the controller's inputs. DB0-DB3 are not wired on this board and read as 0.
struct LcdBus {
    uint8_t data = 0;   // DB7..DB0
    bool e = false;
    bool rs = false;
    bool rw = false;

    friend bool operator==(const LcdBus&, const LcdBus&) = default;
    void walk_state(StateWalker& w)
    {
        w("data", data);
        w("e", e);
        w("rs", rs);
        w("rw", rw);
    }
};

// What a violation is about: a write-cycle timing parameter or a protocol fault.
enum class LcdRule : uint8_t {
    CycleTime,      // tcycE, E rise to E rise
    PulseWidth,     // PWEH, E high time
    AddressSetup,   // tAS, RS/RW stable before E rises (and while E is high)
    AddressHold,    // tAH, RS/RW stable after E falls
    DataSetup,      // tDSW, DB stable before E falls
    DataHold,       // tH, DB stable after E falls
    Busy,           // write while an instruction is still executing (the write is ignored)
    Protocol,       // undefined instruction, read cycle, RS change between nibbles, bad address
    InitWait,       // initialisation by instruction: a wait after the first or second 0x3 too short
};

struct LcdViolation {
    Picos time;
    std::string what;   // one line: parameter, measured value, required value
    LcdRule rule = LcdRule::Protocol;
    void walk_state(StateWalker& w)
    {
        w("time", time);
        w("what", what);
        w("rule", rule);
    }
};

class Hd44780 {
public:
    // Write-cycle figures in ns for VCC 2.7 to 4.5 V (the slower column of the datasheet).
    struct Timing {
        uint32_t tcyc_e = 1000;
        uint32_t pw_eh = 450;
        uint32_t t_as = 60;
        uint32_t t_ah = 20;
        uint32_t t_dsw = 195;
        uint32_t t_h = 10;
    };
    struct Config {
        double osc_hz = 270e3;   // execution times scale with 270 kHz / osc_hz
        Timing timing{};
        // When VCC reached 4.5 V, in ps of board time (negative: before the chip's reset was released);
        // nullopt: long before anything is written.
        std::optional<int64_t> power_on_ps;
    };

    // Diagnostics: source and kinds.
    static constexpr std::string_view kSource = "LCD";
    static constexpr std::string_view kIgnored = "lcd-ignored";     // write while unpowered or in internal reset
    static constexpr std::string_view kTiming = "lcd-timing";       // a write-cycle or initialisation wait
    static constexpr std::string_view kBusy = "lcd-busy";           // write while an instruction executes
    static constexpr std::string_view kProtocol = "lcd-protocol";
    static constexpr Picos kInternalReset = 10'000'000'000;         // 10 ms busy after VCC reaches 4.5 V

    static constexpr unsigned kColumns = 16;
    static constexpr unsigned kLines = 2;

    // Register and RAM contents; read-only view for tests and tracing.
    struct State {
        // DDRAM by cell: 1-line mode address 0x00-0x4F = cell 0-79; 2-line mode 0x00-0x27 = cell 0-39,
        // 0x40-0x67 = cell 40-79.
        std::array<uint8_t, 80> ddram{};
        std::array<uint8_t, 64> cgram{};
        uint8_t ac = 0;              // address counter (7 bits DDRAM, 6 bits CGRAM)
        bool ac_cgram = false;       // last address set was a CGRAM address
        bool display_on = false;     // D
        bool cursor_on = false;      // C
        bool blink_on = false;       // B
        bool increment = true;       // I/D
        bool shift_on_write = false; // S
        bool eight_bit = true;       // DL
        bool two_lines = false;      // N
        bool font_5x10 = false;      // F
        uint8_t shift = 0;           // display shift: cells the window moved left (mod 40, or 80 in 1-line mode)
        bool low_nibble_next = false;   // 4-bit mode: the next strobe carries DB3..DB0
        uint64_t instructions = 0;   // executed instructions
        uint64_t data_writes = 0;    // executed data writes
        void walk_state(StateWalker& w);
    };

    Hd44780();   // default Config (a default argument cannot use the nested struct's initialisers here)
    explicit Hd44780(const Config& cfg);

    // Where ignored writes and violations are reported (besides violations()); none by default.
    void attach(Diagnostics& d) { diag_ = &d; }

    // New pin levels at time t (monotonic). Calls with unchanged levels are harmless.
    void bus(Picos t, const LcdBus& pins);

    // The 16 visible characters of each line in UTF-8; blank while the display is off.
    std::array<std::string, kLines> lines() const;
    uint64_t updates() const { return updates_; }
    const std::vector<LcdViolation>& violations() const { return violations_; }
    std::function<void(Picos)> on_change;

    const State& state() const { return st_; }
    // The controller, its RAM, the busy time and the bus history its timing checks look back on.
    void walk_state(StateWalker& w);
    const Config& config() const { return cfg_; }
    // Character code at a DDRAM address under the current line mode; 0 for an address with no RAM.
    uint8_t ddram_at(uint8_t address) const;
    // Busy executing an instruction, or not yet through the internal reset.
    bool busy(Picos t) const { return t < busy_until_ || !ready(t); }
    Picos busy_until() const { return busy_until_; }
    // Powered and through the internal reset at t.
    bool ready(Picos t) const;

    // UTF-8 text of one A00 ROM character code as the panel shows it.
    static std::string glyph(uint8_t code);

private:
    struct Shown {
        bool on = false;
        std::array<uint8_t, kColumns * kLines> cells{};
        int cursor = -1;   // visible cursor cell, -1 for none
        bool blink = false;
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    void edge_rise(Picos t);
    void edge_fall(Picos t);
    void rs_changed(Picos t);
    void data_changed(Picos t);
    void strobe(Picos t, bool rs, bool rw, uint8_t data);
    void check_init_waits(Picos t, bool rs, uint8_t data);
    void ignored(Picos t, bool rs, uint8_t data);
    void execute(Picos t, bool rs, uint8_t value);
    void instruction(Picos t, uint8_t ir);
    void write_data(Picos t, uint8_t value);
    void step_ac(bool up);
    void shift_display(bool left);
    int cell_of(uint8_t address) const;
    Shown shown() const;
    void report(Picos t, LcdRule rule, std::string what);
    Picos exec_time(Picos nominal_ps) const;

    Config cfg_;
    State st_;
    LcdBus pins_{};
    Picos now_ = 0;
    Picos busy_until_ = 0;

    // Edge and level-change history for the timing checks; has_* false until the first event.
    bool has_rise_ = false, has_fall_ = false, has_rs_change_ = false, has_data_change_ = false;
    Picos last_rise_ = 0, last_fall_ = 0, last_rs_change_ = 0, last_data_change_ = 0;
    bool rs_hold_checked_ = true, data_hold_checked_ = true;   // first change after a fall was seen
    bool rs_moved_while_high_ = false;

    // 4-bit mode: the high nibble waiting for its partner.
    uint8_t high_nibble_ = 0;
    bool high_rs_ = false;
    bool high_dropped_ = false;   // the high nibble came while busy (already reported)

    // Initialisation by instruction, counted on the bus from the first write after power-on.
    enum class InitStep : uint8_t { FirstWrite, AfterFirst, AfterSecond, Done };
    InitStep init_step_ = InitStep::FirstWrite;
    Picos init_last_ = 0;   // E fall of the latest 0x3 of the sequence

    uint64_t updates_ = 0;
    std::vector<LcdViolation> violations_;
    Diagnostics* diag_ = nullptr;
};

}  // namespace ksim
