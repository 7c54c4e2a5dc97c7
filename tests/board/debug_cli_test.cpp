// The debugging outputs of kestrel-sim as a user runs it: fault reports with lines and backtraces, coverage,
// the instruction trace, the profile by line, the peripheral trace, and their options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "run_sim.h"

namespace {

using simrun::run;
using simrun::slurp;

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
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(DebugCli, FaultReportGivesTheLineAndABacktraceThroughTheExceptionFrame)
{
    const ktest::TempDir tmp;
    const std::string json = tmp.file("fault.json");
    const auto r = run("--quiet --time 0.01 --json " + json + " " + std::string(FAULT_NESTED_ELF));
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
    EXPECT_EQ(j["schema_version"], 5);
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
    const auto plain = run("--quiet --time 0.01 " + std::string(FAULT_ELF));
    EXPECT_NE(plain.err.find("#0 0x0800004c fault_reset+0x8\n"), std::string::npos) << plain.err;
}

TEST(DebugCli, CoverageIsAnLcovTracefileOfTheLinesThatRan)
{
    const ktest::TempDir tmp;
    const std::string info = tmp.file("coverage.info");
    const auto r = run("--quiet --time 0.3 --coverage " + info + " " + std::string(KESTREL_ELF));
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
    const auto summary = ktest::run_command("lcov --summary " + info + " 2>&1");
    EXPECT_EQ(summary.status, 0) << summary.out;
    EXPECT_NE(summary.out.find("lines......"), std::string::npos) << summary.out;
}

TEST(DebugCli, InstructionTraceDisassemblesWhatRanInsideTheWindow)
{
    const ktest::TempDir tmp;
    const std::string path = tmp.file("insn.txt");
    const auto r = run("--quiet --time 0.25 --trace-window 0.2:0.2002 --trace-insn " + path + " " +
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
}

// Per line and per function, the profile adds up to the same cycles for every function of the image.
TEST(DebugCli, ProfileByLineAddsUpToTheFunctionProfile)
{
    const ktest::TempDir tmp;
    const std::string path = tmp.file("profile.txt");
    const auto r = run("--quiet --time 0.3 --profile " + path + " " + std::string(KESTREL_ELF));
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
}

// The clock bring-up as the peripheral trace shows it: RCC's registers by name, in order, within the window.
TEST(DebugCli, PeripheralTraceShowsTheClockBringUpInOrder)
{
    const ktest::TempDir tmp;
    const std::string path = tmp.file("rcc.txt");
    const auto r = run("--quiet --time 0.02 --trace-periph RCC:" + path + " --trace-window 0:0.01 " +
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
}

TEST(DebugCli, HelpDocumentsTheDebuggingOptions)
{
    const auto r = run("--help");
    EXPECT_EQ(r.status, 0);
    const std::string& help = r.out;
    for (const char* opt : {"--gdb PORT", "127.0.0.1", "--trace-periph LIST[:FILE]", "--trace-insn FILE",
                            "--trace-window T0:T1", "--coverage FILE", "lcov"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

}  // namespace
