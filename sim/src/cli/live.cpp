#include "cli/live.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "run/commands.h"
#include "run/pacer.h"

namespace ksim {

namespace {

volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

// Raw keys without echo while it lives; the terminal as it was afterwards, whatever way the mode ends.
class RawTerminal {
public:
    RawTerminal()
    {
        ok_ = ::tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (!ok_) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        std::fputs("\x1b[?25l\x1b[2J", stdout);   // hide the cursor, clear the screen
    }
    ~RawTerminal()
    {
        std::fputs("\x1b[?25h\n", stdout);
        std::fflush(stdout);
        if (ok_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
    bool ok_ = false;
};

// A key is a board command (run/commands.h): 3 to 6 toggle the switches S370 to S373, + and - move the sensor's
// phase by 5 degrees within its range (back to the sine from fixed codes or a waveform). False: not a key of ours.
bool key_command(Session& s, char k, std::string& note)
{
    std::string name;
    std::vector<RawArg> positional;
    std::vector<std::pair<std::string, RawArg>> keyed;
    if (k >= '3' && k < '3' + static_cast<char>(std::size(kSwitches))) {
        const SwitchName& sw = kSwitches[k - '3'];
        name = s.switch_closed(sw.pin) ? "release" : "hold";
        positional.push_back({RawArg::Form::Word, sw.name});
    } else if (k == '+' || k == '=' || k == '-') {
        const ArgSpec& phase = sensor_arg("phase");
        const double next = std::clamp(s.sensor().phase + (k == '-' ? -5.0 : 5.0), phase.lo, phase.hi);
        char v[32];
        std::snprintf(v, sizeof v, "%.17g", next);
        name = "sensor";
        keyed.emplace_back("phase", RawArg{RawArg::Form::Word, v});
    } else {
        return false;
    }
    try {
        run_command(s, parse_command(*find_command(name), positional, keyed, Origin::Remote));
        note.clear();
    } catch (const CommandError& e) {
        note = e.what();
    }
    return true;
}

void draw(Session& s, double speed, double achieved, const std::string& note)
{
    const LcdFrame& f = s.frames().latest();
    const auto st = s.status();
    std::string o = "\x1b[H";
    auto line = [&](const std::string& l) { o += l + "\x1b[K\r\n"; };
    line("kestrel virtual board, live");
    line("+----------------+");
    line("|" + f.lines[0] + "|");
    line("|" + f.lines[1] + "|");
    line("+----------------+");
    char b[160];
    std::snprintf(b, sizeof b, "t = %.3f s  QuPer %u  f = %.1f Hz  windows %llu", st.t, st.quper, st.frequency_hz,
                  static_cast<unsigned long long>(st.windows));
    line(b);
    const SensorSettings& sen = s.sensor();
    std::string sensor;
    if (sen.codes) sensor = "codes";
    else if (sen.input) sensor = "waveform file";
    else {
        std::snprintf(b, sizeof b, "phase %g deg", sen.phase);
        sensor = b;
    }
    std::string sw;
    for (const auto& k : kSwitches) sw += std::string("  ") + k.name + (s.switch_closed(k.pin) ? " CLOSED" : " open");
    line(sensor + sw);
    std::snprintf(b, sizeof b, "speed %gx (running at %.1fx)", speed, achieved);
    line(b);
    line("keys: 3/4 toggle S370/S371, 5/6 S372/S373, +/- phase by 5 deg, q quit");
    line(note);
    std::fputs(o.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int run_live(const Options& opt, const ElfImage& image, const Session::Config& cfg)
{
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "kestrel-sim: --live needs a terminal on standard input and output\n");
        return 2;
    }
    Session s(image, cfg);
    bool dirty = true;
    s.frames().on_frame([&](const LcdFrame&) { dirty = true; });
    g_quit = 0;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    int status = 0;
    {
        RawTerminal term;
        s.start();
        Pacer pace(opt.speed);
        std::string note;
        const double end = opt.time_set ? opt.time_s : std::numeric_limits<double>::infinity();
        auto last_draw = Pacer::WallClock::now() - std::chrono::seconds(1);
        while (!g_quit) {
            // Keys first: what the user does acts at the current simulated time.
            char keys[32];
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            for (ssize_t i = 0; i < n; ++i) {
                const char k = keys[i];
                if (k == 'q' || k == 'Q' || k == 0x03 || k == 0x04) g_quit = 1;
                else if (key_command(s, k, note)) dirty = true;
            }
            if (g_quit) break;

            const Pacer::Slice slice = pace.advance(s, end);
            if (slice.stop == Session::Stop::Fault) {
                draw(s, opt.speed, pace.achieved(), s.fault_line(*s.fault()));
                status = 1;
                break;
            }
            if (s.now() >= end) {
                draw(s, opt.speed, pace.achieved(), "--time reached");
                break;
            }
            const auto now = Pacer::WallClock::now();
            if (dirty || now - last_draw >= std::chrono::milliseconds(100)) {
                draw(s, opt.speed, pace.achieved(), note);
                dirty = false;
                last_draw = now;
            }
            // Asleep until the next slice is due or a key comes.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(slice.next - Pacer::WallClock::now());
            pollfd p{STDIN_FILENO, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, 100)));
        }
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    return status;
}

}  // namespace ksim
