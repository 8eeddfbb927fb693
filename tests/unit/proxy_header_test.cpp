// The PROXY protocol header: the exact bytes built for a remote, the
// verdicts on what a balancer may send, and the read from a real socket.

#include "relay/proxy_header.h"

#include "relay/addresses.h"
#include "relay/networks.h"
#include "support/accepted_client.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

/// Bytes from hexadecimal pairs; blanks between them are for the reader.
std::string Hex(std::string_view text) {
  // Digits must come in unbroken pairs, since the step below reads text[i] and text[i + 1]
  // together. "21 11 000C" gives the four bytes 21, 11, 00 and 0C; a blank inside a pair or an odd
  // digit at the end would break the reading.
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    // The shift binds tighter than the |, so "DC" becomes 13 << 4 | 12 = 220. The cast keeps the
    // bit pattern where char is signed.
    bytes += static_cast<char>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1]));
    // Passes the pair's second digit; the loop's own step passes the first.
    ++i;
  }
  return bytes;
}

/// The version 2 signature, as the protocol document writes it.
const std::string kSignature = Hex("0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A");

// Turns address text from the tables into an IpAddress, so that a case is written as text and
// compared as a value. Text that is neither form records a test failure and yields a default
// address. EXPECT is used because gtest's ASSERT macros return without a value and so do not fit a
// function that returns one.
IpAddress Address(const char* text) {
  if (auto v6 = ParseIPv6(text)) return *v6;
  auto v4 = ParseDottedQuad(text);
  EXPECT_TRUE(v4) << text;
  return v4.value_or(IpAddress{});
}

// The port is an ordinary number here. The version 2 cases spell it high byte first: 56324 is DC
// 04 and 443 is 01 BB.
SocketEndpoint Endpoint(const char* address, std::uint16_t port) { return {Address(address), port}; }

// One header to build and the exact bytes it must give. A std::string holds them because version 2
// headers contain NUL bytes, at which a C string would end.
struct BuildCase {
  ProxyVersion version;
  SocketEndpoint source;
  SocketEndpoint destination;
  std::string bytes;
};

// Checks the builder twice over: against bytes written out by hand, then by feeding its output to
// ParseProxyHeader. The round trip alone would miss an error that both sides share.
TEST(ProxyHeaderBuild, GivesTheProtocolsBytesForIPv4AndIPv6ClientsInBothVersions) {
  // 39 characters, the longest IPv6 text in groups. A TCP6 line with two of them has 11 + 39 + 1 +
  // 39 + 12 + 2 = 104 bytes.
  const std::string ones = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // In the version 2 cases the two bytes after 21 11 or 21 21 are the length of what follows: 000C
  // is 12 = 4 + 4 + 2 + 2 for IPv4, and 0024 is 36 = 16 + 16 + 2 + 2 for IPv6. Where the two
  // families differ the length is 0, so that header is its 16 fixed bytes and carries no address.
  const BuildCase cases[] = {
      // The document's example line, and its longest TCP4 and TCP6 lines
      // (56 and 104 bytes).
      {ProxyVersion::V1, Endpoint("192.168.0.1", 56324), Endpoint("192.168.0.11", 443),
       "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
      {ProxyVersion::V1, Endpoint("255.255.255.255", 65535), Endpoint("255.255.255.255", 65535),
       "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n"},
      {ProxyVersion::V1, Endpoint(ones.c_str(), 65535), Endpoint(ones.c_str(), 65535),
       "PROXY TCP6 " + ones + " " + ones + " 65535 65535\r\n"},
      {ProxyVersion::V1, Endpoint("0.0.0.0", 0), Endpoint("127.0.0.1", 80), "PROXY TCP4 0.0.0.0 127.0.0.1 0 80\r\n"},
      {ProxyVersion::V1, Endpoint("::1", 40000), Endpoint("2001:db8::10", 8080),
       "PROXY TCP6 ::1 2001:db8::10 40000 8080\r\n"},
      // Groups of hexadecimal digits only, even where the usual text would
      // end in dotted form.
      {ProxyVersion::V1, Endpoint("::ffff:127.0.0.7", 1), Endpoint("::ffff:127.1.0.1", 2),
       "PROXY TCP6 ::ffff:7f00:7 ::ffff:7f01:1 1 2\r\n"},
      // Two families cannot share one line.
      {ProxyVersion::V1, Endpoint("127.0.0.1", 1), Endpoint("::1", 2), "PROXY UNKNOWN\r\n"},

      {ProxyVersion::V2, Endpoint("192.168.0.1", 56324), Endpoint("192.168.0.11", 443),
       kSignature + Hex("21 11 000C  C0A80001 C0A8000B  DC04 01BB")},
      {ProxyVersion::V2, Endpoint("127.0.0.7", 1), Endpoint("127.255.0.1", 65535),
       kSignature + Hex("21 11 000C  7F000007 7FFF0001  0001 FFFF")},
      {ProxyVersion::V2, Endpoint("2001:db8::1", 56324), Endpoint("::1", 443),
       kSignature + Hex("21 21 0024  20010DB8000000000000000000000001 00000000000000000000000000000001  DC04 01BB")},
      {ProxyVersion::V2, Endpoint("::1", 0), Endpoint("::", 0),
       kSignature + Hex("21 21 0024  00000000000000000000000000000001 00000000000000000000000000000000  0000 0000")},
      {ProxyVersion::V2, Endpoint("127.0.0.1", 1), Endpoint("::1", 2), kSignature + Hex("21 00 0000")},
  };
  for (const BuildCase& c : cases) {
    // The cases carry no names, so a failure is labelled with the source address and the version
    // instead.
    SCOPED_TRACE(FormatIpAddress(c.source.address) + " v" + std::to_string(static_cast<int>(c.version)));
    const std::string built = BuildProxyHeader(c.version, c.source, c.destination);
    // Comparing strings covers the length and any NUL bytes inside, not just the text up to the
    // first NUL.
    EXPECT_EQ(built, c.bytes);

    // What is built reads back as what it was built from.
    const ProxyParse parse = ParseProxyHeader(built + "client bytes");
    // Stops here on any other status, as the checks below read fields of a completed parse.
    ASSERT_EQ(parse.status, ProxyParseStatus::Complete) << parse.reason;
    // The parsed text went on with "client bytes"; the length must not count them, or a caller
    // would drop the start of the client's data.
    EXPECT_EQ(parse.length, built.size());
    EXPECT_EQ(parse.header.version, c.version);
    // A header for mixed families names no addresses, so the endpoints cannot come back from it.
    // The command must say so, and the endpoint checks are skipped.
    if (c.source.address.family != c.destination.address.family) {
      EXPECT_EQ(parse.header.command, ProxyCommand::Unknown);
      continue;
    }
    EXPECT_EQ(parse.header.command, ProxyCommand::Proxy);
    EXPECT_EQ(parse.header.source, c.source);
    EXPECT_EQ(parse.header.destination, c.destination);
  }
}

/// A version 2 header: the signature, then the given bytes in hexadecimal.
std::string V2(std::string_view hex) { return kSignature + Hex(hex); }

// A valid header with the verdict expected for it. The input may go on past the header, which is
// why the header's length is given separately.
struct GoodCase {
  const char* name;
  std::string input;
  std::size_t length;  ///< of the header, client bytes after it not counted
  ProxyVersion version;
  ProxyCommand command;
  // Left at their defaults where the command is not Proxy; the parse test moves on before
  // comparing them in that case.
  SocketEndpoint source{};
  SocketEndpoint destination{};
};

// Shared by two tests: one parses each input whole, the other cuts it at every byte of its header.
// A case added here is therefore checked both ways.
std::vector<GoodCase> GoodHeaders() {
  const std::string ones = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::string v4Block = "C0A80001 C0A8000B DC04 01BB";
  const SocketEndpoint client = Endpoint("192.168.0.1", 56324);
  const SocketEndpoint server = Endpoint("192.168.0.11", 443);
  // A version 2 length is 16 fixed bytes plus the declared length. For the TLV case 001C is 28 =
  // 12 of addresses + 6 + 7 + 3, where each TLV takes three bytes for type and length before its
  // value, so the header ends at 16 + 28 = 44. For the AF_UNIX case 00D8 is 216, which gives 232.
  return {
      {"the document's line before an HTTP request",
       "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nGET / HTTP/1.1\r\nHost: 192.168.0.11\r\n\r\n", 47,
       ProxyVersion::V1, ProxyCommand::Proxy, client, server},
      {"ports of 0", "PROXY TCP4 0.0.0.0 255.255.255.255 0 0\r\n", 40, ProxyVersion::V1, ProxyCommand::Proxy,
       Endpoint("0.0.0.0", 0), Endpoint("255.255.255.255", 0)},
      {"upper-case IPv6 with a zero run", "PROXY TCP6 2001:DB8::A ::1 1 65535\r\nx", 36, ProxyVersion::V1,
       ProxyCommand::Proxy, Endpoint("2001:db8::a", 1), Endpoint("::1", 65535)},
      {"the longest TCP6 line", "PROXY TCP6 " + ones + " " + ones + " 65535 65535\r\n", 104, ProxyVersion::V1,
       ProxyCommand::Proxy, Endpoint(ones.c_str(), 65535), Endpoint(ones.c_str(), 65535)},
      {"UNKNOWN, short", "PROXY UNKNOWN\r\n", 15, ProxyVersion::V1, ProxyCommand::Unknown},
      {"UNKNOWN, the longest line of all (107 bytes)", "PROXY UNKNOWN " + ones + " " + ones + " 65535 65535\r\n", 107,
       ProxyVersion::V1, ProxyCommand::Unknown},
      {"UNKNOWN with anything before its CR LF", "PROXY UNKNOWN what ever\t!\r\nrest", 27, ProxyVersion::V1,
       ProxyCommand::Unknown},

      {"TCP over IPv4", V2("21 11 000C " + v4Block) + "client", 28, ProxyVersion::V2, ProxyCommand::Proxy, client,
       server},
      {"TCP over IPv6", V2("21 21 0024 20010DB8000000000000000000000001 00000000000000000000000000000001 0050 1F90"),
       52, ProxyVersion::V2, ProxyCommand::Proxy, Endpoint("2001:db8::1", 80), Endpoint("::1", 8080)},
      {"TLVs after the addresses, one of them empty",
       V2("21 11 001C " + v4Block + " 04 0003 000000 05 0004 01020304 E0 0000") + "x", 44, ProxyVersion::V2,
       ProxyCommand::Proxy, client, server},
      {"LOCAL without addresses (a health check)", V2("20 00 0000") + "x", 16, ProxyVersion::V2,
       ProxyCommand::Local},
      {"LOCAL with addresses, which do not count", V2("20 11 000C " + v4Block), 28, ProxyVersion::V2,
       ProxyCommand::Local},
      {"PROXY with AF_UNSPEC: the block is skipped unread", V2("21 00 0003 FFFFFF"), 19, ProxyVersion::V2,
       ProxyCommand::Unknown},
      {"UDP over IPv4, not carried", V2("21 12 000C " + v4Block), 28, ProxyVersion::V2, ProxyCommand::Unknown},
      {"AF_UNIX stream, not carried", V2("21 31 00D8") + std::string(216, 'p'), 232, ProxyVersion::V2,
       ProxyCommand::Unknown},
  };
}

TEST(ProxyHeaderParse, ReadsEveryValidFormUpToItsLastByteAndNoFurther) {
  for (const GoodCase& c : GoodHeaders()) {
    SCOPED_TRACE(c.name);
    const ProxyParse parse = ParseProxyHeader(c.input);
    ASSERT_EQ(parse.status, ProxyParseStatus::Complete) << parse.reason;
    // Several inputs go on with client bytes, so a parser that reported the whole input's size
    // would fail here.
    EXPECT_EQ(parse.length, c.length);
    EXPECT_EQ(parse.header.version, c.version);
    EXPECT_EQ(parse.header.command, c.command);
    // LOCAL, UNKNOWN and the transports not carried give no endpoints to compare.
    if (c.command != ProxyCommand::Proxy) continue;
    EXPECT_EQ(parse.header.source, c.source);
    EXPECT_EQ(parse.header.destination, c.destination);
  }
}

// Bounds `needed` from both sides for each proper prefix of a valid header. Zero would let a
// caller that waits for that many bytes spin without progress; more than the header still lacks
// would leave it waiting for bytes the client may not send before it gets an answer.
TEST(ProxyHeaderParse, EveryCutOfAValidHeaderWaitsForNoMoreBytesThanItLacks) {
  for (const GoodCase& c : GoodHeaders()) {
    SCOPED_TRACE(c.name);
    // Starts at the empty input and stops one byte short of the header, since the full length is
    // no longer a cut. Client bytes after the header are never part of a cut.
    for (std::size_t cut = 0; cut < c.length; ++cut) {
      const ProxyParse parse = ParseProxyHeader(std::string_view(c.input).substr(0, cut));
      ASSERT_EQ(parse.status, ProxyParseStatus::Incomplete) << "cut at " << cut << ": " << parse.reason;
      EXPECT_GE(parse.needed, 1u) << "cut at " << cut;
      // For the 15-byte "PROXY UNKNOWN" line the bound is tight at cut 0: an empty input is
      // expected to need 15, and 0 + 15 is just allowed.
      EXPECT_LE(cut + parse.needed, c.length) << "cut at " << cut;
    }
  }
}

// An input that must not complete. The status decides which of the last two fields counts; the
// other keeps its default and is not looked at.
struct HostileCase {
  const char* name;
  std::string input;
  ProxyParseStatus status;
  const char* reason = "";  ///< for Invalid
  std::size_t needed = 0;   ///< for Incomplete
};

TEST(ProxyHeaderParse, HostileInputIsRefusedWithItsReasonOrWaitsForTheBytesItLacks) {
  const std::string v4Block = "7F000007 7F000001 9C40 0050";
  // "PROXY UNKNOWN " takes 14 bytes, so 92 more make a line of 106. A CR could then come at byte
  // 107 at the earliest and its LF at 108, one past the limit, so the line is already refused
  // without waiting for another byte.
  const std::string x106(106 - 14, 'x');
  // The counts for Incomplete follow from the input. Ten signature bytes lack 6 of the 16 fixed
  // ones; 21 bytes of a 28-byte header lack 7; a declared length of 0100 is 256, so 28 bytes sent
  // lack 16 + 256 - 28 = 244. Among the TLV cases, length 0011 is 17 = 12 + 5: the TLV declares
  // three value bytes and only two lie inside the header. The "next" behind it must not be taken
  // for the third.
  const HostileCase cases[] = {
      {"nothing yet", "", ProxyParseStatus::Incomplete, "", 15},
      {"a version 1 line cut short", "PROXY TCP4 127.0.0.7 127.0.", ProxyParseStatus::Incomplete, "", 2},
      {"a version 1 line cut after its CR", "PROXY UNKNOWN\r", ProxyParseStatus::Incomplete, "", 1},
      {"a version 2 signature cut short", kSignature.substr(0, 10), ProxyParseStatus::Incomplete, "", 6},
      {"a version 2 header cut in its addresses", V2("21 11 000C 7F000007 7F"), ProxyParseStatus::Incomplete, "", 7},
      {"a version 2 length beyond the data", V2("21 11 0100 " + v4Block), ProxyParseStatus::Incomplete, "", 244},

      {"107 bytes without CR LF", "PROXY UNKNOWN " + std::string(93, 'x'), ProxyParseStatus::Invalid,
       "version 1 line without CR LF within 107 bytes"},
      {"106 bytes without CR: its CR LF would end past 107", "PROXY UNKNOWN " + x106, ProxyParseStatus::Invalid,
       "version 1 line without CR LF within 107 bytes"},
      {"CR LF at bytes 107 and 108", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", ProxyParseStatus::Invalid,
       "version 1 line without CR LF within 107 bytes"},
      {"a LF without CR", "PROXY TCP4 127.0.0.7 127.0.0.1 1 2\n", ProxyParseStatus::Invalid,
       "version 1 line ended by LF without CR"},
      {"a CR without LF", "PROXY TCP4 127.0.0.7\r127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 line with CR without LF"},
      {"two spaces", "PROXY TCP4  127.0.0.7 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 line without its five fields"},
      {"a field missing", "PROXY TCP4 127.0.0.7 127.0.0.1 1\r\n", ProxyParseStatus::Invalid,
       "version 1 line without its five fields"},
      {"a field too many", "PROXY TCP4 127.0.0.7 127.0.0.1 1 2 3\r\n", ProxyParseStatus::Invalid,
       "version 1 line with more than five fields"},
      {"a trailing space", "PROXY TCP4 127.0.0.7 127.0.0.1 1 2 \r\n", ProxyParseStatus::Invalid,
       "version 1 line with more than five fields"},
      {"another protocol", "PROXY UDP4 127.0.0.7 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 protocol other than TCP4, TCP6 or UNKNOWN"},
      {"a protocol in lower case", "PROXY tcp4 127.0.0.7 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 protocol other than TCP4, TCP6 or UNKNOWN"},
      {"UNKNOWN run into the next word", "PROXY UNKNOWNX\r\n", ProxyParseStatus::Invalid,
       "version 1 protocol other than TCP4, TCP6 or UNKNOWN"},
      {"an octal-looking leading zero", "PROXY TCP4 127.0.0.07 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP4"},
      {"a short dotted form", "PROXY TCP4 127.7 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP4"},
      {"a hexadecimal address", "PROXY TCP4 0x7f000007 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP4"},
      {"a part above 255", "PROXY TCP4 127.0.0.7 127.0.0.256 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 destination address not TCP4"},
      {"an IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP4"},
      {"an IPv4 address under TCP6", "PROXY TCP6 127.0.0.7 ::1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP6"},
      {"an IPv6 zone", "PROXY TCP6 ::1 fe80::1%eth0 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 destination address not TCP6"},
      {"an IPv6 address in brackets", "PROXY TCP6 [::1] ::1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP6"},
      {"nine IPv6 groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source address not TCP6"},
      {"a port with a leading zero", "PROXY TCP4 127.0.0.7 127.0.0.1 040000 80\r\n", ProxyParseStatus::Invalid,
       "version 1 source port malformed"},
      {"a port above 65535", "PROXY TCP4 127.0.0.7 127.0.0.1 1 65536\r\n", ProxyParseStatus::Invalid,
       "version 1 destination port malformed"},
      {"a signed port", "PROXY TCP4 127.0.0.7 127.0.0.1 +1 2\r\n", ProxyParseStatus::Invalid,
       "version 1 source port malformed"},

      {"a signature one byte off", Hex("0D 0A 0D 0A 00 0D 0A 51 55 49 55 0A 21 11 000C") + Hex(v4Block),
       ProxyParseStatus::Invalid, "no PROXY protocol signature"},
      {"version 1 in a version 2 signature", V2("11 11 000C " + v4Block), ProxyParseStatus::Invalid,
       "version 2 signature with another version"},
      {"version 3", V2("31 11 000C " + v4Block), ProxyParseStatus::Invalid, "version 2 signature with another version"},
      {"an unassigned command", V2("22 11 000C " + v4Block), ProxyParseStatus::Invalid,
       "version 2 command other than LOCAL or PROXY"},
      {"an unassigned family", V2("21 41 000C " + v4Block), ProxyParseStatus::Invalid,
       "version 2 address family or protocol unassigned"},
      {"an unassigned protocol", V2("21 13 000C " + v4Block), ProxyParseStatus::Invalid,
       "version 2 address family or protocol unassigned"},
      {"a length shorter than the IPv4 addresses", V2("21 11 0008 7F000007 7F000001"), ProxyParseStatus::Invalid,
       "version 2 addresses longer than the header"},
      {"a length shorter than the IPv6 addresses", V2("21 21 000C " + v4Block), ProxyParseStatus::Invalid,
       "version 2 addresses longer than the header"},
      {"a TLV longer than the header", V2("21 11 0011 " + v4Block + " 04 0003 0000") + "next",
       ProxyParseStatus::Invalid, "version 2 TLV longer than the header"},
      {"a TLV that declares the whole length", V2("21 11 0010 " + v4Block + " 04 FFFF 00"), ProxyParseStatus::Invalid,
       "version 2 TLV longer than the header"},
      {"two bytes left where a TLV begins", V2("21 11 000E " + v4Block + " 04 00"), ProxyParseStatus::Invalid,
       "version 2 TLV cut short"},

      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", ProxyParseStatus::Invalid, "no PROXY protocol signature"},
      {"a TLS hello", Hex("16 03 01 00 A5 01 00 00 A1 03 03"), ProxyParseStatus::Invalid, "no PROXY protocol signature"},
      {"PROXY in lower case", "proxy TCP4 127.0.0.7 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "no PROXY protocol signature"},
      {"PROXY without its space", "PROXYTCP4 127.0.0.7 127.0.0.1 1 2\r\n", ProxyParseStatus::Invalid,
       "no PROXY protocol signature"},
      {"a CR LF CR LF that goes on otherwise", "\r\n\r\nHELLO", ProxyParseStatus::Invalid,
       "no PROXY protocol signature"},
      {"a NUL byte", std::string(1, '\0'), ProxyParseStatus::Invalid, "no PROXY protocol signature"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyParse parse = ParseProxyHeader(c.input);
    // Prints the parser's own reason on a mismatch, which tells which rule an unexpected refusal
    // came from.
    ASSERT_EQ(parse.status, c.status) << parse.reason;
    if (c.status == ProxyParseStatus::Invalid) {
      // Compares the text rather than the pointers, so the wording of each reason is fixed by this
      // table: rewording one in the parser means changing it here too.
      EXPECT_STREQ(parse.reason, c.reason);
    } else {
      // The table has no Complete case, so what reaches this branch is Incomplete.
      EXPECT_EQ(parse.needed, c.needed);
    }
  }
}

/// A client accepted through the relay's own socket layer, its end sending
/// with no delay so that each send leaves as a segment of its own.
class ProxyHeaderRead : public ::testing::Test {
protected:
  // The socket layer has to be up before the connection is made. A failed ASSERT here makes gtest
  // skip the test body, so the tests can use both ends of the connection without checking them
  // again.
  void SetUp() override {
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    accepted_ = testing::AcceptFrom("127.0.0.1");
    ASSERT_TRUE(accepted_.client.valid());
    ASSERT_TRUE(accepted_.session.Valid());
    SetNoDelay(accepted_.client.get());
  }
  void TearDown() override { SocketLayerShutdown(); }

  SocketHandle Session() const { return accepted_.session.Get(); }
  // Writes from the client's end. One test calls it on a second thread while the main thread reads
  // from the session's end.
  bool Send(const std::string& bytes) { return testing::SendBytes(accepted_.client.get(), bytes); }

  /// What arrives on the session's end after the header, up to `count` bytes.
  std::string ReceiveAfter(std::size_t count) {
    // Collects across several receives, as TCP may hand over the bytes in pieces. A count of 0
    // returns an empty string at once, without waiting.
    std::string received;
    // Bounds the whole call, so missing bytes end in a failed comparison and not in a test that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
      // The wait takes two sockets and there is just one to watch, so the session is passed twice,
      // the second time with no event asked for and its result unused.
      SocketEvents found, unused;
      if (!WaitForEither(Session(), {true, false}, Session(), {}, 1000, found, unused)) break;
      char buffer[256];
      // Capped at what is still wanted, not just at the buffer. With "first" and then a second
      // header queued, a larger read would swallow that header and the next ReadProxyHeader would
      // not find it.
      const ReceiveResult r = ReceiveSome(Session(), buffer, std::min(sizeof buffer, count - received.size()));
      // A wake-up without data goes round again. Any other status ends the loop, and the caller
      // compares whatever had arrived by then.
      if (r.status == ReceiveStatus::Data) received.append(buffer, r.count);
      else if (r.status != ReceiveStatus::WouldBlock) break;
    }
    return received;
  }

  // Owns both ends for the length of one test; resetting the client's end is how a test makes the
  // peer leave.
  testing::AcceptedClient accepted_;
};

TEST_F(ProxyHeaderRead, TakesAWholeHeaderAndLeavesTheClientsFirstBytesQueued) {
  // Different versions, so that the second read cannot pass by seeing the first header again.
  const std::string bytes[] = {
      BuildProxyHeader(ProxyVersion::V1, Endpoint("127.0.0.7", 40000), Endpoint("127.0.0.1", 80)),
      BuildProxyHeader(ProxyVersion::V2, Endpoint("127.0.0.7", 40000), Endpoint("127.0.0.1", 80)),
  };
  // Both headers and the client's bytes in one segment: each read must stop
  // exactly at its header's end.
  ASSERT_TRUE(Send(bytes[0] + "first" + bytes[1] + "second"));
  ProxyRead read = ReadProxyHeader(Session(), 10000);
  ASSERT_EQ(read.status, ProxyReadStatus::Read) << read.reason;
  EXPECT_EQ(read.header.version, ProxyVersion::V1);
  EXPECT_EQ(read.header.source, Endpoint("127.0.0.7", 40000));
  // Fails if the read took even one byte beyond its header. It also moves the queue up to the
  // second header, which the next read needs at the front.
  EXPECT_EQ(ReceiveAfter(5), "first");
  read = ReadProxyHeader(Session(), 10000);
  ASSERT_EQ(read.status, ProxyReadStatus::Read) << read.reason;
  EXPECT_EQ(read.header.version, ProxyVersion::V2);
  EXPECT_EQ(read.header.destination, Endpoint("127.0.0.1", 80));
  EXPECT_EQ(ReceiveAfter(6), "second");
}

TEST_F(ProxyHeaderRead, WaitsForAHeaderSplitOverSegmentsWithPauses) {
  // A version 2 header longer than the first peek, so that the buffer grows.
  std::string tlvs = Hex("E0 0190") + std::string(400, 't');
  // The builder writes no TLVs, so its 52 bytes are extended by hand: the length field is
  // rewritten and the TLV appended.
  std::string v2 = BuildProxyHeader(ProxyVersion::V2, Endpoint("::1", 1234), Endpoint("::1", 5678));
  // The declared length covers everything after the 16 fixed bytes: 36 of addresses and ports plus
  // a TLV of 3 + 400, so 439, or 01B7 in hexadecimal.
  const std::size_t rest = 36 + tlvs.size();
  // Bytes 14 and 15 hold the length, high byte first: 01, then B7. Left at the old 36, the header
  // would end before the TLV, and the TLV would be read as client bytes.
  v2[14] = static_cast<char>(rest >> 8);
  v2[15] = static_cast<char>(rest & 0xFF);
  v2 += tlvs;
  const std::string headers[] = {
      BuildProxyHeader(ProxyVersion::V1, Endpoint("127.0.0.9", 1234), Endpoint("127.0.0.1", 5678)),
      v2,
  };
  for (const std::string& header : headers) {
    // Cuts inside the signature, inside the addresses and one byte short.
    const std::size_t cuts[] = {3, 14, 30, header.size() - 1};
    std::atomic<bool> lastSent{false};
    // Sends from a second thread because ReadProxyHeader blocks this one. The lambda refers to
    // `header` and `cuts`, so the thread must be joined before the loop body ends.
    std::thread sender([&] {
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        // Sends the bytes from the previous cut up to this one: for the version 1 line of 42 bytes
        // that is 0-2, 3-13, 14-29 and 30-40, with the last byte left for the send after the loop.
        Send(header.substr(from, cut - from));
        from = cut;
        // The pause gives the reader time to see each piece by itself. Four of them add up to
        // about 600 ms, far below the 10000 ms the read is allowed.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
      lastSent = true;
      // The header's last byte travels together with the payload, so the read must also stop in
      // the middle of what arrived last.
      Send(header.substr(from) + "payload");
    });
    const ProxyRead read = ReadProxyHeader(Session(), 10000);
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    sender.join();
    ASSERT_EQ(read.status, ProxyReadStatus::Read) << read.reason;
    EXPECT_TRUE(lastSent);
    EXPECT_EQ(read.header.command, ProxyCommand::Proxy);
    EXPECT_EQ(read.header.source.port, 1234);
    // Besides checking the payload, this empties the connection, so the next header starts at the
    // front of the queue.
    EXPECT_EQ(ReceiveAfter(7), "payload");
  }
}

// The cases share one connection, so each must leave it empty for the next.
TEST_F(ProxyHeaderRead, GivesUpAtTheDeadlineOnNothingOrOnPartOfAHeader) {
  struct Case {
    const char* name;
    std::string sent;
    const char* reason;
  };
  // The last case has complete addresses but declares 256 bytes after the fixed part and sends 12,
  // so it must wait for the rest and not settle for what it has.
  const Case cases[] = {
      {"nothing at all", "", "no PROXY header in time"},
      {"a line without its end", "PROXY TCP4 127.0.0.7", "PROXY header incomplete in time"},
      {"a length beyond the data", V2("21 11 0100 7F000007 7F000001 9C40 0050"), "PROXY header incomplete in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Send(c.sent));
    // Taken after the send, so the time measured is that of the read alone.
    const auto start = std::chrono::steady_clock::now();
    const ProxyRead read = ReadProxyHeader(Session(), 300);
    // Only a lower bound: the read must not give up early, while a slow machine may take longer
    // without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(read.status, ProxyReadStatus::TimedOut);
    // The status is the same for all three cases; the reason is what tells a silent client from
    // one that stopped partway.
    EXPECT_STREQ(read.reason, c.reason);
    // Nothing was taken: what was sent is still there (and is drained here,
    // so the next case starts on an empty connection).
    EXPECT_EQ(ReceiveAfter(c.sent.size()), c.sent);
  }
}

TEST_F(ProxyHeaderRead, RefusesAnInvalidHeaderAsSoonAsItArrives) {
  ASSERT_TRUE(Send("PROXY TCP4 127.0.0.7 127.0.0.1 1 2\n"));
  const auto start = std::chrono::steady_clock::now();
  // The 60 s deadline is set far above the 30 s allowed below, so a read that waited it out
  // instead of judging the line on arrival would fail.
  const ProxyRead read = ReadProxyHeader(Session(), 60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(read.status, ProxyReadStatus::Invalid);
  EXPECT_STREQ(read.reason, "version 1 line ended by LF without CR");
}

TEST_F(ProxyHeaderRead, ReportsAPeerThatLeavesBeforeAnyByte) {
  // Closes the client's end with nothing sent. The read is expected to report that as Closed,
  // distinct from the TimedOut of a peer that stays connected and silent.
  accepted_.client.reset();
  const ProxyRead read = ReadProxyHeader(Session(), 10000);
  EXPECT_EQ(read.status, ProxyReadStatus::Closed);
}

}  // namespace
}  // namespace quorvex
