// Debugging the firmware image on the board with Debian's gdb-multiarch, as a firmware developer does, and the
// debugging outputs of kestrel-sim: fault reports with lines and backtraces, the peripheral trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chip/stm32f407_map.h"
#include "firmware_fixture.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string temp(const std::string& what)
{
    return ::testing::TempDir() + "kestrel_gdb_" + std::to_string(getpid()) + "_" + what;
}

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

// kestrel-sim in the background, its standard error in a file.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args) : err_(temp("sim_stderr.txt")), pid_(spawn(args, err_)) {}
    ~Sim()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(err_.c_str());
    }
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

    std::string err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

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
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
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

    const std::string json = temp("gdb.json"), json_plain = temp("plain.json");
    {
        Sim plain_run({"--quiet", "--time", std::to_string(kTime), "--json", json_plain, KESTREL_ELF});
        ASSERT_EQ(plain_run.wait(120), 0) << plain_run.err();
    }
    Sim sim({"--quiet", "--time", std::to_string(kTime), "--gdb", "0", "--json", json, KESTREL_ELF});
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
    std::remove(json.c_str());
    std::remove(json_plain.c_str());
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
        Sim sim({"--quiet", "--time", "0.05", "--gdb", "0", c.elf});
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
    Sim plain({"--quiet", "--time", "0.01", BKPT_ELF});
    EXPECT_EQ(plain.wait(60), 1);
    EXPECT_NE(plain.err().find("BKPT without a debugger"), std::string::npos) << plain.err();
}

// TIM4_CNT and ICSR read from gdb in the handler: the quarter index and the ADC interrupt's number, and the run
// unchanged by the reads. Needs the models' side-effect-free peeks (the register tables).
TEST(Gdb, ReadsTheQuarterIndexWithoutDisturbingTheRun)
{
    const std::string json = temp("tim4.json"), json_plain = temp("tim4_plain.json");
    {
        Sim plain_run({"--quiet", "--time", "0.3", "--json", json_plain, KESTREL_ELF});
        ASSERT_EQ(plain_run.wait(120), 0) << plain_run.err();
    }
    Sim sim({"--quiet", "--time", "0.3", "--gdb", "0", "--json", json, KESTREL_ELF});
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
    std::remove(json.c_str());
    std::remove(json_plain.c_str());
}

}  // namespace

namespace {

struct Run { int status; std::string err; };

Run run_sim(const std::string& args)
{
    static int calls = 0;
    const std::string err = temp("cli_" + std::to_string(calls++) + ".txt");
    const int st = std::system((std::string(KESTREL_SIM) + " " + args + " >/dev/null 2>" + err).c_str());
    Run r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(err)};
    std::remove(err.c_str());
    return r;
}

TEST(DebugCli, BadDebuggingOptionsAreRefusedWithOneLine)
{
    struct Case { std::string args; const char* says; };
    const std::string elf = KESTREL_ELF;
    const Case cases[] = {
        {"--gdb 70000 " + elf, "--gdb: '70000' is not a TCP port"},
        {"--gdb port " + elf, "--gdb: 'port' is not a TCP port"},
        {"--trace-window 2:1 " + elf, "needs T0 < T1"},
        {"--trace-window 0.5 " + elf, "is not T0:T1"},
        {"--trace-window a:1 " + elf, "'a' is not a time"},
        {"--trace-periph RCC,,TIM1 " + elf, "empty block name"},
        {"--trace-periph RCC: " + elf, "empty file name"},
        {"--trace-periph UART7 " + elf, "no block 'UART7' on the bus"},
        {"--trace-periph RCC:/nonexistent/dir/trace.txt " + elf, "cannot open '/nonexistent/dir/trace.txt'"},
        {"--coverage", "needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run_sim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(DebugCli, FaultReportGivesTheLineAndABacktraceThroughTheExceptionFrame)
{
    const std::string json = temp("fault.json");
    const auto r = run_sim("--quiet --time 0.01 --json " + json + " " + std::string(FAULT_NESTED_ELF));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(read_sensor at tests/board/probe/fault_nested.c:21)"), std::string::npos) << r.err;
    // Frame by frame, innermost first: the handler's call, the exception entry, then the calls that pended it,
    // each named by its call's line. PendSV comes in right after the store that pends it (the barriers'
    // line); the Unicorn core (alone or leading the lockstep) takes it only at its next block, after the ISB.
    const char* interrupted =
        ksim::default_core_kind() == ksim::CoreKind::Fast ? "fault_nested.c:32)" : "fault_nested.c:33)";
    size_t at = 0;
    for (const char* frame : {"#0 0x0800004a read_sensor+0x6 (tests/board/probe/fault_nested.c:21)",
                              "#1 0x", "PendSV_Handler+", "fault_nested.c:26)", "<exception entry>", "#2 0x",
                              "pend_service+", interrupted, "#3 0x", "start_up+", "fault_nested.c:39)",
                              "#4 0x", "fault_reset+", "fault_nested.c:45)"}) {
        const size_t p = r.err.find(frame, at);
        ASSERT_NE(p, std::string::npos) << frame << "\n" << r.err;
        at = p;
    }
    // The report carries the same, and its diagnostics entries name their line.
    const auto j = nlohmann::json::parse(slurp(json));
    std::remove(json.c_str());
    EXPECT_EQ(j["schema_version"], 4);
    EXPECT_EQ(j["fault"]["line"], "tests/board/probe/fault_nested.c:21");
    const auto& bt = j["fault"]["backtrace"];
    ASSERT_EQ(bt.size(), 5u) << bt;
    const char* functions[] = {"read_sensor", "PendSV_Handler", "pend_service", "start_up", "fault_reset"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(bt[i]["function"], functions[i]) << i;
        EXPECT_EQ(bt[i]["exception"], i == 2) << i;
    }
    EXPECT_EQ(bt[3]["line"], "tests/board/probe/fault_nested.c:39");
    ASSERT_FALSE(j["diagnostics"].empty());
    EXPECT_EQ(j["diagnostics"][0]["function"], "start_up");
    EXPECT_EQ(j["diagnostics"][0]["line"], "tests/board/probe/fault_nested.c:38");
    EXPECT_EQ(j["unmodelled"][0]["line"], "tests/board/probe/fault_nested.c:38");
    // Without line information the report still names the function.
    const auto plain = run_sim("--quiet --time 0.01 " + std::string(FAULT_ELF));
    EXPECT_NE(plain.err.find("#0 0x0800004c fault_reset+0x8\n"), std::string::npos) << plain.err;
}

}  // namespace

namespace {

TEST(DebugCli, CoverageIsAnLcovTracefileOfTheLinesThatRan)
{
    const std::string info = temp("coverage.info");
    const auto r = run_sim("--quiet --time 0.3 --coverage " + info + " " + std::string(KESTREL_ELF));
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(info);
    std::map<std::string, std::map<unsigned, uint64_t>> hits;
    std::string file, line;
    unsigned records = 0, sources = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("SF:")) {
            file = line.substr(3);
            ++sources;
        } else if (line.starts_with("DA:")) {
            ASSERT_FALSE(file.empty()) << line;
            const auto comma = line.find(',');
            hits[file][static_cast<unsigned>(std::stoul(line.substr(3, comma - 3)))] = std::stoull(line.substr(comma + 1));
        } else if (line == "end_of_record") {
            ++records;
        }
    }
    EXPECT_EQ(records, sources);
    const auto& it = hits["Core/Src/stm32f4xx_it.cpp"];
    ASSERT_TRUE(it.count(59)) << "the sample handler's first line";
    EXPECT_GT(it.at(59), 1000u) << "one run per conversion";
    ASSERT_TRUE(it.count(24)) << "BusFault_Handler's loop";
    EXPECT_EQ(it.at(24), 0u);
    EXPECT_GT(hits["Core/Src/main.cpp"].size(), 5u);
    // Debian's lcov reads it.
    const int st = std::system(("lcov --summary " + info + " >" + info + ".summary 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(info + ".summary");
    EXPECT_NE(slurp(info + ".summary").find("lines......"), std::string::npos) << slurp(info + ".summary");
    std::remove(info.c_str());
    std::remove((info + ".summary").c_str());
}

TEST(DebugCli, InstructionTraceDisassemblesWhatRanInsideTheWindow)
{
    const std::string path = temp("insn.txt");
    const auto r = run_sim("--quiet --time 0.25 --trace-window 0.2:0.2002 --trace-insn " + path + " " +
                           std::string(KESTREL_ELF));
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(path);
    std::string line;
    unsigned insns = 0;
    unsigned long long last_cycle = 0;
    bool handler = false, ret = false;
    while (std::getline(in, line)) {
        if (line == "ADC_IRQHandler:") handler = true;
        // "time cycle 0x08xxxxxx cost  mnemonic operands"
        std::istringstream row(line);
        double t = 0;
        unsigned long long c = 0;
        std::string addr, mnemonic;
        unsigned cost = 0;
        if (!(row >> t >> c >> addr >> cost >> mnemonic) || !addr.starts_with("0x08") || addr.size() != 10 ||
            !std::islower(static_cast<unsigned char>(mnemonic[0])))
            continue;
        ++insns;
        EXPECT_GE(t, 0.2) << line;
        EXPECT_LE(t, 0.2002 + 1e-6) << line;
        EXPECT_GE(c, last_cycle) << line;
        last_cycle = c;
        if (line.find("bx lr") != std::string::npos) ret = true;
    }
    EXPECT_GT(insns, 50u);
    EXPECT_TRUE(handler);
    EXPECT_TRUE(ret);
    std::remove(path.c_str());
}

}  // namespace

namespace {

// Per line and per function, the profile adds up to the same cycles for every function of the image.
TEST(DebugCli, ProfileByLineAddsUpToTheFunctionProfile)
{
    const std::string path = temp("profile.txt");
    const auto r = run_sim("--quiet --time 0.3 --profile " + path + " " + std::string(KESTREL_ELF));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, uint64_t> by_function, from_lines;
    std::ifstream flat(path), lines(path + ".lines");
    std::string row;
    std::getline(flat, row);
    while (std::getline(flat, row)) {
        std::istringstream in(row);
        uint64_t cycles = 0;
        std::string share, name;
        in >> cycles >> share;
        std::getline(in >> std::ws, name);
        if (!name.starts_with("[")) by_function[name] = cycles;
    }
    std::getline(lines, row);
    bool handler_line = false;
    while (std::getline(lines, row)) {
        std::istringstream in(row);
        uint64_t cycles = 0;
        std::string share, line, function;
        in >> cycles >> share >> line;
        std::getline(in >> std::ws, function);
        from_lines[function] += cycles;
        if (line == "Core/Src/stm32f4xx_it.cpp:59") handler_line = true;
    }
    EXPECT_TRUE(handler_line);
    EXPECT_FALSE(by_function.empty());
    for (const auto& [function, cycles] : from_lines)
        EXPECT_EQ(cycles, by_function[function]) << function;
    std::remove(path.c_str());
    std::remove((path + ".folded").c_str());
    std::remove((path + ".lines").c_str());
}

}  // namespace

namespace {

// With a debugger attached the core halts before a BKPT at that instruction's time, halts there again when run
// on, and steps on once the PC is moved past it.
TEST(DebugCore, BkptHaltsBeforeItselfWithoutTimePassing)
{
    const ksim::ElfImage image = ksim::ElfImage::load(BKPT_ELF, ksim::stm32f407::kMemory);
    ksim::Board board{ksim::BoardConfig{}};
    board.load(image);
    board.reset();
    auto& cpu = board.cpu();
    cpu.set_debugger_attached(true);
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(cpu.run(board.chip.clock.now() + 100000), ksim::StopReason::Breakpoint);
        EXPECT_EQ(cpu.reg(ksim::CoreReg::PC), 0x0800'0044u);
        EXPECT_LT(board.chip.clock.now(), 10u) << "halted at the BKPT's own time";
    }
    cpu.set_pc(0x0800'0046);
    const uint32_t expect[] = {0x0800'0048, 0x0800'004a, 0x0800'004c, 0x0800'004e, 0x0800'0048};
    for (const uint32_t pc : expect) {
        EXPECT_EQ(cpu.step(), ksim::StopReason::StepDone);
        EXPECT_EQ(cpu.reg(ksim::CoreReg::PC), pc);
    }
    EXPECT_FALSE(cpu.fault());
}

}  // namespace

namespace {

// The clock bring-up as the peripheral trace shows it: RCC's registers by name, in order, within the window.
TEST(DebugCli, PeripheralTraceShowsTheClockBringUpInOrder)
{
    const std::string path = temp("rcc.txt");
    const auto r = run_sim("--quiet --time 0.02 --trace-periph RCC:" + path + " --trace-window 0:0.01 " +
                           std::string(KESTREL_ELF));
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);   // header
    double last = 0;
    unsigned lines = 0;
    std::vector<std::string> writes;
    while (std::getline(in, line)) {
        ++lines;
        std::istringstream row(line);
        double t = 0;
        row >> t;
        EXPECT_GE(t, last) << line;
        EXPECT_LE(t, 0.01) << line;
        last = t;
        EXPECT_NE(line.find(" RCC "), std::string::npos) << line;
        if (line.find(" write ") != std::string::npos) writes.push_back(line);
    }
    EXPECT_GT(lines, 10u);
    // HSE on, the PLL set up from it and started, then the system clock switched to it, each with its fields.
    const std::pair<const char*, const char*> steps[] = {
        {"RCC CR write", "[HSEON 0->1]"}, {"RCC PLLCFGR write", "PLLSRC 0->1"},
        {"RCC CR write", "[PLLON 0->1]"}, {"RCC CFGR write", "SW 0->2"}};
    size_t at = 0;
    for (const auto& [reg, field] : steps) {
        while (at < writes.size() &&
               (writes[at].find(reg) == std::string::npos || writes[at].find(field) == std::string::npos))
            ++at;
        ASSERT_LT(at, writes.size()) << "no " << reg << " with " << field << " after the previous step";
        ++at;
    }
    EXPECT_NE(writes.front().find("(Drivers/Inc/ll_bus.h:"), std::string::npos) << writes.front();
    std::remove(path.c_str());
}

}  // namespace

namespace {

TEST(DebugCli, HelpDocumentsTheDebuggingOptions)
{
    const std::string out_file = temp("help.txt");
    const int st = std::system((std::string(KESTREL_SIM) + " --help >" + out_file).c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0);
    const std::string help = slurp(out_file);
    std::remove(out_file.c_str());
    for (const char* opt : {"--gdb PORT", "127.0.0.1", "--trace-periph LIST[:FILE]", "--trace-insn FILE",
                            "--trace-window T0:T1", "--coverage FILE", "lcov"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

}  // namespace
