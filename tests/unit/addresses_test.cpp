#include "relay/addresses.h"
#include "relay/remote_entries.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

struct AdmissionCase {
  const char* knownHosts;
  const char* address;
  bool admitted;
};

TEST(AdmissionList, AdmitsOnlyWholeEntries) {
  const AdmissionCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.11", "127.0.0.1", false},
      {"1127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1.5", "127.0.0.1", false},
      {"127.0.0.12", "127.0.0.12", true},
      {"127.0.0.12", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1;127.0.0.2", "127.0.0.2", true},
      {"127.0.0.1, 127.0.0.2", "127.0.0.2", true},
      {"127.0.0.1 127.0.0.2", "127.0.0.1", true},
      {"127.0.0.1 127.0.0.2", "127.0.0.2", true},
      {"host=127.0.0.3|", "127.0.0.3", true},
      // Every occurrence counts, not only the first.
      {"1127.0.0.1,127.0.0.1", "127.0.0.1", true},
      {"127.0.0.10,127.0.0.1x", "127.0.0.1", true},
      {"127.0.0.10,127.0.0.100", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsKnownHost(c.knownHosts, c.address), c.admitted) << c.knownHosts << " / " << c.address;
}

TEST(AdmissionList, EveryEntryBesideItsNearMiss) {
  // A longer address, a leading digit, a trailing dot or digit, a leading
  // zero, other separators, all in one list.
  const char* list =
      "127.0.0.12;1127.0.0.2,127.0.0.30 127.0.0.4.5\t127.0.0.05,x127.0.0.6x,127.0.0.7:80,"
      "127.0.0.8/24;27.0.0.9,127.0.0.100,127.0.0.111.";
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},  {"127.0.0.12", true},  {"127.0.0.2", false},   {"127.0.0.3", false},
      {"127.0.0.30", true},  {"127.0.0.4", false},  {"127.0.0.5", false},   {"127.0.0.6", true},
      {"127.0.0.7", true},   {"127.0.0.8", true},   {"127.0.0.9", false},   {"127.0.0.10", false},
      {"127.0.0.100", true}, {"127.0.0.11", false}, {"127.0.0.111", false}, {"127.0.0.13", false},
  };
  for (const auto& [address, admitted] : cases) EXPECT_EQ(IsKnownHost(list, address), admitted) << address;
}

// The list has one entry more than the text has commas, so even empty text gives one empty entry,
// and empty pieces keep their place. Spaces stay too: ParseRemoteEntry() is what passes over them,
// and RemoteLineName() still shows them.
TEST(RemoteList, SplitsAtEveryCommaAndTrimsNothing) {
  using List = std::vector<std::string>;
  EXPECT_EQ(ParseRemoteList(""), List{""});
  EXPECT_EQ(ParseRemoteList("127.0.0.1"), List{"127.0.0.1"});
  EXPECT_EQ(ParseRemoteList("127.0.0.1,127.0.0.2"), (List{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(ParseRemoteList("127.0.0.1, 127.0.0.2"), (List{"127.0.0.1", " 127.0.0.2"}));
  EXPECT_EQ(ParseRemoteList("a,"), (List{"a", ""}));
  EXPECT_EQ(ParseRemoteList("a,,b"), (List{"a", "", "b"}));
  EXPECT_EQ(ParseRemoteList(","), (List{"", ""}));
}

TEST(RemoteList, KeepsTheFirst32Entries) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  auto list = ParseRemoteList(text);
  // Stops the test here on a wrong size, since front() and back() need a list that is not empty.
  // Entries 33 to 40 are dropped without affecting those before them.
  ASSERT_EQ(list.size(), MaxRemoteEntries);
  EXPECT_EQ(list.front(), "1");
  EXPECT_EQ(list.back(), "32");
}

TEST(DottedAddress, ParsesEveryPartCountInDecimalOrHexadecimal) {
  auto parsed = [](const char* text) -> std::string {
    auto address = ParseDottedIPv4(text);
    return address ? FormatDottedIPv4(*address) : "refused";
  };
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1", "127.0.0.1"},       {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"}, {" 127.0.0.2", "127.0.0.2"},
      {"127.0.0.2 ", "127.0.0.2"},      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},         {"2130706433", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},      {"0x7f000001", "127.0.0.1"},
      {"0X7F.0Xa.0x0.0xFf", "127.10.0.255"}, {"127.65535", "127.0.255.255"},
      {"127.0.65535", "127.0.255.255"}, {"127.16777215", "127.255.255.255"},
      {"4294967295", "255.255.255.255"}, {"0xffffffff", "255.255.255.255"},
      {"0", "0.0.0.0"},                 {"0x0", "0.0.0.0"},
      {"0x00007f.1", "127.0.0.1"},      {"1.2.0x3", "1.2.0.3"},
      // A leading zero where octal and decimal read the same number.
      {"127.000.000.002", "127.0.0.2"}, {"127.0.0.01", "127.0.0.1"},
      {"000", "0.0.0.0"},               {"00", "0.0.0.0"},
      {"07", "0.0.0.7"},                {"127.0.0.0007", "127.0.0.7"},
  };
  for (auto [text, expected] : good) EXPECT_EQ(parsed(text), expected) << '"' << text << '"';
  for (const char* bad :
       {"", " ", "quorvex-remote", "127.0.0.1.1", "127.0.0.256", "0127.0.0.1", "010.0.0.1", "010", "08",
        "127.0.0.08", "127.0.0.010", "127.00.0.09", "0010", "08.0.0.1",
        "127..0.1", "127.0.0.1a", "-1.0.0.0", "+1.0.0.0", "1 27.0.0.1", "1.2.3.1000", "127.0.0.", ".127.0.0.1",
        "0x", "0x.0.0.1", "0xg", "0x100.0.0.1", "127.0.65536", "127.16777216", "4294967296", "0x100000000",
        "256.1", "99999999999999999999", "1.2.3.4 x", "127.0.0.1\t"})
    EXPECT_EQ(parsed(bad), "refused") << '"' << bad << '"';
}

TEST(DottedAddress, ALeadingZeroThatOctalReadsOtherwiseIsNamedAsTheReason) {
  const std::pair<const char*, const char*> rows[] = {
      {"010.0.0.1", "010"},   {"127.0.0.08", "08"},     {" 127.08.010.1 ", "08"}, {"0010", "0010"},
      {"127.0.0.1", ""},      {"127.000.000.002", ""},  {"010.0.0.256", ""},      {"010.x", ""},
      {"0x010.0.0.1", ""},    {"backend.example", ""}, {"010.0.0.1:80", ""},     {"", ""},
  };
  for (auto [text, part] : rows) EXPECT_EQ(LeadingZeroPart(text).value_or(""), part) << '"' << text << '"';
}

TEST(DottedAddress, FormatsNetworkOrderWithoutLeadingZeros) {
  // Four different bytes make a byte order that differs between parser and formatter visible: it
  // would give 7.200.10.127.
  auto address = ParseDottedIPv4("127.10.200.7");
  ASSERT_TRUE(address);
  EXPECT_EQ(FormatDottedIPv4(*address), "127.10.200.7");
}

TEST(IPv6Address, ParsesTheTextFormsAndFormatsThemCanonically) {
  auto canonical = [](const char* text) -> std::string {
    auto address = ParseIPv6(text);
    return address ? FormatIpAddress(*address) : "refused";
  };
  const std::pair<const char*, const char*> good[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::5", "2001:db8::5"},
      {"2001:0db8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
      // One zero group stays as it is; of two equal runs the first goes.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::", "fe80::"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"1:2:3:4:5:6:127.0.0.1", "1:2:3:4:5:6:7f00:1"},
      {"::127.0.0.1", "::7f00:1"},
      {"ABCD:EF01::", "abcd:ef01::"},
  };
  for (auto [text, expected] : good) EXPECT_EQ(canonical(text), expected) << '"' << text << '"';
  // Nothing is trimmed here, unlike in the dotted form, and brackets, prefix lengths and zones are
  // no part of an address. 1::2:3:4:5:6:7:8 already has eight groups, which leaves none for the
  // "::" to stand for. A dotted tail counts as two groups, so seven groups before it are one too
  // many, and it must have exactly four parts without leading zeros.
  for (const char* bad :
       {"", ":", ":::", "1:", ":1", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8", "12345::",
        "g::", "::1 ", " ::1", "[::1]", "::1/128", "fe80::1%1", "::ffff:127.0.0", "::ffff:127.0.0.01",
        "::ffff:127.0.0.256", "::127.0.0.1.1", "1:2:3:4:5:6:7:127.0.0.1", "127.0.0.1", "::1:", "1:::2"})
    EXPECT_EQ(canonical(bad), "refused") << '"' << bad << '"';
}

TEST(IPv6Address, TheTwoFamiliesAreNamedEachInItsOwnForm) {
  // An address made from IPv4 keeps its family and is written dotted, not in the mapped form
  // ::ffff:127.0.0.9.
  EXPECT_EQ(FormatIpAddress(IpAddress::FromIPv4(*ParseDottedIPv4("127.0.0.9"))), "127.0.0.9");
  auto loopback = ParseIPv6("::1");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->family, AddressFamily::IPv6);
  // The bytes are in network order, so the final group of ::1 ends in the last of the sixteen.
  EXPECT_EQ(loopback->bytes[15], 1);
}

/// Where an entry leads, in one line a table can hold: the address and
/// port it reaches ("Outport" when it has none of its own), the name it
/// looks up, or why every attempt at it fails.
std::string Reached(const RemoteEntry& entry) {
  const std::string port = entry.port ? std::to_string(*entry.port) : "Outport";
  switch (entry.kind) {
    case RemoteEntryKind::Address:
      if (entry.address.family == AddressFamily::IPv6) return "[" + FormatIpAddress(entry.address) + "]:" + port;
      return FormatIpAddress(entry.address) + ":" + port;
    case RemoteEntryKind::Name:
      return "name " + std::string(entry.host) + ":" + port;
    case RemoteEntryKind::Unusable:
      break;
  }
  switch (entry.fault) {
    case RemoteEntryFault::BadPort: return "fails: port";
    case RemoteEntryFault::BracketsWithoutPort: return "fails: brackets without a port";
    case RemoteEntryFault::NotIPv6InBrackets: return "fails: brackets around no IPv6 address";
    case RemoteEntryFault::LeadingZero: return "fails: leading zero " + std::string(entry.host);
    default: return "fails: not an address or a name";
  }
}

TEST(RemoteEntry, EachFormReachesItsAddressAndPortOrFailsItsAttempt) {
  struct Row {
    std::string entry;
    std::string reached;
    std::string lineName;  ///< how the established line names it, Outport 1801; a failed attempt's line
                           ///< is always "ERROR: Cannot connect to remote server " and the entry
  };
  const std::string longName = std::string(249, 'a') + ".com";
  const Row rows[] = {
      // The forms that work without a port, exactly as the dotted conversion reads them.
      {"127.0.0.20", "127.0.0.20:Outport", "127.0.0.20:1801"},
      {" 127.0.0.20 ", "127.0.0.20:Outport", " 127.0.0.20 :1801"},
      {"127.1", "127.0.0.1:Outport", "127.1:1801"},
      {"0x7f000001", "127.0.0.1:Outport", "0x7f000001:1801"},
      {"2130706433", "127.0.0.1:Outport", "2130706433:1801"},
      {"127.000.000.002", "127.0.0.2:Outport", "127.000.000.002:1801"},
      {"127.000.000.002:80", "127.0.0.2:80", "127.000.000.002:80"},
      // A port of the entry's own, written once in the line.
      {"127.0.0.20:9000", "127.0.0.20:9000", "127.0.0.20:9000"},
      {" 127.0.0.20:9000", "127.0.0.20:9000", " 127.0.0.20:9000"},
      {"127.1:1", "127.0.0.1:1", "127.1:1"},
      {"127.0.0.20:65535", "127.0.0.20:65535", "127.0.0.20:65535"},
      {"127.0.0.20:009000", "127.0.0.20:9000", "127.0.0.20:009000"},
      {"127.0.0.20:0", "fails: port", ""},
      {"127.0.0.20:65536", "fails: port", ""},
      {"127.0.0.20:99999999999999999999", "fails: port", ""},
      {"127.0.0.20:", "fails: port", ""},
      {"127.0.0.20:+80", "fails: port", ""},
      {"127.0.0.20:-1", "fails: port", ""},
      {"127.0.0.20:0x50", "fails: port", ""},
      {"127.0.0.20: 80", "fails: port", ""},
      {"127.0.0.20 :80", "fails: not an address or a name", ""},
      {"127.0.0.20:80:81", "fails: not an address or a name", ""},
      {":80", "fails: not an address or a name", ""},
      // IPv6: bare with Outport, in brackets with a port of its own.
      {"::1", "[::1]:Outport", "[::1]:1801"},
      {" ::1", "[::1]:Outport", " [::1]:1801"},
      {"0:0:0:0:0:0:0:1", "[::1]:Outport", "[0:0:0:0:0:0:0:1]:1801"},
      {"2001:DB8::5", "[2001:db8::5]:Outport", "[2001:DB8::5]:1801"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:Outport", "[::ffff:127.0.0.1]:1801"},
      // Without brackets every colon belongs to the address.
      {"::1:9000", "[::1:9000]:Outport", "[::1:9000]:1801"},
      {"[::1]:9000", "[::1]:9000", "[::1]:9000"},
      {" [2001:db8::5]:443 ", "[2001:db8::5]:443", " [2001:db8::5]:443 "},
      {"[::1]", "fails: brackets without a port", ""},
      {"[::1]:", "fails: port", ""},
      {"[::1]:0", "fails: port", ""},
      {"[::1]:65536", "fails: port", ""},
      {"[::1]:http", "fails: port", ""},
      {"[::1]9000", "fails: not an address or a name", ""},
      {"[::1", "fails: not an address or a name", ""},
      {"[127.0.0.1]:9000", "fails: brackets around no IPv6 address", ""},
      {"[backend.example]:9000", "fails: brackets around no IPv6 address", ""},
      {"[fe80::1%1]:9000", "fails: brackets around no IPv6 address", ""},
      {"[]:9000", "fails: brackets around no IPv6 address", ""},
      // Names, looked up only with ResolveNames=1.
      {"backend.example", "name backend.example:Outport", "backend.example:1801"},
      {"quorvex-remote", "name quorvex-remote:Outport", "quorvex-remote:1801"},
      {" db_1.example. ", "name db_1.example.:Outport", " db_1.example. :1801"},
      {"backend.example:9000", "name backend.example:9000", "backend.example:9000"},
      {"4chan-mirror", "name 4chan-mirror:Outport", "4chan-mirror:1801"},
      {longName, "name " + longName + ":Outport", longName + ":1801"},
      {longName + "m", "fails: not an address or a name", ""},
      {"backend.example:0", "fails: port", ""},
      {"backend.example:", "fails: port", ""},
      // Neither: every attempt fails, as every entry that is no IPv4 address does without these forms.
      {"", "fails: not an address or a name", ""},
      {"   ", "fails: not an address or a name", ""},
      {"127.0.0.256", "fails: not an address or a name", ""},
      {"010.0.0.1", "fails: leading zero 010.0.0.1", ""},
      {" 127.0.0.08 ", "fails: leading zero 127.0.0.08", ""},
      {"010.0.0.1:80", "fails: leading zero 010.0.0.1", ""},
      {"010.0.0.1:x", "fails: leading zero 010.0.0.1", ""},
      {"010.0.0.256", "fails: not an address or a name", ""},
      {"1.2.3.4.5", "fails: not an address or a name", ""},
      {"-backend", "fails: not an address or a name", ""},
      {".backend", "fails: not an address or a name", ""},
      {"back end", "fails: not an address or a name", ""},
      {"back\tend", "fails: not an address or a name", ""},
      {"b\xC3\xA4""ck", "fails: not an address or a name", ""},
      {"backend/24", "fails: not an address or a name", ""},
  };
  for (const Row& row : rows) {
    const RemoteEntry parsed = ParseRemoteEntry(row.entry);
    EXPECT_EQ(Reached(parsed), row.reached) << '"' << row.entry << '"';
    if (parsed.kind != RemoteEntryKind::Unusable) {
      EXPECT_EQ(RemoteLineName(row.entry, parsed, 1801), row.lineName) << '"' << row.entry << '"';
    }
  }
}

TEST(RemoteEntry, TheLineWritesTheWholeOutportOfAnEntryWithoutAPortOfItsOwn) {
  // The connection goes to the low 16 bits; the line shows the number configured.
  for (const char* entry : {"127.0.0.20", "::1", "backend.example"}) {
    const RemoteEntry parsed = ParseRemoteEntry(entry);
    // 65536 + 80 = 65616 does not fit in 16 bits; its low 16 bits are 80, which a name cut to the
    // real port would show.
    const std::string name = RemoteLineName(entry, parsed, 65536 + 80);
    // The last colon is the one before the port; searching from the front would stop inside the
    // IPv6 address.
    EXPECT_EQ(name.substr(name.rfind(':')), ":65616") << entry;
  }
  // An entry's own port wins, so the Outport passed in does not appear in the name.
  EXPECT_EQ(RemoteLineName("127.0.0.20:80", ParseRemoteEntry("127.0.0.20:80"), 65616), "127.0.0.20:80");
}

// Bit n of the mask stands for the entry at index n, and a set bit means that entry is passed
// over. Failures of 0 and 2 give 0b101. Once 1 fails too, all three are down and the mask drops to
// 0, so that a connection still has entries to try. Reaching 1 clears only its own mark, which
// brings 0b101 back.
TEST(RemoteDownTable, AFailedEntryIsPassedOverUntilItSucceedsUnlessEveryEntryIsDown) {
  RemoteDownTable table(30);
  EXPECT_EQ(table.PassedOverNow(3), 0u);
  table.MarkFailed(0);
  EXPECT_EQ(table.PassedOverNow(3), 0b001u);
  table.MarkFailed(2);
  EXPECT_EQ(table.PassedOverNow(3), 0b101u);
  table.MarkFailed(1);
  EXPECT_EQ(table.PassedOverNow(3), 0u) << "with every entry down all are tried";
  table.MarkReached(1);
  EXPECT_EQ(table.PassedOverNow(3), 0b101u);
  // The 32nd entry has its own place; one list of one entry is never passed over.
  table.MarkFailed(31);
  // Index 31 is the last of the 32 entries a list can hold. Entries 0 and 2 are still down, but
  // others are up, so the mask applies and its top bit is set.
  EXPECT_EQ(table.PassedOverNow(32) >> 31, 1u);
  // Only the first entry counts for a list of one. It is down, which makes the whole list down,
  // and the marks at 2 and 31 do not matter.
  EXPECT_EQ(table.PassedOverNow(1), 0u);
}

}  // namespace
}  // namespace quorvex
