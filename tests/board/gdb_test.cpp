// Debugging the firmware image on the board with Debian's gdb-multiarch, as a firmware developer does: stops,
// registers, backtraces and peeks through kestrel-sim's GDB stub, and the run unchanged by the debugger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_kind.h"
#include "debugger_support.h"
#include "firmware_fixture.h"
#include "test_support.h"

namespace {

using ktest::number_after;
using ktest::Sim;
using ktest::slurp;

// The words gdb's `x/wx ADDR` printed for ADDR ("0x40000824 <sym>:\t0x00000002"), in order.
std::vector<uint32_t> words_at(const std::string& out, const std::string& addr)
{
    std::vector<uint32_t> words;
    for (size_t at = out.find(addr + ":"); at != std::string::npos; at = out.find(addr + ":", at + 1))
        if (const auto v = number_after(out, ":\t0x", 16, at); v && out.compare(at + addr.size(), 3, ":\t0") == 0)
            words.push_back(static_cast<uint32_t>(*v));
    return words;
}

// gdb printed a number ("$1 = 1.5", "= -3", "= nan(0x400000)", "= inf").
bool prints_number(const std::string& out)
{
    const size_t at = out.find("= ");
    if (at == std::string::npos) return false;
    std::string v = out.substr(at + 2, 4);
    if (!v.empty() && v[0] == '-') v.erase(0, 1);
    return !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) || v.starts_with("nan") || v.starts_with("inf"));
}

// gdb-multiarch in batch mode on the image with `commands`, its output (standard output and error).
std::string gdb(int port, const std::vector<std::string>& commands, const char* elf = KESTREL_ELF)
{
    std::string cmd = "timeout 480 gdb-multiarch -nx -batch -ex 'set pagination off' -ex 'set confirm off' "
                      "-ex 'target remote 127.0.0.1:";
    cmd += std::to_string(port);
    cmd += "'";
    for (const auto& c : commands) {
        cmd += " -ex '";
        cmd += c;
        cmd += "'";
    }
    cmd += " ";
    cmd += elf;
    cmd += " 2>&1";
    return ktest::run_command(cmd).out;
}

// A gdb command that prints a marker line ("@@NAME"), which section() finds.
std::string mark(const char* name) { return std::string("echo @@") + name + "\\n"; }

// The text after `marker` up to the next marker line (gdb's output of one command).
std::string section(const std::string& out, const std::string& marker)
{
    const auto at = out.find("@@" + marker + "\n");
    if (at == std::string::npos) return {};
    const auto start = at + marker.size() + 3;
    const auto next = out.find("@@", start);
    return out.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

double time_of(const std::string& monitor_time)
{
    const size_t at = monitor_time.find("t = ");
    return at == std::string::npos ? -1.0 : std::stod(monitor_time.substr(at + 4));
}

TEST(Gdb, DebugsTheFirmwareAndLeavesItsRunAsItWas)
{
    constexpr double kTime = 0.6;
    // The first window's time and the end display, without a debugger.
    ktest::FirmwareBoard plain;
    ASSERT_TRUE(plain.run_windows(1, 0));
    const double first_window = plain.board.chip.clock.seconds(plain.window_cycle);
    const double window_len = first_window;   // the first window is one window from the start of sampling

    const ktest::TempDir tmp;
    const std::string json = tmp.file("gdb.json"), json_plain = tmp.file("plain.json");
    {
        Sim plain_run(tmp, {"--quiet", "--time", std::to_string(kTime), "--json", json_plain, KESTREL_ELF});
        ASSERT_EQ(plain_run.wait(120), 0) << plain_run.err();
    }
    Sim sim(tmp, {"--quiet", "--time", std::to_string(kTime), "--gdb", "0", "--json", json, KESTREL_ELF});
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();

    const std::string out = gdb(port, {
        mark("connect"), "frame",
        mark("time0"), "monitor time",
        "watch MyFlag", "continue",
        mark("watch"), "monitor time",
        // On to the loop's clearing of the flag, then the watchpoint goes (see the note at the end of this file).
        "continue", mark("cleared"), "p MyFlag",
        "delete", "break ADC_IRQHandler", "continue",
        mark("ipsr"), "p $xpsr & 0x1ff",
        mark("phase"), "p PhaseSafe",
        mark("s0"), "p $s0",
        mark("regs"), "info registers",
        mark("bt"), "bt",
        mark("pc0"), "p/x $pc",
        "stepi",
        mark("pc1"), "p/x $pc",
        "delete",
        mark("finish"), "finish",
        mark("lcd"), "monitor lcd",
        mark("time"), "monitor time",
        mark("detach"), "detach",
        mark("end"),
    });
    SCOPED_TRACE(out);

    EXPECT_NE(section(out, "connect").find("Reset_Handler"), std::string::npos);
    EXPECT_EQ(time_of(section(out, "time0")), 0.0);
    const double watch_t = time_of(section(out, "watch"));
    EXPECT_NEAR(watch_t, first_window, window_len) << "watchpoint on MyFlag at t = " << watch_t;
    EXPECT_NE(out.find("Hardware watchpoint 1: MyFlag\n\nOld value = 0\nNew value = 1\n"), std::string::npos);
    EXPECT_NE(section(out, "cleared").find("= 0"), std::string::npos) << section(out, "cleared");
    EXPECT_NE(out.find("Breakpoint 2, ADC_IRQHandler"), std::string::npos);
    EXPECT_NE(section(out, "ipsr").find("= 34"), std::string::npos);
    // A float as gdb prints one (the first window may publish a NaN).
    EXPECT_TRUE(prints_number(section(out, "phase"))) << section(out, "phase");
    EXPECT_TRUE(prints_number(section(out, "s0"))) << section(out, "s0");
    for (const char* r : {"r0 ", "sp ", "pc ", "xpsr", "msp", "primask", "control", "fpscr"})
        EXPECT_NE(section(out, "regs").find(r), std::string::npos) << r;
    const std::string bt = section(out, "bt");
    EXPECT_NE(bt.find("#0  ADC_IRQHandler"), std::string::npos) << bt;
    EXPECT_NE(bt.find("<signal handler called>"), std::string::npos) << bt;
    EXPECT_NE(bt.find("main ()"), std::string::npos) << bt;
    // finish returns to the interrupted code: the frame below the exception frame.
    const size_t frame2 = bt.find("#2  ");
    ASSERT_NE(frame2, std::string::npos) << bt;
    std::string below = bt.substr(frame2 + 4);
    if (below.starts_with("0x")) below = below.substr(below.find(" in ") + 4);
    below = below.substr(0, below.find(' '));
    ASSERT_FALSE(below.empty()) << bt;
    EXPECT_NE(section(out, "pc0"), section(out, "pc1"));
    EXPECT_NE(section(out, "finish").find(below + " ("), std::string::npos) << below;
    // Two display lines of 16 characters between bars.
    const std::string lcd = section(out, "lcd");
    const size_t bar = lcd.find('|');
    ASSERT_NE(bar, std::string::npos) << lcd;
    EXPECT_EQ(lcd.substr(bar + 17, 3), "|\n|") << lcd;
    EXPECT_EQ(lcd.substr(bar + 36, 1), "|") << lcd;
    EXPECT_GT(time_of(section(out, "time")), watch_t);
    EXPECT_NE(section(out, "detach").find("detached"), std::string::npos);

    ASSERT_EQ(sim.wait(120), 0) << sim.err();
    EXPECT_NE(sim.err().find("debugger detached; the run goes on"), std::string::npos) << sim.err();
    const auto with = nlohmann::json::parse(slurp(json)), without = nlohmann::json::parse(slurp(json_plain));
    EXPECT_EQ(with["lcd"]["lines"], without["lcd"]["lines"]);
    EXPECT_EQ(with["lcd"]["updates"], without["lcd"]["updates"]);
    EXPECT_EQ(with["sim_seconds"], without["sim_seconds"]);
    EXPECT_EQ(with["lcd"]["history"], without["lcd"]["history"]) << "every settled frame at the same time";
    EXPECT_EQ(with["irq"], without["irq"]);
}

// A firmware fault stops gdb at the faulting instruction with the signal of its kind, the backtrace goes through
// the exception frame, `monitor fault` explains it and `continue` runs the fault handler; a BKPT stops with SIGTRAP
// while gdb is attached (and is a HardFault without it); `kill` ends the run with status 0.
TEST(Gdb, FaultsAndBkptStopTheTarget)
{
    struct Case {
        const char* name;
        const char* elf;
        std::vector<std::string> commands;
        std::vector<const char*> says;   // in this order in gdb's output
        int status;                      // kestrel-sim's exit status
    };
    const ktest::TempDir tmp;
    const Case cases[] = {
        {"bus fault in a handler", FAULT_NESTED_ELF, {"continue", "bt", "monitor fault", "continue"},
         {"Program received signal SIGSEGV", "read_sensor", "fault_nested.c:21", "#1 ", "PendSV_Handler",
          "<signal handler called>", "pend_service", "start_up", "fault_reset", "BusFault: read of 4 bytes at 0x30000000",
          "read_sensor+0x6 (tests/board/probe/fault_nested.c:21)", "continue runs the fault handler",
          "exited normally"},
         1},
        {"usage fault", FAULT_ELF, {"continue", "p/x $pc", "kill"},
         {"Program received signal SIGILL", "= 0x800004c", "killed"}, 1},
        {"BKPT", BKPT_ELF, {"continue", "p/x $pc", "set $pc = $pc + 2", "stepi", "stepi", "p passes", "kill"},
         {"Program received signal SIGTRAP", "bkpt.c:16", "= 0x8000044", "= 0", "killed"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(tmp, {"--quiet", "--time", "0.05", "--gdb", "0", c.elf});
        const int port = sim.port();
        ASSERT_GT(port, 0) << sim.err();
        const std::string out = gdb(port, c.commands, c.elf);
        size_t at = 0;
        for (const char* s : c.says) {
            const size_t p = out.find(s, at);
            ASSERT_NE(p, std::string::npos) << s << "\n" << out;
            at = p;
        }
        EXPECT_EQ(sim.wait(60), c.status) << sim.err();
    }
    // Without a debugger the BKPT is the HardFault of a chip with no debugger.
    Sim plain(tmp, {"--quiet", "--time", "0.01", BKPT_ELF});
    EXPECT_EQ(plain.wait(60), 1);
    EXPECT_NE(plain.err().find("BKPT without a debugger"), std::string::npos) << plain.err();
}

// TIM4_CNT and ICSR read from gdb in the handler: the quarter index and the ADC interrupt's number, and the run
// unchanged by the reads. Needs the models' side-effect-free peeks (the register tables).
TEST(Gdb, ReadsTheQuarterIndexWithoutDisturbingTheRun)
{
    const ktest::TempDir tmp;
    const std::string json = tmp.file("tim4.json"), json_plain = tmp.file("tim4_plain.json");
    {
        Sim plain_run(tmp, {"--quiet", "--time", "0.3", "--json", json_plain, KESTREL_ELF});
        ASSERT_EQ(plain_run.wait(120), 0) << plain_run.err();
    }
    Sim sim(tmp, {"--quiet", "--time", "0.3", "--gdb", "0", "--json", json, KESTREL_ELF});
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string out = gdb(port, {"break ADC_IRQHandler", "continue", "x/wx 0x40000824", "continue",
                                       "x/wx 0x40000824", "x/wx 0x40000824", "x/wx 0xE000ED04", "detach"});
    const auto icsr = words_at(out, "0xe000ed04");
    ASSERT_EQ(icsr.size(), 1u) << out;
    EXPECT_EQ(icsr[0] & 0x1FF, 34u) << "VECTACTIVE";
    const auto cnt = words_at(out, "0x40000824");
    EXPECT_EQ(cnt.size(), 3u) << out;
    for (const uint32_t q : cnt) EXPECT_LE(q, 3u) << out;
    ASSERT_EQ(sim.wait(120), 0) << sim.err();
    const auto with = nlohmann::json::parse(slurp(json)), without = nlohmann::json::parse(slurp(json_plain));
    EXPECT_EQ(with["lcd"]["history"], without["lcd"]["history"]);
}

}  // namespace

namespace {

// A peripheral block dumped with `x` across a reserved offset (TIM4 has none at 0x30): the gap reads as 0 and
// the user is told once; a monitor command the board does not know says so without a protocol error; a second
// gdb while one is attached is told why it cannot attach.
TEST(Gdb, DumpsABlockAnswersUnknownCommandsAndTellsASecondDebuggerWhy)
{
    const ktest::TempDir tmp;
    Sim sim(tmp, {"--quiet", "--time", "0.2", "--gdb", "0", KESTREL_ELF});
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string second = "shell gdb-multiarch -nx -batch -ex \"target remote 127.0.0.1:" + std::to_string(port) + "\" 2>&1";
    const std::string out = gdb(port, {"break ADC_IRQHandler", "continue", "echo @@block\\n", "x/4wx 0x40000824",
                                       "x/4wx 0x40000824", "echo @@monitor\\n", "monitor bogus", "echo @@second\\n",
                                       second, "echo @@detach\\n", "detach"});
    SCOPED_TRACE(out);
    const std::string block = section(out, "block");
    const size_t row = block.find("0x40000824");
    ASSERT_NE(row, std::string::npos);
    std::vector<uint32_t> words;
    for (size_t at = block.find('\t', row); at != std::string::npos && words.size() < 4; at = block.find('\t', at + 1))
        if (const auto v = number_after(block, "\t0x", 16, at)) words.push_back(static_cast<uint32_t>(*v));
    ASSERT_EQ(words.size(), 4u) << "CNT, PSC, ARR and the reserved word after them";
    EXPECT_LE(words[0], 3u);   // the quarter index
    EXPECT_EQ(words[3], 0u);
    const std::string monitor = section(out, "monitor");
    EXPECT_NE(monitor.find("unknown monitor command 'bogus'"), std::string::npos);
    EXPECT_EQ(monitor.find("Protocol error"), std::string::npos);
    EXPECT_NE(section(out, "second").find("E.busy: a debugger is attached already"), std::string::npos);
    EXPECT_NE(section(out, "detach").find("detached"), std::string::npos);
    ASSERT_EQ(sim.wait(120), 0) << sim.err();
    const std::string err = sim.err();
    const std::string gap = "gdb: 0x40000830-0x40000833 read as 0: no register of TIM4 there\n";
    ASSERT_NE(err.find(gap), std::string::npos) << err;
    EXPECT_EQ(err.find(gap, err.find(gap) + 1), std::string::npos) << "told once\n" << err;
    EXPECT_NE(err.find("refused a second connection"), std::string::npos) << err;
}

// gdb's `load` flashes another image into the running board, as through a probe; `monitor reset` runs it (here
// the BKPT image, which halts at its BKPT).
TEST(Gdb, LoadFlashesANewImageThatRunsAfterAReset)
{
    const ktest::TempDir tmp;
    Sim sim(tmp, {"--quiet", "--time", "0.05", "--gdb", "0", KESTREL_ELF});
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string out = gdb(port, {"load", "monitor reset", "continue", "p/x $pc", "p passes", "kill"}, BKPT_ELF);
    size_t at = 0;
    for (const char* s : {"Loading section .text", "Start address", "Transfer rate", "Program received signal SIGTRAP",
                          "bkpt.c:16", "= 0x8000044", "= 0", "killed"}) {
        const size_t p = out.find(s, at);
        ASSERT_NE(p, std::string::npos) << s << "\n" << out;
        at = p;
    }
    EXPECT_EQ(sim.wait(60), 0) << sim.err();
    EXPECT_NE(sim.err().find("flash programmed ("), std::string::npos) << sim.err();
}

// The summary's speed counts the board's own work: a debugger session that keeps it halted for 3 s of wall
// time adds nothing to "simulated in ... s".
TEST(Gdb, SpeedFigureLeavesOutTheTimeHalted)
{
    const ktest::TempDir tmp;
    Sim sim(tmp, {"--time", "0.05", "--gdb", "0", KESTREL_ELF});
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string out = gdb(port, {"shell sleep 3", "detach"});
    ASSERT_EQ(sim.wait(120), 0) << sim.err();
    const std::string err = sim.err();
    const size_t at = err.find(" s simulated in ");
    ASSERT_NE(at, std::string::npos) << err;
    const double host = std::stod(err.substr(at + 16));
    EXPECT_LT(host, sim.ran_seconds() - 2.5) << err << "\nthe process ran " << sim.ran_seconds() << " s";
}

}  // namespace

namespace {

// A register's value in gdb's `info registers` output ("r12            0x3                 3").
std::optional<uint32_t> reg_in(const std::string& info, const std::string& name)
{
    for (size_t at = info.find(name + " "); at != std::string::npos; at = info.find(name + " ", at + 1))
        if (at == 0 || info[at - 1] == '\n') {
            const auto v = number_after(info, " 0x", 16, at);
            if (!v) return std::nullopt;
            return static_cast<uint32_t>(*v);
        }
    return std::nullopt;
}

// gdb's output of `commands` on a 2 s run of the image, kestrel-sim's exit status after it, and its standard
// error.
struct GdbRun {
    std::string out;
    int status;
    std::string err;
};
GdbRun gdb_on_a_run(const std::vector<std::string>& commands)
{
    const ktest::TempDir tmp;
    Sim sim(tmp, {"--quiet", "--time", "2", "--gdb", "0", KESTREL_ELF});
    const int port = sim.port();
    if (port <= 0) return {"", -1, sim.err()};
    std::string out = gdb(port, commands);
    const int status = sim.wait(60);
    return {std::move(out), status, sim.err()};
}

// Backwards with gdb: a breakpoint at the ADC handler's entry, continued to twice, then reverse-continue stands at
// the first hit again (the same time, registers and quarter index), and reverse-stepi before the exception entry,
// in the interrupted code with the registers the handler's frame holds; a watchpoint on PhaseSum continued back
// lands on the store in the handler that wrote it; back past the start of the record gdb says there is no more
// history.
TEST(Gdb, ReverseSessionMatchesTheForwardRun)
{
    if (!ktest::our_core()) GTEST_SKIP() << "going back needs our own core";
    const GdbRun run = gdb_on_a_run({
        "break *ADC_IRQHandler", "continue",
        mark("h1"), "monitor time", "info registers", "x/wx 0x40000824", "x/8wx $sp",
        "continue",
        mark("h2"), "monitor time", "x/wx 0x40000824",
        "reverse-continue",
        mark("rc"), "monitor time", "info registers", "x/wx 0x40000824",
        "reverse-stepi",
        mark("rs"), "monitor time", "info registers",
        "stepi",
        mark("again"), "monitor time", "p/x $pc",
        "delete", "watch PhaseSum", "continue", "continue", "reverse-continue",
        mark("write"), "x/i $pc",
        "delete", "reverse-continue",
        mark("begin"), "monitor time",
        mark("end"), "kill",
    });
    const std::string& out = run.out;
    SCOPED_TRACE(out + run.err);
    const std::string h1 = section(out, "h1"), h2 = section(out, "h2"), rc = section(out, "rc"), rs = section(out, "rs");
    const double t1 = time_of(h1), t2 = time_of(h2);
    ASSERT_GT(t1, 0);
    ASSERT_GT(t2, t1);
    const auto q1 = words_at(h1, "0x40000824"), q2 = words_at(h2, "0x40000824"), qrc = words_at(rc, "0x40000824");
    ASSERT_EQ(q1.size(), 1u);
    ASSERT_EQ(q2.size(), 1u);
    EXPECT_NE(q1, q2) << "a conversion a quarter";

    // reverse-continue: the first hit as the forward run met it.
    EXPECT_EQ(time_of(rc), t1);
    EXPECT_EQ(qrc, q1);
    for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r7", "r12", "sp", "lr", "pc", "xpsr", "msp", "primask"})
        EXPECT_EQ(reg_in(rc, r), reg_in(h1, r)) << r;
    EXPECT_EQ(reg_in(rc, "pc"), number_after(out, "Breakpoint 1 at 0x", 16));

    // reverse-stepi: before the exception entry, the registers the entry stacked (r0-r3, r12, lr, pc, xpsr).
    std::vector<uint32_t> frame;
    {
        char b[16];
        std::snprintf(b, sizeof b, "%08x:", *reg_in(h1, "sp"));
        const size_t row = h1.find(b);
        ASSERT_NE(row, std::string::npos);
        for (size_t at = h1.find('\t', row); at != std::string::npos && frame.size() < 8; at = h1.find('\t', at + 1))
            if (const auto v = number_after(h1, "\t0x", 16, at)) frame.push_back(static_cast<uint32_t>(*v));
    }
    ASSERT_EQ(frame.size(), 8u);
    const char* stacked_regs[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(reg_in(rs, stacked_regs[i]), frame[i]) << stacked_regs[i];
    EXPECT_EQ(reg_in(rs, "sp"), *reg_in(h1, "sp") + 32) << "before the basic frame was stacked";
    EXPECT_LT(time_of(rs), t1);
    EXPECT_NE(rc.find(" in main ()"), std::string::npos) << "where reverse-stepi stopped\n" << rc;
    // And stepping on from there enters the handler at the same time again.
    EXPECT_EQ(time_of(section(out, "again")), t1);
    EXPECT_EQ(number_after(section(out, "again"), "= 0x", 16), reg_in(h1, "pc"));

    // The watchpoint's write: the store in the ADC handler, with gdb's report of the change.
    const std::string write = section(out, "write");
    EXPECT_NE(write.find("=> 0x"), std::string::npos) << write;
    EXPECT_NE(write.find("<ADC_IRQHandler()+"), std::string::npos) << write;
    EXPECT_NE(write.find("str"), std::string::npos) << "a store\n" << write;
    const size_t third = out.find("Hardware watchpoint 2: PhaseSum", out.find("Hardware watchpoint 2: PhaseSum\n\nOld") + 1);
    EXPECT_NE(third, std::string::npos);

    // Before every hit: the start of the record, where the debugger attached.
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos);
    EXPECT_EQ(time_of(section(out, "begin")), 0.0);
    EXPECT_EQ(run.status, 0);
}

}  // namespace

namespace {

// The source line gdb printed for a stop ("62\t    ADCresult[...]" or "0x08000a96\t62\t..."), 0 if none.
unsigned long line_of(const std::string& stop)
{
    for (size_t at = 0; at < stop.size(); at = stop.find('\n', at) + 1) {
        std::string row = stop.substr(at, stop.find('\n', at) - at);
        if (row.starts_with("0x")) row = row.substr(row.find('\t') + 1);
        char* end = nullptr;
        const unsigned long n = std::strtoul(row.c_str(), &end, 10);
        if (end != row.c_str() && *end == '\t') return n;
        if (stop.find('\n', at) == std::string::npos) break;
    }
    return 0;
}

// gdb's source-level steps back, which it builds on bs, bc and breakpoints of its own: reverse-next retraces the
// lines `next` went through in the ADC handler, in reverse and at the same addresses, and reverse-finish goes
// back out of the handler to the interrupted code in main.
TEST(Gdb, ReverseNextAndFinishRetraceTheForwardSteps)
{
    if (!ktest::our_core()) GTEST_SKIP() << "going back needs our own core";
    const GdbRun run = gdb_on_a_run({
        "break ADC_IRQHandler", "continue", "delete",
        mark("n1"), "next", "p/x $pc",
        mark("n2"), "next", "p/x $pc",
        mark("n3"), "next",
        mark("r1"), "reverse-next",
        mark("r2"), "reverse-next", "p/x $pc",
        mark("finish"), "reverse-finish",
        mark("end"), "kill",
    });
    const std::string& out = run.out;
    SCOPED_TRACE(out + run.err);
    const std::string n1 = section(out, "n1"), n2 = section(out, "n2"), r1 = section(out, "r1"), r2 = section(out, "r2");
    ASSERT_NE(line_of(n1), 0u);
    ASSERT_NE(line_of(n2), line_of(n1));
    EXPECT_NE(line_of(section(out, "n3")), line_of(n2));
    EXPECT_EQ(line_of(r1), line_of(n2));
    EXPECT_EQ(line_of(r2), line_of(n1));
    EXPECT_EQ(number_after(r2, "= 0x", 16), number_after(n1, "= 0x", 16)) << "where the first next stopped";
    const std::string finish = section(out, "finish");
    EXPECT_NE(finish.find(" in main ()"), std::string::npos) << finish;
    EXPECT_EQ(run.status, 0);
}

}  // namespace
