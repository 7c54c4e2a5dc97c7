// The GDB server against a scripted target, over a real loopback connection.
#include "debug/gdb_server.h"
#include "debug/target_xml.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace ksim::debug {
namespace {

using Kind = RspEvent::Kind;

// Registers and 256 bytes of RAM at 0x20000000; a continue runs `slices_to_stop` slices, then stops with
// `next_stop`.
class FakeTarget : public DebugTarget {
public:
    FakeTarget() { regs.fill(0); regs[15] = 0x0800'0100; }
    std::optional<uint64_t> read_register(unsigned n) override
    {
        if (n >= regs.size()) return std::nullopt;
        return regs[n];
    }
    bool write_register(unsigned n, uint64_t v) override
    {
        if (n >= regs.size()) return false;
        regs[n] = v;
        return true;
    }
    bool read_memory(uint32_t addr, std::span<uint8_t> out) override
    {
        if (addr < kRam || addr - kRam + out.size() > ram.size()) return false;
        std::copy_n(ram.begin() + (addr - kRam), out.size(), out.begin());
        return true;
    }
    bool write_memory(uint32_t addr, std::span<const uint8_t> in) override
    {
        if (addr < kRam || addr - kRam + in.size() > ram.size()) return false;
        std::copy(in.begin(), in.end(), ram.begin() + (addr - kRam));
        return true;
    }
    bool set_breakpoint(uint32_t addr, bool insert) override
    {
        if (insert) breaks.insert(addr);
        else breaks.erase(addr);
        return true;
    }
    bool set_watchpoint(WatchKind kind, uint32_t addr, uint32_t len, bool insert) override
    {
        if (len == 0 || len > 4) return false;
        if (insert) watches[addr] = kind;
        else watches.erase(addr);
        return true;
    }
    void interrupt() override { interrupted = true; }
    std::optional<StopEvent> resume(Resume how) override
    {
        ++slices;
        if (interrupted.exchange(false)) return StopEvent::signalled(Signal::Int);
        if (how == Resume::Step) {
            regs[15] += 2;
            return StopEvent::signalled(Signal::Trap);
        }
        if (slices_to_stop == 0) return std::nullopt;   // runs until interrupted
        if (--slices_to_stop > 0) return std::nullopt;
        return next_stop;
    }
    StopEvent stop_reason() const override { return StopEvent::signalled(Signal::Trap); }
    MonitorReply monitor(std::string_view cmd) override
    {
        if (cmd == "time") return {true, "0.5 s"};
        return {false, "unknown command '" + std::string(cmd) + "'"};
    }
    void detach() override
    {
        detached = true;
        breaks.clear();
        watches.clear();
    }

    static constexpr uint32_t kRam = 0x2000'0000;
    std::array<uint64_t, 40> regs{};
    std::array<uint8_t, 256> ram{};
    std::set<uint32_t> breaks;
    std::map<uint32_t, WatchKind> watches;
    int slices_to_stop = 1;
    std::atomic<int> slices = 0;
    std::atomic<bool> interrupted = false;
    StopEvent next_stop = StopEvent::signalled(Signal::Trap);
    bool detached = false;
};

// A debugger's end of the connection: packets out, replies in, acks as the mode says.
class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void raw(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Next packet from the server (acked in ack mode); "<closed>" if the connection ended, "<timeout>".
    std::string packet()
    {
        std::vector<RspEvent> ev;
        while (true) {
            while (!pending_.empty()) {
                RspEvent e = std::move(pending_.front());
                pending_.erase(pending_.begin());
                if (e.kind == Kind::Ack) ++acks;
                if (e.kind == Kind::Nack) ++nacks;
                if (e.kind != Kind::Packet) continue;
                if (ack) raw("+");
                return e.payload;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            reader_.feed(std::string_view(buf, size_t(n)), pending_);
        }
    }
    std::string ask(const std::string& payload)
    {
        raw(frame(payload));
        return packet();
    }
    bool connected = false;
    bool ack = true;
    int acks = 0, nacks = 0;

private:
    int fd_ = -1;
    RspReader reader_{1 << 20};
    std::vector<RspEvent> pending_;
};

struct Session {
    Session() : server(target, 0, [this](std::string_view l) { std::lock_guard g(m); log.emplace_back(l); })
    {
        thread = std::thread([this] { outcome = server.serve(); });
    }
    ~Session()
    {
        if (thread.joinable()) thread.join();
    }
    GdbServer::Outcome finish()
    {
        thread.join();
        return outcome;
    }
    bool logged(std::string_view what)
    {
        std::lock_guard g(m);
        for (const auto& l : log)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
    FakeTarget target;
    std::mutex m;
    std::vector<std::string> log;
    GdbServer server;
    GdbServer::Outcome outcome{};
    std::thread thread;
};

TEST(GdbServer, AnswersTheQueriesGdbStartsWith)
{
    Session s;
    Client c(s.server.port());
    ASSERT_TRUE(c.connected);
    const std::string sup = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    for (const char* f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+", "QStartNoAckMode+"})
        EXPECT_NE(sup.find(f), std::string::npos) << f;
    EXPECT_GE(c.acks, 1);
    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.ack = false;

    // The target description read in small pieces is the whole document.
    std::string xml;
    for (int i = 0; i < 1000; ++i) {
        char q[64];
        std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,40", xml.size());
        const std::string r = c.ask(q);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'l' || r[0] == 'm') << r;
        ASSERT_LE(r.size(), 1u + 0x40);
        xml += r.substr(1);
        if (r[0] == 'l') break;
    }
    EXPECT_EQ(xml, target_xml());
    EXPECT_EQ(c.ask("qXfer:features:read:other.xml:0,100"), "E00");
    EXPECT_EQ(c.ask("qXfer:memory-map:read::0,3000"), "l" + memory_map_xml());
    EXPECT_EQ(c.ask("?").substr(0, 3), "T05");
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_EQ(c.ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(c.ask("qSomethingNew"), "");   // unsupported: the empty reply
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
    EXPECT_TRUE(s.target.detached);
}

TEST(GdbServer, ReadsAndWritesRegistersAndMemory)
{
    Session s;
    Client c(s.server.port());
    s.target.regs[0] = 0x11223344;
    s.target.regs[17] = 0x3ff0'0000'0000'0000ull;   // d0 = 1.0
    const std::string g = c.ask("g");
    size_t bytes = 0;
    for (const auto& r : registers()) bytes += r.bits / 8;
    ASSERT_EQ(g.size(), 2 * bytes);
    EXPECT_EQ(g.substr(0, 8), "44332211");
    EXPECT_EQ(g.substr(15 * 8, 8), "00010008");                   // pc
    EXPECT_EQ(g.substr(17 * 8, 16), "000000000000f03f");         // d0 after r0-r15 and xpsr
    EXPECT_EQ(c.ask("p11"), "000000000000f03f");
    EXPECT_EQ(c.ask("P0=78563412"), "OK");
    EXPECT_EQ(s.target.regs[0], 0x12345678u);
    EXPECT_EQ(c.ask("p28"), "E01");                               // beyond the description
    EXPECT_EQ(c.ask("P0=7856"), "E01");                           // too short for the register

    EXPECT_EQ(c.ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(c.ask("m20000010,4"), "deadbeef");
    EXPECT_EQ(c.ask("X20000014,3:a}\x03#"), "E01");             // length does not match the data
    EXPECT_EQ(c.ask("X20000014,4:#}$*"), "OK");                  // binary: every byte the framing escapes
    EXPECT_EQ(c.ask("m20000014,4"), "237d242a");
    EXPECT_EQ(c.ask("m10000000,4"), "E01");                       // nothing mapped there
    EXPECT_EQ(c.ask("m20000000"), "E01");                         // malformed
    EXPECT_EQ(c.ask("Mzz,1:00"), "E01");
    EXPECT_EQ(c.ask("k"), "<closed>");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Killed);
}

TEST(GdbServer, BreakpointsWatchpointsAndStopReplies)
{
    Session s;
    Client c(s.server.port());
    EXPECT_EQ(c.ask("Z1,8000200,2"), "OK");
    EXPECT_EQ(c.ask("Z0,8000300,2"), "OK");
    EXPECT_EQ(s.target.breaks, (std::set<uint32_t>{0x0800'0200, 0x0800'0300}));
    EXPECT_EQ(c.ask("z0,8000300,2"), "OK");
    EXPECT_EQ(s.target.breaks, (std::set<uint32_t>{0x0800'0200}));
    EXPECT_EQ(c.ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(c.ask("Z3,20000020,4"), "OK");
    EXPECT_EQ(c.ask("Z4,20000030,4"), "OK");
    EXPECT_EQ(c.ask("Z2,20000040,8"), "E01");   // the target refuses
    EXPECT_EQ(c.ask("Z9,20000040,4"), "");      // no such kind
    EXPECT_EQ(s.target.watches.size(), 3u);
    EXPECT_EQ(s.target.watches[0x2000'0020], WatchKind::Read);

    s.target.next_stop = StopEvent::signalled(Signal::Trap);
    s.target.next_stop.cause = StopEvent::Cause::Watchpoint;
    s.target.next_stop.watch = WatchKind::Access;
    s.target.next_stop.watch_addr = 0x2000'0030;
    s.target.slices_to_stop = 3;
    const std::string stop = c.ask("c");
    EXPECT_EQ(stop.substr(0, 22), "T05awatch:20000030;0d:");
    EXPECT_NE(stop.find(";0f:00010008;"), std::string::npos);
    EXPECT_EQ(s.target.slices, 3);

    s.target.next_stop = StopEvent::signalled(Signal::Segv);
    s.target.slices_to_stop = 1;
    EXPECT_EQ(c.ask("vCont;c").substr(0, 3), "T0b");
    EXPECT_EQ(c.ask("vCont;s:1;c").substr(0, 3), "T05");
    EXPECT_EQ(s.target.regs[15], 0x0800'0102u);

    s.target.next_stop = StopEvent::exited(0);
    s.target.slices_to_stop = 2;
    EXPECT_EQ(c.ask("C0b"), "W00");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Exited);
}

// gdb numbers its watchpoints write 2, read 3, access 4, and names them watch, rwatch, awatch in a stop reply;
// the core's kinds are numbered otherwise.
TEST(GdbServer, WatchpointKindsKeepGdbsNumbering)
{
    struct Case {
        const char* insert;
        const char* remove;
        uint32_t addr;
        WatchKind kind;
        const char* reply;
    };
    const Case cases[] = {
        {"Z2,20000040,4", "z2,20000040,4", 0x2000'0040, WatchKind::Write, "T05watch:20000040;"},
        {"Z3,20000050,4", "z3,20000050,4", 0x2000'0050, WatchKind::Read, "T05rwatch:20000050;"},
        {"Z4,20000060,4", "z4,20000060,4", 0x2000'0060, WatchKind::Access, "T05awatch:20000060;"},
    };
    Session s;
    Client c(s.server.port());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.insert);
        EXPECT_EQ(c.ask(k.insert), "OK");
        ASSERT_EQ(s.target.watches.count(k.addr), 1u);
        EXPECT_EQ(s.target.watches[k.addr], k.kind);

        s.target.next_stop = StopEvent::signalled(Signal::Trap);
        s.target.next_stop.cause = StopEvent::Cause::Watchpoint;
        s.target.next_stop.watch = k.kind;
        s.target.next_stop.watch_addr = k.addr;
        s.target.slices_to_stop = 1;
        const std::string stop = c.ask("c");
        EXPECT_EQ(stop.substr(0, std::strlen(k.reply)), k.reply) << stop;

        EXPECT_EQ(c.ask(k.remove), "OK");
        EXPECT_EQ(s.target.watches.count(k.addr), 0u);
    }
    EXPECT_EQ(c.ask("k"), "<closed>");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Killed);
}

TEST(GdbServer, CtrlCStopsARunningTarget)
{
    Session s;
    Client c(s.server.port());
    s.target.slices_to_stop = 0;   // runs for ever
    c.raw(frame("c"));
    while (s.target.slices < 100) std::this_thread::yield();
    c.raw("\x03");
    const std::string stop = c.packet();
    EXPECT_EQ(stop.substr(0, 3), "T02");
    EXPECT_EQ(c.ask("m20000000,1"), "00");   // halted and answering again
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Detached);
}

TEST(GdbServer, BadPacketsLostConnectionsAndSecondClients)
{
    Session s;
    Client c(s.server.port());
    c.raw("$g#00");                          // bad checksum: nacked, nothing else
    c.raw(frame(std::string(GdbServer::kPacketSize + 10, 'M')));
    EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view("time"))), "O" + to_hex(std::string_view("0.5 s\n")));
    EXPECT_EQ(c.packet(), "OK");
    EXPECT_EQ(c.nacks, 2);
    EXPECT_TRUE(s.logged("bad checksum"));
    EXPECT_TRUE(s.logged("longer than"));
    EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view("bogus"))).substr(0, 1), "O");
    EXPECT_EQ(c.packet(), "E01");
    EXPECT_EQ(c.ask("qRcmd,zz"), "E01");

    // A nack makes the server send its last reply again.
    c.raw("-");
    EXPECT_EQ(c.packet(), "E01");

    Client second(s.server.port());
    EXPECT_EQ(second.packet(), "<closed>");
    EXPECT_TRUE(s.logged("one debugger at a time"));
    EXPECT_EQ(c.ask("m20000000,2"), "0000");   // the first one still works

    s.target.breaks.insert(0x0800'0000);
    c.close();
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Lost);
    EXPECT_TRUE(s.target.detached);
    EXPECT_TRUE(s.target.breaks.empty());
    EXPECT_TRUE(s.logged("connection lost"));
}

TEST(GdbServer, LosingTheDebuggerWhileTheTargetRunsDetachesIt)
{
    Session s;
    Client c(s.server.port());
    EXPECT_EQ(c.ask("Z1,8000200,2"), "OK");
    s.target.slices_to_stop = 0;   // runs until stopped
    c.raw(frame("c"));
    while (s.target.slices < 10) std::this_thread::yield();
    Client second(s.server.port());   // refused while the first one's target runs
    EXPECT_EQ(second.packet(), "<closed>");
    c.close();
    EXPECT_EQ(s.finish(), GdbServer::Outcome::Lost);
    EXPECT_TRUE(s.target.detached);
    EXPECT_TRUE(s.target.breaks.empty());
    EXPECT_TRUE(s.logged("one debugger at a time"));
}

TEST(GdbServer, RefusesAPortInUse)
{
    FakeTarget t;
    GdbServer first(t, 0, [](std::string_view) {});
    EXPECT_THROW(GdbServer(t, first.port(), [](std::string_view) {}), std::runtime_error);
}

}  // namespace
}  // namespace ksim::debug
