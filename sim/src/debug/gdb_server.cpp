#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "debug/target_xml.h"

namespace ksim::debug {

namespace {
std::string errno_text() { return std::strerror(errno); }

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "addr,len" as hex numbers, 32-bit address.
bool addr_len(std::string_view s, uint32_t& addr, uint32_t& len)
{
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    const auto a = parse_hex(s.substr(0, comma)), l = parse_hex(s.substr(comma + 1));
    if (!a || !l || *a > 0xFFFF'FFFFull || *l > 0xFFFF'FFFFull) return false;
    addr = static_cast<uint32_t>(*a);
    len = static_cast<uint32_t>(*l);
    return true;
}

constexpr const char* kError = "E01";

// gdb's watchpoints: the Z/z packet type of each kind (Z2 write, Z3 read, Z4 access) and the name its stop
// reply gives the kind.
struct GdbWatch {
    char type;
    WatchKind kind;
    const char* stop_name;
};
constexpr GdbWatch kGdbWatches[] = {
    {'2', WatchKind::Write, "watch"},
    {'3', WatchKind::Read, "rwatch"},
    {'4', WatchKind::Access, "awatch"},
};
const GdbWatch* watch_of_type(char type)
{
    for (const GdbWatch& w : kGdbWatches)
        if (w.type == type) return &w;
    return nullptr;
}
const char* stop_name(WatchKind kind)
{
    for (const GdbWatch& w : kGdbWatches)
        if (w.kind == kind) return w.stop_name;
    return "watch";
}
}  // namespace

GdbServer::GdbServer(DebugTarget& target, uint16_t port, Log log) : target_(target), log_(std::move(log))
{
    if (!log_) log_ = [](std::string_view line) { std::fprintf(stderr, "gdb: %.*s\n", int(line.size()), line.data()); };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("gdb: socket: " + errno_text());
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // loopback only: the board is no network service
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listen_fd_, 1) < 0) {
        const std::string why = errno_text();
        ::close(listen_fd_);
        throw std::runtime_error("gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

GdbServer::~GdbServer()
{
    close_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void GdbServer::close_client()
{
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
}

void GdbServer::refuse_second()
{
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    log_("refused a second connection: one debugger at a time");
    ::close(fd);
}

GdbServer::Outcome GdbServer::serve()
{
    log_("listening on 127.0.0.1:" + std::to_string(port_));
    while (client_fd_ < 0) {
        client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_fd_ < 0 && errno != EINTR) throw std::runtime_error("gdb: accept: " + errno_text());
    }
    const int one = 1;
    ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log_("debugger connected");
    done_ = false;
    while (!done_) {
        const bool alive = running_ ? run_target() : pump(-1);
        if (!alive) {
            log_("connection lost; the run goes on without the debugger");
            target_.detach();
            running_ = false;
            outcome_ = Outcome::Lost;
            break;
        }
    }
    close_client();
    ::close(listen_fd_);
    listen_fd_ = -1;
    return outcome_;
}

bool GdbServer::pump(int timeout_ms)
{
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR;
    if (fds[1].revents & POLLIN) refuse_second();
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[4096];
    const ssize_t got = ::recv(client_fd_, buf, sizeof buf, 0);
    if (got <= 0) return got < 0 && (errno == EINTR || errno == EAGAIN);
    return handle_bytes(std::string_view(buf, static_cast<size_t>(got)));
}

// While the target runs a watcher thread reads the connection: Ctrl-C interrupts the target at once, other
// bytes wait until it has stopped. Only the watcher touches the socket meanwhile.
bool GdbServer::run_target()
{
    std::atomic<bool> stop{false}, lost{false};
    std::mutex m;
    std::string held;
    std::thread watcher([&] {
        while (!stop.load()) {
            pollfd fds[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[1].revents & POLLIN) refuse_second();
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::recv(client_fd_, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                lost = true;
                target_.interrupt();
                return;
            }
            const std::string_view bytes(buf, static_cast<size_t>(got));
            if (bytes.find('\x03') != std::string_view::npos) target_.interrupt();
            std::lock_guard g(m);
            held.append(bytes);
        }
    });
    std::optional<StopEvent> stopped;
    while (!stopped && !lost.load()) stopped = target_.resume(how_);
    stop = true;
    watcher.join();
    running_ = false;
    if (lost.load()) return false;
    if (stopped) {
        send(stop_reply(*stopped));
        if (stopped->kind == StopEvent::Kind::Exited) {
            outcome_ = Outcome::Exited;
            done_ = true;
        }
    }
    // Ctrl-C already did its work; the rest (acks, packets sent early) is handled now.
    std::string rest;
    for (const char c : held)
        if (c != '\x03') rest.push_back(c);
    return rest.empty() || handle_bytes(rest);
}

bool GdbServer::handle_bytes(std::string_view bytes)
{
    std::vector<RspEvent> events;
    reader_.feed(bytes, events);
    for (auto& e : events) {
        if (done_) break;
        switch (e.kind) {
        case RspEvent::Kind::Ack: break;
        case RspEvent::Kind::Nack:
            if (ack_mode_ && !last_sent_.empty()) send_raw(last_sent_);
            break;
        case RspEvent::Kind::BadChecksum:
            log_("dropped a packet with a bad checksum or encoding");
            if (ack_mode_) send_raw("-");
            break;
        case RspEvent::Kind::Overlong:
            log_("dropped a packet longer than " + std::to_string(kPacketSize) + " bytes");
            if (ack_mode_) send_raw("-");
            break;
        case RspEvent::Kind::Interrupt: break;   // the target is stopped already
        case RspEvent::Kind::Packet:
            if (ack_mode_) send_raw("+");
            handle(e.payload);
            if (running_) return run_target();
            break;
        }
    }
    return true;
}

void GdbServer::send_raw(const std::string& bytes)
{
    if (client_fd_ < 0) return;
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(client_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // the next read sees the connection gone
        off += static_cast<size_t>(n);
    }
}

void GdbServer::send(std::string_view payload)
{
    last_sent_ = frame(payload);
    send_raw(last_sent_);
}

std::string GdbServer::stop_reply(const StopEvent& e)
{
    char buf[16];
    if (e.kind == StopEvent::Kind::Exited) {
        std::snprintf(buf, sizeof buf, "W%02x", e.exit_code & 0xFF);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "T%02x", static_cast<unsigned>(e.signal));
    std::string r = buf;
    if (e.cause == StopEvent::Cause::Watchpoint) {
        std::snprintf(buf, sizeof buf, "%08x", e.watch_addr);
        r += std::string(stop_name(e.watch)) + ":" + buf + ";";
    } else if (e.cause == StopEvent::Cause::Breakpoint) {
        r += "hwbreak:;";
    }
    // The registers gdb wants first, saving it a round trip.
    for (const unsigned n : {13u, 14u, 15u})
        if (auto v = target_.read_register(n)) {
            std::snprintf(buf, sizeof buf, "%02x:", n);
            r += buf + le_hex(*v, 4) + ";";
        }
    return r;
}

void GdbServer::resume(Resume how)
{
    how_ = how;
    running_ = true;
}

void GdbServer::handle(const std::string& p)
{
    if (p.empty()) return send("");
    const char c = p[0];
    const std::string_view args = std::string_view(p).substr(1);
    switch (c) {
    case '?': return send(stop_reply(target_.stop_reason()));
    case 'g': return send(registers_all());
    case 'G': return send(write_registers_all(args));
    case 'p': {
        const auto n = parse_hex(args);
        if (!n || *n >= registers().size()) return send(kError);
        const auto v = target_.read_register(static_cast<unsigned>(*n));
        return send(v ? le_hex(*v, registers()[*n].bits / 8) : kError);
    }
    case 'P': {
        const auto eq = args.find('=');
        const auto n = parse_hex(args.substr(0, eq));
        if (eq == std::string_view::npos || !n || *n >= registers().size()) return send(kError);
        const auto v = parse_le_hex(args.substr(eq + 1), registers()[*n].bits / 8);
        return send(v && target_.write_register(static_cast<unsigned>(*n), *v) ? "OK" : kError);
    }
    case 'm': return send(read_memory(args));
    case 'M': return send(write_memory(args, false));
    case 'X': return send(write_memory(args, true));
    case 'Z':
    case 'z': return send(points(p));
    case 'c':
    case 'C': return resume(Resume::Continue);
    case 's':
    case 'S': return resume(Resume::Step);
    case 'H':   // thread selection and liveness: the one thread
    case 'T': return send("OK");
    case 'D':
        send("OK");
        log_("debugger detached; the run goes on");
        target_.detach();
        outcome_ = Outcome::Detached;
        done_ = true;
        return;
    case 'k':
        log_("killed by the debugger");
        outcome_ = Outcome::Killed;
        done_ = true;
        return;
    case 'q':
    case 'Q':
    case 'v':
        if (auto r = query(p)) send(*r);
        return;
    default: return send("");
    }
}

std::optional<std::string> GdbServer::query(const std::string& p)
{
    if (starts(p, "qSupported"))
    {
        char b[24];
        std::snprintf(b, sizeof b, "PacketSize=%zx", kPacketSize);
        return std::string(b) + ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;hwbreak+";
    }
    if (p == "QStartNoAckMode") {
        send("OK");
        ack_mode_ = false;
        return std::nullopt;   // already answered
    }
    if (starts(p, "qXfer:")) return xfer(std::string_view(p).substr(6));
    if (starts(p, "qRcmd,")) return monitor(std::string_view(p).substr(6));
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts(p, "qSymbol")) return "OK";
    if (p == "vCont?") return "vCont;c;C;s;S";
    if (starts(p, "vCont;")) {
        // All-stop with one thread: the first action decides.
        const char a = p.size() > 6 ? p[6] : '?';
        if (a == 'c' || a == 'C') resume(Resume::Continue);
        else if (a == 's' || a == 'S') resume(Resume::Step);
        else return kError;
        return std::nullopt;
    }
    if (starts(p, "vKill")) {
        send("OK");
        log_("killed by the debugger");
        outcome_ = Outcome::Killed;
        done_ = true;
        return std::nullopt;
    }
    return "";
}

std::string GdbServer::registers_all()
{
    std::string r;
    const auto regs = registers();
    for (unsigned n = 0; n < regs.size(); ++n) {
        const unsigned bytes = regs[n].bits / 8;
        const auto v = target_.read_register(n);
        r += v ? le_hex(*v, bytes) : std::string(2 * bytes, 'x');
    }
    return r;
}

std::string GdbServer::write_registers_all(std::string_view hex)
{
    const auto regs = registers();
    size_t off = 0;
    for (unsigned n = 0; n < regs.size() && off < hex.size(); ++n) {
        const unsigned bytes = regs[n].bits / 8;
        const auto chunk = hex.substr(off, 2 * bytes);
        off += 2 * bytes;
        if (chunk.find('x') != std::string_view::npos) continue;   // unavailable: left as it is
        const auto v = parse_le_hex(chunk, bytes);
        if (!v || !target_.write_register(n, *v)) return kError;
    }
    return "OK";
}

std::string GdbServer::read_memory(std::string_view args)
{
    uint32_t addr = 0, len = 0;
    if (!addr_len(args, addr, len)) return kError;
    len = std::min<uint32_t>(len, kPacketSize / 2 - 8);
    std::vector<uint8_t> bytes(len);
    if (!target_.read_memory(addr, bytes)) return kError;
    return to_hex(bytes);
}

std::string GdbServer::write_memory(std::string_view args, bool binary)
{
    const auto colon = args.find(':');
    uint32_t addr = 0, len = 0;
    if (colon == std::string_view::npos || !addr_len(args.substr(0, colon), addr, len)) return kError;
    const std::string_view data = args.substr(colon + 1);
    std::vector<uint8_t> bytes;
    if (binary) {
        bytes.assign(data.begin(), data.end());   // escapes were undone with the framing
    } else {
        auto v = from_hex(data);
        if (!v) return kError;
        bytes = std::move(*v);
    }
    if (bytes.size() != len) return kError;
    if (len == 0) return "OK";
    return target_.write_memory(addr, bytes) ? "OK" : kError;
}

std::string GdbServer::points(const std::string& p)
{
    // Z/z type,addr,kind
    const bool insert = p[0] == 'Z';
    if (p.size() < 3 || p[2] != ',') return kError;
    const char type = p[1];
    std::string_view rest = std::string_view(p).substr(3);
    rest = rest.substr(0, rest.find(';'));   // conditions and commands are gdb's to evaluate
    uint32_t addr = 0, kind = 0;
    if (!addr_len(rest, addr, kind)) return kError;
    if (type == '0' || type == '1') return target_.set_breakpoint(addr, insert) ? "OK" : kError;
    // A watchpoint's kind field is its length in bytes.
    if (const GdbWatch* w = watch_of_type(type)) return target_.set_watchpoint(w->kind, addr, kind, insert) ? "OK" : kError;
    return "";
}

std::string GdbServer::xfer(std::string_view args)
{
    // object:read:annex:offset,length
    std::string doc;
    std::string_view rest;
    if (starts(args, "features:read:")) {
        rest = args.substr(14);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos || rest.substr(0, colon) != "target.xml") return "E00";
        doc = target_xml();
        rest = rest.substr(colon + 1);
    } else if (starts(args, "memory-map:read::")) {
        rest = args.substr(17);
        doc = memory_map_xml();
    } else {
        return "";
    }
    uint32_t off = 0, len = 0;
    if (!addr_len(rest, off, len)) return kError;
    len = std::min<uint32_t>(len, kPacketSize - 16);
    if (off >= doc.size()) return "l";
    const std::string part = doc.substr(off, len);
    return (off + part.size() >= doc.size() ? "l" : "m") + part;
}

std::string GdbServer::monitor(std::string_view hex)
{
    const auto bytes = from_hex(hex);
    if (!bytes) return kError;
    const std::string cmd(bytes->begin(), bytes->end());
    const auto reply = target_.monitor(cmd);
    std::string text = reply.text;
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    // Console output in pieces that fit a packet.
    for (size_t off = 0; off < text.size(); off += kPacketSize / 4) {
        std::string out(1, 'O');
        out += to_hex(std::string_view(text).substr(off, kPacketSize / 4));
        send(out);
    }
    return reply.ok ? "OK" : kError;
}

}  // namespace ksim::debug
