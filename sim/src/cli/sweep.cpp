/*
 * Runs one simulated board per phase and turns the answers into a CSV table and an SVG picture.
 * run_sweep forks a child per phase, up to the job limit at once; each child runs a Session, reads
 * the number off the display with parse_result and sends it back as text through a pipe. The
 * parent stores the texts by phase index, so the order in which children are collected does not
 * matter, then computes the errors. sweep_svg draws two Panels from those points, which it expects
 * in rising phase order.
 */
#include "cli/sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace ksim {

namespace {

// The firmware shows 5000 * PhaseSum / 4096 with PhaseSum the sum of 2047 ratios.
constexpr double kScale = 5000.0 * 2047.0 / 4096.0;
// Two windows: the second is measured wholly at the phase set.
constexpr double kRunSeconds = 0.45;

double deg(double rad) { return rad * 180.0 / std::numbers::pi; }
double rad(double deg) { return deg * std::numbers::pi / 180.0; }

// One board at one phase, in a child process: writes the result (or "none") to `fd`.
[[noreturn]] void child(int fd, const ElfImage& image, Session::Config cfg, double phase)
{
    // This default stands when the run does not reach kRunSeconds or when the display line holds
    // no number.
    std::string out = "none\n";
    try {
        // cfg is passed by value, so these changes stay in this child. The two other sensor
        // settings are cleared, leaving the swept phase as the one set.
        cfg.sensor.codes.reset();
        cfg.sensor.input.reset();
        cfg.sensor.phase = phase;
        Session s(image, cfg);
        s.start();
        long v = 0;
        if (s.run_until(kRunSeconds) == Session::Stop::Reached && parse_result(s.frames().latest().lines[0], v))
            out = std::to_string(v) + "\n";
    } catch (const std::exception& e) {
        // The parent skips the five characters of "none " and prints the rest, so the prefix and
        // the closing newline must stay as they are.
        out = std::string("none ") + e.what() + "\n";
    }
    // write may take only part of the text, so the loop goes on from what was accepted. If it
    // fails, the parent gets a short or empty answer.
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::_exit(0);
}

// Ties a child to its pipe's read end and to its place in phases and answers.
struct Job { pid_t pid; int fd; size_t index; };

// Reads until end of file, which comes only when no process holds the pipe's write end any more. A
// read error also ends the loop, with the text so far.
std::string read_all(int fd)
{
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Ticks at 1, 2 or 5 times a power of ten, about five over the range.
std::vector<double> ticks(double lo, double hi)
{
    const double range = hi - lo;
    // Written as a negation so that a NaN range also stops here, before the logarithm.
    if (!(range > 0)) return {lo};
    // For -90 to 90, raw is 36 and p is 10; the ratio 3.6 lies between 3.5 and 7.5, so the step is
    // 50. first is then ceil(-1.8) = -1, and the ticks are -50, 0 and 50.
    const double raw = range / 5.0, p = std::pow(10.0, std::floor(std::log10(raw)));
    const double step = raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
    std::vector<double> t;
    const double first = std::ceil(lo / step);
    for (int i = 0;; ++i) {
        // Each tick is multiplied out from a whole number, not added to the one before, so
        // rounding errors do not build up.
        const double v = (first + i) * step;
        // The small tolerance keeps a tick that falls on hi but is rounded slightly above it.
        if (v > hi + step * 1e-9) break;
        t.push_back(std::abs(v) < step * 1e-9 ? 0 : v);
    }
    return t;
}

std::string num(double v)
{
    char b[32];
    // %g drops trailing zeros and keeps six significant digits, so 50 prints as "50".
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// One panel: axes, ticks, labels, the given polylines and points, in a box at (x0, y0) of w by h pixels.
struct Panel {
    // The box is in SVG pixels and the ranges in data units. Both ranges must have a width above
    // zero, since px and py divide by it; sweep_svg sees to that with its own widening and with
    // padded.
    double x0, y0, w, h, xlo, xhi, ylo, yhi;
    double px(double x) const { return x0 + (x - xlo) / (xhi - xlo) * w; }
    // SVG's y grows downwards, so the value is subtracted from the bottom edge: with y0 50 and h
    // 320, ylo lands at 370 and yhi at 50.
    double py(double y) const { return y0 + h - (y - ylo) / (yhi - ylo) * h; }
    void frame(std::ostringstream& o, const std::string& ylabel, const std::string& xlabel) const
    {
        // The white box has to come first, as later SVG elements cover earlier ones. For the same
        // reason frame is called before line and dots.
        o << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << w << "\" height=\"" << h
          << "\" fill=\"white\" stroke=\"black\"/>\n";
        for (double t : ticks(xlo, xhi))
            o << "<line x1=\"" << px(t) << "\" y1=\"" << y0 << "\" x2=\"" << px(t) << "\" y2=\"" << y0 + h
              << "\" stroke=\"#ddd\"/><text x=\"" << px(t) << "\" y=\"" << y0 + h + 16
              << "\" text-anchor=\"middle\">" << num(t) << "</text>\n";
        for (double t : ticks(ylo, yhi))
            o << "<line x1=\"" << x0 << "\" y1=\"" << py(t) << "\" x2=\"" << x0 + w << "\" y2=\"" << py(t)
              << "\" stroke=\"#ddd\"/><text x=\"" << x0 - 6 << "\" y=\"" << py(t) + 4 << "\" text-anchor=\"end\">"
              << num(t) << "</text>\n";
        o << "<text x=\"" << x0 + w / 2 << "\" y=\"" << y0 + h + 34 << "\" text-anchor=\"middle\">" << xlabel
          << "</text>\n<text transform=\"translate(" << x0 - 62 << "," << y0 + h / 2
          << ") rotate(-90)\" text-anchor=\"middle\">" << ylabel << "</text>\n";
    }
    void line(std::ostringstream& o, const std::vector<std::pair<double, double>>& pts, const char* colour) const
    {
        o << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\" points=\"";
        for (const auto& [x, y] : pts) o << px(x) << "," << py(y) << " ";
        o << "\"/>\n";
    }
    void dots(std::ostringstream& o, const std::vector<std::pair<double, double>>& pts, const char* colour) const
    {
        for (const auto& [x, y] : pts)
            o << "<circle cx=\"" << px(x) << "\" cy=\"" << py(y) << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
    }
};

// Adds five percent at each end, so 0 to 100 becomes -5 to 105. Equal bounds are moved one unit
// apart each way, which keeps Panel's divisions valid.
std::pair<double, double> padded(double lo, double hi)
{
    if (!(hi > lo)) return {lo - 1, hi + 1};
    const double m = (hi - lo) * 0.05;
    return {lo - m, hi + m};
}

}  // namespace

bool parse_result(const std::string& line, long& value)
{
    // "Result = " then the sign position and five digit positions with leading blanks.
    static const std::string kLabel = "Result = ";
    if (line.rfind(kLabel, 0) != 0) return false;
    std::string field = line.substr(kLabel.size());
    bool negative = false;
    std::string digits;
    // Takes blanks, then a minus, then digits; the first blank after a digit ends the field, and
    // what follows it is not looked at. Another character, or a minus after a digit, rejects the
    // line. "Result =  -1443 " gives -1443.
    for (char c : field) {
        if (c == '-' && digits.empty()) negative = true;
        else if (c >= '0' && c <= '9') digits += c;
        else if (c != ' ') return false;
        else if (!digits.empty()) break;
    }
    // A blank field or a lone minus is no result, and value is left untouched.
    if (digits.empty()) return false;
    value = std::stol(digits) * (negative ? -1 : 1);
    return true;
}

std::string sweep_svg(const std::vector<SweepPoint>& points)
{
    const double w = 820, h = 640;
    // The range comes from the first and last points alone, hence the need for sorted input. A
    // single point at 30 degrees is widened below to 29 to 31.
    double xlo = points.empty() ? -90 : points.front().phase_deg, xhi = points.empty() ? 90 : points.back().phase_deg;
    if (!(xhi > xlo)) {
        xlo -= 1;
        xhi += 1;
    }
    std::vector<std::pair<double, double>> ideal, shown, err;
    const int n = 400;
    for (int i = 0; i <= n; ++i) {
        const double p = xlo + (xhi - xlo) * i / n;
        ideal.push_back({p, kScale * std::tan(rad(p))});
    }
    // The vertical range starts from the ideal curve and grows with the results, so both fit in
    // the top panel.
    double ylo = ideal.front().second, yhi = ideal.front().second;
    for (const auto& [x, y] : ideal) {
        ylo = std::min(ylo, y);
        yhi = std::max(yhi, y);
    }
    // Starting from zero keeps the zero error level inside the lower panel even if all errors have
    // the same sign.
    double elo = 0, ehi = 0;
    for (const auto& p : points) {
        shown.push_back({p.phase_deg, static_cast<double>(p.result)});
        err.push_back({p.phase_deg, p.phase_error});
        ylo = std::min(ylo, static_cast<double>(p.result));
        yhi = std::max(yhi, static_cast<double>(p.result));
        elo = std::min(elo, p.phase_error);
        ehi = std::max(ehi, p.phase_error);
    }
    const auto [yl, yh] = padded(ylo, yhi);
    const auto [el, eh] = padded(elo, ehi);
    // The 130 pixels taken off the width leave 90 on the left for tick and axis labels and 40 on
    // the right. The panels end at y 370 and 580, with room below each for its labels.
    const Panel top{90, 50, w - 130, 320, xlo, xhi, yl, yh};
    const Panel bottom{90, 440, w - 130, 140, xlo, xhi, el, eh};
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h << "\" viewBox=\"0 0 " << w
      << " " << h << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#f8f8f8\"/>\n"
      << "<text x=\"" << w / 2 << "\" y=\"26\" text-anchor=\"middle\" font-size=\"16\">kestrel phase sweep: result "
         "shown against the sensor's phase</text>\n";
    top.frame(o, "result shown", "phase set (degrees)");
    top.line(o, ideal, "#888");
    top.line(o, shown, "#c03");
    top.dots(o, shown, "#c03");
    // The 2498.78 here and in the lower axis label is kScale rounded, typed by hand; a change to
    // kScale must be repeated in both.
    o << "<text x=\"" << top.x0 + 10 << "\" y=\"" << top.y0 + 18 << "\" fill=\"#888\">ideal: 2498.78 tan(phase)</text>\n"
      << "<text x=\"" << top.x0 + 10 << "\" y=\"" << top.y0 + 34 << "\" fill=\"#c03\">virtual board</text>\n";
    bottom.frame(o, "error (degrees)", "phase set (degrees): error = atan(result / 2498.78) - phase");
    bottom.line(o, err, "#03c");
    bottom.dots(o, err, "#03c");
    o << "</svg>\n";
    return o.str();
}

int run_sweep(const Options& opt, const ElfImage& image, const Session::Config& cfg, Outputs& outputs)
{
    // The caller must have set opt.sweep, as it is dereferenced unchecked.
    const std::vector<double>& phases = opt.sweep->phases;
    // hardware_concurrency may return 0 when the count is unknown; at least one job is needed, or
    // the loop below would start no child.
    const unsigned jobs = opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency());
    const auto host_start = std::chrono::steady_clock::now();

    std::vector<std::string> answers(phases.size());
    std::map<pid_t, Job> running;
    size_t next = 0;
    // fork copies unwritten stdio buffers. Emptying them first keeps a child from holding pending
    // text that could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    while (next < phases.size() || !running.empty()) {
        // Starts children up to the limit; the outer loop then collects one and comes back to fill
        // its place.
        while (next < phases.size() && running.size() < jobs) {
            int fds[2];
            if (::pipe(fds) != 0) {
                std::perror("kestrel-sim: pipe");
                return 1;
            }
            const pid_t pid = ::fork();
            if (pid < 0) {
                std::perror("kestrel-sim: fork");
                return 1;
            }
            if (pid == 0) {
                ::close(fds[0]);
                child(fds[1], image, cfg, phases[next]);
            }
            ::close(fds[1]);
            // The parent's copy of the write end is closed by now. If it stayed open, read_all
            // would never see end of file, and children forked later would inherit it too.
            running[pid] = {pid, fds[0], next};
            ++next;
        }
        // Each child writes a few bytes and exits: read its pipe to the end, then reap it.
        auto it = running.begin();
        // This waits for the lowest pid, even if others have finished; their short answers stay in
        // their pipes meanwhile.
        answers[it->second.index] = read_all(it->second.fd);
        ::close(it->second.fd);
        int status = 0;
        ::waitpid(it->first, &status, 0);
        // The entry goes only after waitpid. Until then the system cannot give the pid to a new
        // child, so the map's keys stay unique.
        running.erase(it);
    }

    std::vector<SweepPoint> points;
    bool bad = false;
    for (size_t i = 0; i < phases.size(); ++i) {
        long v = 0;
        if (answers[i].rfind("none", 0) == 0 || answers[i].empty() || std::sscanf(answers[i].c_str(), "%ld", &v) != 1) {
            // An answer longer than "none\n" carries a reason with its own newline; otherwise a
            // bare newline ends the message. The sweep goes on, and the remaining points are still
            // written.
            std::fprintf(stderr, "kestrel-sim: --sweep: no result at phase %g%s", phases[i],
                         answers[i].size() > 5 ? (": " + answers[i].substr(5)).c_str() : "\n");
            bad = true;
            continue;
        }
        // At 45 degrees ideal is about 2498.78 and expected is 2498. A shown 2498 then has error 0
        // but a phase error of about -0.009 degrees, which is the display's truncation.
        const double ideal = kScale * std::tan(rad(phases[i]));
        points.push_back({phases[i], v, static_cast<long>(std::trunc(ideal)), deg(std::atan(static_cast<double>(v) / kScale)) - phases[i]});
    }

    const std::string csv = sweep_csv_path(opt), svg = sweep_svg_path(opt);
    std::error_code ec;
    // A bare file name has no parent directory to make. ec is not examined; the result of the
    // writes below decides.
    if (const std::filesystem::path dir = std::filesystem::path(csv).parent_path(); !dir.empty())
        std::filesystem::create_directories(dir, ec);
    const bool written = outputs.write(csv, [&](std::ostream& c) {
        c << "phase_deg,result,expected,error,phase_error_deg\n";
        for (const auto& p : points) {
            char line[128];
            std::snprintf(line, sizeof line, "%g,%ld,%ld,%ld,%.4f\n", p.phase_deg, p.result, p.expected,
                          p.result - p.expected, p.phase_error);
            c << line;
        }
    });
    // The SVG write stands before written in the condition, so it is tried even if the CSV failed.
    // Status 2 takes precedence over a phase without a result.
    if (!(outputs.write(svg, [&](std::ostream& s) { s << sweep_svg(points); }) && written)) return 2;
    double elo = 0, ehi = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        // The first point sets both bounds, so unlike the picture's range this one need not
        // include zero. With no points both stay 0.
        elo = i ? std::min(elo, points[i].phase_error) : points[i].phase_error;
        ehi = i ? std::max(ehi, points[i].phase_error) : points[i].phase_error;
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    std::printf("sweep: %zu phases in %.2f s (%u jobs): %s, %s; phase error %.3f to %.3f degrees\n", points.size(),
                host, jobs, csv.c_str(), svg.c_str(), elo, ehi);
    return bad ? 1 : 0;
}

}  // namespace ksim
