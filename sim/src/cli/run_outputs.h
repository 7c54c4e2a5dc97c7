#pragma once
// What one run writes from its board besides the display: the VCD, the profile with its side files, the
// debugging outputs (peripheral and instruction traces, coverage), the traced globals and the JSON report. A
// plain run has one set, on the paths of the options; each scenario has its own, on the same paths with the
// scenario file's stem in them (run_output_paths). The files go through the run's Outputs, where they were
// claimed before anything ran.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "debug/session.h"
#include "trace/outputs.h"
#include "trace/pin_trace.h"
#include "trace/profile.h"
#include "trace/report.h"

namespace ksim {

struct RunOutputPaths {
    std::optional<std::string> json, vcd, profile;
    debug::DebugOptions debug;   // the options' own, with the paths of its files
    bool any() const;
};

// The options' paths; with a stem, each file's name gets "-STEM" before its extension ("out/r.json" for the
// scenario file "a/numbers.yaml" is "out/r-numbers.json"); standard error, standard output, a device and a
// pipe stay as they are.
RunOutputPaths run_output_paths(const Options& opt, std::string_view stem = {});
// "out/r.json" with "numbers": "out/r-numbers.json"; "trace" with it: "trace-numbers"; "/dev/null" as it is.
std::string stem_path(const std::string& path, std::string_view stem);

class RunOutputs {
public:
    // Opens every output and attaches the traces to the session's board; call before session.start(). Throws
    // OutputError or std::runtime_error with one line when an output cannot be opened or set up.
    RunOutputs(const Options& opt, RunOutputPaths paths, Session& session, const ElfImage& image, Outputs& outputs);
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    debug::DebugSession& debugging() { return *debugging_; }
    // After the run: the traces, the debugging outputs and the profile (its side files once it is written
    // whole). A file that failed is kept on the Outputs; false when the peripheral trace to standard error
    // failed (printed).
    bool finish();
    // The JSON report, when one was asked for (a failure kept on the Outputs): the run asked for `time_s` and
    // ends with `exit_status`, which the report's run object gives.
    void write_report(double time_s, int exit_status);

private:
    const Options& opt_;
    RunOutputPaths paths_;
    Session& session_;
    const ElfImage& image_;
    Outputs& outputs_;
    std::unique_ptr<PinTrace> trace_;
    std::unique_ptr<Profiler> profile_;
    std::unique_ptr<debug::DebugSession> debugging_;
    std::vector<SymbolTrace> traces_;
};

}  // namespace ksim
