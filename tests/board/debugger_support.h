#pragma once
// What the tests that drive a debugger (gdb-multiarch, lldb) against kestrel-sim's GDB stub share: kestrel-sim
// in the background, and numbers picked out of the debugger's output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ktest {

// The number after `prefix` in `text` (its first occurrence from `from`), nullopt if none follows it.
inline std::optional<unsigned long> number_after(const std::string& text, const std::string& prefix, int base = 10,
                                          size_t from = 0)
{
    const size_t at = text.find(prefix, from);
    if (at == std::string::npos) return std::nullopt;
    const char* start = text.c_str() + at + prefix.size();
    char* end = nullptr;
    const unsigned long v = std::strtoul(start, &end, base);
    if (end == start) return std::nullopt;
    return v;
}

// kestrel-sim in the background, its standard error in a file in the test's folder.
class Sim {
public:
    Sim(const ktest::TempDir& dir, const std::vector<std::string>& args)
        : err_(dir.file("sim_stderr_" + std::to_string(runs_++) + ".txt")), started_(std::chrono::steady_clock::now()),
          pid_(spawn(args, err_))
    {
    }
    ~Sim()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    // The port from "gdb: listening on 127.0.0.1:PORT", waiting up to 20 s; 0 if it never came.
    int port()
    {
        for (int i = 0; i < 400; ++i) {
            if (const auto p = number_after(slurp(err_), "gdb: listening on 127.0.0.1:")) return static_cast<int>(*p);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // Exit status, waiting up to `seconds`; -1 on a time-out (the process is then killed).
    int wait(double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                ran_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
                return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string err() const { return slurp(err_); }
    // Wall-clock seconds from the start to the exit that wait() saw (at most that long).
    double ran_seconds() const { return ran_s_; }

private:
    static pid_t spawn(const std::vector<std::string>& args, const std::string& err)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int n = ::open("/dev/null", O_RDWR);
            dup2(e, 2);
            dup2(n, 1);
            dup2(n, 0);
            std::vector<char*> argv{const_cast<char*>(KESTREL_SIM)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KESTREL_SIM, argv.data());
            _exit(127);
        }
        return pid;
    }

    static inline int runs_ = 0;
    std::string err_;
    std::chrono::steady_clock::time_point started_;
    double ran_s_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace ktest
