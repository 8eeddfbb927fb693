// The forwarding rule's own rules: which section names name a rule, what
// ListenAddress names, and which endpoints of rules would take one port.

#include "relay/relay_rule.h"
#include "service/settings.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

TEST(RuleNames, AreOneToThirtyTwoLettersDigitsDashesUnderscoresOrDots) {
  // The last name is exactly 32 characters long (10 + 10 + 10 + 2), the longest that passes. The
  // list below repeats it with one more character, so the two together pin the upper bound.
  for (const char* good : {"a", "rdp", "web-1", "db_main", "v1.2", "ABCDEFGHIJabcdefghij0123456789-_"})
    EXPECT_TRUE(IsValidRuleName(good)) << good;
  // The accented letter is two bytes outside ASCII, so "letters" here means ASCII letters only.
  for (const char* bad : {"", "two words", "a:b", "tab\t", "caf\xC3\xA9", "ABCDEFGHIJabcdefghij0123456789-_x", "[x]"})
    EXPECT_FALSE(IsValidRuleName(bad)) << bad;
}

// Octets go in as written, the first at index 0. The family is left at its default, so comparisons
// with parsed addresses count on that default being IPv4.
IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

// ::1 is fifteen zero bytes and then a 1; the empty braces supply the zeros.
IpAddress V6Loopback() {
  IpAddress address{AddressFamily::IPv6, {}};
  address.bytes[15] = 1;
  return address;
}

TEST(ListenAddress, NamesBareAddressesOfEitherFamilyEachOnce) {
  struct Case {
    const char* text;
    std::vector<IpAddress> addresses;
    // Rejected entries, spelled as in the text and in its order.
    std::vector<std::string> invalid;
  };
  // Commas and spaces both separate entries, alone or together. A semicolon does not, so that row
  // comes back as one invalid entry instead of two addresses.
  const Case cases[] = {
      {"", {}, {}},
      {"127.0.0.2", {V4(127, 0, 0, 2)}, {}},
      {"127.0.0.2, 127.0.0.3 ::1", {V4(127, 0, 0, 2), V4(127, 0, 0, 3), V6Loopback()}, {}},
      {"127.0.0.2,127.0.0.2", {V4(127, 0, 0, 2)}, {}},
      {"0.0.0.0", {V4(0, 0, 0, 0)}, {}},
      // A network, a short form, a name, a port: none says where to listen.
      {"127.0.0.0/8 127.1 localhost 127.0.0.2:80 [::1]",
       {},
       {"127.0.0.0/8", "127.1", "localhost", "127.0.0.2:80", "[::1]"}},
      {"127.0.0.2;127.0.0.3", {}, {"127.0.0.2;127.0.0.3"}},
  };
  for (const Case& c : cases) {
    ListenAddresses parsed = ParseListenAddresses(c.text);
    EXPECT_EQ(parsed.addresses, c.addresses) << c.text;
    EXPECT_EQ(parsed.invalid, c.invalid) << c.text;
  }
}

TEST(ListenEndpoints, OverlapOnTheSamePortOfTheSameAddressOrOfEveryAddress) {
  const IpAddress any4{AddressFamily::IPv4, {}};
  const IpAddress any6{AddressFamily::IPv6, {}};
  struct Case {
    ListenEndpoint a, b;
    bool overlap;
  };
  const Case cases[] = {
      {{any4, 80}, {any4, 80}, true},
      {{any4, 80}, {V4(127, 0, 0, 2), 80}, true},
      {{V4(127, 0, 0, 2), 80}, {V4(127, 0, 0, 2), 80}, true},
      {{V4(127, 0, 0, 2), 80}, {V4(127, 0, 0, 3), 80}, false},
      {{V4(127, 0, 0, 2), 80}, {V4(127, 0, 0, 2), 81}, false},
      // An IPv6 socket takes IPv6 only.
      {{any6, 80}, {any4, 80}, false},
      {{any6, 80}, {V6Loopback(), 80}, true},
      // The system picks a port of its own for each.
      {{any4, 0}, {any4, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Overlap(c.a, c.b), c.overlap) << c.a.AddressText() << ":" << c.a.port << " " << c.b.AddressText()
                                            << ":" << c.b.port;
    // Overlap has to be symmetric: asking both ways lets the table list each pair in one order
    // only.
    EXPECT_EQ(Overlap(c.b, c.a), c.overlap);
  }
}

TEST(RelayRule, ListensWhereItsSettingsSayAndNamesItselfInItsLines) {
  RelaySettings settings;
  // 65536 + 3389 = 68925, whose low 16 bits are 3389: the endpoint's port is the setting wrapped
  // to 16 bits.
  settings.Inport = 65536 + 3389;
  RelayRule plain("", settings);
  // Stops the test here if the count is off, since the lines below index into the list.
  ASSERT_EQ(plain.Endpoints().size(), 1u);
  EXPECT_EQ(plain.Endpoints()[0].AddressText(), "0.0.0.0");
  EXPECT_EQ(plain.Endpoints()[0].port, 3389);
  EXPECT_EQ(plain.Line("SUCCESS: Listener UP"), "SUCCESS: Listener UP");
  EXPECT_EQ(plain.SectionLabel(), "[Redirection]");

  // The same settings object carries on through the test, so each rule below also has the changes
  // made before it.
  settings.ListenIPv6 = 1;
  RelayRule both("rdp", settings);
  ASSERT_EQ(both.Endpoints().size(), 2u);
  EXPECT_TRUE(both.Endpoints()[0].required);
  EXPECT_EQ(both.Endpoints()[1].AddressText(), "::");
  EXPECT_FALSE(both.Endpoints()[1].required);
  EXPECT_EQ(both.Line("SUCCESS: Listener UP"), "SUCCESS: Listener UP (rule rdp)");
  EXPECT_EQ(both.ForSession().logSuffix, " (rule rdp)");
  EXPECT_EQ(both.SectionLabel(), "[Redirection:rdp]");

  // ListenIPv6 is still 1, yet there are two endpoints and not more: named addresses replace the
  // wildcard ones. An IPv6 address that is named is required, unlike the "::" that ListenIPv6
  // adds.
  settings.ListenAddress = "127.0.0.2 ::1";
  RelayRule named("rdp", settings);
  ASSERT_EQ(named.Endpoints().size(), 2u);
  EXPECT_EQ(named.Endpoints()[1].AddressText(), "::1");
  EXPECT_TRUE(named.Endpoints()[1].required);

  // An entry that does not parse does not keep the rule from being built; it is kept for the
  // caller to report, without the valid entry beside it.
  settings.ListenAddress = "127.0.0.2 nowhere";
  RelayRule typo("rdp", settings);
  EXPECT_EQ(typo.InvalidListenAddresses(), std::vector<std::string>{"nowhere"});
}

}  // namespace
}  // namespace quorvex
