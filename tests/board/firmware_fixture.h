/*
 * Boots the firmware image in a simulated session and counts its measurement windows from outside,
 * without changing the image. The constructor starts the session and hooks exception returns; the
 * run helpers then advance simulated time while that hook updates the counters they and the tests
 * read. Symbols are looked up by name, and a missing one throws.
 */
#pragma once
// The firmware image on the board, with helpers to run it window by window and read its globals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>

#include "chip/stm32f407_map.h"
#include "board/board.h"
#include "run/session.h"

namespace ktest {

using namespace ksim;

class FirmwareBoard {
public:
    explicit FirmwareBoard(BoardConfig cfg = {}, const char* elf = KESTREL_ELF)
        : image(ElfImage::load(elf, stm32f407::kMemory)), session(image, std::move(cfg)), board(session.board())
    {
        session.start();
        avgs_ = sym("Avgs");
        // The hook captures this, so the object must stay where it was built. A test that installs
        // its own hook must call this one too, or windows stops counting.
        board.cpu().on_exception_return = [this](unsigned n, Cycle, Cycle) {
            if (n != exc::irq(18)) return;
            ++isr_returns;
            const uint32_t a = board.cpu().read32(avgs_);
            // A window ends when Avgs falls back to zero: values 5, 6, 0 at successive returns
            // count one, and further zeros add none.
            if (a == 0 && last_avgs_ != 0) {
                ++windows;
                window_cycle = board.chip.clock.now();
            }
            last_avgs_ = a;
        };
    }

    uint32_t sym(const std::string& name) const
    {
        const ElfSymbol* s = image.symbol(name);
        if (!s) throw std::runtime_error("no symbol " + name + " in the image");
        return s->value;
    }
    uint32_t u32(const std::string& name) const { return board.cpu().read32(sym(name)); }
    float f32(const std::string& name) const { return std::bit_cast<float>(u32(name)); }
    void set_u32(const std::string& name, uint32_t v) { board.cpu().write(sym(name), &v, 4); }
    uint32_t reg(uint32_t addr) { return board.chip.bus.read(addr, 4, 0, board.chip.clock.now()); }

    // Runs until `seconds` of simulated time; false if the firmware faulted.
    bool run_until(double seconds) { return session.run_until(seconds) != Session::Stop::Fault; }
    // Runs until `n` windows have been published and then `settle` seconds more (the display pass).
    bool run_windows(uint64_t n, double settle = 0.02)
    {
        // n counts from construction, not from this call: with two windows already seen,
        // run_windows(2) only settles. The 10 ms slices may overshoot n.
        while (windows < n) {
            if (!run_until(session.now() + 0.01)) return false;
            if (session.now() > 60) return false;
        }
        return run_until(session.now() + settle);
    }
    bool run_to(const std::string& fn) { return board.cpu().run_to(sym(fn), board.chip.clock.now() + 2'000'000'000ull); }
    std::string line(unsigned i) const { return board.lcd.lines()[i]; }

    // Declaration order matters: session is built from image, and board refers into session.
    ElfImage image;
    Session session;
    Board& board;
    uint64_t windows = 0;
    uint64_t isr_returns = 0;
    Cycle window_cycle = 0;

private:
    uint32_t avgs_ = 0;
    uint32_t last_avgs_ = 0;
};

inline BoardConfig with_codes(std::array<uint16_t, 4> codes)
{
    BoardConfig c;
    c.sensor = std::make_unique<CodesSensor>(codes);
    return c;
}

}  // namespace ktest
