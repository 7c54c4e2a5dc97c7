// kestrel-sim --version and --help TOPIC: what a user asks the program about itself.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "run_sim.h"

namespace {

using simrun::run;

TEST(CliHelp, VersionNamesTheReleaseAndTheCommit)
{
    const auto r = run("--version");
    EXPECT_EQ(r.status, 0) << r.err;
    // The commit as git describe gives it (a hash, a tag, -dirty), or "unknown" outside a git checkout.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(kestrel-sim [0-9]+\.[0-9]+\.[0-9]+ \(commit [A-Za-z0-9._+/-]+\)\n)")))
        << r.out;
}

TEST(CliHelp, EachTopicHasItsLongTextAndTheDefaultPointsToThem)
{
    const auto plain = run("--help");
    ASSERT_EQ(plain.status, 0);
    struct Case { const char* topic; const char* says; };
    const Case cases[] = {
        {"sensor", "samples for 3 ADC clocks"},
        {"waveform", "TIME CODE"},
        {"scenario", "wait-lcd"},
        {"checks", "unmodelled-field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        for (const std::string& args : {std::string("--help ") + c.topic, std::string("--help=") + c.topic}) {
            const auto r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        }
        EXPECT_NE(plain.out.find(c.topic), std::string::npos);   // the short text names the topic
        EXPECT_NE(run("--help all").out.find(c.says), std::string::npos);
    }
    // The scenario format is one topic's, not the short text's.
    EXPECT_EQ(plain.out.find("expect-no-violations"), std::string::npos);
}

TEST(CliHelp, AnUnknownTopicIsRefusedWithTheTopics)
{
    for (const char* args : {"--help scenarios", "--help=nope", "--help ''"}) {
        SCOPED_TRACE(args);
        const auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--help: unknown topic"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(sensor, waveform, scenario, checks, all)"), std::string::npos) << r.err;
    }
}

}  // namespace
