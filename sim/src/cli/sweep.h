#pragma once
// --sweep: the sine sensor over a range of phases, one board per phase in parallel processes; a CSV table of
// the results and an SVG picture of the transfer curve and its error.
#include <string>
#include <vector>

#include "cli/options.h"
#include "run/session.h"
#include "trace/outputs.h"

namespace ksim {

struct SweepPoint {
    double phase_deg;
    long result;          // as the display shows it
    long expected;        // 5000 * 2047 / 4096 * tan(phase), truncated as the firmware does
    double phase_error;   // atan(result / 2498.78) - phase, degrees
};

// Writes PREFIX.csv and PREFIX.svg, claimed on `outputs` (claim_outputs). Exit status: 0 written, 1 a run
// faulted or showed no result, 2 the files could not be written.
int run_sweep(const Options& opt, const ElfImage& image, const Session::Config& cfg, Outputs& outputs);

// The result field of the display's line 1 ("Result =  -1443 "); false if it shows none.
bool parse_result(const std::string& line, long& value);
std::string sweep_svg(const std::vector<SweepPoint>& points);

}  // namespace ksim
