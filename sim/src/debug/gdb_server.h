#pragma once
// A GDB remote serial protocol server on 127.0.0.1 for one debugger at a time, in all-stop mode. It answers
// the debugger's packets from a DebugTarget and runs the target in slices while it looks for Ctrl-C.
// A connection whose first bytes are not the protocol's (a web page's HTTP request, say) is refused and the
// server goes on listening; a second debugger gets an error reply with the reason, then the close.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "debug/rsp.h"
#include "debug/target.h"

namespace ksim::debug {

class GdbServer {
public:
    static constexpr size_t kPacketSize = 0x4000;
    // How long a new connection may take to send its first bytes.
    static constexpr int kGreetingMs = 5000;
    using Log = DebugLog;

    // Listens on 127.0.0.1:port (0: a free port); throws std::runtime_error if it cannot. `log` gets one
    // line per event worth telling the user (default: standard error, prefixed "gdb: ").
    GdbServer(DebugTarget& target, uint16_t port, Log log = {});
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }

    enum class Outcome : uint8_t {
        Detached,   // `detach`: the target runs on without the debugger
        Killed,     // `kill`
        Exited,     // the target's run ended while the debugger was attached
        Lost,       // the connection went away: treated as a detach
    };
    // Waits for a debugger and serves it until one of the outcomes.
    Outcome serve();

private:
    bool accept_client();           // false: the connection was refused (not the protocol)
    void handle(const std::string& packet);
    std::optional<std::string> query(const std::string& packet);   // nullopt: answered already or later
    std::string registers_all();
    std::string write_registers_all(std::string_view hex);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string points(const std::string& packet);
    std::string xfer(std::string_view args);
    std::string monitor(std::string_view hex);
    std::string memory_region(std::string_view args);
    std::string flash(const std::string& packet);
    // The one way the target is set going: every resuming packet comes here, run_target() runs it.
    void resume(Resume how);
    std::string stop_reply(const StopEvent& e);
    void send(std::string_view payload);
    void send_raw(const std::string& bytes);
    void take(std::string_view bytes);   // into the queue of received items
    bool read_some(int timeout_ms);      // reads what is there into the queue; false if the connection is gone
    bool handle_next();                  // handles the first queued item; false if the connection went away
    bool run_target();                   // resumes the target until it stops; false if the connection went away
    void refuse_second();
    void close_client();

    DebugTarget& target_;
    Log log_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    uint16_t port_ = 0;
    RspReader reader_{kPacketSize};
    std::deque<RspEvent> pending_;   // received, not yet handled (in order)
    bool ack_mode_ = true;
    std::string last_sent_;
    bool running_ = false;
    Resume how_ = Resume::Continue;
    bool done_ = false;
    Outcome outcome_ = Outcome::Detached;
    uint64_t flash_bytes_ = 0;   // programmed since the last vFlashDone
    // Refused second connections, each told why on a thread of its own for a moment before its close.
    struct Refusal {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Refusal> refusals_;
};

}  // namespace ksim::debug
