// kestrel-soak: the image for a long stretch of simulated time with a noisy sensor and a schedule of switch
// presses. Every window's published sum is checked against a single-precision model of the sample handler's
// arithmetic fed with the same samples, the display after every window against the fields that sum gives,
// QuPer against its limits; no fault, no display violation, flat memory. Prints its figures; exit 1 on any
// failed check.
#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "run/session.h"
#include "chip/stm32f407_map.h"

using namespace ksim;

namespace {

// The handler's arithmetic, written down afresh from what it must do: file each sample under its quarter, on
// quarter 3 divide the half-period differences in single precision, sum 2047 ratios, publish on the 2048th
// group and restart.
class WindowModel {
public:
    // A sample the handler files; returns the published sum when this sample ends a window.
    std::optional<float> sample(uint16_t code, unsigned quarter)
    {
        r_[quarter & 3] = code;
        if (quarter != 3) return std::nullopt;
        const float ratio = static_cast<float>(r_[0] - r_[2]) / static_cast<float>(r_[1] - r_[3]);
        if (++groups_ < 2048) {
            sum_ += ratio;
            return std::nullopt;
        }
        const float published = sum_;
        groups_ = 0;
        sum_ = 0.0f;
        return published;
    }

private:
    int r_[4] = {0, 0, 0, 0};
    unsigned groups_ = 0;
    float sum_ = 0.0f;
};

// The two display fields the loop writes for a window, from the published sum and the period.
std::string result_line(float sum)
{
    const float scaled = sum / 4096.0f * 5000.0f;
    int32_t r;
    if (scaled != scaled) r = 0;
    else if (scaled >= 2147483648.0f) r = INT32_MAX;
    else if (scaled < -2147483648.0f) r = INT32_MIN;
    else r = static_cast<int32_t>(scaled);
    const uint32_t magnitude = r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05u", (magnitude & 0x07FF'FFFFu) % 100000u);
    for (int i = 0; i < 4 && digits[i] == '0'; ++i) digits[i] = ' ';   // leading zeros blanked, one digit stays
    return std::string("Result = ") + (r < 0 ? '-' : ' ') + digits + " ";
}

std::string frequency_line(uint32_t quper)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05u", (168'000'000u / (4u * (quper + 1u))) % 100000u);
    for (int i = 0; i < 4 && digits[i] == '0'; ++i) digits[i] = ' ';
    return std::string("f[Hz]  =  ") + digits + " ";
}

long peak_rss_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A repeating 600 s schedule: short presses of every switch, presses shorter than a window, and long holds
// that drive the period to both of its limits.
std::vector<SwitchPress> schedule(double seconds)
{
    constexpr unsigned S370 = 3, S371 = 4, S372 = 5, S373 = 6;
    struct Press { unsigned pin; double from, to; };
    const Press block[] = {
        {S370, 2, 7},        {S371, 10, 20},     {S370, 25, 27},     {S371, 25, 27},     {S372, 30, 31},
        {S373, 32, 33},      {S370, 35, 35.05},  {S371, 36, 36.05},  {S370, 37, 37.1},   {S371, 40, 41},
        {S370, 100, 200},    {S371, 198, 205},   {S371, 205, 425},   {S370, 430, 440},
    };
    std::vector<SwitchPress> out;
    for (double base = 0; base < seconds; base += 600)
        for (const Press& p : block)
            if (base + p.from < seconds) out.push_back({p.pin, base + p.from, base + p.to});
    return out;
}

double number_arg(const char* v, const char* what)
{
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (!end || *end != '\0' || !std::isfinite(d) || d <= 0) {
        std::fprintf(stderr, "kestrel-soak: %s: '%s' is not a positive number\n", what, v);
        std::exit(2);
    }
    return d;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3600;
    double noise = 20;
    std::string elf = "build/firmware/kestrel.elf";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--time" && i + 1 < argc) seconds = number_arg(argv[++i], "--time");
        else if (a == "--noise" && i + 1 < argc) noise = number_arg(argv[++i], "--noise");
        else if (!a.empty() && a[0] != '-') elf = a;
        else {
            std::fprintf(stderr, "usage: kestrel-soak [--time S] [--noise CODES] [ELF]\n");
            return 2;
        }
    }

    ElfImage image;
    try {
        image = ElfImage::load(elf, stm32f407::kMemory);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-soak: %s\n", e.what());
        return 2;
    }
    auto sym = [&](const char* name) {
        const ElfSymbol* s = image.symbol(name);
        if (!s) {
            std::fprintf(stderr, "kestrel-soak: no symbol %s in %s\n", name, elf.c_str());
            std::exit(2);
        }
        return s->value;
    };
    const uint32_t phase_safe = sym("PhaseSafe"), avgs = sym("Avgs"), quper = sym("QuPer");

    BoardConfig cfg;
    cfg.sensor = std::make_unique<SineSensor>(30.0, 1000.0, 2048.0, noise, 7);
    cfg.switches = schedule(seconds);
    Session session(image, std::move(cfg));
    Board& board = session.board();
    session.start();

    WindowModel model;
    std::vector<float> expected;   // the model's published sums, oldest first, not yet seen in the image
    board.on_sample = [&](Cycle, uint16_t code, unsigned quarter) {
        if (auto s = model.sample(code, quarter)) expected.push_back(*s);
    };

    uint64_t windows = 0, sum_mismatches = 0, display_checks = 0, display_mismatches = 0;
    double largest_deviation = 0;
    uint32_t quper_min = UINT32_MAX, quper_max = 0;
    std::optional<std::pair<float, uint32_t>> shown;   // what the display must show by the next window
    uint32_t last_avgs = 0;
    board.cpu().on_exception_return = [&](unsigned n, Cycle, Cycle) {
        if (n != exc::irq(stm32f407::irq::ADC)) return;
        const uint32_t a = board.cpu().read32(avgs);
        const bool published = a == 0 && last_avgs != 0;
        last_avgs = a;
        if (!published) return;
        ++windows;
        const uint32_t q = board.cpu().read32(quper);
        quper_min = std::min(quper_min, q);
        quper_max = std::max(quper_max, q);
        // The previous window's fields are on the display by now.
        if (shown) {
            ++display_checks;
            const auto lines = board.lcd.lines();
            if (lines[0] != result_line(shown->first) || lines[1] != frequency_line(q)) {
                if (++display_mismatches <= 5)
                    std::printf("window %llu: display '%s' / '%s', expected '%s' / '%s'\n",
                                static_cast<unsigned long long>(windows), lines[0].c_str(), lines[1].c_str(),
                                result_line(shown->first).c_str(), frequency_line(q).c_str());
            }
        }
        const float got = std::bit_cast<float>(board.cpu().read32(phase_safe));
        if (expected.empty()) {
            ++sum_mismatches;
            std::printf("window %llu: published without a window in the model\n",
                        static_cast<unsigned long long>(windows));
        } else {
            const float want = expected.front();
            expected.erase(expected.begin());
            const bool same = std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want) || (got != got && want != want);
            if (!same) {
                const double d = std::fabs(static_cast<double>(got) - static_cast<double>(want));
                largest_deviation = std::max(largest_deviation, std::isfinite(d) ? d : INFINITY);
                if (++sum_mismatches <= 5)
                    std::printf("window %llu: PhaseSafe %.9g, model %.9g\n", static_cast<unsigned long long>(windows),
                                static_cast<double>(got), static_cast<double>(want));
            }
        }
        shown = std::make_pair(got, q);
    };

    const auto start = std::chrono::steady_clock::now();
    long rss_60 = 0;
    bool ok = true;
    for (double t = 1; ok && t <= seconds + 1e-9; t = std::min(t + 1, std::max(t + 1e-9, seconds))) {
        ok = session.run_until(std::min(t, seconds)) != Session::Stop::Fault;
        if (rss_60 == 0 && t >= 60) rss_60 = peak_rss_kib();
        if (t >= seconds) break;
    }
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss_end = peak_rss_kib();

    const auto& fault = board.cpu().fault();
    const size_t violations = board.lcd.violations().size();
    std::printf("soak: %.0f s simulated in %.1f s (%.1f x real time), noise %.0f codes rms\n", board.chip.clock.seconds(),
                host, board.chip.clock.seconds() / host, noise);
    std::printf("soak: %llu windows, %llu sums checked against the model (%llu differ, largest deviation %g), "
                "%llu displays checked (%llu differ)\n",
                static_cast<unsigned long long>(windows), static_cast<unsigned long long>(windows),
                static_cast<unsigned long long>(sum_mismatches), largest_deviation,
                static_cast<unsigned long long>(display_checks), static_cast<unsigned long long>(display_mismatches));
    std::printf("soak: QuPer %u..%u, %zu display violations, fault: %s\n", quper_min, quper_max, violations,
                fault ? fault->kind.c_str() : "none");
    std::printf("soak: peak RSS %ld KiB at 60 s, %ld KiB at the end\n", rss_60, rss_end);

    bool pass = ok && !fault && windows > 0 && sum_mismatches == 0 && display_mismatches == 0 && violations == 0 &&
                quper_min >= 3000 && quper_max <= 4000;
    if (seconds >= 120 && rss_60 > 0 && rss_end > rss_60 + rss_60 / 10 + 4096) {
        std::printf("soak: memory grew from %ld KiB to %ld KiB\n", rss_60, rss_end);
        pass = false;
    }
    if (windows + 2 < static_cast<uint64_t>(seconds / 0.196)) {   // the longest window: QuPer 4000
        std::printf("soak: only %llu windows in %.0f s\n", static_cast<unsigned long long>(windows), seconds);
        pass = false;
    }
    std::printf("soak: %s\n", pass ? "pass" : "FAIL");
    return pass ? 0 : 1;
}
