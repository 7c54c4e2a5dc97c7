// The files kestrel-sim writes, as a user meets them: two outputs on one file are refused before anything runs,
// every output that cannot be written whole is exit 2 naming it (standard output included), and side files
// appear only beside a main output that was written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "run_sim.h"

namespace {

using simrun::run;
using simrun::slurp;

using simrun::kElf;
const std::string kScenario = std::string(SCENARIO_DIR) + "/switch_limits.yaml";

bool exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// `text` with each '@' replaced by `path`.
std::string with_file(std::string text, const std::string& path)
{
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += path.size()) text.replace(at, 1, path);
    return text;
}

// One file for two outputs, or an output over a file the run reads: exit 2 with one line naming both, before
// the board runs (no file is made).
TEST(Outputs, TwoOutputsOnOneFileAreRefused)
{
    const ktest::TempDir tmp;
    const std::string x = tmp.file("x"), wave = tmp.write("wave.txt", "0 1000\n1 3000\n");
    ASSERT_EQ(symlink(x.c_str(), tmp.file("link").c_str()), 0);
    // '@' stands for the file x in the test's folder.
    struct Case { std::string options; const char* says; };
    const Case cases[] = {
        {"--json @ --vcd @", "--vcd: '@' is also the output of --json"},
        {"--trace-insn @ --trace-periph all:@", "--trace-insn: '@' is also the output of --trace-periph"},
        {"--coverage @ --profile @", "--coverage: '@' is also the output of --profile"},
        {"--json @.lines --profile @", "--profile (side file): '@.lines' is also the output of --json"},
        {"--vcd @.folded --profile @", "--profile (side file): '@.folded' is also the output of --vcd"},
        // Another name for the same file.
        {"--json @ --vcd " + tmp.path() + "/./x", "is also the output of --json"},
        {"--json @ --vcd " + tmp.file("link"), "is also the output of --json"},
        // The files the run reads.
        {"--json " + kElf, "is the ELF image, which the run reads"},
        {"--input " + wave + " --vcd " + wave, "is the --input waveform, which the run reads"},
        {"--scenario " + kScenario + " --junit " + kScenario, "is a --scenario file, which the run reads"},
        // Standard output: one output, and the display's frames are one.
        {"--quiet --json - --vcd -", "--vcd: standard output is also the output of --json"},
        {"--vcd -", "--vcd: standard output is also the output of the display's frames"},
    };
    for (const auto& c : cases) {
        const std::string options = with_file(c.options, x);
        SCOPED_TRACE(options);
        std::string args = options.starts_with("--scenario") ? "" : "--time 0.05 ";
        args.append(options).append(" ").append(kElf);
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(with_file(c.says, x)), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << "nothing ran: " << r.out.substr(0, 200);
        EXPECT_FALSE(exists(x)) << "refused before any file is made";
        EXPECT_EQ(slurp(wave), "0 1000\n1 3000\n") << "an input is never overwritten";
    }
    // The null device keeps nothing: any number of outputs may go there.
    const auto null = run("--quiet --time 0.05 --json /dev/null --vcd /dev/null --profile /dev/null " + kElf);
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_TRUE(null.err.find("/dev/null") == std::string::npos) << null.err;
}

// Every output that cannot be written whole is exit 2, one line naming it and why, never a silent exit 0;
// the others are still written.
TEST(Outputs, AnOutputThatCannotBeWrittenIsExit2NamingIt)
{
    const ktest::TempDir tmp;
    const std::string dir = tmp.path() + "/";
    // The sweep's files through links to the full device.
    ASSERT_EQ(symlink("/dev/full", (dir + "sweep.csv").c_str()), 0);
    struct Case { std::string args; std::string says; };
    const Case cases[] = {
        {"--quiet --time 0.05 --trace-insn /dev/full " + kElf, "--trace-insn: cannot write '/dev/full': No space left"},
        {"--quiet --time 0.05 --coverage /dev/full " + kElf, "--coverage: cannot write '/dev/full': No space left"},
        {"--quiet --time 0.05 --trace-periph RCC:/dev/full " + kElf, "--trace-periph: cannot write '/dev/full'"},
        {"--quiet --time 0.05 --json " + dir + "none/r.json " + kElf, "'" + dir + "none/r.json': No such file"},
        {"--scenario " + kScenario + " --junit /dev/full " + kElf, "--junit: cannot write '/dev/full': No space left"},
        {"--sweep 10:20:10 --jobs 1 --sweep-out " + dir + "sweep " + kElf, "--sweep-out: cannot write '" + dir + "sweep.csv'"},
        // Standard output: the display's frames, the scenario's lines, the help.
        {"--time 0.3 " + kElf + " >/dev/full", "cannot write to standard output: No space left on device"},
        {"--scenario " + kScenario + " " + kElf + " >/dev/full", "cannot write to standard output"},
        {"--help >/dev/full", "cannot write to standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        size_t said = 0;
        for (size_t at = 0; (at = r.err.find("cannot ", at)) != std::string::npos; ++at) ++said;
        EXPECT_EQ(said, 1u) << "one line for the one output: " << r.err;
    }
    // The outputs that could be written are whole: a failed VCD leaves the report.
    const auto r = run("--quiet --time 0.05 --vcd /dev/full --json " + dir + "r.json " + kElf);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(slurp(dir + "r.json").find("\"schema_version\""), std::string::npos);
}

// Side files (FILE.folded and FILE.lines of --profile) only beside a main output that was written whole, and
// only beside a regular file: nothing is left beside a profile that failed, nothing is made in /dev.
TEST(Outputs, SideFilesOnlyBesideAWrittenProfile)
{
    const ktest::TempDir tmp;
    const std::string full = tmp.file("full"), good = tmp.file("good");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    const auto failed = run("--quiet --time 0.05 --profile " + full + " " + kElf);
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find("--profile: cannot write '" + full + "': No space left on device"), std::string::npos)
        << failed.err;
    EXPECT_FALSE(exists(full + ".folded"));
    EXPECT_FALSE(exists(full + ".lines"));

    const auto written = run("--quiet --time 0.05 --profile " + good + " " + kElf);
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_NE(slurp(good).find("function"), std::string::npos);
    EXPECT_NE(slurp(good + ".folded").find("main"), std::string::npos);
    EXPECT_NE(slurp(good + ".lines").find("cycles"), std::string::npos);

    // Beside a device: the table goes there, no side file is made next to it.
    const auto device = run("--quiet --time 0.05 --profile /dev/stderr " + kElf);
    EXPECT_EQ(device.status, 0) << device.err;
    EXPECT_NE(device.err.find("is not a regular file: no '/dev/stderr.folded' beside it"), std::string::npos)
        << device.err;
    EXPECT_FALSE(exists("/dev/stderr.folded"));
    EXPECT_FALSE(exists("/dev/stderr.lines"));
}

}  // namespace
