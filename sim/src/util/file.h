#pragma once
// Input files read once, with a size cap, every error naming the file. A pipe (`<(...)`) or /dev/stdin reads as
// a file does; a directory, a file that cannot be opened and one larger than the cap are refused in one line.
#include <cstddef>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ksim {

// An input past its size cap: the message names the file and the cap.
struct InputTooLarge : std::length_error { using std::length_error::length_error; };

// One input file open for reading, as a stream. Reading past `max_bytes` throws InputTooLarge ("the file is
// larger than N bytes") from the stream's buffer, a read error std::runtime_error ("read error: REASON"): read
// through rdbuf() to see them (an istream's own reads turn them into badbit).
class InputFile {
public:
    // Throws std::invalid_argument: "'PATH': is a directory, not a WHAT", "'PATH': cannot open WHAT: REASON",
    // "'PATH': is N bytes, more than a WHAT may be (MAX)". `what` names the kind of file ("waveform file").
    InputFile(const std::string& path, std::string_view what, std::size_t max_bytes);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::istream& stream();

private:
    class Buffer;
    std::unique_ptr<Buffer> buf_;
    std::unique_ptr<std::istream> in_;
};

// The whole file, as InputFile reads it; every error as std::invalid_argument naming the file.
std::string read_input_file(const std::string& path, std::string_view what, std::size_t max_bytes);

}  // namespace ksim
