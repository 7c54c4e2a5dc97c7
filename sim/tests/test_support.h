#pragma once
// What the tests share: a folder of each test's own, a file read whole, a command run with its output captured,
// and the names of parameterised cases. The unit tests and the board tests include this.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ktest {

// The whole file; empty if it cannot be read.
inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A folder of the running test's own in the temporary folder ($TEST_TMPDIR, $TMPDIR or /tmp), named for the
// test. Removed with all it holds when the test has passed; kept, and its path printed, when it has failed.
class TempDir {
public:
    TempDir()
    {
        std::string name = "kestrel_";
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name += test->test_suite_name();
            name += '.';
            name += test->name();
        }
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
        if (name.size() > 120) name.resize(120);
        std::string pattern = ::testing::TempDir() + name + "_XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~TempDir()
    {
        if (::testing::Test::HasFailure()) {
            std::cerr << "kept: " << path_ << "\n";
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) std::cerr << "cannot remove " << path_ << ": " << ec.message() << "\n";
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` in the folder.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `bytes` to `name` in the folder; its path.
    std::string write(std::string_view name, std::string_view bytes) const
    {
        std::string p = file(name);
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw std::runtime_error("cannot write " + p);
        return p;
    }

private:
    std::string path_;
};

// Exit status (-1 when the command did not exit by itself), standard output and standard error.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// `command` run by /bin/sh as popen runs it (standard input shared), both outputs captured apart.
inline Result run_command(const std::string& command)
{
    Result r{-1, {}, {}};
    std::array<int, 2> out{-1, -1}, err{-1, -1};
    if (pipe2(out.data(), O_CLOEXEC) != 0) return r;
    if (pipe2(err.data(), O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    const char* cmd = command.c_str();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    // Both pipes drained together: a child that fills one while the test waits on the other would hang.
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> into{&r.out, &r.err};
    std::array<char, 65536> buf{};
    int open = 2;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                into[i]->append(buf.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A parameterised case's name from the words that say what it is: letters and digits kept, every other run of
// characters one '_' (all that gtest allows in a name).
inline std::string case_name(std::string_view words)
{
    std::string n;
    for (const char c : words) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            n += c;
        else if (!n.empty() && n.back() != '_')
            n += '_';
    }
    while (!n.empty() && n.back() == '_') n.pop_back();
    return n;
}

// Names each case by what its PrintTo says of it, so that the listing, a failure and a filter all use the case's
// meaning: INSTANTIATE_TEST_SUITE_P(Prefix, Suite, Values(...), ktest::NamedByPrintTo()).
struct NamedByPrintTo {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return case_name(::testing::PrintToString(info.param));
    }
};

}  // namespace ktest
