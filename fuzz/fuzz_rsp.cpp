// The GDB remote protocol on arbitrary byte streams: the packet reader fed the stream split at the points the
// input chooses (every split gives the items of the whole stream), its framing round trip, the hex decoders,
// and the server's packet handling over a scripted target on a loopback connection.
//
// Input: byte 0 is the number of splits (mod 8), one byte each for where they fall, then the stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "debug/gdb_server.h"
#include "debug/rsp.h"

namespace {

using namespace ksim::debug;

// Registers, 256 bytes of RAM and a sector of flash; every run stops after a few slices.
class ScriptedTarget final : public DebugTarget {
public:
    std::optional<uint64_t> read_register(unsigned n) override { return n < regs.size() ? std::optional<uint64_t>(regs[n]) : std::nullopt; }
    bool write_register(unsigned n, uint64_t v) override
    {
        if (n >= regs.size()) return false;
        regs[n] = v;
        return true;
    }
    bool read_memory(uint32_t addr, std::span<uint8_t> out) override
    {
        if (addr < kRam || addr - kRam > ram.size() || out.size() > ram.size() - (addr - kRam)) return false;
        std::copy_n(ram.begin() + (addr - kRam), out.size(), out.begin());
        return true;
    }
    bool write_memory(uint32_t addr, std::span<const uint8_t> in) override
    {
        if (addr < kRam || addr - kRam > ram.size() || in.size() > ram.size() - (addr - kRam)) return false;
        std::copy(in.begin(), in.end(), ram.begin() + (addr - kRam));
        return true;
    }
    bool erase_flash(uint32_t addr, uint32_t len) override { return addr == kFlash && len == flash.size(); }
    bool write_flash(uint32_t addr, std::span<const uint8_t> in) override
    {
        if (addr < kFlash || addr - kFlash > flash.size() || in.size() > flash.size() - (addr - kFlash)) return false;
        std::copy(in.begin(), in.end(), flash.begin() + (addr - kFlash));
        return true;
    }
    bool set_breakpoint(uint32_t, bool) override { return true; }
    bool set_watchpoint(ksim::WatchKind, uint32_t, uint32_t len, bool) override { return len > 0 && len <= 4; }
    // Backwards as well (bs, bc): a step or a reverse run stops at once, the first back at the start of the record.
    bool reversible() const override { return true; }
    std::optional<StopEvent> resume(Resume how) override
    {
        if (how == Resume::ReverseContinue) {
            StopEvent e = StopEvent::signalled(Signal::Trap);
            e.cause = StopEvent::Cause::HistoryBegin;
            return e;
        }
        if (how != Resume::Continue || ++slices % 3 == 0) return StopEvent::signalled(Signal::Trap);
        return std::nullopt;
    }
    void interrupt() override {}
    StopEvent stop_reason() const override { return StopEvent::signalled(Signal::Trap); }
    MonitorReply monitor(std::string_view cmd) override
    {
        using R = MonitorReply::Result;
        return {cmd == "time" ? R::Done : R::Unknown, std::string(cmd.substr(0, 64))};
    }
    void detach() override {}

    static constexpr uint32_t kRam = 0x2000'0000, kFlash = 0x0800'0000;
    std::array<uint64_t, 72> regs{};
    std::array<uint8_t, 256> ram{};
    std::array<uint8_t, 0x4000> flash{};
    unsigned slices = 0;
};

std::vector<std::string_view> split(std::string_view stream, std::string_view cuts)
{
    std::vector<size_t> at;
    for (const char c : cuts) at.push_back(stream.empty() ? 0 : static_cast<unsigned char>(c) * stream.size() / 256);
    std::sort(at.begin(), at.end());
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (const size_t a : at) {
        pieces.push_back(stream.substr(from, a - from));
        from = a;
    }
    pieces.push_back(stream.substr(from));
    return pieces;
}

void check_reader(std::string_view stream, const std::vector<std::string_view>& pieces)
{
    constexpr size_t kMax = 64;
    RspReader whole(kMax), parts(kMax);
    std::vector<RspEvent> a, b;
    whole.feed(stream, a);
    for (const auto p : pieces) parts.feed(p, b);
    if (a.size() != b.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) std::abort();
        if (a[i].kind != RspEvent::Kind::Packet) continue;
        // A packet's payload framed again reads back as itself.
        RspReader again(1 << 20);
        std::vector<RspEvent> c;
        again.feed(frame(a[i].payload), c);
        if (c.size() != 1 || c[0].kind != RspEvent::Kind::Packet || c[0].payload != a[i].payload) std::abort();
    }
    (void)decode_body(stream);
    (void)from_hex(stream);
    (void)parse_hex(stream.substr(0, 20));
    (void)parse_le_hex(stream.substr(0, 8), 4);
}

// The stream to a server as a debugger would send it, piece by piece, reading its replies meanwhile.
void check_server(const std::vector<std::string_view>& pieces)
{
    ScriptedTarget target;
    GdbServer server(target, 0, [](std::string_view) {});
    std::thread serving([&] { (void)server.serve(); });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer may interrupt the connect: the connection goes on, and connect again says how far it got.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno == EISCONN) break;
        if (errno == EINTR || errno == EALREADY) continue;
        std::fprintf(stderr, "connect to the server: %s\n", std::strerror(errno));
        std::abort();
    }
    const linger reset{1, 0};   // closed with a reset: no TIME_WAIT left behind by each input
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // A debugger's first byte (anything else is refused and the server listens on), then the pieces, one write
    // each as far as the connection takes it.
    std::vector<std::string> out{"+"};
    for (const auto p : pieces) out.emplace_back(p);
    size_t piece = 0, sent = 0;
    bool closed_write = false;
    char buf[65536];
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (closed_write ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR) continue;   // libFuzzer's timer
        if (ready <= 0) {
            std::fprintf(stderr, "the server sent nothing for 10 s, nor closed the connection\n");
            std::abort();
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
        if (!closed_write && (p.revents & POLLOUT)) {
            const std::string& o = out[piece];
            const ssize_t n = o.size() == sent ? 0 : ::send(fd, o.data() + sent, o.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            if (sent == o.size()) {
                sent = 0;
                closed_write = ++piece == out.size();
            }
            if (n < 0) closed_write = true;
            // The end of the stream: the server takes it as a lost debugger.
            if (closed_write) ::shutdown(fd, SHUT_WR);
        }
    }
    ::close(fd);
    serving.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t cuts = std::min<size_t>(static_cast<unsigned char>(in[0]) % 8, size - 1);
    const std::string_view stream = in.substr(1 + cuts);
    const auto pieces = split(stream, in.substr(1, cuts));
    check_reader(stream, pieces);
    if (stream.size() <= 4096) check_server(pieces);
    return 0;
}
