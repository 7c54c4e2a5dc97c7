// kestrel-sim: runs the firmware image on the virtual board.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "chip/stm32f407_map.h"
#include "run/checks.h"
#include "cli/live.h"
#include "cli/options.h"
#include "cli/run_outputs.h"
#include "cli/scenario.h"
#include "run/session.h"
#include "cli/sweep.h"
#include "cli/version.h"
#include "image/elf.h"
#include "util/text.h"
#include "debug/session.h"
#include "serve/panel.h"
#include "board/stall_watch.h"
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

// The board of a --snapshot file, restored into `session` before anything is attached to it. Throws
// SnapshotError or StateError with one line.
void start_from_snapshot(const Options& opt, const Session::Config& cfg, const ElfImage& image, Session& session)
{
    const BoardSnapshot snap = read_snapshot_file(*opt.snapshot, image, cfg);
    const double t = snap.seconds();
    char at[48], time[48];
    std::snprintf(at, sizeof at, "%.6f s", t);
    std::snprintf(time, sizeof time, "%g", opt.time_s);
    if (opt.time_s <= t) throw SnapshotError("--time " + std::string(time) + " is not after the snapshot's time, " + at);
    if (opt.vcd_window && opt.vcd_window->first < t)
        throw SnapshotError("--vcd-window starts before the snapshot's time, " + std::string(at));
    session.restore(snap);
}

void write_snapshot(const Options& opt, const Session::Config& cfg, const ElfImage& image, Session& session,
                    Outputs& outputs)
{
    const auto bytes = serialise(session.snapshot(), image_hash(image), snapshot_options_hash(cfg, session.now()));
    std::ostream& out = outputs.open(*opt.snapshot_out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    outputs.close(*opt.snapshot_out);
}

int plain_run(const Options& opt, const Session::Config& cfg, const ElfImage& image, Session& session, Outputs& outputs)
{
    if (opt.snapshot) {
        try {
            start_from_snapshot(opt, cfg, image, session);
        } catch (const std::exception& e) {
            return usage_error(quote(*opt.snapshot, 200) + ": " + e.what());
        }
    }
    Board& board = session.board();
    std::unique_ptr<RunOutputs> files;
    try {
        if (opt.snapshot_out) outputs.open(*opt.snapshot_out);   // as every output: before the board starts
        files = std::make_unique<RunOutputs>(opt, run_output_paths(opt), session, image, outputs);
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }
    debug::DebugSession& debugging = files->debugging();
    // Settled frames only; with the report on standard output they go to standard error.
    const bool frames_to_stderr = opt.json && *opt.json == Outputs::kStdout;
    if (!opt.quiet)
        session.frames().on_frame([&](const LcdFrame& f) {
            const std::string text = lcd_frame(f.lines, f.t);
            if (frames_to_stderr) std::fputs(text.c_str(), stderr);
            else outputs.to_stdout(text);
        });

    const auto host_start = std::chrono::steady_clock::now();
    if (opt.snapshot) session.inputs_from_now(cfg, opt.sensor_given);   // this run's presses (and sensor) from then on
    else session.start();
    bool run_on = true;
    if (debugging.gdb()) {
        try {
            run_on = debugging.serve_gdb(opt.time_s) == debug::DebugSession::After::RunOn;
        } catch (const std::exception& e) {
            return usage_error(e.what());
        }
    }
    if (run_on) session.run_until(opt.time_s);
    if (opt.snapshot_out) write_snapshot(opt, cfg, image, session, outputs);
    const bool output_failed = !files->finish();
    // The speed figure counts the board's own work: not the wall time it stood halted under a debugger.
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count() -
                        debugging.halted_seconds();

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
                     debugging.fault_report(*fault).c_str());
    }
    // A firmware waiting for ever shows nothing on the display: say where it waits.
    for (const auto& d : board.chip.diag.entries())
        if (d.kind == StallWatch::kKind) {
            const std::string where = debugging.sources().line(d.pc);
            std::fprintf(stderr, "kestrel-sim: the firmware stalled in %s (%s): it %s\n",
                         image.function_at(d.pc).first.c_str(), where.empty() ? hex32(d.pc).c_str() : where.c_str(),
                         d.detail.c_str());
        }
    // The exit status, which the report carries: every output before the report was written, or 2.
    const auto found = findings(session, opt.fail_on);
    const bool lost = !outputs.check_stdout() || outputs.failed() || output_failed;
    const int status = lost ? 2 : fault ? 1 : found.empty() ? 0 : 3;
    files->write_report(opt.time_s, status);
    outputs.check_stdout();
    if (report_failures(outputs) || output_failed) return 2;
    if (fault) return 1;
    for (const auto& f : found)
        std::fprintf(stderr, "kestrel-sim: --fail-on %s: %llu found (first: %s)\n", f.kind.c_str(),
                     static_cast<unsigned long long>(f.count), f.first.c_str());
    return status;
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
    Session::Config cfg;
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
        claim_outputs(opt, outputs);
        // The waveform file is read here, once; bad settings are refused before anything runs.
        cfg.sensor = sensor_settings(opt);
        cfg.sensor.make();
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }

    cfg.cpu.timing = opt.timing;
    cfg.cpu.idle_skip = opt.idle_skip;
    cfg.cpu.core = opt.core;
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
            const int status = run_scenarios(opt, image, cfg, outputs);
            return report_failures(outputs) ? 2 : status;
        }
        if (opt.sweep) {
            const int status = run_sweep(opt, image, cfg, outputs);
            return report_failures(outputs) ? 2 : status;
        }
        if (opt.live) return run_live(opt, image, cfg);
        Session session(image, cfg);
        return plain_run(opt, cfg, image, session, outputs);
    } catch (const LoadError& e) {
        // An image the loader took but the board cannot place (a segment outside its flash and SRAM).
        return usage_error(quote(opt.elf, 200) + ": " + e.what());
    }
}

}  // namespace
