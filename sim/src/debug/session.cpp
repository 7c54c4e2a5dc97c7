#include "debug/session.h"

#include "core/regs.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "debug/board_target.h"
#include "debug/gdb_server.h"

namespace ksim::debug {

namespace {
// Register and field names from the models' register tables.
std::optional<RegDesc> register_names(const Peripheral& block, uint32_t offset)
{
    const auto* file = dynamic_cast<const regs::RegisterFile*>(&block);
    if (!file) return std::nullopt;
    const auto d = file->describe(offset);
    if (!d) return std::nullopt;
    RegDesc r;
    r.name = std::string(d->row->name);
    if (d->row->count > 1) r.name += std::to_string(d->row->first + d->index);
    for (const regs::Field& f : d->row->fields)
        if (f.access != regs::Access::Reserved) r.fields.push_back({std::string(f.name), f.lsb, f.width});
    return r;
}
}  // namespace

DebugSession::DebugSession(Session& session, const ElfImage& image, const std::string& elf_path,
                           const DebugOptions& opt, Outputs& outputs)
    : session_(session), board_(session.board()), image_(image), opt_(opt), sources_(image), outputs_(outputs)
{
    if (opt_.trace_periph) {
        const auto& file = opt_.trace_periph->file;
        periph_ = std::make_unique<PeriphTrace>(
            board_.chip.bus, board_.chip.clock, *opt_.trace_periph, file ? &outputs_.open(*file) : nullptr, opt_.window,
            [this](uint32_t pc) { return sources_.where(pc); }, &register_names);
    }
    if (opt_.trace_insn)
        insn_ = std::make_unique<InsnTrace>(
            outputs_.open(*opt_.trace_insn), board_.chip.clock, sources_,
            [this](uint32_t addr, std::span<uint8_t> out) { return board_.cpu().read(addr, out.data(), out.size()); },
            opt_.window);
    if (opt_.coverage) {
        if (!image_.has_lines())
            throw std::runtime_error("--coverage: '" + elf_path + "' has no line table (build it with -g)");
        coverage_ = std::make_unique<Coverage>(image_);
        outputs_.open(*opt_.coverage);   // written at the end; a path that cannot be written fails now
    }
    observe_blocks();
}

void DebugSession::observe_blocks()
{
    if (!insn_ && !coverage_ && !lines_) return;
    board_.cpu().on_block_span = [this](uint32_t addr, uint32_t size, Cycle start, uint32_t cycles) {
        if (insn_) insn_->block(addr, size, start, cycles);
        if (coverage_) coverage_->block(addr, size);
        if (lines_) lines_->block(addr, size, cycles);
    };
}

void DebugSession::profile_lines()
{
    lines_ = std::make_unique<LineProfile>(image_, sources_, [this](uint32_t addr, std::span<uint8_t> out) {
        return board_.cpu().read(addr, out.data(), out.size());
    });
    // The function profile sees skipped idle passes too.
    board_.cpu().on_idle_skip = [this, before = std::move(board_.cpu().on_idle_skip)](Cycle cycles) {
        if (before) before(cycles);
        lines_->idle(cycles);
    };
    observe_blocks();
}

DebugSession::~DebugSession() = default;

std::vector<StackFrame> DebugSession::backtrace(const CpuFault& fault) const
{
    // The firmware runs on the main stack only: the faulting context's sp is MSP.
    CoreRegisters regs;
    regs.r = fault.r;
    regs.msp = fault.r[13];
    return ksim::backtrace(image_, regs, [this](uint32_t addr) -> std::optional<uint32_t> {
        uint32_t v = 0;
        if (!board_.cpu().read(addr, &v, 4)) return std::nullopt;
        return v;
    });
}

std::string DebugSession::fault_report(const CpuFault& fault) const
{
    const auto frames = backtrace(fault);
    std::string s;
    char buf[48];
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].interrupted) s += "     <exception entry>\n";
        std::snprintf(buf, sizeof buf, "  #%zu 0x%08x ", i, frames[i].pc);
        s += buf + sources_.frame(frames[i]) + "\n";
    }
    return s;
}

DebugSession::After DebugSession::serve_gdb(double end_s)
{
    BoardTarget target(session_, end_s);
    GdbServer server(target, *opt_.gdb_port);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = server.serve();
    halted_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start - target.running_time()).count();
    return outcome == GdbServer::Outcome::Killed || outcome == GdbServer::Outcome::Exited ? After::Stop : After::RunOn;
}

void DebugSession::write_line_profile(std::ostream& out) const
{
    if (lines_) lines_->write(out);
}

void DebugSession::finish()
{
    if (insn_) {
        insn_->finish();
        outputs_.close(*opt_.trace_insn);
    }
    if (coverage_) outputs_.write(*opt_.coverage, [this](std::ostream& out) { coverage_->write(out, "kestrel"); });
    if (periph_) {
        periph_->finish();
        if (opt_.trace_periph->file) outputs_.close(*opt_.trace_periph->file);
    }
}

}  // namespace ksim::debug
