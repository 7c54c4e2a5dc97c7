// The run's outputs: which claims clash, what a failed write or close leaves, when a side file is written.
#include "trace/outputs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using ksim::OutputClash;
using ksim::OutputError;
using ksim::Outputs;

namespace {

// Exercises Outputs against real files in a temporary directory. Claims come first, naming an
// option, a path and the suffixes of its side files, and a claim that meets an earlier claim or a
// declared input throws OutputClash. Writing comes after: failures gather in a list that the tests
// read back, and a side file depends on how its main output fared.
struct Claim { std::string what, path; std::vector<std::string> sides; };

TEST(Outputs, ClaimsClashOnOneFileWhateverItsName)
{
    const ktest::TempDir tmp;
    const std::string a = tmp.file("a"), in = tmp.write("in.txt", "x");
    // The link dangles, since "a" is never created, so the clash has to be found by where the link
    // leads and not by comparing existing files.
    ASSERT_EQ(symlink(a.c_str(), tmp.file("to_a").c_str()), 0);
    struct Case { const char* what; std::vector<Claim> claims; const char* says; };   // says: empty for no clash
    const Case cases[] = {
        {"two names for nothing yet", {{"--json", a, {}}, {"--vcd", tmp.path() + "/sub/../a", {}}}, "--vcd: "},
        {"a link", {{"--json", a, {}}, {"--vcd", tmp.file("to_a"), {}}}, "is also the output of --json"},
        {"a side file on a main", {{"--json", a + ".lines", {}}, {"--profile", a, {".lines"}}}, "(side file)"},
        {"a main on a side file", {{"--profile", a, {".lines"}}, {"--json", a + ".lines", {}}}, "a side file of --profile"},
        {"an input", {{"--json", in, {}}}, "which the run reads"},
        {"standard output twice", {{"--json", "-", {}}, {"--vcd", "-", {}}}, "standard output is also"},
        {"the null device", {{"--json", "/dev/null", {}}, {"--vcd", "/dev/null", {}}, {"--profile", "/dev/null", {".x"}}}, ""},
        {"apart", {{"--json", a, {}}, {"--vcd", a + ".vcd", {}}, {"--profile", a + ".p", {".lines"}}}, ""},
    };
    // Claim order matters: the message is expected from the later claim, so the two side-file
    // cases hold the same pair of paths in opposite orders and expect different wording.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outputs out;
        out.input("the input", in);
        std::string said;
        try {
            for (const auto& cl : c.claims) out.claim(cl.what, cl.path, cl.sides);
        } catch (const OutputClash& e) {
            said = e.what();
        }
        // An empty `says` expects no exception at all, since any clash would leave its text in
        // `said`.
        if (*c.says) {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

TEST(Outputs, WritesAreCheckedAndSideFilesFollowTheirMain)
{
    const ktest::TempDir tmp;
    const std::string good = tmp.file("good"), full = tmp.file("full");
    // Every write to /dev/full fails with ENOSPC, which gives a full disk on demand while the path
    // itself opens normally.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    Outputs out;
    out.claim("--profile", good, {".lines"});
    out.claim("--vcd", full, {".lines"});
    // A stream opened early stays open until its close, which checks it.
    std::ostream& s = out.open(full);
    s << std::string(100'000, 'x');
    EXPECT_FALSE(out.close(full));
    // With the main output failed, the side file is refused and not even created. The refusal adds
    // no failure of its own, so the list checked at the end holds one entry.
    EXPECT_FALSE(out.write_side(full, ".lines", [](std::ostream& o) { o << "side"; }));
    EXPECT_FALSE(std::filesystem::exists(full + ".lines"));

    EXPECT_TRUE(out.write(good, [](std::ostream& o) { o << "main\n"; }));
    EXPECT_TRUE(out.write_side(good, ".lines", [](std::ostream& o) { o << "side\n"; }));
    EXPECT_EQ(ktest::slurp(good), "main\n");
    EXPECT_EQ(ktest::slurp(good + ".lines"), "side\n");
    ASSERT_EQ(out.failures().size(), 1u);
    EXPECT_EQ(out.failures()[0], "--vcd: cannot write '" + full + "': No space left on device");
}

TEST(Outputs, AnOutputThatCannotBeOpenedFailsAtOnce)
{
    const ktest::TempDir tmp;
    const std::string missing = tmp.file("no/such/folder.json");
    Outputs out;
    out.claim("--json", missing);
    // The same missing folder shows up in two ways: open() throws, while write() returns false.
    // After both calls the list still holds a single failure.
    EXPECT_THROW(out.open(missing), OutputError);
    EXPECT_FALSE(out.write(missing, [](std::ostream& o) { o << "{}"; }));
    ASSERT_EQ(out.failures().size(), 1u);
    EXPECT_NE(out.failures()[0].find("No such file or directory"), std::string::npos) << out.failures()[0];
}

}  // namespace
