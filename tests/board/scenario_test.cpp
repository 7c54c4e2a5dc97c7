// Scenario files and their JUnit output, run through kestrel-sim itself on the real image.
#include <gtest/gtest.h>

#include "cli/text_pattern.h"

#include <algorithm>
#include <string>

#include "run_sim.h"

namespace {

using simrun::run;

const std::string kElf = KESTREL_ELF;
const std::string kDir = SCENARIO_DIR;

TEST(Scenario, ExamplesPassAndTheFailingOneExits3WithItsStep)
{
    const ktest::TempDir tmp;
    const std::string junit = tmp.file("junit.xml");
    const auto r = run("--scenario " + kDir + "/s371_shortens_period.yaml --scenario " + kDir +
                       "/switch_limits.yaml --scenario " + kDir + "/codes_infinity.yaml --scenario " + kDir +
                       "/failing.yaml --junit " + junit + " " + kElf);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    for (const char* pass : {"PASS S371 shortens the period", "PASS switch limits", "PASS fixed codes with infinities",
                             "FAIL a wrong expectation"})
        EXPECT_NE(r.out.find(pass), std::string::npos) << pass << "\n" << r.out << r.err;
    // One line for the one failure: file, line, step number and text, simulated time, what was seen instead.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const ksim::TextPattern line(R"(failing\.yaml:6: step 2 \(wait-lcd: \{line: 1, match: '99999', timeout: 0\.3\}\) )"
                          R"(failed at t = 0\.5[0-9]+ s: no frame matched within 0\.3 s; the display showed line 1 )"
                          R"('Result = +[0-9]+ '\n)");
    EXPECT_TRUE(line.search(r.err)) << r.err;

    EXPECT_EQ(simrun::python_xml(tmp, junit, "assert root.tag == 'testsuites' and root.get('tests') == '4' and root.get('failures') == '1'\n"
                                "cases = root.findall('./testsuite/testcase')\n"
                                "assert [c.get('name') for c in cases] == ['S371 shortens the period', 'switch limits', "
                                "'fixed codes with infinities', 'a wrong expectation'], cases\n"
                                "assert [c.find('failure') is not None for c in cases] == [False, False, False, True]\n"
                                "assert '99999' in cases[3].find('failure').text"),
              0);
}

TEST(Scenario, MalformedFilesExit2NamingFileAndLine)
{
    struct Case { const char* name; std::string yaml; std::string says; };
    const ktest::TempDir tmp;
    const Case cases[] = {
        {"syntax", "steps:\n  - wait: [1\n", ":3:"},
        {"unknown_top", "name: x\nsteps: []\ncolour: red\n", ":3: unknown key 'colour' in a scenario"},
        {"unknown_step", "steps:\n  - wait: 0.1\n  - jump: 3\n", ":3: unknown step 'jump'"},
        {"unknown_key", "steps:\n  - wait-lcd: {line: 1, match: x, timout: 1}\n", ":2: unknown key 'timout' in wait-lcd"},
        {"bad_regex", "steps:\n  - expect-lcd:\n      match: '(['\n", ":3: match: bad regular expression"},
        {"bad_switch", "steps:\n  - hold: S999\n", ":2: unknown switch 'S999'"},
        {"bad_op", "steps:\n  - expect-peek: {addr: 0x4001002C, op: '=<', value: 1}\n", ":2: op: '=<'"},
        {"unaligned", "steps:\n  - expect-peek: {addr: 0x4001002D, op: '==', value: 1}\n", ":2: addr: not word aligned"},
        {"bad_time", "time: -1\nsteps: []\n", ":1: time"},
        {"bad_sensor", "sensor: {phase: 30, colour: 2}\nsteps: []\n", ":1: unknown key 'colour' in sensor"},
        {"bad_codes", "sensor: {codes: '1,2,3'}\nsteps: []\n", ":1: codes"},
        {"no_waveform", "steps:\n  - set: {input: no-such-wave.txt}\n", ":2: input: '/"},
        {"no_symbol", "steps:\n  - wait: 0.1\n  - expect-symbol: {name: NoSuchThing, op: '==', value: 1}\n",
         ":3: no symbol 'NoSuchThing'"},
        {"poke_range", "steps:\n  - poke: {name: QuPer, value: -1}\n", ":2: value: does not fit"},
        {"no_steps", "name: x\n", ":1: a scenario needs 'steps'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tmp.write(std::string(c.name) + ".yaml", c.yaml);
        const auto r = run(std::string("--scenario ").append(file).append(" ").append(kElf));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(file + c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    const auto missing = run("--scenario /nonexistent/s.yaml " + kElf);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("/nonexistent/s.yaml: cannot open scenario file"), std::string::npos) << missing.err;
}

// The steps act at the time they are reached: a press ends on its own, a time limit fails a wait, a fault is 1.
TEST(Scenario, StepsActAtTheirTimeAndLimitsFail)
{
    const ktest::TempDir tmp;
    const std::string press = tmp.write("press.yaml", R"(time: 3
steps:
  - wait: 0.3
  - press: {name: S371, for: 0.6}
  - wait: 1.2
  - expect-symbol: {name: QuPer, op: '<', value: 3588}
  - expect-symbol: {name: QuPer, op: '>', value: 3578}
  - expect-peek: {addr: 0x20000000, op: '>=', value: 0}
)");
    const auto p = run("--scenario " + press + " " + kElf);
    EXPECT_EQ(p.status, 0) << p.out << p.err;

    const std::string limit = tmp.write("limit.yaml", "time: 0.5\nsteps:\n  - wait: 0.2\n  - wait: 0.4\n");
    const auto l = run("--scenario " + limit + " " + kElf);
    EXPECT_EQ(l.status, 3);
    EXPECT_NE(l.err.find("limit.yaml:4: step 2 (wait: 0.4) failed at t = 0.500000 s: the scenario's time limit of 0.5 s"),
              std::string::npos) << l.err;

    const std::string fault = tmp.write("fault.yaml", "time: 0.1\nsteps:\n  - wait: 0.05\n");
    const auto f = run("--scenario " + fault + " " + std::string(FAULT_ELF));
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("NOCP"), std::string::npos) << f.err;

    const std::string stray = tmp.write("stray.yaml", "time: 0.1\nsteps:\n  - wait: 0.01\n  - expect-no-violations\n");
    const auto s = run("--scenario " + stray + " " + std::string(STRAY_ELF));
    EXPECT_EQ(s.status, 3);
    EXPECT_NE(s.err.find("unmodelled 1 (first: BUS read 0x40007400"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("clock-off 1 (first: TIM1 write 0x4001002C"), std::string::npos) << s.err;
}

}  // namespace
