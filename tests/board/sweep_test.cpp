// The phase sweep through kestrel-sim itself on the real image: the transfer curve as a table and a picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_sim.h"

namespace {

using simrun::run;
using simrun::slurp;

using simrun::kElf;

// The meter's transfer curve: each result is tan(phase) shifted by the converter's sampling instant, 25 to 32
// ticks after each quarter begins (0.63 to 0.80 degrees of the period at QuPer 3588).
TEST(Sweep, ResultsFollowTanWithTheSamplingShiftAndThePictureParses)
{
    const ktest::TempDir tmp;
    const std::string out = tmp.file("sweep");
    const auto r = run("--sweep -80:80:40 --jobs 3 --sweep-out " + out + " " + kElf);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream csv(slurp(out + ".csv"));
    std::string row;
    std::getline(csv, row);
    EXPECT_EQ(row, "phase_deg,result,expected,error,phase_error_deg");
    std::vector<double> phases;
    while (std::getline(csv, row)) {
        double phase = 0, err_deg = 0;
        long result = 0, expected = 0, error = 0;
        ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%ld,%ld,%ld,%lf", &phase, &result, &expected, &error, &err_deg), 5) << row;
        phases.push_back(phase);
        const double scale = 5000.0 * 2047.0 / 4096.0;
        EXPECT_EQ(expected, static_cast<long>(std::trunc(scale * std::tan(phase * M_PI / 180.0)))) << row;
        EXPECT_EQ(error, result - expected) << row;
        const double shift = std::atan(static_cast<double>(result) / scale) * 180.0 / M_PI - phase;
        EXPECT_NEAR(shift, err_deg, 1e-3) << row;
        EXPECT_GT(shift, 0.60) << row;
        EXPECT_LT(shift, 0.83) << row;
    }
    EXPECT_EQ(phases, (std::vector<double>{-80, -40, 0, 40, 80}));
    EXPECT_EQ(simrun::python_xml(tmp, out + ".svg", "assert root.tag.endswith('svg')\n"
                                       "lines = root.findall('{http://www.w3.org/2000/svg}polyline')\n"
                                       "assert len(lines) == 3, lines\n"
                                       "assert len(root.findall('{http://www.w3.org/2000/svg}circle')) == 10"),
              0);
    const auto bad = run("--sweep 10:0:5 " + kElf);
    EXPECT_EQ(bad.status, 2);
}

}  // namespace
