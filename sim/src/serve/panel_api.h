#pragma once
// The panel's HTTP API over a LoopbackServer (see panel.h for the routes). The HTTP threads only check a
// request and queue what it asks of the board; the board thread takes the queue (PanelRunner). Values are
// range-checked by the board commands' own table (run/commands.h); a bad request is 400 with one line.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "run/commands.h"
#include "serve/http.h"

namespace ksim {

// What a request asks of the board thread: a board command, or one of the panel's own: pause or run, at a
// speed, back to an earlier time of the recorded span, or a power-on reset of the whole bench.
struct PanelCommand {
    enum class Kind { Board, Run, Back, PowerOn };
    explicit PanelCommand(Kind k) : kind(k) {}
    Kind kind;
    Invocation board;
    std::optional<bool> running;   // Run: unchanged when not given
    double speed = 0;              // Run: 0 for unchanged
    std::optional<double> back_to; // Back: to this simulated time,
    double back_by = 0;            // or this many seconds back from now
};

// What the board thread and the HTTP threads share.
struct PanelShared {
    static constexpr size_t kKeptEvents = 64;
    static constexpr int kMaxStreams = 4;

    std::mutex m;
    std::condition_variable events_cv;   // an event came, or the panel stops
    std::condition_variable work;        // a command came
    std::deque<PanelCommand> commands;
    nlohmann::json state = nlohmann::json::object();
    struct Event { uint64_t seq; std::string text; };
    std::deque<Event> events;   // the last few, for the event streams
    uint64_t next_seq = 1;
    bool stopping = false;
    int streams = 0;   // event streams open
    // An event stream with nothing to send says it is alive this often.
    std::chrono::milliseconds stream_tick{1000};

    void publish(const char* name, const nlohmann::json& data);
    void push(PanelCommand c);
    void stop();
};

struct PanelApiConfig {
    std::string sweep_csv;   // where a phase sweep leaves its table
};

// The page, its files and the API's routes on `server`.
void add_panel_api(LoopbackServer& server, PanelShared& shared, const PanelApiConfig& cfg);

}  // namespace ksim
