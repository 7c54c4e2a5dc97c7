// The GDB remote protocol's framing and hex encodings, byte by byte.
#include "debug/rsp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ksim::debug {
namespace {

using Kind = RspEvent::Kind;

// A packet with the body exactly as given (no escaping), for encodings frame() would not produce.
std::string raw_packet(std::string_view body)
{
    // The checksum is the byte sum modulo 256 over the body as sent, so escape and run-length
    // characters count too: "0* " gives 0x30 + 0x2a + 0x20 = 0x7a.
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<uint8_t>(c);
    // Two hex digits and the terminator fit because the sum is masked to one byte.
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    std::string packet = "$";
    packet.append(body);
    packet += '#';
    packet += cs;
    return packet;
}

TEST(RspReader, SplitsTheStreamIntoItems)
{
    struct Case { const char* name; std::string bytes; std::vector<std::pair<Kind, std::string>> want; };
    // A run-length count is its character minus 29: a space (32) means 3 more, and \x01 falls
    // below zero. An escaped byte is XORed with 0x20, so }\x0a yields a literal '*' that starts no
    // run.
    const std::vector<Case> cases = {
        {"plain packet", "$g#67", {{Kind::Packet, "g"}}},
        {"acks, nack and Ctrl-C", "+-\x03", {{Kind::Ack, ""}, {Kind::Nack, ""}, {Kind::Interrupt, ""}}},
        {"wrong checksum", "$g#68", {{Kind::BadChecksum, ""}}},
        {"checksum not hex", "$g#6z", {{Kind::BadChecksum, ""}}},
        {"escaped bytes", frame("a$#}*b"), {{Kind::Packet, "a$#}*b"}}},
        {"run length: 0* is 0 and 3 more", raw_packet("0* "), {{Kind::Packet, "0000"}}},
        {"escape of a run-length count", raw_packet("x}\x0a"), {{Kind::Packet, "x*"}}},
        {"junk before a packet is dropped", "xyz$m0,4#fd", {{Kind::Packet, "m0,4"}}},
        {"restart inside a packet", "$ab$g#67", {{Kind::Packet, "g"}}},
        {"two packets in one read", "$g#67+$?#3f", {{Kind::Packet, "g"}, {Kind::Ack, ""}, {Kind::Packet, "?"}}},
        {"overlong", frame(std::string(40, 'q')), {{Kind::Overlong, ""}}},
        {"run length without a character before it", raw_packet("*  "), {{Kind::BadChecksum, ""}}},
        {"run length count out of range", raw_packet("0*\x01"), {{Kind::BadChecksum, ""}}},
    };
    for (const auto& c : cases) {
        // A fresh reader per case keeps an unfinished packet out of the next one. The limit of 32
        // is what makes the 40-character body overlong.
        RspReader r(32);
        std::vector<RspEvent> got;
        r.feed(c.bytes, got);
        // The sizes must match before the loop, which uses got's index on want.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.want[i].first) << c.name;
            EXPECT_EQ(got[i].payload, c.want[i].second) << c.name;
        }
    }
}

TEST(RspReader, TakesPacketsSplitAcrossReads)
{
    RspReader r(64);
    std::vector<RspEvent> got;
    const std::string f = frame("qSupported:xmlRegisters=arm");
    // One byte per call: the reader has to carry its framing state and partial payload from one
    // feed to the next, and only the closing checksum digit completes the event.
    for (const char c : f) r.feed(std::string_view(&c, 1), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "qSupported:xmlRegisters=arm");
}

TEST(RspHex, RoundTripsAndRejectsBadDigits)
{
    // Target order is least significant byte first, so 0x08000185 becomes 85 01 00 08.
    // parse_le_hex wants exactly the given byte count, whereas parse_hex reads the most
    // significant digit first.
    EXPECT_EQ(le_hex(0x08000185, 4), "85010008");
    EXPECT_EQ(parse_le_hex("85010008", 4), 0x08000185u);
    EXPECT_EQ(parse_le_hex("850100", 4), std::nullopt);
    EXPECT_EQ(from_hex("0g"), std::nullopt);
    EXPECT_EQ(from_hex("abc"), std::nullopt);
    EXPECT_EQ(parse_hex("20000010"), 0x20000010u);
    EXPECT_EQ(parse_hex(""), std::nullopt);
    // Seventeen digits need 68 bits, more than a uint64_t holds.
    EXPECT_EQ(parse_hex("12345678901234567"), std::nullopt);
}

}  // namespace
}  // namespace ksim::debug
