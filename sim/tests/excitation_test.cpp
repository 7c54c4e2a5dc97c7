// The excitation's fundamental as the sensor takes it from PB8's edges.
#include "board/excitation.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace ksim {
namespace {

constexpr Picos to_picos(double v) { return static_cast<Picos>(v * 1e6); }

struct EdgeCase {
    const char* what;
    std::vector<std::pair<double, bool>> edges;   // (us, level)
    double at_us;
    std::optional<std::pair<double, double>> expect;   // (since, period) in us; nullopt: not excited
};

TEST(ExcitationTracker, PhaseAndPeriodFromTheEdges)
{
    using E = std::vector<std::pair<double, bool>>;
    const EdgeCase cases[] = {
        {"never toggled", {}, 10, std::nullopt},
        {"one rise", E{{0, true}}, 10, std::nullopt},
        {"rise and fall: no period yet", E{{0, true}, {50, false}}, 60, std::nullopt},
        {"50 % duty: the rise is the reference", E{{0, true}, {50, false}, {100, true}}, 110, {{10, 100}}},
        {"50 % duty, low half", E{{0, true}, {50, false}, {100, true}, {150, false}}, 170, {{70, 100}}},
        // Fundamental centred on the high half: rise + h/2 - T/4.
        {"25 % duty, high half of the last period", E{{0, true}, {25, false}, {100, true}}, 110, {{22.5, 100}}},
        {"25 % duty, running period fallen", E{{0, true}, {25, false}, {100, true}, {125, false}}, 130,
         {{42.5, 100}}},
        {"75 % duty: reference after the rise", E{{0, true}, {75, false}, {100, true}}, 101, {{88.5, 100}}},
        {"period follows the last two rises", E{{0, true}, {50, false}, {100, true}, {160, false}, {220, true}}, 230,
         {{10, 120}}},
        {"repeated levels are no edges", E{{0, true}, {10, true}, {50, false}, {60, false}, {100, true}}, 110,
         {{10, 100}}},
        {"a whole period after the last edge still toggling", E{{0, true}, {50, false}, {100, true}}, 200, {{0, 100}}},
        {"stuck high: no edge for more than a period", E{{0, true}, {50, false}, {100, true}}, 201, std::nullopt},
        {"stuck low", E{{0, true}, {50, false}, {100, true}, {150, false}}, 251, std::nullopt},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ExcitationTracker x;
        for (const auto& [t, level] : c.edges) x.level(level, to_picos(t));
        const auto got = x.at(to_picos(c.at_us));
        ASSERT_EQ(got.has_value(), c.expect.has_value());
        if (!got) continue;
        EXPECT_NEAR(got->since_s, c.expect->first * 1e-6, 1e-15);
        EXPECT_NEAR(got->period_s, c.expect->second * 1e-6, 1e-15);
        EXPECT_GE(got->since_s, 0.0);
        EXPECT_LT(got->since_s, got->period_s);
    }
}

// The firmware's excitation: quarters of 3590 ticks at 168 MHz, in whole picoseconds as the board's
// clock gives them. The reference stays on the rise to well under a picosecond over many periods.
TEST(ExcitationTracker, FiftyPercentAtTheBoardsClockKeepsTheRise)
{
    const auto at_cycle = [](uint64_t c) { return static_cast<Picos>(c * 1'000'000'000'000ull / 168'000'000ull); };
    ExcitationTracker x;
    const uint64_t q = 3590;
    for (uint64_t p = 0; p < 1000; ++p) {
        x.level(true, at_cycle(4 * q * p));
        x.level(false, at_cycle(4 * q * p + 2 * q));
    }
    x.level(true, at_cycle(4 * q * 1000));
    const auto ph = x.at(at_cycle(4 * q * 1000 + 28));
    ASSERT_TRUE(ph);
    EXPECT_NEAR(ph->since_s, 28 / 168e6, 1e-12);
    EXPECT_NEAR(ph->period_s, 4 * q / 168e6, 1e-12);
}

}  // namespace
}  // namespace ksim
