#include "trace/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <streambuf>

#include "util/text.h"

namespace ksim {

namespace {
std::string reason(int err) { return err ? std::strerror(err) : "part of what was written there is lost"; }
}  // namespace

// A file descriptor behind an ostream: every write(2) checked, the first error's errno kept; after one the
// stream is bad and the rest is dropped.
class Outputs::File final : public std::streambuf {
public:
    File(int fd, bool owned) : fd_(fd), owned_(owned), out_(this) { setp(buf_.data(), buf_.data() + buf_.size()); }
    ~File() override
    {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::ostream& stream() { return out_; }
    // Flushes and closes (standard output is flushed, not closed); the errno of the first failure, 0 if none.
    int close()
    {
        out_.flush();
        if (!error_ && !out_) error_ = EIO;
        if (owned_ && fd_ >= 0) {
            if (::close(fd_) != 0 && !error_) error_ = errno;
            fd_ = -1;
        }
        return error_;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (error_) return 0;
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        if (!drain() || !write_all(s, static_cast<size_t>(n))) return 0;
        return n;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain()
    {
        const auto n = static_cast<size_t>(pptr() - pbase());
        setp(buf_.data(), buf_.data() + buf_.size());
        return write_all(buf_.data(), n);
    }
    bool write_all(const char* p, size_t n)
    {
        while (!error_ && n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = w < 0 ? errno : EIO;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return !error_;
    }

    int fd_;
    bool owned_;
    int error_ = 0;
    std::array<char, 1 << 16> buf_{};
    std::ostream out_;
};

// What makes two names one file: the path with links and dots resolved, and the inode of a file that exists.
struct Outputs::Identity {
    std::string canonical;
    std::optional<std::pair<dev_t, ino_t>> inode;

    explicit Identity(const std::string& path)
    {
        struct stat st{};
        if (path == kStdout) {
            canonical = std::string(kStdout);
            if (::fstat(STDOUT_FILENO, &st) == 0) inode = {st.st_dev, st.st_ino};
            return;
        }
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path p = fs::absolute(path, ec);
        if (ec) p = path;
        // A link to a file not made yet names that file too.
        for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
            const fs::path target = fs::read_symlink(p, ec);
            if (ec) break;
            p = target.is_absolute() ? target : p.parent_path() / target;
        }
        const fs::path canon = fs::weakly_canonical(p, ec);
        canonical = (ec ? p.lexically_normal() : canon).string();
        if (::stat(path.c_str(), &st) == 0) inode = {st.st_dev, st.st_ino};
    }
    // The null device keeps nothing: any number of outputs may go there.
    bool null_device() const
    {
        static const std::optional<std::pair<dev_t, ino_t>> null = [] {
            struct stat st{};
            return ::stat("/dev/null", &st) == 0 ? std::optional(std::pair{st.st_dev, st.st_ino}) : std::nullopt;
        }();
        return canonical == "/dev/null" || (inode && null && *inode == *null);
    }
    bool same(const Identity& o) const { return canonical == o.canonical || (inode && o.inode && *inode == *o.inode); }
};

Outputs::Outputs() = default;
Outputs::~Outputs() = default;

void Outputs::input(std::string what, const std::string& path) { inputs_.emplace_back(std::move(what), path); }

void Outputs::check_free(const std::string& what, const std::string& path) const
{
    const Identity id(path);
    if (id.null_device()) return;
    const std::string named = path == kStdout ? std::string("standard output") : quote(path, 200);
    const auto clash = [&](std::string_view is, const std::string& other, std::string_view after) {
        std::string why = what;
        why.append(": ").append(named).append(is).append(other).append(after);
        throw OutputClash(why);
    };
    for (const auto& [in_what, in_path] : inputs_)
        if (Identity(in_path).same(id)) clash(" is ", in_what, ", which the run reads");
    for (const auto& e : entries_)
        if (const Identity other(e.path); !other.null_device() && other.same(id))
            clash(e.main.empty() ? " is also the output of " : " is also a side file of ", e.what, "");
}

void Outputs::claim(const std::string& what, const std::string& path, const std::vector<std::string>& side_suffixes)
{
    if (path.empty()) throw OutputClash(what + ": empty file name");
    check_free(what, path);
    // The side files against everything before, then against each other.
    for (const auto& s : side_suffixes) check_free(what + " (side file)", path + s);
    // One entry per file: the null device, when several outputs go there, is one entry they share.
    if (!find(path)) entries_.push_back({what, path, {}, Entry::State::Claimed, Identity(path).null_device(), nullptr});
    for (const auto& s : side_suffixes) {
        check_free(what + " (side file)", path + s);
        if (!find(path + s))
            entries_.push_back({what, path + s, path, Entry::State::Claimed, Identity(path + s).null_device(), nullptr});
    }
}

bool Outputs::claimed(const std::string& path) const { return find(path) != nullptr; }

const Outputs::Entry* Outputs::find(const std::string& path) const
{
    for (const auto& e : entries_)
        if (e.path == path) return &e;
    return nullptr;
}

Outputs::Entry& Outputs::entry(const std::string& path)
{
    for (auto& e : entries_)
        if (e.path == path) return e;
    throw std::logic_error("output " + path + " was never claimed");
}

void Outputs::fail(Entry& e, std::string_view doing, const std::string& why)
{
    e.state = Entry::State::Failed;
    e.file.reset();
    const std::string named = e.path == kStdout ? std::string("standard output") : quote(e.path, 200);
    failures_.push_back(e.what + ": cannot " + std::string(doing) + " " + named + ": " + why);
}

std::ostream& Outputs::open(const std::string& path)
{
    Entry& e = entry(path);
    if (e.state == Entry::State::Open) return e.file->stream();
    if (e.state == Entry::State::Failed) throw OutputError(e.what + ": " + quote(e.path, 200) + " failed before");
    // The null device may be shared by several outputs, each opening and closing it.
    if (e.state != Entry::State::Claimed && !(e.null_device && e.state == Entry::State::Written))
        throw std::logic_error("output " + path + " opened twice");
    if (path == kStdout) {
        std::cout.flush();
        std::fflush(stdout);
        e.file = std::make_unique<File>(STDOUT_FILENO, false);
    } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            fail(e, "open", reason(err));
            throw OutputError(failures_.back());
        }
        e.file = std::make_unique<File>(fd, true);
    }
    e.state = Entry::State::Open;
    return e.file->stream();
}

bool Outputs::close(const std::string& path)
{
    Entry& e = entry(path);
    if (e.state != Entry::State::Open) return e.state == Entry::State::Written;
    const int err = e.file->close();
    if (err) {
        fail(e, "write", reason(err));
        return false;
    }
    e.file.reset();
    e.state = Entry::State::Written;
    return true;
}

bool Outputs::write(const std::string& path, const std::function<void(std::ostream&)>& body)
{
    try {
        body(open(path));
    } catch (const OutputError&) {
        return false;   // kept by open()
    }
    return close(path);
}

bool Outputs::write_side(const std::string& main, std::string_view suffix,
                         const std::function<void(std::ostream&)>& body)
{
    const std::string path = main + std::string(suffix);
    Entry& side = entry(path);
    if (side.main != main) throw std::logic_error(path + " is not a side file of " + main);
    if (!written(main) || entry(main).null_device) return false;
    struct stat st{};
    if (::stat(main.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kestrel-sim: %s: %s is not a regular file: no %s beside it\n", side.what.c_str(),
                     quote(main, 200).c_str(), quote(path, 200).c_str());
        return false;
    }
    return write(path, body);
}

bool Outputs::written(const std::string& path) const
{
    const Entry* e = find(path);
    return e && e->state == Entry::State::Written;
}

void Outputs::to_stdout(std::string_view text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        if (!stdout_failed_) failures_.push_back("cannot write to standard output: " + reason(errno));
        stdout_failed_ = true;
    }
}

bool Outputs::check_stdout()
{
    const bool cpp_ok = static_cast<bool>(std::cout.flush());
    errno = 0;
    const bool c_ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!(cpp_ok && c_ok) && !stdout_failed_) {
        failures_.push_back("cannot write to standard output: " + reason(errno));
        stdout_failed_ = true;
    }
    return !stdout_failed_;
}

}  // namespace ksim
