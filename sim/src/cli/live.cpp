/*
 * Runs a simulated board in step with the wall clock and shows it as text in a terminal. Each pass
 * of the loop reads the waiting keys, turns elapsed wall time into a target simulated time,
 * advances the session towards it, redraws if something changed and waits briefly for input. The
 * signal handlers just set a flag that the loop polls, so a caught signal still leaves through the
 * destructor that restores the terminal. The handlers are therefore installed before the terminal
 * goes raw and removed after it is restored.
 */
#include "cli/live.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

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
        // ISIG stays set, so Ctrl-C still arrives as a signal; what goes is line buffering and
        // echo.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With VMIN and VTIME both 0 a read returns at once even when no key waits, so the board
        // keeps running between keys.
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

struct Pace {
    double speed;
    std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
    double sim0 = 0;
    double wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(); }
    double target() const { return sim0 + speed * wall(); }
    void anchor(double sim)
    {
        wall0 = std::chrono::steady_clock::now();
        sim0 = sim;
    }
};

void draw(Session& s, double speed, double achieved, const std::string& note)
{
    const LcdFrame& f = s.frames().latest();
    const auto st = s.status();
    // Moves the cursor home instead of clearing the screen, which would flicker; each line then
    // erases what a longer one left behind it.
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
    // Several frames within one pass lead to a single redraw at its end.
    s.frames().on_frame([&](const LcdFrame&) { dirty = true; });
    g_quit = 0;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    int status = 0;
    {
        RawTerminal term;
        s.start();
        Pace pace{opt.speed};
        // Redraws and the rate shown go by a clock of their own: the pace's restarts whenever the board falls
        // behind.
        const auto started = std::chrono::steady_clock::now();
        std::string note;
        double last_draw = -1, achieved = 0, rate_wall = 0, rate_sim = 0;
        while (!g_quit) {
            // Keys first: what the user does acts at the current simulated time.
            char keys[32];
            // n is 0 with no key waiting and -1 on an error; the loop below then does nothing.
            const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
            for (ssize_t i = 0; i < n; ++i) {
                const char k = keys[i];
                if (k == 'q' || k == 'Q' || k == 0x03 || k == 0x04) g_quit = 1;
                else if (k >= '3' && k <= '6') {
                    const unsigned pin = static_cast<unsigned>(k - '0');
                    s.set_switch(pin, !s.switch_closed(pin));
                } else if (k == '+' || k == '=' || k == '-') {
                    // Codes and a waveform are dropped, so a phase key moves the board to the sine
                    // sensor. The phase stops at the limits: 88 + 5 gives 90.
                    SensorSettings next = s.sensor();
                    next.codes.reset();
                    next.input.reset();
                    next.phase = std::clamp(next.phase + (k == '-' ? -5.0 : 5.0), -90.0, 90.0);
                    s.set_sensor(next);
                }
                dirty = true;
            }
            if (g_quit) break;

            // Wall-clock pace: at most 50 ms of wall time's worth per pass, so keys stay quick; a board that
            // cannot keep up runs as fast as it can, without building up a debt.
            const double target = std::min(pace.target(), s.now() + opt.speed * 0.05);
            const double end = opt.time_set ? std::min(target, opt.time_s) : target;
            const auto stop = s.run_until(end);
            // The pace restarts from the present once the board is more than a quarter second of
            // wall time behind, at speed 2 that is 0.5 s of simulated time.
            if (pace.target() - s.now() > 0.25 * opt.speed) pace.anchor(s.now());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (wall - rate_wall >= 0.5) {
                achieved = (s.now() - rate_sim) / (wall - rate_wall);
                rate_wall = wall;
                rate_sim = s.now();
            }
            // Tested before the time limit, so a fault in the last stretch still gives status 1.
            if (stop == Session::Stop::Fault) {
                const auto& f = *s.board().cpu().fault();
                char b[160];
                std::snprintf(b, sizeof b, "firmware %s at pc 0x%08X (%s), t = %.6f s", f.kind.c_str(), f.pc,
                              image.function_at(f.pc).first.c_str(), s.board().chip.clock.seconds(f.when));
                draw(s, opt.speed, achieved, b);
                status = 1;
                break;
            }
            if (opt.time_set && s.now() >= opt.time_s) {
                draw(s, opt.speed, achieved, "--time reached");
                break;
            }
            // The time and speed lines change without a new display frame, hence a redraw every
            // 0.1 s as well.
            if (dirty || wall - last_draw >= 0.1) {
                draw(s, opt.speed, achieved, note);
                dirty = false;
                last_draw = wall;
            }
            // Waits up to 10 ms but wakes on a key, so the loop neither spins nor delays input.
            pollfd p{STDIN_FILENO, POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    return status;
}

}  // namespace ksim
