#include "relay/addresses.h"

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
  };
  for (auto [text, expected] : good) EXPECT_EQ(parsed(text), expected) << '"' << text << '"';
  for (const char* bad :
       {"", " ", "quorvex-remote", "127.0.0.1.1", "127.0.0.256", "127.0.0.01", "0127.0.0.1", "010.0.0.1", "00",
        "127..0.1", "127.0.0.1a", "-1.0.0.0", "+1.0.0.0", "1 27.0.0.1", "1.2.3.1000", "127.0.0.", ".127.0.0.1",
        "0x", "0x.0.0.1", "0xg", "0x100.0.0.1", "127.0.65536", "127.16777216", "4294967296", "0x100000000",
        "256.1", "99999999999999999999", "1.2.3.4 x", "127.0.0.1\t"})
    EXPECT_EQ(parsed(bad), "refused") << '"' << bad << '"';
}

TEST(DottedAddress, FormatsNetworkOrderWithoutLeadingZeros) {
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
  for (const char* bad :
       {"", ":", ":::", "1:", ":1", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8", "12345::",
        "g::", "::1 ", " ::1", "[::1]", "::1/128", "fe80::1%1", "::ffff:127.0.0", "::ffff:127.0.0.01",
        "::ffff:127.0.0.256", "::127.0.0.1.1", "1:2:3:4:5:6:7:127.0.0.1", "127.0.0.1", "::1:", "1:::2"})
    EXPECT_EQ(canonical(bad), "refused") << '"' << bad << '"';
}

TEST(IPv6Address, TheTwoFamiliesAreNamedEachInItsOwnForm) {
  EXPECT_EQ(FormatIpAddress(IpAddress::FromIPv4(*ParseDottedIPv4("127.0.0.9"))), "127.0.0.9");
  auto loopback = ParseIPv6("::1");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->family, AddressFamily::IPv6);
  EXPECT_EQ(loopback->bytes[15], 1);
}

}  // namespace
}  // namespace quorvex
