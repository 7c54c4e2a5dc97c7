// kestrel-sim: runs the firmware image on the virtual board.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <tuple>

#include "chip/stm32f407_map.h"
#include "run/checks.h"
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
#include "trace/outputs.h"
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

// Every output failure, one line each; exit status 2 if there was one.
bool report_failures(const Outputs& outputs)
{
    for (const auto& f : outputs.failures()) std::fprintf(stderr, "kestrel-sim: %s\n", f.c_str());
    return outputs.failed();
}

int plain_run(const Options& opt, const ElfImage& image, Session& session, Outputs& outputs)
{
    Board& board = session.board();
    std::unique_ptr<PinTrace> trace;
    std::unique_ptr<Profiler> profile;
    std::unique_ptr<debug::DebugSession> debugging;
    // Every output is opened before the board starts: a path that cannot be written fails at once.
    try {
        if (opt.json) outputs.open(*opt.json);
        if (opt.profile) outputs.open(*opt.profile);
        if (opt.vcd) {
            PinTrace::Options to;
            to.signals = opt.vcd_signals;
            if (opt.vcd_window) std::tie(to.from_s, to.to_s) = *opt.vcd_window;
            trace = std::make_unique<PinTrace>(board, outputs.open(*opt.vcd), to);
        }
        if (opt.profile) profile = std::make_unique<Profiler>(board, image);
        debugging = std::make_unique<debug::DebugSession>(session, image, opt.elf, opt.debug, outputs);
        if (opt.profile) debugging->profile_lines();
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }
    // Settled frames only; with the report on standard output they go to standard error.
    const bool frames_to_stderr = opt.json && *opt.json == Outputs::kStdout;
    if (!opt.quiet)
        session.frames().on_frame([&](const LcdFrame& f) {
            const std::string text = lcd_frame(f.lines, f.t);
            if (frames_to_stderr) std::fputs(text.c_str(), stderr);
            else outputs.to_stdout(text);
        });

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
    // Every output is checked after its last write: a failure is exit 2 naming the file. The profile's side files
    // are written only once the profile itself is.
    if (trace) {
        trace->finish();
        outputs.close(*opt.vcd);
    }
    bool output_failed = false;
    try {
        debugging->finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        output_failed = true;
    }
    if (profile && outputs.write(*opt.profile, [&](std::ostream& out) { profile->write_flat(out); })) {
        outputs.write_side(*opt.profile, ".folded", [&](std::ostream& out) { profile->write_folded(out); });
        outputs.write_side(*opt.profile, ".lines", [&](std::ostream& out) { debugging->write_line_profile(out); });
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

    const auto& fault = session.fault();
    if (!opt.quiet) {
        uint64_t irqs = 0;
        for (unsigned n = 16; n < board.cpu().entries().size(); ++n) irqs += board.cpu().entries()[n];
        std::fprintf(stderr, "kestrel-sim: %.3f s simulated in %.3f s (%.1f x real time), %llu interrupts, %zu display "
                             "timing violations\n",
                     board.chip.clock.seconds(), host, board.chip.clock.seconds() / host, static_cast<unsigned long long>(irqs),
                     board.lcd.violations().size());
    }
    if (fault) {
        std::fprintf(stderr, "kestrel-sim: %s\n%s", session.fault_line(*fault).c_str(),
                     debugging->fault_report(*fault).c_str());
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
        outputs.write(*opt.json, [&](std::ostream& out) { out << report; });
    }
    outputs.check_stdout();
    if (report_failures(outputs) || output_failed) return 2;
    if (fault) return 1;
    const auto found = findings(session, opt.fail_on);
    for (const auto& f : found)
        std::fprintf(stderr, "kestrel-sim: --fail-on %s: %llu found (first: %s)\n", f.kind.c_str(),
                     static_cast<unsigned long long>(f.count), f.first.c_str());
    return found.empty() ? 0 : 3;
}

int run(int argc, char** argv, Outputs& outputs);

}  // namespace

// Whatever a mode writes to standard output is checked at the end: text lost there is exit status 2.
int main(int argc, char** argv)
{
    Outputs outputs;
    const int status = run(argc, argv, outputs);
    if (status == 2 || outputs.check_stdout()) return status;
    std::fprintf(stderr, "kestrel-sim: %s\n", outputs.failures().back().c_str());
    return 2;
}

namespace {

int run(int argc, char** argv, Outputs& outputs)
{
    Options opt;
    ElfImage image;
    try {
        opt = parse_options(argc, argv);
        if (opt.help) {
            std::cout << help_text(opt.help_topic);
            return 0;
        }
        if (opt.version) {
            std::cout << version_line() << "\n";
            return 0;
        }
        image = ElfImage::load(opt.elf, stm32f407::kMemory);
        for (const auto& s : opt.symbols)
            if (!image.symbol(s.name)) throw UsageError("--symbol: no symbol " + quote(s.name) + " in " + quote(opt.elf));
        for (const auto& s : opt.trace_symbols)
            if (!image.symbol(s.name)) throw UsageError("--trace-symbol: no symbol " + quote(s.name) + " in " + quote(opt.elf));
        sensor_settings(opt).make();   // bad settings and unreadable waveform files before anything runs
        claim_outputs(opt, outputs);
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
        if (!opt.scenarios.empty()) {
            const int status = run_scenarios(opt.scenarios, image, cfg, opt.fail_on, opt.junit, outputs);
            return report_failures(outputs) ? 2 : status;
        }
        if (opt.sweep) {
            const int status = run_sweep(opt, image, cfg, outputs);
            return report_failures(outputs) ? 2 : status;
        }
        if (opt.live) return run_live(opt, image, cfg);
        Session session(image, cfg);
        return plain_run(opt, image, session, outputs);
    } catch (const LoadError& e) {
        // An image the loader took but the board cannot place (a segment outside its flash and SRAM).
        return usage_error(quote(opt.elf, 200) + ": " + e.what());
    }
}

}  // namespace
