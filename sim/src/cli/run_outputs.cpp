#include "cli/run_outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <tuple>

#include <nlohmann/json.hpp>

namespace ksim {

bool RunOutputPaths::any() const
{
    return json || vcd || profile || (debug.trace_periph && debug.trace_periph->file) || debug.trace_insn ||
           debug.coverage;
}

std::string stem_path(const std::string& path, std::string_view stem)
{
    if (stem.empty() || path == Outputs::kStdout) return path;
    // A device or a pipe is written as it is named (no /dev/null-STEM beside /dev/null).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path;
    const auto slash = path.rfind('/');
    const auto base = slash == std::string::npos ? 0 : slash + 1;
    auto dot = path.rfind('.');
    if (dot == std::string::npos || dot <= base) dot = path.size();   // no extension, or a hidden file's dot
    return path.substr(0, dot) + "-" + std::string(stem) + path.substr(dot);
}

RunOutputPaths run_output_paths(const Options& opt, std::string_view stem)
{
    auto named = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return stem_path(*p, stem);
    };
    RunOutputPaths r;
    r.json = named(opt.json);
    r.vcd = named(opt.vcd);
    r.profile = named(opt.profile);
    r.debug = opt.debug;
    if (r.debug.trace_periph) r.debug.trace_periph->file = named(r.debug.trace_periph->file);
    r.debug.trace_insn = named(r.debug.trace_insn);
    r.debug.coverage = named(r.debug.coverage);
    return r;
}

RunOutputs::RunOutputs(const Options& opt, RunOutputPaths paths, Session& session, const ElfImage& image, Outputs& outputs)
    : opt_(opt), paths_(std::move(paths)), session_(session), image_(image), outputs_(outputs)
{
    Board& board = session.board();
    // Every output is opened before the board starts: a path that cannot be written fails at once.
    if (paths_.json) outputs.open(*paths_.json);
    if (paths_.profile) outputs.open(*paths_.profile);
    if (paths_.vcd) {
        PinTrace::Options to;
        to.signals = opt.vcd_signals;
        if (opt.vcd_window) std::tie(to.from_s, to.to_s) = *opt.vcd_window;
        else if (session.now() > 0) to.from_s = session.now();   // a board restored from a snapshot begins there
        if (opt.vcd_timescale) to.timescale = *opt.vcd_timescale;
        trace_ = std::make_unique<PinTrace>(board, outputs.open(*paths_.vcd), to);
    }
    if (paths_.profile) profile_ = std::make_unique<Profiler>(board, image);
    debugging_ = std::make_unique<debug::DebugSession>(session, image, opt.elf, paths_.debug, outputs);
    if (paths_.profile) debugging_->profile_lines();

    // Writes to the traced globals, through the core's write watchpoints.
    for (const auto& s : opt.trace_symbols) {
        const ElfSymbol* sym = image.symbol(s.name);
        board.cpu().add_watchpoint({sym->value, std::max<uint32_t>(sym->size, 1), WatchKind::Write});
        traces_.push_back({s, {}, 0});
    }
    session.on_watch = [this, &board, &image](const WatchHit& hit) {
        for (auto& t : traces_) {
            const ElfSymbol* sym = image.symbol(t.symbol.name);
            const uint32_t len = std::max<uint32_t>(sym->size, 1);
            if (hit.addr + hit.size > sym->value && hit.addr < sym->value + len)
                t.add(board.chip.clock.seconds(), board.cpu().read32(sym->value));
        }
    };
}

bool RunOutputs::finish()
{
    // Every output is checked after its last write: a failure is kept on the outputs, exit 2 naming the file.
    // The profile's side files are written only once the profile itself is.
    if (trace_) {
        trace_->finish();
        outputs_.close(*paths_.vcd);
    }
    bool ok = true;
    try {
        debugging_->finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        ok = false;
    }
    if (profile_ && outputs_.write(*paths_.profile, [&](std::ostream& out) { profile_->write_flat(out); })) {
        outputs_.write_side(*paths_.profile, ".folded", [&](std::ostream& out) { profile_->write_folded(out); });
        outputs_.write_side(*paths_.profile, ".lines", [&](std::ostream& out) { debugging_->write_line_profile(out); });
    }
    return ok;
}

void RunOutputs::write_report(double time_s, int exit_status)
{
    if (!paths_.json) return;
    // Paths and symbol names come from outside: bytes that are not UTF-8 are replaced, never thrown over.
    ReportRequest req;
    req.elf = opt_.elf;
    req.peeks = opt_.peeks;
    req.symbols = opt_.symbols;
    req.frames = &session_.frames().history();
    req.symbol_traces = &traces_;
    req.line_of = [&](uint32_t pc) { return debugging_->sources().line(pc); };
    req.backtrace = [&](const CpuFault& f) {
        std::vector<ReportRequest::Frame> frames;
        for (const auto& fr : debugging_->backtrace(f)) frames.push_back({fr.pc, fr.lookup_pc(), fr.interrupted});
        return frames;
    };
    req.sensor = &session_.sensor();
    req.time_s = time_s;
    req.exit_status = exit_status;
    const auto report =
        make_report(session_.board(), image_, req).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    outputs_.write(*paths_.json, [&](std::ostream& out) { out << report; });
}

}  // namespace ksim
