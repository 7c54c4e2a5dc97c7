// --live through a pseudo-terminal, as a user at a keyboard: the display redrawn in place, keys that close a
// switch and turn the phase, q that quits.
#include <gtest/gtest.h>

#include "cli/text_pattern.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pty.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class LiveTerminal {
public:
    // By default four times real time: a window every 44 ms of wall time.
    explicit LiveTerminal(const char* speed = "4")
    {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execl(KESTREL_SIM, KESTREL_SIM, "--live", "--speed", speed, KESTREL_ELF, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~LiveTerminal()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool started() const { return pid_ > 0; }
    void key(char c) { ASSERT_EQ(write(fd_, &c, 1), 1); }
    // Reads the screen until `re` matches what came since `from`, or 120 s of wall time pass (a bound for a
    // hang only: the board runs at wall-clock pace, or slower on a slow machine under the sanitizers).
    bool wait_for(const ksim::TextPattern& re, size_t from)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            const std::string tail = screen_.substr(std::min(from, screen_.size()));
            if (re.search(tail)) return true;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0) return false;
                screen_.append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }
    // Exit status once the program ends within 60 s, -1 otherwise.
    int exit_status()
    {
        for (int i = 0; i < 1200; ++i) {
            char buf[4096];
            while (read(fd_, buf, sizeof buf) > 0) {}
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(50'000);
        }
        return -1;
    }
    const std::string& screen() const { return screen_; }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
};

TEST(Live, KeysActOnTheBoardAndQQuits)
{
    LiveTerminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(ksim::TextPattern(R"(\|f\[Hz\]  =  11702 \|)"), 0)) << t.screen();
    EXPECT_NE(t.screen().find("\x1b[H"), std::string::npos) << "redrawn in place";
    ASSERT_TRUE(t.wait_for(ksim::TextPattern("QuPer 3588 [^\\n]*\\n[^\\n]*phase 30 deg  S370 open  S371 open"), 0)) << t.screen();

    // 4 closes S371: the period shortens by a tick per window and the frequency shown rises.
    size_t from = t.screen().size();
    t.key('4');
    ASSERT_TRUE(t.wait_for(ksim::TextPattern("S371 CLOSED"), from)) << t.screen().substr(from);
    ASSERT_TRUE(t.wait_for(ksim::TextPattern("QuPer 358[0-5] "), from)) << t.screen().substr(from);
    ASSERT_TRUE(t.wait_for(ksim::TextPattern(R"(\|f\[Hz\]  =  117[1-9][0-9] \|)"), from)) << t.screen().substr(from);
    t.key('4');
    from = t.screen().size();
    ASSERT_TRUE(t.wait_for(ksim::TextPattern("S371 open"), from));

    // + turns the phase by 5 degrees: 35 degrees reads about 1797 (tan 35.7 x 2498.8).
    t.key('+');
    ASSERT_TRUE(t.wait_for(ksim::TextPattern("phase 35 deg"), from)) << t.screen().substr(from);
    ASSERT_TRUE(t.wait_for(ksim::TextPattern(R"(\|Result =   1(79[0-9]|8[01][0-9]) \|)"), from)) << t.screen().substr(from);

    t.key('q');
    EXPECT_EQ(t.exit_status(), 0);
}

TEST(Live, KeepsDrawingTheBoardWhenItCannotKeepPace)
{
    // No machine runs the board at 100 times real time: the pace gives way to the board's own speed, and the
    // screen still follows it with the rate it reaches (the view once stood still at the first shortfall,
    // showing "running at 0.0x").
    LiveTerminal t("100");
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(ksim::TextPattern(R"(\|f\[Hz\]  =  11702 \|)"), 0)) << t.screen();
    const size_t from = t.screen().size();
    ASSERT_TRUE(t.wait_for(ksim::TextPattern(R"(running at [0-9]+\.[0-9]x)"), from)) << t.screen().substr(from);
    EXPECT_TRUE(t.wait_for(ksim::TextPattern(R"(running at ([1-9][0-9]*\.[0-9]|0\.[1-9])x)"), from))
        << t.screen().substr(from);
    t.key('q');
    EXPECT_EQ(t.exit_status(), 0);
}

TEST(Live, RefusesWithoutATerminal)
{
    const std::string cmd = std::string(KESTREL_SIM) + " --live " + KESTREL_ELF + " </dev/null >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 2);
}

}  // namespace
