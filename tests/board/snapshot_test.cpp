// Snapshots of the whole board: a board restored from one runs on exactly as the board it was taken of, field
// for field of every model's declared state, with the same frames and report; restoring into a board that has
// run elsewhere meanwhile leaves nothing of that run behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip/stm32f407_map.h"
#include "run/session.h"
#include "trace/report.h"
#include "util/state.h"
#include "core_kind.h"

#include <nlohmann/json.hpp>

namespace {

using namespace ksim;

using ktest::our_core;

// The declared fields whose values differ between two sessions.
std::string differences(Session& a, Session& b)
{
    StateLister x, y;
    a.walk_state(x);
    b.walk_state(y);
    std::string out;
    for (const auto& d : state_differences(x, y)) out += "\n  " + d;
    return out;
}

struct Run {
    const char* name;
    std::function<void(Session::Config&)> set;
};

// The runs whose course must survive a restore: make run's default, presses with noise, each board fault.
const Run kRuns[] = {
    {"default", [](Session::Config&) {}},
    {"presses_and_noise",
     [](Session::Config& c) {
         c.sensor.noise = 25;
         c.sensor.seed = 7;
         c.switches = {{3, 0.62, 0.71}, {4, 0.83, 0.9}};
     }},
    {"hse_dead", [](Session::Config& c) { c.faults = {{FaultKind::HseDead, 0, 0}}; }},
    {"adc_stuck", [](Session::Config& c) { c.faults = {{FaultKind::AdcStuck, 0.5, 1234}}; }},
    {"adc_open", [](Session::Config& c) { c.faults = {{FaultKind::AdcOpen, 0.5, 0}}; }},
    {"excitation_open", [](Session::Config& c) { c.faults = {{FaultKind::ExcitationOpen, 0.5, 0}}; }},
    {"switch_bounce",
     [](Session::Config& c) {
         c.faults = {{FaultKind::SwitchBounce, 0, 5}};
         c.switches = {{3, 0.62, 0.7}};
     }},
    {"lcd_unplugged", [](Session::Config& c) { c.faults = {{FaultKind::LcdUnplugged, 0.5, 0}}; }},
};

void PrintTo(const Run& r, std::ostream* os) { *os << r.name; }

class Snapshot : public ::testing::TestWithParam<Run> {
protected:
    void SetUp() override
    {
        if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core; the others refuse them (tested below)";
        GetParam().set(cfg);
    }
    std::unique_ptr<Session> session()
    {
        auto s = std::make_unique<Session>(image, cfg);
        s->start();
        return s;
    }
    uint32_t sym(const char* name) const { return static_cast<uint32_t>(image.symbol(name)->value); }

    // Restores `snap` into `target`, runs both to `end` and expects every declared field, the frames and the
    // report to be the same.
    void expect_same_course(Session& reference, Session& target, const BoardSnapshot& snap, double end)
    {
        target.restore(snap);
        EXPECT_EQ(target.snapshot(), snap) << "the restored board is not the one the snapshot holds";
        // Instruction by instruction first: what a field left out changes may wash out later (an interrupt
        // taken in the idle loop brings the core back into step).
        for (int i = 0; i < 40; ++i) {
            reference.step();
            target.step();
            ASSERT_TRUE(target.snapshot() == reference.snapshot())
                << "restored at t = " << snap.seconds() << " s, after " << i + 1 << " instructions these differ:"
                << differences(reference, target);
        }
        reference.run_until(end);
        target.run_until(end);
        EXPECT_EQ(target.board().chip.clock.now(), reference.board().chip.clock.now());
        EXPECT_TRUE(target.snapshot() == reference.snapshot())
            << "restored at t = " << snap.seconds() << " s, the fields that differ at " << end << " s:"
            << differences(reference, target);
        ASSERT_EQ(target.frames().history().size(), reference.frames().history().size());
        for (size_t i = 0; i < reference.frames().history().size(); ++i) {
            EXPECT_EQ(target.frames().history()[i].t, reference.frames().history()[i].t);
            EXPECT_EQ(target.frames().history()[i].lines, reference.frames().history()[i].lines);
        }
        EXPECT_EQ(report_json(target), report_json(reference));
    }
    static std::string report_json(Session& s)
    {
        ReportRequest r;
        r.frames = &s.frames().history();
        r.sensor = &s.sensor();
        r.time_s = s.now();
        return make_report(s.board(), s.image(), r).dump();
    }

    ElfImage image = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    Session::Config cfg;

    enum class Point { BetweenSlices, InAdcHandler, InDisplayTransfer };
    // Drives a board from reset to the point, the same way every time.
    void reach(Session& s, Point p)
    {
        const bool runs = GetParam().name != std::string("hse_dead");   // no further than the clock set-up
        Cpu& cpu = s.board().cpu();
        switch (p) {
        case Point::BetweenSlices: s.run_until(0.45); return;
        case Point::InAdcHandler:
            s.run_until(0.47);
            if (runs) {
                ASSERT_TRUE(cpu.run_to(sym("ADC_IRQHandler"), s.board().chip.clock.now() + 20'000'000));
            }
            for (int i = 0; i < 7; ++i) s.step();
            if (runs) {
                ASSERT_NE(cpu.reg(CoreReg::IPSR), 0u) << "not inside a handler";
            }
            return;
        case Point::InDisplayTransfer: {
            s.run_until(0.55);
            // A byte goes to the display as two nibbles (LCD_nib twice): stop at the second.
            const bool plugged = runs && GetParam().name != std::string("lcd_unplugged");
            bool transfer = false;
            for (int calls = 0; plugged && calls < 8 && !transfer; ++calls) {
                s.step();
                ASSERT_TRUE(cpu.run_to(sym("LCD_nib"), s.board().chip.clock.now() + 100'000'000));
                transfer = s.board().lcd.state().low_nibble_next;
            }
            if (plugged) {
                EXPECT_TRUE(transfer) << "no display transfer found to stop in";
            }
            return;
        }
        }
    }
};

// Taken between slices, inside the ADC handler and between the two nibbles of a byte to the display; restored
// into a second board that had run on to another time (so that nothing of its own may stay), and into the
// board it was taken of after that ran on (as a debugger goes back).
TEST_P(Snapshot, RestoredBoardRunsOnAsTheOriginal)
{
    constexpr double kEnd = 1.1;
    for (const Point p : {Point::BetweenSlices, Point::InAdcHandler, Point::InDisplayTransfer}) {
        SCOPED_TRACE("point " + std::to_string(static_cast<int>(p)));
        auto reference = session();
        reach(*reference, p);
        const BoardSnapshot snap = reference->snapshot();
        auto target = session();
        target->run_until(0.95);   // elsewhere: its own timers, display, frames, noise and contact edges
        expect_same_course(*reference, *target, snap, kEnd);
        if (HasFatalFailure()) return;

        const BoardSnapshot end = reference->snapshot();
        reference->restore(snap);
        reference->run_until(kEnd);
        EXPECT_TRUE(reference->snapshot() == end) << "the board that went back did not come to the same end";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Snapshot, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<Run>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A snapshot whose checksum holds but whose state does not fit the board (made by hand, or by another build)
// is refused with the board left as it was.
TEST(SnapshotState, BodyThatDoesNotFitLeavesTheBoardAsItWas)
{
    if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    const ElfImage image = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    Session a(image, Session::Config{}), b(image, Session::Config{});
    a.start();
    b.start();
    a.run_until(0.3);
    b.run_until(0.2);
    const auto bytes = serialise(a.snapshot(), image_hash(image), 0);
    const BoardSnapshot before = b.snapshot();
    constexpr size_t kHeader = 56;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* says;
    };
    const Case cases[] = {
        {"section_renamed", [](std::vector<uint8_t>& f) { f[kHeader + 1] ^= 0x20; }, "has section"},
        {"section_longer", [](std::vector<uint8_t>& f) { f[kHeader + 1 + 7] ^= 0x01; }, ""},
        {"body_cut", [](std::vector<uint8_t>& f) { f.resize(f.size() - 100); }, "ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f(bytes.begin(), bytes.end() - 16);   // without the waveform's length and the checksum
        c.damage(f);
        // The header's length, no waveform and the checksum made to fit.
        const uint64_t body = f.size() - kHeader;
        std::memcpy(f.data() + 48, &body, 8);
        f.insert(f.end(), 8, 0);
        const uint64_t sum = fnv1a(f);
        f.insert(f.end(), reinterpret_cast<const uint8_t*>(&sum), reinterpret_cast<const uint8_t*>(&sum) + 8);
        const SnapshotFile parsed = parse_snapshot(f);
        try {
            b.restore(parsed.snapshot);
            ADD_FAILURE() << "restored";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(b.snapshot() == before) << "the board changed";
    }
}

// A long waveform is shared by the snapshots rather than copied into each; restored into a board with another
// sensor, the snapshot's waveform comes back with it.
TEST(SnapshotState, WaveformIsSharedNotCopied)
{
    if (!our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    const ElfImage image = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    std::vector<WaveformSensor::Point> points;
    points.reserve(200'000);
    for (int i = 0; i < 200'000; ++i) points.push_back({i / 200'000.0, static_cast<uint16_t>(1000 + i % 2000)});
    Session::Config c;
    c.sensor.input = std::make_shared<const WaveformSensor>(points, WaveformSensor::TimeBase::period, "long.txt");
    Session a(image, c), b(image, Session::Config{});
    a.start();
    b.start();
    a.run_until(0.3);
    const BoardSnapshot s = a.snapshot();
    EXPECT_LT(s.size_bytes(), 100'000u) << "the points went into the state";
    b.restore(s);
    ASSERT_TRUE(b.sensor().input);
    EXPECT_EQ(b.sensor().input->points().size(), points.size());
    a.run_until(0.4);
    b.run_until(0.4);
    EXPECT_TRUE(a.snapshot() == b.snapshot());
}

TEST(SnapshotState, OtherCoresRefuseInOneLine)
{
    const ElfImage image = ElfImage::load(KESTREL_ELF, stm32f407::kMemory);
    for (const CoreKind k : {CoreKind::Unicorn, CoreKind::Lockstep}) {
        Session::Config c;
        c.cpu.core = k;
        Session s(image, c);
        s.start();
        s.run_until(0.01);
        try {
            (void)s.snapshot();
            ADD_FAILURE() << to_string(k) << " took a snapshot";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("need the default core"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
