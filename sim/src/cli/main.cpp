// kestrel-sim: runs the firmware image on the virtual board.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "chip/stm32f407_map.h"
#include "cli/checks.h"
#include "cli/live.h"
#include "cli/options.h"
#include "cli/scenario.h"
#include "run/session.h"
#include "cli/sweep.h"
#include "image/elf.h"
#include "util/text.h"
#include "debug/session.h"
#include "serve/panel.h"
#include "trace/lcd_view.h"
#include "trace/pin_trace.h"
#include "trace/profile.h"
#include "trace/report.h"

using namespace ksim;

namespace {

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "kestrel-sim: %s\n", what.c_str());
    return 2;
}

// build/sweep.csv beside the build folder of this program (build/host/kestrel-sim).
std::string sweep_table()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "build/sweep.csv";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/sweep.csv";
}

int plain_run(const Options& opt, const ElfImage& image, Session& session)
{
    Board& board = session.board();
    std::unique_ptr<PinTrace> trace;
    std::unique_ptr<Profiler> profile;
    std::unique_ptr<debug::DebugSession> debugging;
    try {
        if (opt.vcd) {
            PinTrace::Options to;
            to.signals = opt.vcd_signals;
            if (opt.vcd_window) std::tie(to.from_s, to.to_s) = *opt.vcd_window;
            trace = std::make_unique<PinTrace>(board, *opt.vcd, to);
        }
        if (opt.profile) profile = std::make_unique<Profiler>(board, image);
        debugging = std::make_unique<debug::DebugSession>(session, image, opt.elf, opt.debug);
        if (opt.profile) debugging->profile_lines(*opt.profile + ".lines");
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }
    // Settled frames only; with the report on standard output they go to standard error.
    std::ostream& view = opt.json && *opt.json == "-" ? std::cerr : std::cout;
    if (!opt.quiet) session.frames().on_frame([&](const LcdFrame& f) { view << lcd_frame(f.lines, f.t) << std::flush; });

    const auto host_start = std::chrono::steady_clock::now();
    // Writes to the traced globals, through the core's write watchpoints.
    std::vector<SymbolTrace> traces;
    for (const auto& s : opt.trace_symbols) {
        const ElfSymbol* sym = image.symbol(s.name);
        board.cpu().add_watchpoint({sym->value, std::max<uint32_t>(sym->size, 1), WatchKind::Write});
        traces.push_back({s, {}, 0});
    }
    session.on_watch = [&](const WatchHit& hit) {
        for (auto& t : traces) {
            const ElfSymbol* sym = image.symbol(t.symbol.name);
            const uint32_t len = std::max<uint32_t>(sym->size, 1);
            if (hit.addr + hit.size > sym->value && hit.addr < sym->value + len)
                t.add(board.chip.clock.seconds(), board.cpu().read32(sym->value));
        }
    };
    session.start();
    bool run_on = true;
    if (debugging->gdb()) {
        try {
            run_on = debugging->serve_gdb(opt.time_s) == debug::DebugSession::After::RunOn;
        } catch (const std::exception& e) {
            return usage_error(e.what());
        }
    }
    if (run_on) session.run_until(opt.time_s);
    // Every output is checked after its last write: a failure is exit 2 naming the file.
    bool output_failed = false;
    try {
        if (trace) trace->finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        output_failed = true;
    }
    try {
        debugging->finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        output_failed = true;
    }
    try {
        if (profile) profile->write(*opt.profile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        output_failed = true;
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

    const auto& fault = board.cpu().fault() ? board.cpu().fault() : debugging->debugged_fault();
    if (!opt.quiet) {
        uint64_t irqs = 0;
        for (unsigned n = 16; n < board.cpu().entries().size(); ++n) irqs += board.cpu().entries()[n];
        std::fprintf(stderr, "kestrel-sim: %.3f s simulated in %.3f s (%.1f x real time), %llu interrupts, %zu display "
                             "timing violations\n",
                     board.chip.clock.seconds(), host, board.chip.clock.seconds() / host, static_cast<unsigned long long>(irqs),
                     board.lcd.violations().size());
    }
    if (fault) {
        const std::string line = debugging->sources().line(fault->pc);
        std::fprintf(stderr, "kestrel-sim: firmware %s at pc 0x%08X (%s%s%s), t = %.6f s\n%s", fault->kind.c_str(),
                     fault->pc, image.function_at(fault->pc).first.c_str(), line.empty() ? "" : " at ", line.c_str(),
                     board.chip.clock.seconds(fault->when), debugging->fault_report(*fault).c_str());
    }
    if (opt.json) {
        // Paths and symbol names come from outside: bytes that are not UTF-8 are replaced, never thrown over.
        ReportRequest req;
        req.elf = opt.elf;
        req.peeks = opt.peeks;
        req.symbols = opt.symbols;
        req.frames = &session.frames().history();
        req.symbol_traces = &traces;
        req.line_of = [&](uint32_t pc) { return debugging->sources().line(pc); };
        req.backtrace = [&](const CpuFault& f) {
            std::vector<ReportRequest::Frame> frames;
            for (const auto& fr : debugging->backtrace(f)) frames.push_back({fr.pc, fr.lookup_pc(), fr.interrupted});
            return frames;
        };
        const auto report =
            make_report(board, image, req).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        if (*opt.json == "-") {
            std::cout << report << std::flush;
            if (!std::cout) {
                std::fprintf(stderr, "kestrel-sim: cannot write the JSON report to standard output\n");
                output_failed = true;
            }
        } else {
            std::ofstream out(*opt.json);
            out << report;
            out.close();
            if (out.fail()) {
                std::fprintf(stderr, "kestrel-sim: cannot write JSON report '%s'\n", opt.json->c_str());
                output_failed = true;
            }
        }
    }
    if (output_failed) return 2;
    if (fault) return 1;
    const auto found = findings(board, opt.fail_on);
    for (const auto& f : found)
        std::fprintf(stderr, "kestrel-sim: --fail-on %s: %llu found (first: %s)\n", f.kind.c_str(),
                     static_cast<unsigned long long>(f.count), f.first.c_str());
    return found.empty() ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    ElfImage image;
    std::vector<Scenario> scenarios;
    try {
        opt = parse_options(argc, argv);
        if (opt.help) {
            std::cout << help_text();
            return 0;
        }
        image = ElfImage::load(opt.elf, stm32f407::kMemory);
        for (const auto& s : opt.symbols)
            if (!image.symbol(s.name)) throw UsageError("--symbol: no symbol " + quote(s.name) + " in " + quote(opt.elf));
        for (const auto& s : opt.trace_symbols)
            if (!image.symbol(s.name)) throw UsageError("--trace-symbol: no symbol " + quote(s.name) + " in " + quote(opt.elf));
        for (const auto& f : opt.scenarios) {
            scenarios.push_back(load_scenario(f));
            check_symbols(scenarios.back(), image);
        }
        sensor_settings(opt).make();   // bad settings and unreadable waveform files before anything runs
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }

    Session::Config cfg;
    cfg.cpu.timing = opt.timing;
    cfg.cpu.idle_skip = opt.idle_skip;
    cfg.cpu.core = opt.core;
    cfg.sensor = sensor_settings(opt);
    cfg.switches = opt.switches;
    cfg.faults = opt.faults;
    cfg.lcd_power_ms = opt.lcd_power_ms;

    try {
        if (opt.serve) {
            PanelConfig pc;
            pc.port = *opt.serve;
            pc.speed = opt.speed;
            if (opt.time_set) pc.time_s = opt.time_s;
            pc.sweep_csv = sweep_table();
            pc.session = cfg;
            return serve_panel(image, std::move(pc));
        }
        if (!scenarios.empty()) return run_scenarios(scenarios, image, cfg, opt.fail_on, opt.junit);
        if (opt.sweep) return run_sweep(opt, image, cfg);
        if (opt.live) return run_live(opt, image, cfg);
        Session session(image, cfg);
        return plain_run(opt, image, session);
    } catch (const LoadError& e) {
        // An image the loader took but the board cannot place (a segment outside its flash and SRAM).
        return usage_error(quote(opt.elf, 200) + ": " + e.what());
    }
}
