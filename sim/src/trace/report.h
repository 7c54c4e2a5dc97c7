#pragma once
// The JSON report of a run. Its layout is described by docs/report.schema.json; `schema_version` changes
// whenever that layout does.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The declarations only: the few files that build or print a report include the whole library.
#include <nlohmann/json_fwd.hpp>

#include "board/board.h"
#include "image/elf.h"
#include "trace/lcd_frames.h"

namespace ksim {

inline constexpr int kReportSchemaVersion = 5;

struct SymbolRequest { std::string name; enum class Type { U32, I32, F32 } type = Type::U32; };
struct PeekRequest { std::string text; uint32_t addr; };

// Every write the firmware made to one global: (simulated seconds, value), the first kMax of them.
struct SymbolTrace {
    static constexpr size_t kMax = 100'000;
    SymbolRequest symbol;
    std::vector<std::pair<double, uint32_t>> writes;
    uint64_t more = 0;   // writes after the first kMax
    void add(double t, uint32_t v)
    {
        if (writes.size() < kMax) writes.emplace_back(t, v);
        else ++more;
    }
};

// What a report is asked to contain beyond the run's own figures.
struct ReportRequest {
    std::string elf;                      // as the user named it
    std::vector<PeekRequest> peeks;       // words read at the end through the side-effect-free path
    std::vector<SymbolRequest> symbols;   // globals of the image read at the end
    const std::vector<LcdFrame>* frames = nullptr;   // the settled display frames of the run
    const std::vector<SymbolTrace>* symbol_traces = nullptr;
    // Where code is in the sources: file:line of an instruction (empty if unknown), and a fault's frames.
    std::function<std::string(uint32_t pc)> line_of;
    struct Frame { uint32_t pc; uint32_t site; bool exception; };   // site: where to name it by (a call, not its return)
    std::function<std::vector<Frame>(const CpuFault&)> backtrace;
    // What was run, for the report's `run` object, beyond what the board's configuration holds: the sensor's
    // settings (null: a sensor the caller made, described by the sensor itself), the time asked for and the
    // exit status of the run (the status of every output written before the report included).
    const SensorSettings* sensor = nullptr;
    std::optional<double> time_s;
    int exit_status = 0;
};

// Nothing in a report differs between two identical runs (host time goes to the summary line).

nlohmann::ordered_json make_report(Board& board, const ElfImage& image, const ReportRequest& request);

}  // namespace ksim
