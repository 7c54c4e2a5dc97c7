#pragma once
// An HTTP server for 127.0.0.1 that checks who asks and caps what it reads, so that neither a web page the user
// happens to open nor a handful of stuck clients can drive or stop the board behind it:
//   - a request whose Host is not localhost, 127.0.0.1 or [::1] (any port, for SSH port forwarding), or whose
//     Origin, when present, is not such an origin, is 403 (a page elsewhere, or DNS rebinding);
//   - a body comes only with POST, with Content-Length (at most kMaxBody bytes, else 413), unencoded, and as
//     application/json (else 415): a browser sends no other type across sites without asking first;
//   - a request (line, headers and body) must arrive within kRequestSeconds of its first byte and within
//     kMaxRequestBytes; an idle connection is closed after kIdleSeconds;
//   - every connection has a thread of its own, up to kMaxConnections; one more is 503 at once.
// A refusal is one line of text, and the connection closes after it. The same code answers a request from
// memory (respond()), for tests and the fuzz harness.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace ksim {

class LoopbackServer : public httplib::Server {
public:
    static constexpr size_t kMaxBody = 4096;
    static constexpr size_t kMaxRequestBytes = 32 * 1024;
    static constexpr int kRequestSeconds = 10;
    static constexpr int kIdleSeconds = 5;
    static constexpr size_t kKeepAliveRequests = 100;
    static constexpr size_t kMaxConnections = 64;

    LoopbackServer();

    // Listens on 127.0.0.1:port (0: a free port, returned). A port another program (or another panel) listens
    // on is refused, never shared. Returns 0 and sets `why` when it cannot listen.
    uint16_t listen_on(uint16_t port, std::string& why);
    // Serves until stop(); true unless the listening socket failed.
    bool serve() { return listen_after_bind(); }

    // The bytes of one connection's requests, answered as over a socket: the responses' bytes.
    std::string respond(std::string_view requests);

    class Connection;   // a client's byte stream, over a socket or from memory

private:
    bool process_and_close_socket(socket_t sock) override;
    // Answers a connection's requests; true when it ended on a refusal, with the client's bytes unread.
    bool serve_connection(Connection& c);

    std::atomic<size_t> threads_{0};
};

}  // namespace ksim
