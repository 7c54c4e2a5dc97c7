// Scenario files and their JUnit output, run through kestrel-sim itself on the real image.
#include <gtest/gtest.h>

#include "cli/text_pattern.h"
#include "core_kind.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_sim.h"

namespace {

using simrun::run;

using simrun::kElf;
// Runs the simulator as a separate process on scenario files and judges it by exit status, stdout,
// stderr and the files it writes. Most tests build their YAML in a temporary folder, pass it with
// --scenario together with a firmware image, and compare the result with a table of cases. The
// statuses tell the outcomes apart: 0 for passed, 3 for a failed step, 2 for a file or option that
// is refused, 1 for a firmware fault. Reports and JUnit files go to short Python scripts for
// checking. The last tests compare scenarios started from a snapshot with the same ones started
// from reset.
const std::string kDir = SCENARIO_DIR;

// A Python check of a JSON report: 0 when it parses and `check` (on `r`) holds.
int python_json(const ktest::TempDir& dir, const std::string& path, const std::string& check)
{
    // The check is pasted after the load, so it can use json and sys as well as r. A failed assert
    // ends Python with a nonzero status, which is what the caller compares with 0. The script has
    // a fixed name, so a later call with the same dir replaces it.
    const std::string script = dir.write("check_json.py", "import json, sys\nr = json.load(open(sys.argv[1]))\n" + check);
    const auto res = ktest::run_command(std::string("/usr/bin/python3 ").append(script).append(" ").append(path));
    // The caller's EXPECT_EQ shows just a number, so the Python traceback is printed here to say
    // which assert failed.
    if (res.status != 0) std::cerr << res.out << res.err;
    return res.status;
}

using simrun::lines;

// All five scenarios go through one run, so the status 3 also shows that one failing scenario is
// enough to set it while the other four still report PASS. The order on the command line matters:
// the JUnit check below expects the cases in the same order, with the failing one last.
TEST(Scenario, ExamplesPassAndTheFailingOneExits3WithItsStep)
{
    const ktest::TempDir tmp;
    const std::string junit = tmp.file("junit.xml");
    const auto r = run("--scenario " + kDir + "/s371_shortens_period.yaml --scenario " + kDir +
                       "/switch_limits.yaml --scenario " + kDir + "/codes_infinity.yaml --scenario " + kDir +
                       "/numbers.yaml --scenario " + kDir + "/failing.yaml --junit " + junit + " " + kElf);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    for (const char* pass : {"PASS S371 shortens the period", "PASS switch limits", "PASS fixed codes with infinities",
                             "PASS numbers on the display", "FAIL a wrong expectation"})
        EXPECT_NE(r.out.find(pass), std::string::npos) << pass << "\n" << r.out << r.err;
    // One line for the one failure: file, line, step number and text, simulated time, what was seen instead.
    EXPECT_EQ(lines(r.err), 1U) << r.err;
    // The raw strings join into one pattern. It has no start anchor, so the folder before
    // failing.yaml may be anything. The time is matched as 0.5 and more digits because the 0.3 s
    // wait starts when step 1 ends, at about 0.2 s, and not at a round figure. The spaces before
    // the number vary with its width, hence ' +'.
    const ksim::TextPattern line(R"(failing\.yaml:6: step 2 \(wait-lcd: \{line: 1, match: '99999', timeout: 0\.3\}\) )"
                          R"(failed at t = 0\.5[0-9]+ s: no frame matched within 0\.3 s; the display showed line 1 )"
                          R"('Result = +[0-9]+ '\n)");
    EXPECT_TRUE(line.search(r.err)) << r.err;

    // The counts on the root and the list of cases are checked separately, so a total that
    // disagrees with the cases shows up. Only the fifth case may hold a failure element, and its
    // text must name the pattern that was not found.
    EXPECT_EQ(simrun::python_xml(tmp, junit, "assert root.tag == 'testsuites' and root.get('tests') == '5' and root.get('failures') == '1'\n"
                                "cases = root.findall('./testsuite/testcase')\n"
                                "assert [c.get('name') for c in cases] == ['S371 shortens the period', 'switch limits', "
                                "'fixed codes with infinities', 'numbers on the display', 'a wrong expectation'], cases\n"
                                "assert [c.find('failure') is not None for c in cases] == [False, False, False, False, True]\n"
                                "assert '99999' in cases[4].find('failure').text"),
              0);
}

// The numeric forms: the last number on a display line against a value or within a tolerance, and a global
// waited for. Each case runs from reset with the sensor at `phase`.
TEST(Scenario, NumbersOnTheDisplayAndInGlobals)
{
    // The phase is kept as text because it is pasted into the YAML. The steps follow a common
    // first wait, so each starts with its own indentation and dash. An empty says means that
    // stderr is not looked at.
    struct Case { const char* name; const char* phase; std::string steps; int status; std::string says; };
    // With phase 30 the display shows 1484 and 11702. The tolerance includes its edge: near 11700
    // within 2 accepts 11702, while 1400 within 6 rejects 1484, which is 84 away. The minus stands
    // apart from its digits on the display, so '- 1401' has to be read as -1401; with the sign
    // lost, the '> 0' case would pass. In symbol_rises the wait has to end as soon as QuPer passes
    // 3600, since the next step allows at most 3601. Without a timeout, a wait lasts until the
    // scenario's own limit of 6 s.
    const Case cases[] = {
        {"near", "30", "  - expect-lcd: {line: 1, near: 1484, within: 6}\n", 0, ""},
        {"near_either_line", "30", "  - expect-lcd: {near: 11700, within: 2}\n", 0, ""},
        {"outside_tolerance", "30", "  - expect-lcd: {line: 1, near: 1400, within: 6}\n", 3,
         "the display showed line 1 'Result =   1484 '"},
        {"spaced_minus", "-30", "  - expect-lcd: {line: 1, op: '==', value: -1401}\n", 0, ""},
        {"minus_compared", "-30", "  - expect-lcd: {line: 1, op: '>', value: 0}\n", 3, "line 1 'Result = - 1401 '"},
        {"below", "30", "  - hold: S370\n  - wait-lcd: {line: 2, op: '<', value: 11650, timeout: 10}\n", 0, ""},
        {"never_below", "30", "  - wait-lcd: {line: 2, op: '<', value: 11650, timeout: 0.5}\n", 3,
         "no frame matched within 0.5 s; the display showed line 2 'f[Hz]  =  11702 '"},
        {"wait_near", "30", "  - set: {phase: 45}\n  - wait-lcd: {line: 1, near: 2560, within: 10, timeout: 2}\n", 0, ""},
        {"symbol_rises", "30", "  - hold: S370\n  - wait-symbol: {name: QuPer, op: '>', value: 3600, timeout: 3}\n"
                                "  - expect-symbol: {name: QuPer, op: '<=', value: 3601}\n", 0, ""},
        {"symbol_stays", "30", "  - wait-symbol: {name: QuPer, op: '>', value: 3600, timeout: 0.5}\n", 3,
         "QuPer not > 3600 within 0.5 s (last 3588)"},
        {"symbol_time_limit", "30", "  - wait-symbol: {name: QuPer, op: '!=', value: 3588}\n", 3,
         "QuPer not != 3588 before the scenario's time limit of 6 s (last 3588)"},
    };
    const ktest::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The half second before the case's steps lets the firmware start and put a reading on the
        // display. An expect step looks at the display at that moment and does not wait for one to
        // appear.
        const std::string file = tmp.write(std::string(c.name) + ".yaml", std::string("time: 6\nsensor: {phase: ") + c.phase +
                                                                             "}\nsteps:\n  - wait: 0.5\n" + c.steps);
        const auto r = run(std::string("--scenario ").append(file).append(" ").append(kElf));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (!c.says.empty()) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
}

// Each entry is a small file with one mistake. The run must exit with 2 and print a single line
// that starts its complaint with the file and the line of the mistake, so one error must not set
// off further messages.
TEST(Scenario, MalformedFilesExit2NamingFileAndLine)
{
    // The says text begins with ':LINE:' because it is compared right after the file's path. That
    // ties the message to the line as well as to the wording.
    struct Case { const char* name; std::string yaml; std::string says; };
    const ktest::TempDir tmp;
    std::string many = "steps:\n";
    // One step more than the cap of 100000, so this is the smallest file the cap refuses. The
    // dashes need no indentation, as YAML allows a list at the same column as its key.
    for (int i = 0; i < 100'001; ++i) many += "- reset\n";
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
        {"no_wait_symbol", "steps:\n  - wait-symbol: {name: NoSuchThing, op: '==', value: 1}\n", ":2: no symbol 'NoSuchThing'"},
        {"poke_range", "steps:\n  - poke: {name: QuPer, value: -1}\n", ":2: value: does not fit"},
        {"no_steps", "name: x\n", ":1: a scenario needs 'steps'"},
        // One strict number syntax, as on the command line.
        {"hex_wait", "steps:\n  - wait: 0x10\n", ":2: wait: '0x10' is not a decimal number"},
        {"plus_time", "time: +5\nsteps: []\n", ":1: time: '+5' is not a decimal number"},
        {"hex_line", "steps:\n  - expect-lcd: {line: 0x1, match: x}\n", ":2: line: '0x1' is not a whole number"},
        {"word_value", "steps:\n  - expect-symbol: {name: QuPer, op: '<', value: infinity}\n",
         ":2: value: 'infinity' is not a decimal number (or .inf, -.inf, .nan)"},
        {"infinite_wait", "steps:\n  - wait: .inf\n", ":2: wait: '.inf' is not a decimal number"},
        {"fraction_peek", "steps:\n  - expect-peek: {addr: 0x4001002C, op: '<', value: 1.5}\n", ":2: value: '1.5' is not an unsigned"},
        // Numbers on the display.
        {"two_forms", "steps:\n  - expect-lcd: {line: 1, match: x, op: '<', value: 1}\n",
         ":2: expect-lcd takes one of: match; op and value; near and within"},
        {"near_alone", "steps:\n  - wait-lcd: {line: 1, near: 5, timeout: 1}\n", ":2: wait-lcd needs 'within'"},
        {"negative_within", "steps:\n  - expect-lcd: {line: 1, near: 5, within: -1}\n", ":2: within: must be at least 0"},
        {"timeout_on_expect", "steps:\n  - expect-symbol: {name: QuPer, op: '<', value: 1, timeout: 1}\n",
         ":2: unknown key 'timeout' in expect-symbol"},
        // Keys once, one document, a cap on the steps.
        {"repeated_key", "name: a\nname: b\nsteps: []\n", ":2: key 'name' given twice"},
        {"repeated_step_key", "steps:\n  - wait-lcd: {line: 1, match: x,\n      line: 2}\n", ":3: key 'line' given twice"},
        {"second_document", "steps: []\n---\nsteps:\n  - wait: 1\n", ":2: a second YAML document"},
        {"after_the_end", "steps: []\n...\nname: x\n", ":3: a second YAML document"},
        {"too_many_steps", many, ":2: 100001 steps; a scenario has at most 100000"},
        {"deep", "steps:\n  - wait: " + std::string(20, '[') + std::string(20, ']') + "\n", ":2: nested over 16 levels deep"},
        // Patterns: caps on length and nesting at load time, and what a linear-time matcher cannot do.
        {"long_pattern", "steps:\n  - expect-lcd:\n      match: '" + std::string(100'000, 'a') + "'\n",
         ":3: match: bad regular expression 'aaaa"},
        {"nested_pattern", "steps:\n  - expect-lcd:\n      match: '" + std::string(20'000, '(') + std::string(20'000, ')') + "'\n",
         ":3: match: bad regular expression '((((("},
        {"nested_33", "steps:\n  - expect-lcd:\n      match: '" + std::string(33, '(') + "R" + std::string(33, ')') + "'\n",
         ":3: match: bad regular expression '(((((((((((((((((((((((((((((((((R))))))))))))))))))))))))))'...: groups nested over 32 deep"},
        {"back_reference", "steps:\n  - expect-lcd: {line: 1, match: '(R)\\1'}\n", ":2: match: bad regular expression '(R)\\\\1': back-references"},
        {"look_ahead", "steps:\n  - expect-lcd: {line: 1, match: 'R(?=e)'}\n", ":2: match: bad regular expression 'R(?=e)': look-around ((?=...) is not supported"},
        {"huge_count", "steps:\n  - expect-lcd: {line: 1, match: 'R\\d{1,99999999999999999999}'}\n",
         ":2: match: bad regular expression 'R\\\\d{1,99999999999999999999}': the count 99999999999999999999 is over 1000"},
        {"anchor_escape", "steps:\n  - expect-lcd: {line: 1, match: '\\AResult'}\n", ":2: match: bad regular expression '\\\\AResult': the escape \\A is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tmp.write(std::string(c.name) + ".yaml", c.yaml);
        const auto r = run(std::string("--scenario ").append(file).append(" ").append(kElf));
        EXPECT_EQ(r.status, 2);
        // The path and the message are searched for as one string, so nothing may stand between
        // them. The output shown on a mismatch is cut to 2000 characters because some of the cases
        // carry very long patterns.
        EXPECT_NE(r.err.find(file + c.says), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_EQ(lines(r.err), 1U) << "one line: " << r.err.substr(0, 2000);
    }
}

// Patterns are capped together too: a file of large ones is refused after a bounded load, not built whole.
TEST(Scenario, AFilesPatternsAreCappedTogether)
{
    // Every count of 999 is within the limit of 1000 for one repetition, and 400 steps are far
    // below the step cap, so what remains to refuse is the sum. Eight classes of 999 make 7992
    // repeats a pattern, and 400 patterns make 3196800, against a cap of 2000000 instructions.
    const ktest::TempDir tmp;
    std::string big;
    for (int i = 0; i < 8; ++i) big += "[a-z]{999}";
    std::string yaml = "steps:\n";
    for (int i = 0; i < 400; ++i) yaml.append("  - expect-lcd: {match: '").append(big).append("'}\n");
    const std::string file = tmp.write("big_patterns.yaml", yaml);
    const auto r = run("--scenario " + file + " " + kElf);
    EXPECT_EQ(r.status, 2) << r.out;
    // The anchors make this the whole of stderr and not a part of it. The line number is left open
    // because the step at which the sum passes the cap depends on how many instructions the
    // matcher needs for a pattern.
    const ksim::TextPattern says("^kestrel-sim: " + file + ":[0-9]+: match: the file's patterns are too large together "
                                 "\\(over 2000000 matcher instructions\\)\n$");
    EXPECT_TRUE(says.search(r.err)) << r.err;
}

// A scenario file is read once, whatever it is: pipes work, and what is not a file of text up to 1 MiB is one
// line naming it.
TEST(Scenario, FilesAreReadOnceWithACap)
{
    const ktest::TempDir tmp;
    // The doubled backslashes leave \n in the text for printf to turn into line breaks. The text
    // sits inside single quotes in the shell and is printf's format, so it must contain neither a
    // single quote nor a percent sign.
    const std::string steps = "name: piped\\nsteps:\\n  - wait-lcd: {line: 2, match: 11702, timeout: 1}\\n";
    const std::string sim = KESTREL_SIM;
    // A pipe cannot be rewound, so a loader that opened or read the file a second time would find
    // it empty. The second form needs bash by name because <( ) is not part of the plain POSIX
    // shell.
    const std::string vias[] = {std::string("printf '").append(steps).append("' | ").append(sim).append(" --scenario /dev/stdin ").append(kElf),
                                std::string("bash -c \"").append(sim).append(" --scenario <(printf '").append(steps).append("') ").append(kElf).append("\"")};
    for (const std::string& via : vias) {
        SCOPED_TRACE(via);
        const auto r = ktest::run_command(via);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("PASS piped"), std::string::npos) << r.out;
    }
    // The first line is 10 bytes and the filling 1048576, which gives the 1048586 bytes quoted in
    // the message below. The filling is a comment in YAML, so the size is the one thing wrong with
    // the file.
    const std::string big = tmp.write("big.yaml", "steps: []\n" + std::string(1 << 20, '#'));
    struct Case { std::string file; std::string says; };
    // The two devices have no end and no useful size, so reading has to stop at the cap, and the
    // message can give just the limit. An ordinary file is reported with its real size. The string
    // with the NUL is built with its length of 12, since a plain literal would end at the NUL;
    // 'steps: []' and its line break fill offsets 0 to 9, which puts the NUL at 10.
    const Case cases[] = {
        {tmp.path(), ": is a directory, not a scenario file"},
        {"/dev/zero", ": the file is larger than 1048576 bytes"},
        {"/dev/urandom", ": the file is larger than 1048576 bytes"},
        {big, ": is 1048586 bytes, more than a scenario file may be (1048576)"},
        {tmp.write("nul.yaml", std::string("steps: []\n\0\n", 12)), ": not a text file (a NUL byte at offset 10)"},
        {"/nonexistent/s.yaml", ": cannot open scenario file: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = run("--scenario " + c.file + " " + kElf);
        EXPECT_EQ(r.status, 2);
        // Stderr is compared whole here. These messages have no line number, because the file is
        // turned down before there is a line to point to.
        EXPECT_EQ(r.err, "kestrel-sim: '" + c.file + "'" + c.says + "\n");
    }
}

// A malformed file is an error case of its own and the others still run; the worst outcome sets the status.
TEST(Scenario, AMalformedFileAmongOthersIsAnErrorCase)
{
    const ktest::TempDir tmp;
    const std::string good = tmp.write("good.yaml", "name: good\ntime: 0.3\nsteps:\n  - wait: 0.2\n");
    const std::string bad = tmp.write("bad.yaml", "steps:\n  - jump: 3\n");
    const std::string failing = kDir + "/failing.yaml";
    // Nothing in these steps can fail by itself. The fault comes from the image the case runs it
    // on, FAULT_ELF.
    const std::string fault = tmp.write("fault.yaml", "name: faults\ntime: 0.1\nsteps:\n  - wait: 0.05\n");
    struct Case { const char* name; std::vector<std::string> files; std::string elf; int status; };
    // The worst outcome is not the highest number: a fault (1) outranks a malformed file (2), and
    // a failed step (3) outranks it too. The malformed file comes first in some cases and last in
    // another, so the result cannot rest on which file was seen last.
    const Case cases[] = {
        {"malformed_only", {bad}, kElf, 2},
        {"malformed_and_good", {good, bad}, kElf, 2},
        {"failed_over_malformed", {bad, failing, good}, kElf, 3},
        {"fault_over_all", {bad, fault}, FAULT_ELF, 1},
        {"all_good", {good}, kElf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string junit = tmp.file(std::string(c.name) + ".xml");
        std::string args;
        for (const auto& f : c.files) args.append(" --scenario ").append(f);
        const auto r = run(args.append(" --junit ").append(junit).append(" ").append(c.elf));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& f : c.files) {
            // A malformed file is reported on stderr with its line. The others must appear on
            // stdout with their path in brackets, which shows that they ran despite the bad one.
            if (f == bad) {
                EXPECT_NE(r.err.find(bad + ":2: unknown step 'jump'"), std::string::npos) << r.err;
            } else {
                EXPECT_NE(r.out.find("(" + f + ")"), std::string::npos) << "ran: " << f << "\n" << r.out;
            }
        }
        // The JUnit file as CI tools read it: junitparser, each case classed by its file's stem.
        std::string expect = "expect = [";
        for (const auto& f : c.files) {
            // Takes the name between the last slash and the last dot. For '/t/good.yaml' the slash
            // is at 2 and the dot at 7, so it takes 7 - 2 - 1 = 4 characters from 3 on, 'good'.
            const std::string stem = f.substr(f.rfind('/') + 1, f.rfind('.') - f.rfind('/') - 1);
            // These are pieces of Python source: a pair of result kind and type, or None for a
            // case that passed. They are appended in command line order, and the script compares
            // the lists in order, so the JUnit file must keep that order too.
            const char* type = f == bad ? "('error', 'malformed')" : f == failing ? "('failure', 'step')"
                                         : f == fault ? "('error', 'fault')" : "None";
            expect.append("('").append(stem).append("', ").append(type).append("), ");
        }
        expect += "]\n";
        // Errors and failures are different elements in JUnit, so the script maps each back to a
        // word before comparing. It also insists on at most one result per case and on a type that
        // is not empty.
        const std::string script = tmp.write("junit.py",
            "import sys\nfrom junitparser import JUnitXml, Error, Failure\n" + expect +
            "xml = JUnitXml.fromfile(sys.argv[1])\n"
            "got = []\n"
            "for suite in xml:\n"
            "    for case in suite:\n"
            "        r = [(('error' if isinstance(x, Error) else 'failure'), x.type) for x in case.result\n"
            "             if isinstance(x, (Error, Failure))]\n"
            "        assert len(r) <= 1 and all(x[1] for x in r), r\n"
            "        got.append((case.classname, r[0] if r else None))\n"
            "assert got == expect, (got, expect)\n");
        const auto check = ktest::run_command(std::string("/usr/bin/python3 ").append(script).append(" ").append(junit));
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// Every output option works per scenario, as FILE-STEM.ext after the scenario file's stem, or is refused.
TEST(Scenario, EachScenarioWritesItsOwnOutputs)
{
    const ktest::TempDir tmp;
    const std::string a = tmp.write("alpha.yaml", "name: alpha\ntime: 0.3\nsteps:\n  - wait: 0.25\n");
    // Beta differs from alpha in two ways that the checks below rely on: its sensor phase, which
    // must show in its report and VCD, and a last step that cannot match, which gives it exit
    // status 3.
    const std::string b = tmp.write("beta.yaml", "name: beta\ntime: 0.3\nsensor: {phase: -30}\nsteps:\n  - wait: 0.2\n"
                                                 "  - expect-lcd: {line: 1, match: 'never'}\n");
    const std::string out = tmp.file("out");
    // The trace window is just 0.1 ms long, which keeps the instruction trace small. The same
    // options are given again below once the folder is there, so the two runs differ in nothing
    // else.
    const auto r = run("--scenario " + a + " --scenario " + b + " --json " + out + "/r.json --vcd " + out + "/p.vcd --profile " +
                       out + "/prof.txt --coverage " + out + "/cov.info --trace-insn " + out + "/insn --trace-window 0.1:0.1001" +
                       " --trace-periph ADC1:" + out + "/adc.txt --trace-symbol QuPer --symbol QuPer --peek 0x4001002C " + kElf);
    // The outputs folder does not exist yet: each scenario's outputs cannot be opened, and nothing else is lost.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR alpha (" + a + "): its outputs cannot be written"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("--json: cannot open '" + out + "/r-alpha.json'"), std::string::npos) << r.err;

    // create_directory returns false for a folder that already exists, so this also checks that
    // the first run did not create it. It is an ASSERT because the rest of the test needs the
    // folder.
    ASSERT_TRUE(std::filesystem::create_directory(out));
    const auto w = run("--scenario " + a + " --scenario " + b + " --json " + out + "/r.json --vcd " + out + "/p.vcd --profile " +
                       out + "/prof.txt --coverage " + out + "/cov.info --trace-insn " + out + "/insn --trace-window 0.1:0.1001" +
                       " --trace-periph ADC1:" + out + "/adc.txt --trace-symbol QuPer --symbol QuPer --peek 0x4001002C " + kElf);
    EXPECT_EQ(w.status, 3) << w.out << w.err;   // beta's step fails; every output written
    struct Case { const char* file; const char* holds; };
    // Each name is a format that takes the scenario's stem. The stem goes before the extension, or
    // at the end when there is none, as in insn-alpha. The profile option produces three files,
    // and the .folded and .lines endings come after the complete name, as in
    // prof-alpha.txt.folded.
    const Case cases[] = {
        {"r-%s.json", "\"schema_version\""}, {"p-%s.vcd", "$timescale"}, {"prof-%s.txt", "main"},
        {"prof-%s.txt.folded", "main"}, {"prof-%s.txt.lines", "main.cpp"}, {"cov-%s.info", "SF:"},
        {"insn-%s", "0x08"}, {"adc-%s.txt", "ADC1"},
    };
    for (const char* stem : {"alpha", "beta"}) {
        for (const auto& c : cases) {
            char name[64];
            std::snprintf(name, sizeof name, c.file, stem);
            SCOPED_TRACE(name);
            EXPECT_NE(ktest::slurp(out + "/" + name).find(c.holds), std::string::npos);
        }
        // The report is the scenario's own run, valid against the schema: its symbols, peeks and traced globals,
        // its time, sensor and exit status.
        const bool alpha = std::string(stem) == "alpha";
        // A scenario ends with its last step and not at its time limit: alpha simulates about 0.25
        // s and beta about 0.2 s, while time_s stays 0.3 for both. Alpha sets no sensor, so its 30
        // degrees are the default. The exit status in a report is that scenario's own, so alpha
        // has 0 although the run as a whole returned 3.
        EXPECT_EQ(python_json(tmp, out + "/r-" + stem + ".json",
                              "import jsonschema\n"
                              "jsonschema.Draft202012Validator(json.load(open('" + kDir + "/../../docs/report.schema.json'))).validate(r)\n"
                              "assert 'QuPer' in r['symbols'] and '0x4001002C' in r['peek'], r\n"
                              "assert r['symbols_trace']['QuPer'], r\n"
                              "assert abs(r['sim_seconds'] - " + (alpha ? "0.25" : "0.2") + ") < 0.01, r['sim_seconds']\n"
                              "assert r['run']['time_s'] == 0.3 and r['run']['exit_status'] == " + (alpha ? "0" : "3") + ", r['run']\n"
                              "assert r['run']['sensor']['phase_deg'] == " + (alpha ? "30" : "-30") + ", r['run']\n"),
                  0);
    }
    // Guards against both scenarios writing the same trace, for example when one board's signals
    // end up under both names.
    EXPECT_NE(ktest::slurp(out + "/p-beta.vcd"), ktest::slurp(out + "/p-alpha.vcd"));

    struct Refused { const char* name; std::string args; std::string says; };
    // Two of these are about names that would collide. alpha.yaml and alpha.yml have the same
    // stem, so both would write x-alpha.vcd. In the last case --json and --vcd name one file,
    // which becomes x-alpha.json for both.
    const Refused refused[] = {
        {"json_to_stdout", "--scenario " + a + " --json -", "--json -: with --scenario each scenario writes a report of its own"},
        {"gdb", "--scenario " + a + " --gdb 0", "--gdb does not work with --scenario (only in a plain run)"},
        {"one_stem", "--scenario " + a + " --scenario " + tmp.write("alpha.yml", "steps: []\n") + " --vcd " + out + "/x.vcd",
         "and '" + tmp.file("alpha.yml") + "' have one stem 'alpha'"},
        {"clash", "--scenario " + a + " --json " + out + "/x.json --vcd " + out + "/x.json", "x-alpha.json"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto f = run(c.args + " " + kElf);
        EXPECT_EQ(f.status, 2) << f.out << f.err;
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        // The options are checked before the first scenario starts, so a refused command line must
        // leave stdout empty.
        EXPECT_EQ(f.out, "") << "nothing ran";
    }
}

// The steps act at the time they are reached: a press ends on its own, a time limit fails a wait, a fault is 1.
TEST(Scenario, StepsActAtTheirTimeAndLimitsFail)
{
    const ktest::TempDir tmp;
    // The two symbol steps leave QuPer between 3579 and 3587. It has to be under the resting 3588,
    // so the press took effect, and the lower bound catches a press that went on for too long. The
    // peek compares an unsigned word with 0, which holds for whatever is in RAM, so it tests just
    // that the step can read there.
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

    // The waits add up to 0.6 s against a limit of 0.5 s. The second one is therefore cut off at
    // exactly 0.5 s and named as the failed step, although neither wait is too long alone.
    const std::string limit = tmp.write("limit.yaml", "time: 0.5\nsteps:\n  - wait: 0.2\n  - wait: 0.4\n");
    const auto l = run("--scenario " + limit + " " + kElf);
    EXPECT_EQ(l.status, 3);
    EXPECT_NE(l.err.find("limit.yaml:4: step 2 (wait: 0.4) failed at t = 0.500000 s: the scenario's time limit of 0.5 s"),
              std::string::npos) << l.err;

    const std::string fault = tmp.write("fault.yaml", "time: 0.1\nsteps:\n  - wait: 0.05\n");
    const auto f = run("--scenario " + fault + " " + std::string(FAULT_ELF));
    EXPECT_EQ(f.status, 1) << f.err;
    // NOCP is the Cortex-M usage fault flag for an instruction meant for a coprocessor that is
    // absent or not enabled. It must be on stderr so that the reason for the status 1 can be seen.
    EXPECT_NE(f.err.find("NOCP"), std::string::npos) << f.err;

    const std::string stray = tmp.write("stray.yaml", "time: 0.1\nsteps:\n  - wait: 0.01\n  - expect-no-violations\n");
    const auto s = run("--scenario " + stray + " " + std::string(STRAY_ELF));
    EXPECT_EQ(s.status, 3);
    // The two kinds of violation are counted apart, each with its own first access, so the second
    // kind must not be hidden by the first.
    EXPECT_NE(s.err.find("unmodelled 1 (first: BUS read 0x40007400"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("clock-off 1 (first: TIM1 write 0x4001002C"), std::string::npos) << s.err;

    // poke writes RAM as a debugger does; flash (the vector table) is refused as gdb's memory writes refuse it.
    const std::string flash = tmp.write("flash.yaml", "time: 0.1\nsteps:\n  - poke: {name: VectorTable, value: 1}\n"
                                                      "  - expect-peek: {addr: 0x08000000, op: '==', value: 1}\n");
    const auto fl = run("--scenario " + flash + " " + kElf);
    // The file itself is well formed and the symbol exists, so this is a failed step with status 3
    // and not a malformed file with 2. The failure comes at t = 0, and the peek after it is not
    // what gets reported.
    EXPECT_EQ(fl.status, 3) << fl.out << fl.err;
    EXPECT_NE(fl.err.find("flash.yaml:3: step 1 (poke: {name: VectorTable, value: 1}) failed at t = 0.000000 s: "
                          "VectorTable at 0x08000000 is in flash, which poke does not write"),
              std::string::npos) << fl.err;
}

// Text from the file is shown escaped: a name cannot move the terminal's cursor or colour its output.
TEST(Scenario, NamesArePrintedEscaped)
{
    const ktest::TempDir tmp;
    // The backslashes are doubled so that they reach the file, where YAML decodes \e, \a and \x7F
    // in a double-quoted string. The name the simulator holds then has real ESC, BEL and DEL bytes
    // in it.
    const std::string file = tmp.write("esc.yaml", "name: \"red\\e[31m\\e]0;title\\a\\x7F\"\ntime: 0.1\nsteps: []\n");
    const auto r = run("--scenario " + file + " " + kElf);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS red\\x1B[31m\\x1B]0;title\\x07\\x7F (" + file + ")"), std::string::npos) << r.out;
    // Looks at both streams byte by byte, so a control character that slips out anywhere is found.
    // A byte of 0x80 or above fails as well, whether char is signed (it is negative) or unsigned
    // (it is over 0x7E).
    for (const char c : r.out + r.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
}

// No pattern backtracks: each search of a 16-character line is linear in it (a backtracking matcher takes
// hours on the first), and gives the answer the expression means.
TEST(Scenario, PatternsMatchWithoutBacktracking)
{
    struct Case { const char* pattern; const char* line; bool found; };
    // Most of the patterns that must fail can split the line in a huge number of ways and miss
    // just at the end, which is the worst case for backtracking. The others check that the answers
    // are still right: 117[1-9][0-9] covers 11710 to 11799 and so takes 11712, and [^a-z]{16}
    // needs all 16 characters of its line.
    const Case cases[] = {
        {"(.|.|.|.)*(.|.|.|.)*Z", "Result =   1484 ", false},
        {"(.|.|.|.)*(.|.|.|.)*4 $", "Result =   1484 ", true},
        {"(a*)*(a*)*(a*)*b", "aaaaaaaaaaaaaaaa", false},
        {"((x|xx)+)+y", "xxxxxxxxxxxxxxxx", false},
        {"^(\\d+\\s?)+$", "1111111111111111!", false},
        {"^f\\[Hz\\]  =  117[1-9][0-9] $", "f[Hz]  =  11712 ", true},
        {"[^a-z]{16}", "RESULT = - 1401 ", true},
        {"\\bResult\\b", "Result =   1484 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(ksim::TextPattern(c.pattern).search(c.line), c.found);
    }
    // A whole scenario with the first one times out in simulated time only.
    const ktest::TempDir tmp;
    // The pattern cannot match any line without a Z, so the wait has to end by its timeout of 0.3
    // simulated seconds, with the usual message.
    const std::string file = tmp.write("slow.yaml", "time: 1\nsteps:\n  - wait-lcd: {match: '(.|.|.|.)*(.|.|.|.)*Z', timeout: 0.3}\n");
    const auto r = run("--scenario " + file + " " + kElf);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("no frame matched within 0.3 s"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Every example scenario gives the same results from a booted board as from reset: the same lines, steps, times
// and failures. Each file is run as written and with `from: booted` added (at its end, so that its lines keep
// their numbers), all in one suite: one booted board for each sensor setting.
TEST(ScenarioFrom, BootedBoardGivesTheResultsOfReset)
{
    if (!ktest::our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    const ktest::TempDir tmp;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(kDir))
        if (e.path().extension() == ".yaml") names.push_back(e.path().filename().string());
    // A directory is listed in no particular order. Sorting gives the same command line on each
    // machine, so a difference can be reproduced.
    std::sort(names.begin(), names.end());
    // Without this, an empty or wrong folder would leave nothing to compare.
    ASSERT_GE(names.size(), 5u);
    std::string reset, booted;
    for (const auto& n : names) {
        const std::string text = ktest::slurp(std::string(kDir).append("/").append(n));
        // A key given twice makes a scenario malformed, so an example that already had its own
        // 'from' could not take the added one.
        ASSERT_EQ(text.find("\nfrom:"), std::string::npos) << n;
        std::filesystem::create_directories(tmp.path() + "/reset");
        std::filesystem::create_directories(tmp.path() + "/booted");
        reset += " --scenario " + tmp.write("reset/" + n, text);
        // The added line relies on the example ending with a line break; otherwise it would run
        // into the last step.
        booted += " --scenario " + tmp.write("booted/" + n, text + "from: booted\n");
    }
    auto r = run(reset + " " + kElf);
    auto b = run(booted + " " + kElf);
    for (auto* s : {&r.out, &r.err}) {
        // The two runs differ in their folder names, so these are made equal before the
        // comparison. The 7 is the length of '/reset/'. The search starts from the beginning each
        // time and still ends, because the replacement does not contain the text searched for.
        for (size_t at; (at = s->find("/reset/")) != std::string::npos;) s->replace(at, 7, "/booted/");
    }
    EXPECT_EQ(b.status, r.status);
    EXPECT_EQ(b.out, r.out);
    EXPECT_EQ(b.err, r.err);
    // Two runs that both printed nothing would also be equal, so at least one scenario must have
    // passed.
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
}

// A step that a run from reset would take before the booted board's time cannot be passed over: the scenario is
// an error case saying so. A snapshot file starts a scenario at its time; a damaged one is an error case too.
TEST(ScenarioFrom, StepsBeforeTheBoardsTimeAndSnapshotFiles)
{
    if (!ktest::our_core()) GTEST_SKIP() << "snapshots are taken on our own core";
    const ktest::TempDir tmp;
    // The hold is due at 0.05 s, which is earlier than the time the booted board has reached.
    // Carrying it out late would give a different run from the one from reset, so status 2 is
    // expected and the step is named with its line and time.
    const std::string early = tmp.write("early.yaml", "time: 2\nfrom: booted\nsteps:\n  - wait: 0.05\n  - hold: S370\n");
    const auto e = run("--scenario " + early + " " + kElf);
    EXPECT_EQ(e.status, 2) << e.out << e.err;
    EXPECT_NE(e.err.find("early.yaml:5: step 2 (hold: S370) would act at t = 0.050000 s, before the time the scenario "
                         "starts from"),
              std::string::npos)
        << e.err;

    ASSERT_EQ(run("--quiet --time 0.7 --snapshot-out " + tmp.file("at07.snap") + " " + kElf).status, 0);
    // The scenario names the snapshot without a folder, as both files lie in the same temporary
    // one. Its first step checks the display with no wait before it, so the display's contents
    // must have come with the snapshot.
    const std::string later = tmp.write("later.yaml", "time: 2\nfrom: at07.snap\nsteps:\n"
                                                       "  - expect-lcd: {line: 1, match: 'Result'}\n"
                                                       "  - wait: 0.1\n  - expect-symbol: {name: QuPer, op: '==', value: 3588}\n");
    const auto l = run("--scenario " + later + " " + kElf);
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    // Time goes on from the snapshot and does not start again at zero: 0.7 s in the snapshot and a
    // wait of 0.1 s give 0.800 s.
    EXPECT_NE(l.out.find("3 of 3 steps, 0.800 s simulated"), std::string::npos) << l.out;

    const std::string snap = ktest::slurp(tmp.file("at07.snap"));
    tmp.write("cut.snap", snap.substr(0, snap.size() / 2));
    const std::string cut = tmp.write("cut.yaml", "time: 2\nfrom: cut.snap\nsteps:\n  - wait: 0.1\n");
    const auto c = run("--scenario " + cut + " " + kElf);
    EXPECT_EQ(c.status, 2) << c.out << c.err;
    EXPECT_NE(c.err.find("cut.yaml:2: from: "), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("truncated"), std::string::npos) << c.err;
}

}  // namespace
