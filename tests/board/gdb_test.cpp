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

#include "firmware_fixture.h"
#include "test_support.h"

namespace {

using ktest::slurp;

// The number after `prefix` in `text` (its first occurrence from `from`), nullopt if none follows it.
std::optional<unsigned long> number_after(const std::string& text, const std::string& prefix, int base = 10,
                                          size_t from = 0)
{
    const size_t at = text.find(prefix, from);
    if (at == std::string::npos) return std::nullopt;
    const char* start = text.c_str() + at + prefix.size();
    char* end = nullptr;
    const unsigned long v = std::strtoul(start, &end, base);
    if (end == start) return std::nullopt;
    return v;
}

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

// kestrel-sim in the background, its standard error in a file in the test's folder.
class Sim {
public:
    Sim(const ktest::TempDir& dir, const std::vector<std::string>& args)
        : err_(dir.file("sim_stderr_" + std::to_string(runs_++) + ".txt")), pid_(spawn(args, err_))
    {
    }
    ~Sim()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    // The port from "gdb: listening on 127.0.0.1:PORT", waiting up to 20 s; 0 if it never came.
    int port()
    {
        for (int i = 0; i < 400; ++i) {
            if (const auto p = number_after(slurp(err_), "gdb: listening on 127.0.0.1:")) return static_cast<int>(*p);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // Exit status, waiting up to `seconds`; -1 on a time-out (the process is then killed).
    int wait(double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string err() const { return slurp(err_); }

private:
    static pid_t spawn(const std::vector<std::string>& args, const std::string& err)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int n = ::open("/dev/null", O_RDWR);
            dup2(e, 2);
            dup2(n, 1);
            dup2(n, 0);
            std::vector<char*> argv{const_cast<char*>(KESTREL_SIM)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KESTREL_SIM, argv.data());
            _exit(127);
        }
        return pid;
    }

    static inline int runs_ = 0;
    std::string err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// gdb-multiarch in batch mode on the image with `commands`, its output (standard output and error).
std::string gdb(int port, const std::vector<std::string>& commands, const char* elf = KESTREL_ELF)
{
    std::string cmd = "timeout 240 gdb-multiarch -nx -batch -ex 'set pagination off' -ex 'set confirm off' "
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

    auto mark = [](const char* m) {
        std::string s = "echo @@";
        s += m;
        s += "\\n";
        return s;
    };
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
