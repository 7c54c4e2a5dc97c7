#pragma once
// The debugging modes of one run: the GDB server, the peripheral and instruction traces and line coverage,
// set up from their options and finished once the run is over.
#include <functional>
#include <memory>

#include "run/session.h"
#include "image/elf.h"
#include "debug/debug_options.h"
#include "debug/coverage.h"
#include "image/unwind.h"
#include "debug/insn_trace.h"
#include "debug/line_profile.h"
#include "debug/periph_trace.h"
#include "image/source_map.h"
#include "trace/outputs.h"

namespace ksim::debug {

class DebugSession {
public:
    // Its files are claimed on `outputs` (see claim_outputs in cli/options.h) and opened here. Throws
    // std::runtime_error with a one-line message for a bad option value, OutputError for a file it cannot open.
    DebugSession(Session& session, const ElfImage& image, const std::string& elf_path, const DebugOptions& opt,
                 Outputs& outputs);
    ~DebugSession();
    // With --profile FILE: cycles per source line, for FILE.lines. Call after the function profile is set up.
    void profile_lines();
    // The cycles per source line (profile_lines()) as a table.
    void write_line_profile(std::ostream& out) const;
    bool gdb() const { return opt_.gdb_port.has_value(); }
    enum class After : uint8_t { RunOn, Stop };
    // With --gdb: listens, halts the board until a debugger connects and serves it until it detaches (RunOn: the
    // run goes on without it), kills the run or the run reaches `end_s` (Stop). Throws std::runtime_error if it
    // cannot listen.
    After serve_gdb(double end_s);
    // Wall-clock seconds the board stood halted under the debugger (waiting for it included).
    double halted_seconds() const { return halted_s_; }
    // Flushes and writes every output through the run's outputs, which keep what failed; throws
    // std::runtime_error if the peripheral trace could not be written to standard error.
    void finish();
    const SourceMap& sources() const { return sources_; }
    // Where a fault happened and the calls that led there, one frame a line ("  #1 0x08000056 f (file:line)").
    std::string fault_report(const CpuFault& fault) const;
    std::vector<StackFrame> backtrace(const CpuFault& fault) const;

private:
    Session& session_;
    Board& board_;
    const ElfImage& image_;
    DebugOptions opt_;
    SourceMap sources_;
    std::unique_ptr<PeriphTrace> periph_;
    std::unique_ptr<InsnTrace> insn_;
    std::unique_ptr<Coverage> coverage_;
    std::unique_ptr<LineProfile> lines_;
    Outputs& outputs_;
    double halted_s_ = 0;
    void observe_blocks();
};

}  // namespace ksim::debug
