// Snapshot files on the command line: a run from one goes on as the run that made it would have (the report,
// the frames after its time and the VCD from its time on are those of the uninterrupted run), with the presses
// given for later; a file that is damaged, of another version or image, or that the options contradict is
// refused in one line with exit status 2.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "run_sim.h"
#include "core_kind.h"

namespace {

using simrun::run;
using simrun::slurp;

using simrun::kElf;

using ktest::our_core;

// The snapshot's time from its header (after the magic, version, reserved word and two hashes).
double snapshot_seconds(const std::string& bytes)
{
    double t = -1;
    if (bytes.size() >= 40) std::memcpy(&t, bytes.data() + 32, sizeof t);
    return t;
}

std::string exact(double t)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", t);
    return b;
}

nlohmann::json report_without_event_count(const std::string& path)
{
    auto j = nlohmann::json::parse(slurp(path));
    j["stats"].erase("events");   // scheduler work, which depends on what listens (traces attached)
    return j;
}

using simrun::lines;

TEST(SnapshotFile, RunFromItGoesOnAsTheUninterruptedRun)
{
    if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    ktest::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string inputs = " --noise 20 --seed 3 --press S371@0.3:0.4 --fault switch-bounce:3";
    const std::string later = " --press S370@0.8:0.95";
    ASSERT_EQ(run("--quiet --time 0.6 --snapshot-out " + d + "s.snap" + inputs + " " + kElf).status, 0);
    const std::string snap = slurp(d + "s.snap");
    const double t = snapshot_seconds(snap);
    ASSERT_GE(t, 0.6);
    ASSERT_LT(t, 0.6001);

    const std::string traces = " --vcd-signals PB8_excitation,PD6_lcd_e,PE3_S370,lcd_nibble,PA1_code";
    const auto full = run("--time 1.2 --json " + d + "full.json --vcd " + d + "full.vcd --vcd-window " + exact(t) +
                          ":100" + traces + inputs + later + " " + kElf);
    ASSERT_EQ(full.status, 0) << full.err;
    const auto part = run("--snapshot " + d + "s.snap --time 1.2 --json " + d + "part.json --vcd " + d + "part.vcd" +
                          traces + inputs + later + " " + kElf);
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(report_without_event_count(d + "part.json"), report_without_event_count(d + "full.json"));
    const std::string vcd = slurp(d + "full.vcd");
    EXPECT_GT(vcd.size(), 1000u);
    EXPECT_TRUE(slurp(d + "part.vcd") == vcd) << "the VCD from the snapshot is not the uninterrupted run's from its time";
    // The frames that settle after the snapshot's time, as the uninterrupted run printed them.
    ASSERT_FALSE(part.out.empty());
    EXPECT_TRUE(full.out.ends_with(part.out)) << part.out;
    EXPECT_LT(part.out.size(), full.out.size());
}

// A waveform file's points travel with the snapshot (after its state): a run from it without --input goes on
// with them, as the run that made it would have.
TEST(SnapshotFile, WaveformGoesWithTheSnapshot)
{
    if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    ktest::TempDir dir;
    const std::string d = dir.path() + "/";
    std::string wave = "period\n";
    for (int i = 0; i <= 400; ++i) wave += std::to_string(i / 400.0) + " " + std::to_string(2048 + (i * 37) % 1500 - 700) + "\n";
    const std::string input = " --input " + dir.write("wave.txt", wave);
    ASSERT_EQ(run("--quiet --time 0.4 --snapshot-out " + d + "w.snap" + input + " " + kElf).status, 0);
    ASSERT_EQ(run("--quiet --time 0.8 --json " + d + "full.json" + input + " " + kElf).status, 0);
    std::filesystem::remove(d + "wave.txt");   // not read again
    const auto part = run("--quiet --snapshot " + d + "w.snap --time 0.8 --json " + d + "part.json " + kElf);
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(report_without_event_count(d + "part.json"), report_without_event_count(d + "full.json"));
}

// A file of version 1 (tests/board/snapshots/version1.snap: the image at 0.6 s of a plain run, written before
// the board kept when it last told the sensor PB8's edges) still loads, and the run from it goes on as the
// uninterrupted run: report and VCD.
TEST(SnapshotFile, FileOfTheEarlierVersionRunsOnAsTheUninterruptedRun)
{
    if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    ktest::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string snap = std::string(KESTREL_SOURCE_DIR) + "/tests/board/snapshots/version1.snap";
    const std::string bytes = slurp(snap);
    ASSERT_GT(bytes.size(), 12u);
    ASSERT_EQ(bytes[8], 1) << "the fixture is a file of version 1";
    const double t = snapshot_seconds(bytes);
    ASSERT_GE(t, 0.6);
    const std::string traces = " --vcd-signals PB8_excitation,PA1_code,lcd_nibble";
    const auto full = run("--quiet --time 1 --json " + d + "full.json --vcd " + d + "full.vcd --vcd-window " + exact(t) +
                          ":100" + traces + " " + kElf);
    ASSERT_EQ(full.status, 0) << full.err;
    const auto part = run("--quiet --snapshot " + snap + " --time 1 --json " + d + "part.json --vcd " + d + "part.vcd" +
                          traces + " " + kElf);
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(report_without_event_count(d + "part.json"), report_without_event_count(d + "full.json"));
    const std::string vcd = slurp(d + "full.vcd");
    EXPECT_GT(vcd.size(), 1000u);
    EXPECT_TRUE(slurp(d + "part.vcd") == vcd) << "the VCD from the snapshot is not the uninterrupted run's from its time";
}

TEST(SnapshotFile, DamagedForeignOrContradictedFilesAreRefusedInOneLine)
{
    if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    ktest::TempDir dir;
    const std::string d = dir.path() + "/";
    const std::string press = " --press S371@0.1:0.2";
    ASSERT_EQ(run("--quiet --time 0.3 --snapshot-out " + d + "s.snap" + press + " " + kElf).status, 0);
    const std::string good = slurp(d + "s.snap");
    ASSERT_GT(good.size(), 200u);

    struct Case {
        std::string name;
        std::string bytes;
        std::string args;   // besides --snapshot FILE
        const char* says;
    };
    auto flipped = [&](size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x5A);
        return b;
    };
    auto cut = [&](size_t n) { return good.substr(0, n); };
    std::string version = good;
    version[8] = 3;
    std::vector<Case> cases = {
        {"empty", "", press, "not a board snapshot"},
        {"text", "hello, board\n", press, "not a board snapshot"},
        {"header_cut", cut(30), press, "truncated"},
        {"body_cut", cut(good.size() / 2), press, "truncated"},
        {"last_byte_cut", cut(good.size() - 1), press, "truncated"},
        {"version", version, press, "snapshot version 3"},
        {"image_hash_flipped", flipped(17), press, "corrupted"},
        {"time_flipped", flipped(35), press, "corrupted"},
        {"body_flipped", flipped(good.size() / 2), press, "corrupted"},
        {"checksum_flipped", flipped(good.size() - 3), press, "corrupted"},
        {"other_presses_before", good, "", "other options before its time"},
        {"other_faults_before", good, press + " --fault adc-stuck:100@0.2", "other options before its time"},
        {"other_cycle_model", good, press + " --cycle-model ideal", "other options before its time"},
        {"time_before", good, press + " --time 0.2", "not after the snapshot's time"},
        {"window_before", good, press + " --vcd " + d + "w.vcd --vcd-window 0.1:1", "starts before the snapshot's time"},
        {"profile", good, press + " --profile " + d + "p.txt", "covers the run from reset"},
        {"unicorn", good, press + " --core unicorn", "needs our own core"},
        {"scenario", good, " --scenario " + std::string(SCENARIO_DIR) + "/numbers.yaml", "does not work with --scenario"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name + ".snap", c.bytes);
        const auto r = run(std::string("--quiet --time 1 --snapshot ").append(path).append(c.args).append(" ").append(kElf));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << "the board ran from a refused snapshot";
    }
    // An output that cannot be opened fails before the board runs, as every output does.
    const auto unwritable = run("--time 0.2 --snapshot-out /nonexistent/dir/s.snap " + kElf);
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_EQ(lines(unwritable.err), 1u) << unwritable.err;
    EXPECT_NE(unwritable.err.find("cannot open '/nonexistent/dir/s.snap'"), std::string::npos) << unwritable.err;
    EXPECT_TRUE(unwritable.out.empty()) << unwritable.out;
    // Another image.
    const auto other = run("--quiet --time 1 --snapshot " + d + "s.snap" + press + " " + PROBE_ELF);
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(lines(other.err), 1u) << other.err;
    EXPECT_NE(other.err.find("another firmware image"), std::string::npos) << other.err;
    // The good file with its own options runs.
    EXPECT_EQ(run("--quiet --time 0.4 --snapshot " + d + "s.snap" + press + " " + kElf).status, 0);
}

}  // namespace
