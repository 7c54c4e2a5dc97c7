/*
 * Reads an input through a POSIX descriptor wrapped in a stream buffer that enforces the size cap.
 * InputFile opens and checks the path, then hands the descriptor to its Buffer, which closes it;
 * read_input_file() drains that buffer into a string. The cap is tested twice, on the reported
 * size of a regular file and again on the bytes read, which covers pipes and files that grow.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <streambuf>

#include "util/text.h"

namespace ksim {

class InputFile::Buffer final : public std::streambuf {
public:
    Buffer(int fd, std::size_t max) : fd_(fd), max_(max) {}
    ~Buffer() override { ::close(fd_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        ssize_t n;
        do n = ::read(fd_, buf_.data(), buf_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw std::runtime_error(std::string("read error: ") + std::strerror(errno));
        if (n == 0) return traits_type::eof();
        total_ += static_cast<std::size_t>(n);
        // Tested before the block is exposed: with a cap of 100000, a second full block of 65536
        // makes 131072, and none of that block reaches the reader.
        if (total_ > max_) throw InputTooLarge("the file is larger than " + std::to_string(max_) + " bytes");
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    int fd_;
    std::size_t max_;
    std::size_t total_ = 0;
    std::array<char, 1 << 16> buf_{};
};

InputFile::InputFile(const std::string& path, std::string_view what, std::size_t max_bytes)
{
    const std::string name = quote(path, 200), kind(what);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building the message may change errno.
        const int err = errno;
        if (err == EISDIR) throw std::invalid_argument(name + ": is a directory, not a " + kind);
        throw std::invalid_argument(name + ": cannot open " + kind + ": " + std::strerror(err));
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
        std::string why;
        if (S_ISDIR(st.st_mode)) why = ": is a directory, not a " + kind;
        else if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes)
            why = ": is " + std::to_string(st.st_size) + " bytes, more than a " + kind + " may be (" +
                  std::to_string(max_bytes) + ")";
        // No Buffer owns the descriptor yet, so it is closed by hand before throwing.
        if (!why.empty()) {
            ::close(fd);
            throw std::invalid_argument(name + why);
        }
    }
    buf_ = std::make_unique<Buffer>(fd, max_bytes);
    in_ = std::make_unique<std::istream>(buf_.get());
}

// Defined here, where Buffer is complete, as unique_ptr needs that to delete it.
InputFile::~InputFile() = default;

std::istream& InputFile::stream() { return *in_; }

std::string read_input_file(const std::string& path, std::string_view what, std::size_t max_bytes)
{
    InputFile f(path, what, max_bytes);
    std::string text;
    std::streambuf* b = f.stream().rdbuf();
    // Opening stays outside the try, as its errors already name the path.
    try {
        std::array<char, 1 << 16> chunk{};
        for (std::streamsize n; (n = b->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()))) > 0;)
            text.append(chunk.data(), static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
        throw std::invalid_argument(quote(path, 200) + ": " + e.what());
    }
    return text;
}

}  // namespace ksim
