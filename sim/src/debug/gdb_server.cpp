#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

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
    for (auto& r : refusals_) r.thread.join();
}

void GdbServer::close_client()
{
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
}

namespace {
// The protocol's first byte from a debugger: an ack, a packet or Ctrl-C.
bool protocol_start(char c) { return c == '+' || c == '-' || c == '$' || c == '\x03'; }

// The start of what a client sent, printable, for a log line.
std::string shown(std::string_view bytes)
{
    std::string s;
    for (const char c : bytes.substr(0, 40)) {
        if (c == '\r' || c == '\n') break;
        if (c >= 0x20 && c < 0x7F) {
            s.push_back(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
            s += b;
        }
    }
    return s;
}

// The first bytes of a new connection, waiting up to `ms`; empty if none came (or the client left).
std::string first_bytes(int fd, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
}

// A second debugger: every packet it sends is answered with the reason, until it gives up (or falls silent for a
// second, or 3 s pass), then the connection closes. The list of threads is empty rather than an error, which
// lldb-14 would ask for again for ever; gdb shows the reason at its first packet.
void tell_busy(int fd)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    RspReader reader(GdbServer::kPacketSize);
    const std::string busy = frame("E.busy: a debugger is attached already (one at a time)");
    for (bool first = true; std::chrono::steady_clock::now() < until; first = false) {
        const std::string got = first_bytes(fd, 1000);
        if (got.empty() || (first && !protocol_start(got[0]))) break;
        std::vector<RspEvent> events;
        reader.feed(got, events);
        for (const auto& e : events) {
            if (e.kind != RspEvent::Kind::Packet) continue;
            const std::string reply = e.payload.starts_with("qfThreadInfo") || e.payload.starts_with("qsThreadInfo") ? frame("l") : busy;
            (void)::send(fd, "+", 1, MSG_NOSIGNAL);
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    // What the client sent last is read before the close, so that its system does not reset the connection
    // and drop the replies.
    ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 16 && !first_bytes(fd, 200).empty(); ++i) {}
    ::close(fd);
}
}  // namespace

void GdbServer::refuse_second()
{
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    log_("refused a second connection: one debugger at a time");
    // Threads that have told their client are gone; a few at a time at most, the rest closed at once.
    std::erase_if(refusals_, [](Refusal& r) {
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
    });
    if (refusals_.size() >= 4) {
        ::close(fd);
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    refusals_.push_back({std::thread([fd, done] {
                             tell_busy(fd);
                             done->store(true);
                         }),
                         done});
}

bool GdbServer::accept_client()
{
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EINTR && errno != ECONNABORTED) throw std::runtime_error("gdb: accept: " + errno_text());
        return false;
    }
    // Only a debugger's bytes are taken: the body of an HTTP request from a web page (sent to this port by
    // the browser) holds packets as well.
    const std::string first = first_bytes(fd, kGreetingMs);
    if (first.empty() || !protocol_start(first[0])) {
        log_(first.empty() ? "refused a connection that sent nothing within " + std::to_string(kGreetingMs / 1000) + " s"
                           : "refused a connection that does not speak the GDB remote protocol (it began \"" +
                                 shown(first) + "\")");
        ::close(fd);
        return false;
    }
    client_fd_ = fd;
    const int one = 1;
    ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log_("debugger connected");
    take(first);
    return true;
}

GdbServer::Outcome GdbServer::serve()
{
    log_("listening on 127.0.0.1:" + std::to_string(port_));
    while (!accept_client()) {}
    done_ = false;
    while (!done_) {
        const bool alive = pending_.empty() ? read_some(-1) : handle_next();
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

void GdbServer::take(std::string_view bytes)
{
    std::vector<RspEvent> events;
    reader_.feed(bytes, events);
    for (auto& e : events) pending_.push_back(std::move(e));
}

bool GdbServer::read_some(int timeout_ms)
{
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR;
    if (fds[1].revents & POLLIN) refuse_second();
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[4096];
    const ssize_t got = ::recv(client_fd_, buf, sizeof buf, 0);
    if (got <= 0) return got < 0 && (errno == EINTR || errno == EAGAIN);
    take(std::string_view(buf, static_cast<size_t>(got)));
    return true;
}

// While the target runs a watcher thread reads the connection: Ctrl-C interrupts the target at once, other
// items wait in the queue until it has stopped. Only the watcher touches the socket and the queue meanwhile.
bool GdbServer::run_target()
{
    // A Ctrl-C that came in the same read as the packet that resumed (a client with Nagle on) stops it too.
    const auto ctrl_c = [](const RspEvent& e) { return e.kind == RspEvent::Kind::Interrupt; };
    if (std::find_if(pending_.begin(), pending_.end(), ctrl_c) != pending_.end()) {
        std::erase_if(pending_, ctrl_c);
        target_.interrupt();
    }
    std::atomic<bool> stop{false}, lost{false};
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
            std::vector<RspEvent> events;
            reader_.feed(std::string_view(buf, static_cast<size_t>(got)), events);
            for (auto& e : events) {
                if (e.kind == RspEvent::Kind::Interrupt) target_.interrupt();
                else pending_.push_back(std::move(e));
            }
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
    return true;
}

bool GdbServer::handle_next()
{
    const RspEvent e = std::move(pending_.front());
    pending_.pop_front();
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
    } else if (e.cause == StopEvent::Cause::HistoryBegin) {
        r += "replaylog:begin;";   // gdb: "No more reverse-execution history."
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
    case 'b':
        // Backwards: `bs` a step, `bc` a continue; not a packet of a target that cannot go back.
        if (!target_.reversible() || (p != "bs" && p != "bc")) return send("");
        return resume(p == "bs" ? Resume::ReverseStep : Resume::ReverseContinue);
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
        return std::string(b) + ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;hwbreak+" +
               (target_.reversible() ? ";ReverseStep+;ReverseContinue+" : "");
    }
    if (p == "QStartNoAckMode") {
        send("OK");
        ack_mode_ = false;
        return std::nullopt;   // already answered
    }
    if (starts(p, "qXfer:")) return xfer(std::string_view(p).substr(6));
    if (starts(p, "qRcmd,")) return monitor(std::string_view(p).substr(6));
    if (starts(p, "qMemoryRegionInfo:")) return memory_region(std::string_view(p).substr(18));
    if (starts(p, "vFlash")) return flash(p);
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
    // A range past the top of the address space would wrap around to address 0.
    if (uint64_t{addr} + kind > uint64_t{1} << 32) return kError;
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
    // A command the board does not know is answered with the text that says so: an error reply would make gdb
    // report a protocol error on top of it. One that failed is an error.
    return reply.result == DebugTarget::MonitorReply::Result::Failed ? kError : "OK";
}

std::string GdbServer::memory_region(std::string_view args)
{
    const auto addr = parse_hex(args);
    if (!addr || *addr > 0xFFFF'FFFFull) return kError;
    return memory_region_info(static_cast<uint32_t>(*addr));
}

namespace {
// Every byte of [addr, addr + len) in flash; with `sectors`, the range starts and ends on sector bounds.
bool in_flash(uint32_t addr, uint64_t len, bool sectors)
{
    const uint64_t end = uint64_t{addr} + len;
    for (uint64_t a = addr; a < end;) {
        const MemoryRegion* r = region_at(static_cast<uint32_t>(a));
        if (!r || r->kind != MemoryRegion::Kind::Flash) return false;
        if (sectors && (a - r->start) % r->block) return false;
        a = sectors ? a + r->block : r->end();
        if (sectors && a > end) return false;
    }
    return len > 0;
}
}  // namespace

// gdb's `load` into flash: vFlashErase:addr,len for whole sectors, vFlashWrite:addr:bytes, vFlashDone.
std::string GdbServer::flash(const std::string& p)
{
    if (starts(p, "vFlashErase:")) {
        uint32_t addr = 0, len = 0;
        if (!addr_len(std::string_view(p).substr(12), addr, len) || !in_flash(addr, len, true)) return kError;
        return target_.erase_flash(addr, len) ? "OK" : kError;
    }
    if (starts(p, "vFlashWrite:")) {
        const std::string_view args = std::string_view(p).substr(12);
        const auto colon = args.find(':');
        const auto addr = colon == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, colon));
        if (!addr || *addr > 0xFFFF'FFFFull) return kError;
        const std::string_view data = args.substr(colon + 1);   // binary, its escapes undone with the framing
        if (!in_flash(static_cast<uint32_t>(*addr), data.size(), false)) return "E.memtype";
        flash_bytes_ += data.size();
        return target_.write_flash(static_cast<uint32_t>(*addr),
                                   std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
                   ? "OK"
                   : kError;
    }
    if (p == "vFlashDone") {
        target_.flash_done();
        log_("flash programmed (" + std::to_string(flash_bytes_) + " bytes); `monitor reset` runs the new image");
        flash_bytes_ = 0;
        return "OK";
    }
    return "";
}

}  // namespace ksim::debug
