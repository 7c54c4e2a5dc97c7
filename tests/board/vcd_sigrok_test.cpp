// The board's pin trace as the usual tools read it: Debian's sigrok-cli decodes the display bus from the VCD
// of the real image and gets every nibble the firmware strobed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "test_support.h"
#include "trace/pin_trace.h"

using namespace ktest;

namespace {

// Words of sigrok's parallel decoder, one line "parallel-1: X" each (X in hex).
std::vector<unsigned> sigrok_words(const std::string& vcd)
{
    // 0.7.2 may abort at exit inside its Python runtime (after its output): the status says nothing, and
    // line buffering keeps what it printed.
    // A sample every 100 ns of the trace's 10 ns.
    const std::string cmd = std::string("stdbuf -oL ") + SIGROK_CLI + " -I vcd:downsample=10 -i " + vcd +
                            " -P parallel:clk=PD6_lcd_e:d0=PD0_db4:d1=PD1_db5:d2=PD2_db6:d3=PD3_db7:"
                            "clock_edge=falling -A parallel=items 2>/dev/null";
    std::vector<unsigned> words;
    std::istringstream out(run_command(cmd).out);
    for (std::string l; std::getline(out, l);) {
        const auto colon = l.find(": ");
        if (l.rfind("parallel-1", 0) != 0 || colon == std::string::npos) continue;
        words.push_back(static_cast<unsigned>(std::stoul(l.substr(colon + 2), nullptr, 16)));
    }
    return words;
}

struct Strobe { double t; unsigned nibble; };

TEST(VcdSigrok, ParallelDecoderGetsEveryDisplayNibble)
{
    ASSERT_STRNE(SIGROK_CLI, "") << "sigrok-cli not found (tools/ensure-deps.sh installs it)";
    struct Case { const char* what; double from, to; size_t at_least; };
    const Case cases[] = {
        {"start-up and labels, whole trace", 0.0, 0.05, 50},
        {"the first window's fields, windowed trace", 0.2, 0.24, 26},
    };
    const TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareBoard fw;
        const std::string path = tmp.file("trace.vcd");
        PinTrace::Options o;
        if (c.from > 0) {
            o.from_s = c.from;
            o.to_s = c.to;
        }
        std::ofstream file(path);
        PinTrace trace(fw.board, file, o);
        // Every E fall with RS low or high: the nibble on DB7-DB4 as the controller latches it.
        std::vector<Strobe> strobes;
        bool e = false;
        fw.board.on_pin([&](char port, unsigned pin, std::optional<bool> level, Cycle when) {
            if (port != 'D' || pin != 6) return;
            const bool now = level.value_or(false);
            const double t = fw.board.chip.clock.seconds(when);
            if (e && !now && t >= c.from) {
                unsigned n = 0;
                for (unsigned b = 0; b < 4; ++b) n |= fw.board.gpio('D').level(b).value_or(false) ? 1u << b : 0u;
                strobes.push_back({t, n});
            }
            e = now;
        });
        ASSERT_TRUE(fw.run_until(c.to));
        trace.finish();
        file.close();
        ASSERT_TRUE(file) << path;

        const std::string text = slurp(path);
        EXPECT_EQ(text.find("$var wire 4"), std::string::npos) << "single-bit signals only";
        ASSERT_GE(strobes.size(), c.at_least);
        const auto words = sigrok_words(path);
        // The decoder emits a word at the clock edge after it: all strobes but the last.
        ASSERT_GE(words.size(), strobes.size() - 1);
        ASSERT_LE(words.size(), strobes.size());
        for (size_t i = 0; i + 1 < strobes.size(); ++i)
            EXPECT_EQ(words[i], strobes[i].nibble) << "strobe " << i << " at " << strobes[i].t << " s";
    }
}

}  // namespace

namespace {

// kestrel-sim's default trace of a 2 s run loads in sigrok-cli with no options at once (a 1 ps trace took over
// a minute): the time limit is the test.
TEST(VcdSigrok, TheDefaultTraceLoadsWithoutOptions)
{
    ASSERT_STRNE(SIGROK_CLI, "") << "sigrok-cli not found (tools/ensure-deps.sh installs it)";
    const TempDir tmp;
    const std::string path = tmp.file("run.vcd");
    const auto sim = run_command(std::string(KESTREL_SIM) + " --quiet --time 2 --vcd " + path + " " + KESTREL_ELF);
    ASSERT_EQ(sim.status, 0) << sim.err;
    const auto show = run_command("timeout 10 stdbuf -oL " + std::string(SIGROK_CLI) + " -I vcd -i " + path +
                                  " --show 2>&1");
    EXPECT_NE(show.status, 124) << "sigrok-cli took over 10 s";
    EXPECT_NE(show.out.find("- PB8_excitation: logic"), std::string::npos) << show.out;
    // One sample per 10 ns unit of the 2 s (the Unicorn core ends its last block a few units on).
    const auto count = show.out.find("Logic sample count: ");
    ASSERT_NE(count, std::string::npos) << show.out;
    EXPECT_NEAR(std::stod(show.out.substr(count + 20)), 2e8, 1e3) << show.out;
}

}  // namespace
