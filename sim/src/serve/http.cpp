#include "serve/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace ksim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the checks of one request decided; set while the request is served on this thread.
struct Admission {
    bool checked = false;   // httplib got as far as the headers
    int status = 0;         // 0: admitted
    std::string reason;
};
thread_local Admission* t_admission = nullptr;
// The connection is one too many: refuse it at once.
thread_local bool t_over_capacity = false;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool digits(std::string_view s, size_t most)
{
    return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "localhost", "127.0.0.1" or "[::1]", with or without ":PORT".
bool loopback_authority(std::string_view a)
{
    std::string_view name = a, port;
    if (!a.empty() && a.front() == '[') {
        const size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        name = a.substr(0, close + 1);
        port = a.substr(close + 1);
    } else if (const size_t colon = a.find(':'); colon != std::string_view::npos) {
        name = a.substr(0, colon);
        port = a.substr(colon);
    }
    if (!port.empty() && (port.front() != ':' || !digits(port.substr(1), 5))) return false;
    return same_word(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool loopback_origin(std::string_view o)
{
    constexpr std::string_view kScheme = "http://";
    return o.size() > kScheme.size() && same_word(o.substr(0, kScheme.size()), kScheme) &&
           loopback_authority(o.substr(kScheme.size()));
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool json_type(std::string_view type) { return same_word(trim(type.substr(0, type.find(';'))), "application/json"); }

// The checks on a request's line and headers, before anything of its body is read.
Admission admit(const httplib::Request& req)
{
    Admission a;
    a.checked = true;
    auto refuse = [&a](int status, std::string reason) {
        a.status = status;
        a.reason = std::move(reason);
        return a;
    };
    if (req.get_header_value_count("Host") != 1 || !loopback_authority(req.get_header_value("Host")))
        return refuse(403, "only requests to localhost, 127.0.0.1 or [::1] are served");
    if (req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || !loopback_origin(req.get_header_value("Origin"))))
        return refuse(403, "requests from pages of other sites are refused");
    if (req.has_header("Transfer-Encoding")) return refuse(411, "a body must come with a Content-Length");
    if (req.has_header("Content-Encoding") && !same_word(req.get_header_value("Content-Encoding"), "identity"))
        return refuse(415, "a body must not be encoded");
    size_t length = 0;
    if (req.has_header("Content-Length")) {
        const std::string v = req.get_header_value("Content-Length");
        if (req.get_header_value_count("Content-Length") != 1 || !digits(v, 12))
            return refuse(400, "malformed Content-Length");
        length = static_cast<size_t>(std::stoull(v));
    }
    if (length > 0 && req.method != "POST") return refuse(400, "only a POST takes a body");
    if (length > LoopbackServer::kMaxBody)
        return refuse(413, "a body may be at most " + std::to_string(LoopbackServer::kMaxBody) + " bytes");
    if (length > 0 && (req.get_header_value_count("Content-Type") != 1 || !json_type(req.get_header_value("Content-Type"))))
        return refuse(415, "a body must be sent as Content-Type: application/json");
    return a;
}

void refusal(const Admission& a, httplib::Response& res)
{
    res.status = a.status;
    res.set_content(a.reason + "\n", "text/plain");
}

const char* status_line(int status)
{
    switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timed out";
    case 411: return "length required";
    case 413: return "request too large";
    case 414: return "request line too long";
    case 415: return "unsupported media type";
    case 416: return "bad range";
    case 503: return "busy";
    default: return status >= 500 ? "internal error" : "refused";
    }
}

// A thread for each connection, so that a slow client or an event stream holds up no other. shutdown() waits
// until every connection has ended (each ends within its time-outs, or when the server stops).
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::atomic<size_t>& count) : count_(count) {}

    void enqueue(std::function<void()> fn) override
    {
        if (count_ >= LoopbackServer::kMaxConnections) return refuse(fn);
        {
            std::lock_guard lock(m_);
            ++count_;
        }
        try {
            std::thread([this, job = fn]() mutable {
                job();
                job = nullptr;
                std::lock_guard lock(m_);
                --count_;
                done_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            {
                std::lock_guard lock(m_);
                --count_;
            }
            refuse(fn);
        }
    }

    void shutdown() override
    {
        std::unique_lock lock(m_);
        done_.wait(lock, [this] { return count_ == 0; });
    }

private:
    static void refuse(const std::function<void()>& fn)
    {
        t_over_capacity = true;
        fn();
        t_over_capacity = false;
    }

    std::atomic<size_t>& count_;
    std::mutex m_;
    std::condition_variable done_;
};

}  // namespace

// A client's bytes, as httplib reads them: each request must arrive within its byte and time budget.
class LoopbackServer::Connection : public httplib::Stream {
public:
    // Waits for the first byte of the next request; false at the end of the stream or after kIdleSeconds.
    virtual bool next_request() = 0;
    void begin_request()
    {
        deadline_ = SteadyClock::now() + std::chrono::seconds(kRequestSeconds);
        budget_ = kMaxRequestBytes;
    }

    ssize_t read(char* ptr, size_t size) override
    {
        if (pos_ == len_ && !fill(deadline_)) return -1;
        const size_t n = std::min({size, len_ - pos_, budget_});
        if (n == 0) return -1;   // the request is larger than any this server takes
        std::memcpy(ptr, buf_ + pos_, n);
        pos_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

protected:
    bool buffered() const { return pos_ < len_; }
    // Reads more bytes into the buffer by `deadline`; false at the end of the stream, on an error or late.
    virtual ssize_t receive(char* into, size_t size, SteadyClock::time_point deadline) = 0;
    bool fill(SteadyClock::time_point deadline)
    {
        const ssize_t n = receive(buf_, sizeof buf_, deadline);
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }

private:
    char buf_[4096] = {};
    size_t pos_ = 0, len_ = 0;
    SteadyClock::time_point deadline_ = SteadyClock::now();
    size_t budget_ = kMaxRequestBytes;
};

namespace {

class SocketConnection : public LoopbackServer::Connection {
public:
    SocketConnection(int fd, const std::atomic<socket_t>& listening) : fd_(fd), listening_(listening) {}

    bool next_request() override
    {
        return buffered() || fill(SteadyClock::now() + std::chrono::seconds(LoopbackServer::kIdleSeconds));
    }
    bool is_readable() const override { return buffered() || ready(POLLIN, SteadyClock::now() + std::chrono::seconds(LoopbackServer::kIdleSeconds)); }
    // False as soon as the client has gone, so that an event stream ends at its next event.
    bool is_writable() const override
    {
        pollfd p{fd_, POLLOUT | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) &&
               ready(POLLOUT, SteadyClock::now() + std::chrono::seconds(LoopbackServer::kIdleSeconds));
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(LoopbackServer::kIdleSeconds);
        size_t done = 0;
        while (done < size) {
            if (!ready(POLLOUT, deadline)) return -1;
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    ssize_t receive(char* into, size_t size, SteadyClock::time_point deadline) override
    {
        while (ready(POLLIN, deadline)) {
            const ssize_t n = ::recv(fd_, into, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
        return -1;
    }

    // Waits for `events` in short slices, so that a stopping server is seen at once.
    bool ready(short events, SteadyClock::time_point deadline) const
    {
        while (listening_ != INVALID_SOCKET) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip.clear();
        port = -1;
        if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int fd_;
    const std::atomic<socket_t>& listening_;
};

// Requests from memory, the responses into memory (at most a few MB of them).
class MemoryConnection : public LoopbackServer::Connection {
public:
    explicit MemoryConnection(std::string_view in) : in_(in) {}
    const std::string& out() const { return out_; }

    bool next_request() override
    {
        writes_ = 0;
        return buffered() || fill(SteadyClock::now());
    }
    bool is_readable() const override { return buffered() || !in_.empty(); }
    // A client that reads a response of a few dozen writes (an event stream's first events) and goes.
    bool is_writable() const override { return out_.size() < kMaxOut && writes_ < kMaxWrites; }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable() || out_.size() + size > kMaxOut) return -1;
        ++writes_;
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    static constexpr size_t kMaxOut = 4 << 20;
    static constexpr size_t kMaxWrites = 64;
    ssize_t receive(char* into, size_t size, SteadyClock::time_point) override
    {
        const size_t n = std::min(size, in_.size());
        std::memcpy(into, in_.data(), n);
        in_.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }

    std::string_view in_;
    std::string out_;
    size_t writes_ = 0;
};

}  // namespace

LoopbackServer::LoopbackServer()
{
    new_task_queue = [this] { return new ConnectionThreads(threads_); };
    // SO_REUSEADDR alone: a port in TIME_WAIT can be taken again, one someone listens on cannot (httplib's
    // default adds SO_REUSEPORT, which lets a second server listen beside the first).
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_keep_alive_max_count(kKeepAliveRequests);
    set_keep_alive_timeout(kIdleSeconds);
    set_read_timeout(kIdleSeconds);
    set_write_timeout(kIdleSeconds);
    set_payload_max_length(kMaxBody);
    set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!t_admission || t_admission->status == 0) return HandlerResponse::Unhandled;
        refusal(*t_admission, res);
        return HandlerResponse::Handled;
    });
    // A refused request that asked to send its body after a go-ahead gets the refusal instead.
    set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& res) {
        if (!t_admission || t_admission->status == 0) return 100;
        refusal(*t_admission, res);
        return t_admission->status;
    });
    set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
    });
    // Every answer but a success carries one line saying why.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content(std::string(status_line(res.status)) + "\n", "text/plain");
        return HandlerResponse::Handled;
    }));
}

uint16_t LoopbackServer::listen_on(uint16_t port, std::string& why)
{
    errno = 0;
    const int got = port == 0 ? bind_to_any_port("127.0.0.1") : bind_to_port("127.0.0.1", port) ? port : -1;
    if (got > 0 && got <= 65535) return static_cast<uint16_t>(got);
    const int err = errno;
    why = "cannot listen on 127.0.0.1:" + std::to_string(port);
    if (err == EADDRINUSE) why += ": the port is in use (another panel, or another program, listens on it)";
    else if (err != 0) why += std::string(": ") + std::strerror(err);
    return 0;
}

bool LoopbackServer::serve_connection(Connection& c)
{
    for (size_t n = 1; c.next_request(); ++n) {
        c.begin_request();
        Admission a;
        t_admission = &a;
        bool client_closes = false;
        const bool last = n >= kKeepAliveRequests;
        const bool answered = process_request(c, last, client_closes, [&a](httplib::Request& req) {
            a = admit(req);
            if (a.status == 0) {
                // A POST without a length has no body (httplib would read one until the client closes).
                if (req.method == "POST" && !req.has_header("Content-Length")) req.set_header("Content-Length", "0");
                return;
            }
            // Nothing of a refused request's body is read: the connection closes after the answer.
            req.headers.erase("Connection");
            req.headers.erase("Content-Length");
            req.headers.erase("Transfer-Encoding");
            req.set_header("Connection", "close");
            req.set_header("Content-Length", "0");
        });
        t_admission = nullptr;
        // Also closed after a request httplib refused on its own (a malformed line or header): what follows
        // it cannot be trusted to start a request.
        if (answered && (!a.checked || a.status != 0)) return true;
        if (!answered || client_closes || last) break;
    }
    return false;
}

bool LoopbackServer::process_and_close_socket(socket_t sock)
{
    if (t_over_capacity) {
        static constexpr char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\ntoo many connections open\n";
        (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        SocketConnection c(sock, svr_sock_);
        if (serve_connection(c)) {
            // The client may still be sending what was refused: take it in for a moment before closing, or
            // the close resets the connection and the client may lose the answer.
            ::shutdown(sock, SHUT_WR);
            const auto until = SteadyClock::now() + std::chrono::seconds(1);
            char sink[4096];
            size_t taken = 0;
            for (pollfd p{sock, POLLIN, 0}; taken < (1u << 20) && SteadyClock::now() < until && ::poll(&p, 1, 100) >= 0;) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
                if (n > 0) taken += static_cast<size_t>(n);
            }
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

std::string LoopbackServer::respond(std::string_view requests)
{
    MemoryConnection c(requests);
    (void)serve_connection(c);
    return c.out();
}

}  // namespace ksim
