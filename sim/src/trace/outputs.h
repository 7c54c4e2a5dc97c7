#pragma once
// Every file a run writes, in one place. A run first claims the paths it was asked for: two outputs on one file,
// or an output over a file the run reads, are refused before anything runs. Each output is then opened (before
// the board starts, so that a path that cannot be written fails at once), written through a stream whose every
// write is checked, and closed, the close checked too; a failure is kept as one line naming the output and the
// reason. A side file (PATH.folded beside PATH) is written only once its main output was written whole, and
// only beside a regular file. Standard output is checked in the same way at the end.
//
// One plain run uses one Outputs; a set of scenarios claims every scenario's paths (FILE-STEM.ext) on one
// Outputs up front and opens and closes each scenario's files around its run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ksim {

// Two outputs on one path, or an output on a file the run reads: a usage error (exit 2). One line naming both.
struct OutputClash : std::invalid_argument { using std::invalid_argument::invalid_argument; };
// An output that cannot be opened: one line naming it and the reason.
struct OutputError : std::runtime_error { using std::runtime_error::runtime_error; };

class Outputs {
public:
    // Standard output, for the outputs that take it ("--json -").
    static constexpr std::string_view kStdout = "-";

    Outputs();
    ~Outputs();   // closes what is still open, unchecked (a run that ended early)
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // A file the run reads (the image, a waveform, a scenario): no output may be it.
    void input(std::string what, const std::string& path);
    // Claims `path` for the output `what` (the option that asks for it: "--json"), and the side files `path` +
    // each of `side_suffixes`. Throws OutputClash when any of them is an input or claimed already, under this
    // name or another one for the same file (a link, "./x" for "x"). The null device may take any number of
    // outputs, standard output ("-") one.
    void claim(const std::string& what, const std::string& path, const std::vector<std::string>& side_suffixes = {});
    bool claimed(const std::string& path) const;

    // Opens a claimed output for writing (created, or truncated), or returns it if it is open already. Throws
    // OutputError naming it with the reason when it cannot be opened.
    std::ostream& open(const std::string& path);
    // Flushes and closes an open output. False, with the failure kept, when any write or the close failed.
    bool close(const std::string& path);
    // The whole output at once: open, `body`, close. False, with the failure kept, when anything failed.
    bool write(const std::string& path, const std::function<void(std::ostream&)>& body);
    // The side file `main` + `suffix` (claimed with `main`), written as write() does, only when `main` was
    // written whole and is a regular file (nothing beside a device or a pipe: a note on standard error says so).
    bool write_side(const std::string& main, std::string_view suffix, const std::function<void(std::ostream&)>& body);
    // Closed with everything written.
    bool written(const std::string& path) const;

    // Text for standard output (a display frame, a result line), written and flushed at once; the first
    // failure is kept (check_stdout reports it).
    void to_stdout(std::string_view text);
    // Flushes standard output (the C and C++ streams); false, with the failure kept, when anything written to it
    // by this program was lost.
    bool check_stdout();

    // One line per failure ("cannot write VCD file 'x': No space left on device"), in the order they happened.
    const std::vector<std::string>& failures() const { return failures_; }
    bool failed() const { return !failures_.empty(); }

private:
    class File;
    struct Entry {
        std::string what;        // the option, or the main output's option for a side file
        std::string path;        // as given
        std::string main;        // a side file: its main output's path; empty for a main output
        enum class State : uint8_t { Claimed, Open, Written, Failed } state = State::Claimed;
        bool null_device = false;
        std::unique_ptr<File> file;
    };
    struct Identity;
    Entry& entry(const std::string& path);
    const Entry* find(const std::string& path) const;
    void fail(Entry& e, std::string_view doing, const std::string& why);
    void check_free(const std::string& what, const std::string& path) const;

    std::vector<std::pair<std::string, std::string>> inputs_;   // (what, path)
    std::vector<Entry> entries_;
    std::vector<std::string> failures_;
    bool stdout_failed_ = false;
};

}  // namespace ksim
