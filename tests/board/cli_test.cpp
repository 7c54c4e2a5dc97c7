// kestrel-sim as a user runs it: options, exit status, reports, determinism.
#include <gtest/gtest.h>

#include "cli/text_pattern.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/sensor.h"
#include "chip/stm32f407_map.h"
#include "image/elf.h"
#include "run/commands.h"
#include "run/session.h"
#include "core/cpu.h"
#include "run_sim.h"

namespace {

using simrun::run;
using simrun::slurp;

using simrun::kElf;

TEST(Cli, HelpDocumentsEveryOption)
{
    const auto r = run("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--time", "--quiet", "--phase", "--amplitude", "--offset", "--noise", "--seed", "--codes",
                            "--input", "--hold", "--press", "--vcd", "--json", "--peek", "--symbol", "--profile",
                            "--lcd-power-ms", "--vcd-signals", "--vcd-window", "--core", "lcd_nibble", "samples", "Phase 0",
                            "--snapshot", "--snapshot-out",
                            "exit status"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Cli, BadInputIsRefusedWithOneLineAndStatus2)
{
    struct Case { std::string args; const char* says; };
    const Case cases[] = {
        {"--frobnicate " + kElf, "unknown option '--frobnicate'"},
        {"--time abc " + kElf, "--time: 'abc' is not a number"},
        {"--time -1 " + kElf, "--time"},
        {"--codes 1,2,3 " + kElf, "--codes"},
        {"--codes 1,2,3,5000 " + kElf, "--codes"},
        {"--hold S999 " + kElf, "unknown switch 'S999'"},
        {"--press S370@2:1 " + kElf, "--press"},
        {"--press S370 " + kElf, "--press"},
        {"--peek 0x20000001 " + kElf, "not word aligned"},
        {"--symbol NoSuchThing " + kElf, "no symbol 'NoSuchThing'"},
        {"--symbol QuPer:f64 " + kElf, "unknown type 'f64'"},
        {"--time", "needs a value"},
        {"/nonexistent/kestrel.elf", "cannot open ELF file"},
        {std::string(KESTREL_SIM), "is not a 32-bit little-endian ELF file"},
        {"--input /nonexistent/wave.txt " + kElf, "cannot open waveform file"},
        {"--lcd-power-ms -1 " + kElf, "--lcd-power-ms: must be at least 0"},
        {"--lcd-power-ms soon " + kElf, "--lcd-power-ms: 'soon' is not a number"},
        {"--vcd never.vcd --vcd-signals PA8_sync,PB8 " + kElf, "--vcd-signals: unknown signal 'PB8' (PA8_sync, "},
        {"--vcd never.vcd --vcd-signals PA8_sync, " + kElf, "--vcd-signals: unknown signal ''"},
        {"--vcd never.vcd --vcd-window 0.2:0.1 " + kElf, "--vcd-window: '0.2:0.1' needs 0 <= T0 < T1"},
        {"--vcd never.vcd --vcd-window 0.2 " + kElf, "--vcd-window: '0.2' is not T0:T1"},
        {"--vcd never.vcd --vcd-window a:1 " + kElf, "--vcd-window: 'a' is not a number"},
        {"--vcd-signals PA8_sync " + kElf, "need --vcd FILE"},
        {"--vcd-window 0:1 " + kElf, "need --vcd FILE"},
        // One number syntax: decimal, the whole text.
        {"--time 0x10 " + kElf, "--time: '0x10' is not a number"},
        {"--time ' 1' " + kElf, "--time: ' 1' is not a number"},
        {"--time '1 ' " + kElf, "--time: '1 ' is not a number"},
        {"--time inf " + kElf, "--time: 'inf' is not a number"},
        {"--time 1e400 " + kElf, "--time: '1e400' is not a number"},
        {"--phase 1,5 " + kElf, "--phase: '1,5' is not a number"},
        {"--press S370@0x1:2 " + kElf, "--press: '0x1' is not a number"},
        {"--pa2 ' 7' " + kElf, "--pa2: ' 7' is not an unsigned number"},
        {"--seed -1 " + kElf, "--seed: '-1' is not an unsigned number"},
        // Files that are not images: refused at once, naming the file.
        {"/dev/zero", "'/dev/zero': is not a regular file"},
        {"/", "'/': is a directory, not an ELF file"},
        {"--input / " + kElf, "'/': is a directory, not a waveform file"},
        {"--input /dev/zero " + kElf, "/dev/zero:1: line longer than"},
        // What comes from outside is quoted and cut in the message.
        {"--hold \"$(printf 'S3\\001\\377')\" " + kElf, "unknown switch 'S3\\x01\\xFF'"},
        {"--frobnicate" + std::string(300, 'x') + " " + kElf, "xxx'... (see --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
}

// Bad tokens of a waveform file come back quoted and cut: no raw bytes, no megabyte message.
TEST(Cli, WaveformErrorsQuoteAndCutTheToken)
{
    const size_t kTenMegabytes = 10'000'000;
    const ktest::TempDir tmp;
    const std::string path = tmp.file("wave.txt");
    struct Case { std::string text; const char* says; };
    const Case cases[] = {
        {"0 100\n\x01\x02\xfe 7\n", ":2: time '\\x01\\x02\\xFE' is not a number"},
        {"0 " + std::string(60'000, '9') + "\n", ":1: code '99999999999999999999"},
        {"0 1\n" + std::string(kTenMegabytes, '7') + " 8\n", ":2: line longer than 65536 bytes"},
        {std::string(60'000, '5') + " 7 8\n", ":1: expected 'TIME CODE' or 'period', got '555"},
        {"0 1\n" + std::string(70'000, '1'), ":2: line longer than 65536 bytes"},
    };
    const std::string args = "--quiet --time 0.01 --input " + path + " " + kElf;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        tmp.write("wave.txt", c.text);
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 300);
        EXPECT_LT(r.err.size(), 500u) << "the message is cut";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
        const auto unprintable = [](char ch) { return ch != '\n' && (ch < 0x20 || ch > 0x7E); };
        EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(), unprintable), 0) << "printable";
    }
}

// An image bigger than any flash image can be is refused before it is read, however sparse.
TEST(Cli, OversizedImageIsRefusedAtOnce)
{
    const ktest::TempDir tmp;
    const std::string path = tmp.write("sparse.elf", slurp(kElf));
    ASSERT_EQ(truncate(path.c_str(), 1ll << 30), 0);
    const auto r = run("--quiet --time 0.01 " + path);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is 1073741824 bytes, more than an image for this chip can be"), std::string::npos) << r.err;
}

// A number that underflows is still a number; a symbol outside readable memory reads as null, as --peek
// of the same address does.
TEST(Cli, TinyNumbersAndUnreadableSymbols)
{
    const auto r = run("--quiet --time 0.001 --phase 1e-320 --json - --symbol _estack --peek 0x20020000 "
                       "--symbol QuPer " + kElf);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j["symbols"]["_estack"].is_null()) << j["symbols"];
    EXPECT_TRUE(j["peek"]["0x20020000"].is_null()) << j["peek"];
    EXPECT_TRUE(j["symbols"]["QuPer"].is_number());
}

// The profile keeps every function name whole, each line ending in a newline.
TEST(Cli, ProfileKeepsLongFunctionNames)
{
    const ktest::TempDir tmp;
    const std::string path = tmp.file("profile.txt");
    const auto r = run("--quiet --time 0.001 --profile " + path + " " + std::string(LONG_NAME_ELF));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name;
    for (int i = 0; i < 8; ++i) name += "a_function_whose_name_runs_on_";
    name += "end\n";
    const std::string flat = slurp(path);
    EXPECT_NE(flat.find("%  " + name), std::string::npos) << flat;
    EXPECT_EQ(flat.back(), '\n');
}

TEST(Cli, FaultingImageIsReportedWithItsPcAndStatus1)
{
    const auto r = run("--quiet --time 0.01 --json - " + std::string(FAULT_ELF));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NOCP"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fault_reset"), std::string::npos) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j["fault"].is_object());
    EXPECT_EQ(j["fault"]["function"], "fault_reset");
    EXPECT_TRUE(j["fault"]["registers"].contains("sp"));
}

TEST(Cli, ReportCarriesTheRunsFigures)
{
    const auto r = run("--quiet --time 0.45 --codes 3000,3000,1000,1000 --json - --symbol QuPer "
                       "--symbol PhaseSafe:f32 --symbol Avgs:i32 --peek 0x4001002C --peek 0x20000000 " + kElf);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_NEAR(j["sim_seconds"].get<double>(), 0.45, 1e-6);
    EXPECT_FALSE(j.contains("host_seconds")) << "host time differs between runs: it goes to the summary line";
    EXPECT_GT(j["cycles"].get<uint64_t>(), 60'000'000u);
    EXPECT_EQ(j["lcd"]["lines"][0], "Result =   2498 ");
    EXPECT_EQ(j["lcd"]["lines"][1], "f[Hz]  =  11702 ");
    EXPECT_GT(j["lcd"]["updates"].get<int>(), 20);
    EXPECT_TRUE(j["lcd"]["violations"].empty());
    EXPECT_EQ(j["irq"]["count"].size(), 1u);
    EXPECT_GT(j["irq"]["count"]["ADC"].get<int>(), 2 * 8192);
    EXPECT_EQ(j["irq"]["lines"]["ADC"], 18);
    EXPECT_TRUE(j["fault"].is_null());
    EXPECT_TRUE(j["unmodelled"].empty());
    EXPECT_TRUE(j["clock_off"].empty());
    EXPECT_EQ(j["stats"]["late_wake_events"], 0);
    EXPECT_EQ(j["peek"]["0x4001002C"], 3588);
    EXPECT_TRUE(j["peek"].contains("0x20000000"));
    EXPECT_EQ(j["symbols"]["QuPer"], 3588);
    EXPECT_EQ(j["symbols"]["PhaseSafe"].get<double>(), 2047.0);
    EXPECT_GE(j["symbols"]["Avgs"].get<int>(), 0);
}

// The display's power-on as the user sets it: a copy of the image with its start-up waits cut to 0x300 passes
// is flagged either way, and on a display that powers up with the chip it leaves the screen blank.
TEST(Cli, DisplayPowerOnAndStartupWaits)
{
    struct Case { const char* power; const char* line1; };
    const Case cases[] = {{"", "                "}, {"--lcd-power-ms 2 ", "                "},
                          {"--lcd-power-ms 100 ", "f[Hz]  =  11702 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.power);
        const auto r = run(std::string("--quiet --time 0.25 --json - ") + c.power + MUTANT_LCD_SHORT_INIT_ELF);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["lcd"]["lines"][1], c.line1);
        size_t init = 0;
        for (const auto& v : j["lcd"]["violations"]) init += v["what"].get<std::string>().rfind("init: ", 0) == 0;
        EXPECT_EQ(init, 2u) << j["lcd"]["violations"].dump();
    }
}

// A VCD file cut into its declarations and its blocks of changes, one per time.
struct Vcd {
    std::vector<std::string> vars;                                   // "$var wire W ID NAME $end"
    std::vector<std::pair<uint64_t, std::vector<std::string>>> at;   // (#time, value lines), $dumpvars folded in
};

Vcd parse_vcd(const std::string& text)
{
    Vcd v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("$var ", 0) == 0) v.vars.push_back(line);
        else if (!line.empty() && line[0] == '#') v.at.push_back({std::stoull(line.substr(1)), {}});
        else if (!v.at.empty() && line[0] != '$') v.at.back().second.push_back(line);
    }
    return v;
}

// In picoseconds, where every time is exact.
TEST(Cli, VcdSignalSetAndWindow)
{
    const ktest::TempDir tmp;
    const std::string dir = tmp.path() + "/";
    const std::string common = "--quiet --time 0.05 --vcd-timescale 1ps " + kElf;
    ASSERT_EQ(run("--vcd " + dir + "all.vcd " + common).status, 0);
    ASSERT_EQ(run("--vcd " + dir + "set.vcd --vcd-signals lcd_nibble,PD6_lcd_e,PA8_sync,PD6_lcd_e " + common).status, 0);
    ASSERT_EQ(run("--vcd " + dir + "win.vcd --vcd-window 0.01:0.02 " + common).status, 0);
    const Vcd all = parse_vcd(slurp(dir + "all.vcd"));
    const Vcd set = parse_vcd(slurp(dir + "set.vcd"));
    const Vcd win = parse_vcd(slurp(dir + "win.vcd"));

    // By default every pin, each a single bit (PA1's code is a vector, there on request).
    ASSERT_EQ(all.vars.size(), 17u);
    for (const auto& var : all.vars) EXPECT_EQ(var.rfind("$var wire 1 ", 0), 0u) << var;
    // A set is declared in the trace's own order, once each; the nibble is a 4-bit vector.
    ASSERT_EQ(set.vars.size(), 3u);
    EXPECT_EQ(set.vars[0], "$var wire 1 ! PA8_sync $end");
    EXPECT_EQ(set.vars[1], "$var wire 1 \" PD6_lcd_e $end");
    EXPECT_EQ(set.vars[2], "$var wire 4 # lcd_nibble $end");
    size_t nibble_values = 0;
    for (const auto& [t, lines] : set.at)
        for (const auto& l : lines) nibble_values += l.size() > 2 && l[0] == 'b' && l.back() == '#';
    EXPECT_GT(nibble_values, 20u);

    // The window: the levels at T0, then exactly the full trace's changes after T0 up to T1.
    EXPECT_EQ(win.vars, all.vars);
    ASSERT_GE(win.at.size(), 3u);
    EXPECT_EQ(win.at.front().first, 10'000'000'000u);
    EXPECT_EQ(win.at.back().first, 20'000'000'000u);
    EXPECT_TRUE(win.at.back().second.empty());
    decltype(all.at) inside;
    for (const auto& block : all.at)
        if (block.first > 10'000'000'000u && block.first < 20'000'000'000u) inside.push_back(block);
    ASSERT_GT(inside.size(), 10u) << "display strobes between 10 and 20 ms";
    EXPECT_EQ(decltype(all.at)(win.at.begin() + 1, win.at.end() - 1), inside);
    EXPECT_EQ(win.at.front().second.size(), 17u) << "every level at T0";
}

// The same image and options give the same output, with or without skipping idle loops.
TEST(Cli, RunsAreDeterministicAndIdleSkippingChangesNothing)
{
    const ktest::TempDir tmp;
    const std::string dir = tmp.path() + "/";
    const std::string common = "--time 0.4 --noise 20 --seed 7 --press S371@0.1:0.3 " + kElf;
    const auto a = run("--json " + dir + "a.json --vcd " + dir + "a.vcd " + common);
    const auto b = run("--json " + dir + "b.json --vcd " + dir + "b.vcd " + common);
    const auto c = run("--no-idle-skip --json " + dir + "c.json --vcd " + dir + "c.vcd " + common);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(c.status, 0);
    EXPECT_NE(a.out.find("Result ="), std::string::npos) << "the display is drawn";
    EXPECT_NE(a.err.find(" s simulated in "), std::string::npos) << "host time in the summary line: " << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out, c.out);
    // Byte for byte: nothing in a report depends on the host.
    const std::string report = slurp(dir + "a.json");
    EXPECT_GT(report.size(), 1000u);
    EXPECT_EQ(report, slurp(dir + "b.json"));
    EXPECT_EQ(report, slurp(dir + "c.json"));
    const std::string vcd = slurp(dir + "a.vcd");
    EXPECT_GT(vcd.size(), 10'000u);
    EXPECT_EQ(vcd, slurp(dir + "b.vcd"));
    EXPECT_EQ(vcd, slurp(dir + "c.vcd"));
}

TEST(Cli, FailOnKindsExit3AtTheEndOfAPlainRun)
{
    // ADC2's data is never read, so it overruns by design: `overrun` is about the measured input, ADC1.
    const auto clean = run("--quiet --time 0.3 --fail-on violations,unmodelled,clock-off,overrun,timer-gaps " + kElf);
    EXPECT_EQ(clean.status, 0) << clean.err;
    const auto stray = run("--quiet --time 0.01 --fail-on=unmodelled,violations " + std::string(STRAY_ELF));
    EXPECT_EQ(stray.status, 3);
    EXPECT_NE(stray.err.find("--fail-on unmodelled: 1 found (first: BUS read 0x40007400"), std::string::npos) << stray.err;
    EXPECT_EQ(stray.err.find("clock-off"), std::string::npos) << "only the kinds asked for: " << stray.err;
    const auto bad = run("--fail-on unmodeled " + kElf);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--fail-on: unknown kind 'unmodeled'"), std::string::npos) << bad.err;
}

TEST(Cli, OptionsTakeEqualsAndTheImageIsFoundFromAnyFolder)
{
    // From another folder, with no ELF named: the image beside the program.
    const auto r = run("--quiet --time=0.45 --codes=3000,3000,1000,1000 --json=- --symbol=QuPer");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["lcd"]["lines"][0], "Result =   2498 ");
    EXPECT_EQ(j["symbols"]["QuPer"], 3588);
    EXPECT_EQ(std::filesystem::path(j["elf"].get<std::string>()).filename(), "kestrel.elf");

    const auto flag = run("--quiet=1 " + kElf);
    EXPECT_EQ(flag.status, 2);
    EXPECT_NE(flag.err.find("--quiet takes no value"), std::string::npos) << flag.err;
    const auto modes = run("--live --sweep 0:10:5 " + kElf);
    EXPECT_EQ(modes.status, 2);
    const auto junit = run("--junit x.xml " + kElf);
    EXPECT_EQ(junit.status, 2);
}

// With the report on standard output the display frames go to standard error; the frames are settled ones,
// never a field half rewritten.
TEST(Cli, JsonOnStdoutKeepsFramesApartAndHistoryHoldsSettledFrames)
{
    const auto r = run("--time 0.8 --phase 45 --press S371@0.3:0.8 --json - " + kElf);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);   // nothing but the report
    EXPECT_NE(r.err.find("|Result =   2562 |"), std::string::npos) << r.err;
    const auto& h = j["lcd"]["history"];
    ASSERT_GE(h.size(), 4u);
    const ksim::TextPattern whole(R"(^Result = [ -] {0,4}[0-9]+ $)");
    double last = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        const double t = h[i]["t"].get<double>();
        EXPECT_GT(t, last);
        last = t;
        if (i > 0) {
            EXPECT_NE(h[i]["lines"], h[i - 1]["lines"]) << "a frame is a change";
        }
        const std::string l1 = h[i]["lines"][0];
        if (l1 != "Result =        ") {
            EXPECT_TRUE(whole.search(l1)) << l1;   // anchored at both ends
        }
    }
    EXPECT_EQ(h.back()["lines"], j["lcd"]["lines"]);
    // The first result comes at the end of the first window (about 0.2 s), after the labels.
    EXPECT_EQ(h[0]["lines"][0], "Result =        ");
    EXPECT_NEAR(h[1]["t"].get<double>(), 0.21, 0.02);
}

}  // namespace

namespace {

// Every output is checked after its last write: a full disk is exit 2 naming the file, never a crash or a
// silent exit 0. The profile is written through a link to /dev/full in the test's folder, where its side files
// (PATH.folded, PATH.lines) go.
TEST(Cli, OutputFailuresAreExit2NamingTheFile)
{
    const ktest::TempDir tmp;
    const std::string full = tmp.file("full");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    struct Case { std::string option; std::string named; };
    const Case cases[] = {
        {"--vcd /dev/full", "'/dev/full'"},
        {"--json /dev/full", "'/dev/full'"},
        {"--profile " + full, "'" + full + "'"},
        {"--json - >/dev/full", "standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto r = run("--quiet --time 0.05 " + kElf + " " + c.option);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A path that is not UTF-8 still gives a valid report: the bad bytes are replaced.
TEST(Cli, PathsThatAreNotUtf8AreWrittenIntoTheReportSafely)
{
    const ktest::TempDir tmp;
    const std::string odd = tmp.write("kestrel_\xff\xfe_image.elf", slurp(kElf));
    const auto r = run("--quiet --time 0.05 --json - '" + odd + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_NE(j["elf"].get<std::string>().find("kestrel_\xEF\xBF\xBD\xEF\xBF\xBD_"), std::string::npos);
}

}  // namespace

namespace {

// A firmware that reads many distinct unmodelled addresses: the report keeps the first entries and counts the
// rest, so its size and the cost of each access stay bounded however long the run.
TEST(Cli, AnAddressSweepGivesABoundedReport)
{
    const auto r = run(std::string("--quiet --time 0.05 --json - ") + SWEEP_ELF);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["unmodelled"].size(), 1000u);
    EXPECT_EQ(j["diagnostics"].size(), 1000u);
    EXPECT_GT(j["diagnostics_dropped"].get<uint64_t>(), 10'000u) << "0.05 s of byte reads";
    EXPECT_EQ(j["unmodelled"][0]["addr"], "0x50000000");
    EXPECT_LT(r.out.size(), 1'000'000u);
}

}  // namespace

namespace {

// --trace-symbol: every write the firmware makes to a global, with its time, through write watchpoints that
// change nothing of the run.
TEST(Cli, TraceSymbolRecordsEveryWriteWithoutChangingTheRun)
{
    const std::string base = "--quiet --time 1 --hold S371 --json - " + kElf;
    const auto plain = run(base);
    const auto traced = run(base + " --trace-symbol QuPer --trace-symbol PhaseSafe:f32");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(traced.status, 0) << traced.err;
    auto a = nlohmann::json::parse(plain.out), b = nlohmann::json::parse(traced.out);
    const auto quper = b["symbols_trace"]["QuPer"];
    ASSERT_GE(quper.size(), 5u);
    EXPECT_EQ(quper[0][1], 3588) << "the start-up code copies the initial value";
    for (size_t i = 1; i < quper.size(); ++i) {
        EXPECT_EQ(quper[i][1].get<int>(), 3588 - static_cast<int>(i)) << "S371 lowers the period one tick per window";
        EXPECT_GT(quper[i][0].get<double>(), quper[i - 1][0].get<double>());
    }
    EXPECT_EQ(b["symbols_trace"]["PhaseSafe"].size(), quper.size()) << "one publication per window";
    EXPECT_EQ(b["symbols_trace_more"]["QuPer"], 0);
    // Apart from the traces the report is the same as without them.
    for (auto* j : {&a, &b}) {
        j->erase("symbols_trace");
        j->erase("symbols_trace_more");
    }
    EXPECT_EQ(a, b);
}

}  // namespace

namespace {

// A PLL set up outside the chip's limits is a firmware fault at the instruction that selects it, never a host
// crash: exit 1 with what was wrong.
TEST(Cli, UnsupportedClockIsAFirmwareFault)
{
    const auto r = run(std::string("--quiet --time 0.1 --json - ") + BADPLL_ELF);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("unsupported clock configuration: SYSCLK from the PLL with PLLN = 1 (50..432)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(badpll_reset)"), std::string::npos) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["fault"]["function"], "badpll_reset");
}

}  // namespace

namespace {

// Input files are read once, whatever they are: a pipe, standard input, a file removed after it was read.
TEST(Cli, InputFilesAreReadOnce)
{
    const ktest::TempDir tmp;
    const std::string wave = "0 1000\n0.0002 3000\n";
    const std::string scenario = tmp.write("wave.yaml", "name: waveform from standard input\ntime: 0.05\n"
                                                        "sensor: {input: /dev/stdin}\nsteps:\n  - wait: 0.01\n");
    struct Case { std::string args; };
    const Case cases[] = {
        {"printf '" + wave + "' | %SIM --quiet --time 0.05 --input /dev/stdin " + kElf},
        {"printf '" + wave + "' | %SIM --quiet --time 0.05 --input /dev/fd/0 --json - " + kElf},
        {"printf '" + wave + "' | %SIM --scenario " + scenario + " " + kElf},
    };
    for (const auto& c : cases) {
        std::string cmd = c.args;
        cmd.replace(cmd.find("%SIM"), 4, KESTREL_SIM);
        SCOPED_TRACE(cmd);
        const auto r = ktest::run_command(cmd);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// The sensor's settings hold a waveform's points, not its path: a sensor change, a reset and a new board after
// the file is gone read nothing (the panel takes them so, with --serve --input FILE).
TEST(Cli, AWaveformOutlivesItsFile)
{
    const ktest::TempDir tmp;
    const std::string path = tmp.write("wave.txt", "period\n0 1000\n0.5 3000\n1 1000\n");
    const ksim::ElfImage image = ksim::ElfImage::load(kElf, ksim::stm32f407::kMemory);
    ksim::Session::Config cfg;
    cfg.sensor.input = ksim::load_waveform(path);
    ASSERT_TRUE(std::filesystem::remove(path));
    ksim::Session s(image, cfg);
    s.start();
    ASSERT_EQ(s.run_until(0.01), ksim::Session::Stop::Reached);
    const ksim::CommandSpec& sensor = *ksim::find_command("sensor");
    const auto pa2 = ksim::parse_command(sensor, {}, {{"pa2", {ksim::RawArg::Form::Word, "100"}}}, ksim::Origin::Remote);
    EXPECT_NO_THROW(ksim::run_command(s, pa2));
    EXPECT_EQ(s.sensor().input->points().size(), 3u);
    EXPECT_NO_THROW(s.reset());
    EXPECT_NO_THROW(ksim::Session(image, cfg));
}

// Numbers and times the user gives are checked before they become integers: a press that ends "never", a
// window to the end of time and a sweep whose step cannot move the phase neither hang the run nor exhaust
// memory; the command line takes the limits the panel and scenarios put on the sensor.
TEST(Cli, UserTimesAndPointCountsAreChecked)
{
    const ktest::TempDir tmp;
    struct Case { std::string args; int status; const char* says; };
    const Case cases[] = {
        {"--quiet --time 0.1 --press S370@0:1e15", 0, ""},
        {"--quiet --time 0.1 --press S370@1e300:2e300 --fault switch-bounce:20", 0, ""},
        {"--quiet --time 0.1 --vcd " + tmp.file("w.vcd") + " --vcd-window 0.05:1e300", 0, ""},
        {"--quiet --sweep 45:45:1e-300 --sweep-out " + tmp.file("one"), 0, ""},
        {"--quiet --sweep 10:20:1e-15", 2, "--sweep: '10:20:1e-15': STEP is too small to move the phase on from 10"},
        {"--quiet --sweep 0:10:1e-5", 2, "--sweep: '0:10:1e-5' has over 10000 points"},
        {"--phase 200", 2, "--phase must lie in -90..90"},
        {"--amplitude 5000", 2, "--amplitude must lie in 0..4095"},
        {"--noise -1", 2, "--noise must lie in 0..2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A hang on the way is a failure here, not the suite's time-out.
        const auto r = ktest::run_command("timeout 60 " + std::string(KESTREL_SIM) + " " + c.args + " " + kElf);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const std::string one = slurp(tmp.file("one.csv"));
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 2) << "FROM = TO is one point: " << one;
    const std::string vcd = slurp(tmp.file("w.vcd"));
    EXPECT_GT(std::count(vcd.begin(), vcd.end(), '#'), 10) << "the window runs to the end of the run";
}

}  // namespace

namespace {

// An option a mode cannot honour is refused with exit 2 and one line, never accepted and ignored.
TEST(Cli, OptionsAModeCannotHonourAreRefused)
{
    const ktest::TempDir tmp;
    const std::string scenario = "--scenario " + std::string(SCENARIO_DIR) + "/switch_limits.yaml ";
    const std::string x = tmp.file("x");
    struct Case { std::string args; const char* says; };
    const Case cases[] = {
        // The outputs work per scenario (scenario_test.cpp); a debugger does not.
        {scenario + "--gdb 0", "--gdb does not work with --scenario (only in a plain run)"},
        {scenario + "--time 1", "--time does not work with --scenario"},
        {"--sweep 0:10:5 --coverage " + x, "--coverage does not work with --sweep"},
        {"--sweep 0:10:5 --symbol QuPer", "--symbol does not work with --sweep"},
        {"--sweep 0:10:5 --time 1", "--time does not work with --sweep"},
        {"--sweep 0:10:5 --phase 10", "--phase does not work with --sweep"},
        {"--sweep 0:10:5 --fail-on fault", "--fail-on does not work with --sweep"},
        {"--serve 0 --gdb 0", "--gdb does not work with --serve"},
        {"--serve 0 --trace-insn " + x, "--trace-insn does not work with --serve"},
        {"--serve 0 --peek 0x20000000", "--peek does not work with --serve"},
        {"--serve 0 --fail-on fault", "--fail-on does not work with --serve"},
        {"--speed 2", "--speed needs --live or --serve"},
        {"--sweep-out " + x, "--sweep-out needs --sweep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A mode that starts in spite of it (a panel, a debugger waiting) is a failure here, not a hang.
        const auto r = ktest::run_command("timeout 20 " + std::string(KESTREL_SIM) + " " + c.args + " " + kElf +
                                          " </dev/null");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(x));
    }
}

}  // namespace

namespace {

// The trace's time unit: 10 ns by default, any of 1, 10 or 100 of ps to s on request. Coarser than 1 ps each
// change goes to its nearest unit, a later edge never into the unit of a change before it: the same changes
// in the same order as the exact trace, each within half a unit of its time unless a burst pushed it on.
TEST(Cli, VcdTimeUnitsKeepEveryChangeInOrder)
{
    const ktest::TempDir tmp;
    const std::string common = " --quiet --time 0.05 " + kElf;
    ASSERT_EQ(run("--vcd " + tmp.file("ps.vcd") + " --vcd-timescale 1ps" + common).status, 0);
    const Vcd exact = parse_vcd(slurp(tmp.file("ps.vcd")));
    struct Case { std::string option; const char* header; uint64_t unit_ps; };
    const Case cases[] = {
        {"", "$timescale 10 ns $end", 10'000},
        {"--vcd-timescale 1ns", "$timescale 1 ns $end", 1'000},
        {"--vcd-timescale=100ns", "$timescale 100 ns $end", 100'000},
        {"--vcd-timescale '1 us'", "$timescale 1 us $end", 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto r = run("--vcd " + tmp.file("t.vcd") + " " + c.option + common);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = slurp(tmp.file("t.vcd"));
        EXPECT_NE(text.find(c.header), std::string::npos);
        const Vcd v = parse_vcd(text);
        ASSERT_EQ(v.vars, exact.vars);
        // Flattened: (time, value line), in file order.
        auto flat = [](const Vcd& x) {
            std::vector<std::pair<uint64_t, std::string>> out;
            for (const auto& [t, lines] : x.at)
                for (const auto& l : lines) out.emplace_back(t, l);
            return out;
        };
        const auto want = flat(exact), got = flat(v);
        ASSERT_EQ(got.size(), want.size());
        size_t pushed = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].second, want[i].second) << "change " << i;
            const uint64_t nearest = (want[i].first + c.unit_ps / 2) / c.unit_ps;
            ASSERT_GE(got[i].first, nearest) << "change " << i;
            pushed += got[i].first != nearest;
            if (i > 0 && want[i].first != want[i - 1].first) {
                ASSERT_GT(got[i].first, got[i - 1].first) << "change " << i;
            }
            if (i > 0 && want[i].first == want[i - 1].first) {
                ASSERT_EQ(got[i].first, got[i - 1].first) << "change " << i;
            }
        }
        if (c.unit_ps <= 10'000) {
            EXPECT_EQ(pushed, 0u) << "at 168 MHz no two clock edges share a unit this fine";
        }
        if (c.unit_ps >= 1'000'000) {
            EXPECT_GT(pushed, 0u) << "the display's strobes are shorter than 1 us";
        }
    }
    for (const char* bad : {"3ns", "1fs", "10 days", ""}) {
        SCOPED_TRACE(bad);
        const auto r = run("--vcd " + tmp.file("bad.vcd") + " --vcd-timescale '" + bad + "'" + common);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--vcd-timescale: '"), std::string::npos) << r.err;
    }
}

// PA1's code, on request: a 12-bit vector that takes each sample's code as the converter samples it.
TEST(Cli, VcdCarriesPa1sCodeOnRequest)
{
    const ktest::TempDir tmp;
    // The codes seen (other than the initial 0) and how often each at least.
    struct Case { std::string sensor; std::vector<std::string> codes; size_t at_least; };
    const Case cases[] = {
        {"--codes 3000,3000,1000,1000", {"b101110111000 \"", "b1111101000 \""}, 100},
        {"--fault adc-stuck:1234", {"b10011010010 \""}, 1},   // a stuck input's code is a sample too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensor);
        const auto r = run("--quiet --time 0.3 --vcd " + tmp.file("a.vcd") + " --vcd-signals PB8_excitation,PA1_code " +
                           c.sensor + " " + kElf);
        ASSERT_EQ(r.status, 0) << r.err;
        const Vcd v = parse_vcd(slurp(tmp.file("a.vcd")));
        ASSERT_EQ(v.vars.size(), 2u);
        EXPECT_EQ(v.vars[1], "$var wire 12 \" PA1_code $end");
        std::map<std::string, size_t> seen;
        for (const auto& [t, lines] : v.at)
            for (const auto& l : lines)
                if (l.back() == '"' && l != "b0 \"") ++seen[l];
        EXPECT_EQ(seen.size(), c.codes.size());
        for (const auto& code : c.codes) EXPECT_GE(seen[code], c.at_least) << code;
    }
}

}  // namespace

namespace {

// The report's `run` says what was run: the image, the core, the sensor, the switches, the faults, the time
// asked for and the exit status, whatever the outcome.
TEST(Cli, ReportSaysWhatWasRun)
{
    const ktest::TempDir tmp;
    const std::string wave = tmp.write("wave.txt", "period\n0 1000\n0.5 3000\n1 1000\n");
    using nlohmann::json;
    struct Case { std::string args; int status; json sensor; json switches; json faults; };
    const Case cases[] = {
        {"--time 0.05 " + kElf, 0,
         {{"kind", "sine"}, {"phase_deg", 30.0}, {"amplitude", 1000.0}, {"offset", 2048.0}, {"noise", 0.0},
          {"seed", 1}, {"pa2", 2048}},
         json::array(), json::array()},
        {"--time 0.05 --codes 3000,3000,1000,1000 --pa2 7 --hold S371 --press S370@0.01:0.02 " + kElf, 0,
         {{"kind", "codes"}, {"codes", {3000, 3000, 1000, 1000}}, {"pa2", 7}},
         {{{"switch", "S371"}, {"from_s", 0.0}, {"to_s", nullptr}}, {{"switch", "S370"}, {"from_s", 0.01}, {"to_s", 0.02}}},
         json::array()},
        {"--time 0.05 --input " + wave + " --fault adc-stuck:100@0.02 --fault hse-dead " + kElf, 0,
         {{"kind", "waveform"}, {"file", wave}, {"points", 3}, {"time_base", "period"}, {"pa2", 2048}}, json::array(),
         {{{"fault", "adc-stuck"}, {"from_s", 0.02}, {"param", 100}}, {{"fault", "hse-dead"}, {"from_s", 0.0}}}},
        {"--time 0.05 " + std::string(FAULT_ELF), 1, nullptr, json::array(), json::array()},
        {"--time 0.05 --fail-on unmodelled " + std::string(STRAY_ELF), 3, nullptr, json::array(), json::array()},
        {"--time 0.05 --vcd /dev/full " + kElf, 2, nullptr, json::array(), json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run("--quiet --json " + tmp.file("r.json") + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const json j = json::parse(slurp(tmp.file("r.json")));
        EXPECT_EQ(j["schema_version"], 5);
        const json& ran = j["run"];
        EXPECT_EQ(ran["exit_status"], c.status);
        EXPECT_EQ(ran["time_s"], 0.05);
        EXPECT_EQ(ran["core"], std::string(ksim::to_string(ksim::default_core_kind())));
        EXPECT_EQ(ran["cycle_model"], "flash");
        EXPECT_EQ(ran["lcd_power_ms"], 2.0);
        EXPECT_EQ(ran["image"]["path"], j["elf"]);
        EXPECT_TRUE(ran["image"]["entry"].get<std::string>().starts_with("0x0800")) << ran["image"];
        EXPECT_GT(ran["image"]["bytes"].get<int>(), 0);
        EXPECT_EQ(ran["image"]["fnv1a64"].get<std::string>().size(), 16u);
        if (!c.sensor.is_null()) {
            EXPECT_EQ(ran["sensor"], c.sensor);
        }
        EXPECT_EQ(ran["switches"], c.switches);
        EXPECT_EQ(ran["faults"], c.faults);
    }
    // The same image gives the same hash under another name; another image another.
    const std::string copy = tmp.write("copy.elf", slurp(kElf));
    auto hash = [&](const std::string& elf) {
        run("--quiet --time 0.01 --json " + tmp.file("h.json") + " " + elf);
        return json::parse(slurp(tmp.file("h.json")))["run"]["image"]["fnv1a64"];
    };
    EXPECT_EQ(hash(copy), hash(kElf));
    EXPECT_NE(hash(FAULT_ELF), hash(kElf));
}

// Interrupts and exceptions by name, their numbers beside; null where a diagnostic has no instruction, where
// an image has no symbol or line for it.
TEST(Cli, ReportNamesInterruptsAndLeavesWhatIsUnknownNull)
{
    using nlohmann::json;
    const auto plain = run("--quiet --time 0.1 --json - " + kElf);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const json p = json::parse(plain.out);
    EXPECT_EQ(p["irq"]["lines"], json({{"ADC", 18}}));
    EXPECT_TRUE(p["irq"]["system_exceptions"].empty());
    // What a block notices in its own events has no instruction; what an instruction caused names it.
    bool overrun = false;
    for (const auto& d : p["diagnostics"]) {
        if (d["pc"].is_null()) {
            EXPECT_TRUE(d["function"].is_null() && d["line"].is_null()) << d;
        } else {
            EXPECT_TRUE(d["function"].is_string() && d["line"].is_string()) << d;
        }
        if (d["source"] == "ADC2" && d["kind"] == "overrun") {
            overrun = true;
            EXPECT_TRUE(d["pc"].is_null()) << d;
        }
    }
    EXPECT_TRUE(overrun) << "ADC2's data is never read: it overruns in its own events";

    // An exception of the core by name; an image without a line table gives no line.
    const auto nested = run("--quiet --time 0.01 --json - " + std::string(FAULT_NESTED_ELF));
    const json n = json::parse(nested.out);
    EXPECT_EQ(n["irq"]["exception_numbers"]["PendSV"], 14) << n["irq"];
    EXPECT_GE(n["irq"]["system_exceptions"]["PendSV"].get<int>(), 1);
    const auto stray = run("--quiet --time 0.01 --json - " + std::string(STRAY_ELF));
    const json s = json::parse(stray.out);
    ASSERT_FALSE(s["unmodelled"].empty());
    EXPECT_TRUE(s["unmodelled"][0]["line"].is_null()) << s["unmodelled"][0];
    EXPECT_TRUE(s["unmodelled"][0]["pc"].is_string());
}

// A firmware that waits for ever: the crystal never starts, the clock set-up polls HSERDY. The report names
// the function, the line and the register polled, the same with or without idle skipping, and standard error
// says it; a working run has no such entry.
TEST(Cli, AStalledFirmwareIsReportedWhereItWaits)
{
    using nlohmann::json;
    std::vector<json> stalls;
    for (const char* skip : {"", "--no-idle-skip "}) {
        SCOPED_TRACE(skip);
        const auto r = run(std::string("--quiet --time 0.3 --fault hse-dead --json - ") + skip + kElf);
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out);
        json stalled;
        for (const auto& d : j["diagnostics"])
            if (d["kind"] == "stalled") stalled = d;
        ASSERT_FALSE(stalled.is_null()) << j["diagnostics"];
        EXPECT_EQ(stalled["source"], "CPU");
        EXPECT_EQ(stalled["function"], "SystemClock_Config");
        EXPECT_TRUE(stalled["line"].get<std::string>().starts_with("Drivers/Inc/ll_rcc.h:")) << stalled;
        EXPECT_EQ(stalled["addr"], "0x40023800");
        EXPECT_EQ(stalled["access"], "read");
        EXPECT_NE(stalled["detail"].get<std::string>().find("polls RCC CR (0x40023800) for more than 100 ms"),
                  std::string::npos)
            << stalled;
        EXPECT_NEAR(stalled["time_s"].get<double>(), 0.1, 0.001);
        EXPECT_EQ(stalled["count"], 1);
        EXPECT_NE(r.err.find("the firmware stalled in SystemClock_Config (Drivers/Inc/ll_rcc.h:"), std::string::npos)
            << r.err;
        stalls.push_back(stalled);
    }
    EXPECT_EQ(stalls[0], stalls[1]);
    const auto fail = run("--quiet --time 0.3 --fault hse-dead --fail-on stalled " + kElf);
    EXPECT_EQ(fail.status, 3) << fail.err;
    const auto fine = run("--quiet --time 2 --json - " + kElf);
    EXPECT_EQ(fine.out.find("\"stalled\""), std::string::npos);
}

}  // namespace
