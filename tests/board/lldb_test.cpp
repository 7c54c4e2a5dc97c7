// Debugging the firmware image with Debian's lldb through kestrel-sim's GDB stub, as with gdb: the registers
// (s0 and the FP status among them), a breakpoint in the sample handler, an expression, a peripheral block, the
// memory regions lldb asks about, and the run going on after the detach.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "debugger_support.h"
#include "test_support.h"

namespace {

using ktest::number_after;
using ktest::Sim;

// lldb in batch mode on the image with `commands` (errors do not end it), its output, standard error included.
std::string lldb(const ktest::TempDir& tmp, int port, const std::vector<std::string>& commands)
{
    std::string script = "target create " KESTREL_ELF "\ngdb-remote " + std::to_string(port) + "\n";
    for (const auto& c : commands) script += c + "\n";
    const std::string path = tmp.file("commands.lldb");
    std::ofstream(path) << script;
    return ktest::run_command("timeout 240 lldb --no-lldbinit -b -o 'command source -e 0 " + path + "' 2>&1").out;
}

// The text after the echo of `command` up to lldb's next prompt.
std::string reply_to(const std::string& out, const std::string& command)
{
    const auto at = out.find("(lldb) " + command + "\n");
    if (at == std::string::npos) return {};
    const auto start = at + command.size() + 8;
    return out.substr(start, out.find("(lldb) ", start) - start);
}

TEST(Lldb, DebugsTheFirmwareThroughTheStub)
{
    const ktest::TempDir tmp;
    Sim sim(tmp, {"--quiet", "--time", "0.3", "--gdb", "0", KESTREL_ELF});
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string out = lldb(tmp, port, {
        "register read s0",
        "register read fpscr",
        "register read d0 sp msp",
        "breakpoint set -n ADC_IRQHandler",
        "continue",
        "register read xpsr",
        "memory read 0x40000824",
        "expr PhaseSafe",
        "bt",
        "detach",
    });
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("Process 1 stopped"), std::string::npos);
    EXPECT_NE(reply_to(out, "register read s0").find("s0 = 0"), std::string::npos);
    EXPECT_NE(reply_to(out, "register read fpscr").find("fpscr = 0x"), std::string::npos);
    const std::string regs = reply_to(out, "register read d0 sp msp");
    for (const char* r : {"d0 = 0", "sp = 0x20020000", "msp = 0x20020000"}) EXPECT_NE(regs.find(r), std::string::npos) << r;
    EXPECT_NE(reply_to(out, "continue").find("ADC_IRQHandler"), std::string::npos);
    EXPECT_EQ(number_after(reply_to(out, "register read xpsr"), "xpsr = 0x", 16).value_or(0) & 0x1FF, 34u) << "IPSR: ADC";
    // lldb reads the whole 512-byte block around the address (m40000800,200): TIM4's reserved words in it too.
    const std::string block = reply_to(out, "memory read 0x40000824");
    ASSERT_NE(block.find("0x40000824: "), std::string::npos);
    const auto cnt = number_after(block, "0x40000824: ", 16);
    ASSERT_TRUE(cnt.has_value());
    EXPECT_LE(*cnt, 3u) << "the quarter index";
    EXPECT_NE(block.find("0x40000834: "), std::string::npos);
    // An expression needs the memory regions (without them lldb asserts in its allocator).
    const std::string expr = reply_to(out, "expr PhaseSafe");
    EXPECT_NE(expr.find("(volatile float) $0 = "), std::string::npos);
    EXPECT_EQ(out.find("Assertion failed"), std::string::npos);
    EXPECT_NE(reply_to(out, "bt").find("frame #0: 0x"), std::string::npos);
    EXPECT_NE(reply_to(out, "bt").find("kestrel.elf`::ADC_IRQHandler()"), std::string::npos);
    EXPECT_NE(reply_to(out, "detach").find("detached"), std::string::npos);
    ASSERT_EQ(sim.wait(120), 0) << sim.err();
    EXPECT_NE(sim.err().find("debugger detached; the run goes on"), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("no register of TIM4 there"), std::string::npos) << sim.err();
}

}  // namespace
