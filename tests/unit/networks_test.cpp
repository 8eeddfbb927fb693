/*
 * Checks how network entries are parsed, matched against client addresses and used to admit
 * clients. Text goes through ParseNetworkEntry or, for whole lists, ParseNetworkList; the
 * resulting networks are tried with InNetwork and through KnownNetworks, which takes the list text
 * itself. The last test combines such a list with the exact texts of Knownhosts in IsAdmitted. The
 * tests are tables and single calls on literal addresses, without sockets or shared state.
 */
#include "relay/addresses.h"
#include "relay/networks.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

/// A client address in either text form.
IpAddress Client(const char* text) {
  if (auto v6 = ParseIPv6(text)) return *v6;
  auto v4 = ParseDottedIPv4(text);
  // A fatal assertion cannot be used in a function that returns a value, so a mistyped address is
  // reported here and the test goes on with 0.0.0.0.
  EXPECT_TRUE(v4) << text;
  return IpAddress::FromIPv4(v4.value_or(0));
}

// One entry, one client and whether the network holds it; a client of the other family is expected
// to be outside, even for a /0.
struct MatchCase {
  const char* entry;
  const char* client;
  bool inside;
};

TEST(NetworkMatch, EveryPrefixLengthWithTheAddressesOnEachSideOfItsBoundaries) {
  const MatchCase cases[] = {
      // IPv4, /0: the whole family and nothing of the other.
      {"0.0.0.0/0", "0.0.0.0", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"0.0.0.0/0", "::ffff:127.0.0.1", false},
      {"0.0.0.0/1", "127.255.255.255", true},
      {"0.0.0.0/1", "128.0.0.0", false},
      {"128.0.0.0/1", "127.255.255.255", false},
      {"128.0.0.0/1", "128.0.0.0", true},
      {"128.0.0.0/1", "255.255.255.255", true},
      {"126.0.0.0/7", "125.255.255.255", false},
      {"126.0.0.0/7", "126.0.0.0", true},
      {"126.0.0.0/7", "127.255.255.255", true},
      {"126.0.0.0/7", "128.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"127.0.0.0/24", "127.0.0.255", true},
      {"127.0.0.0/24", "127.0.1.0", false},
      {"127.0.0.0/24", "126.255.255.255", false},
      {"127.0.0.4/31", "127.0.0.3", false},
      {"127.0.0.4/31", "127.0.0.4", true},
      {"127.0.0.4/31", "127.0.0.5", true},
      {"127.0.0.4/31", "127.0.0.6", false},
      {"127.0.0.5/32", "127.0.0.4", false},
      {"127.0.0.5/32", "127.0.0.5", true},
      {"127.0.0.5/32", "127.0.0.6", false},
      {"127.0.0.5", "127.0.0.5", true},
      {"127.0.0.5", "127.0.0.50", false},
      // Host bits are cleared, as the common tools do.
      {"10.0.0.1/8", "10.200.0.0", true},
      {"10.0.0.1/8", "11.0.0.1", false},
      // IPv6.
      {"::/0", "::", true},
      {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::/0", "127.0.0.1", false},
      {"8000::/1", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"8000::/1", "8000::", true},
      {"fe00::/7", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::/7", "fe00::", true},
      {"fe00::/7", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe00::/7", "fc00::", false},
      {"ff00::/8", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"ff00::/8", "ff00::", true},
      {"ff00::/8", "ffff::1", true},
      {"2001:db8::/32", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::/32", "2001:db8::", true},
      {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"2001:db8:0:1::/64", "2001:db8:0:0:ffff:ffff:ffff:ffff", false},
      {"::/127", "::", true},
      {"::/127", "::1", true},
      {"::/127", "::2", false},
      {"::2/127", "::1", false},
      {"::2/127", "::3", true},
      {"::2/127", "::4", false},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
      {"::1/128", "::2", false},
      {"::1/128", "127.0.0.1", false},
      {"::1", "::1", true},
      {"2001:db8::1/32", "2001:db8:1::", true},
      // An IPv4-mapped network holds mapped IPv6 addresses, never IPv4 ones.
      {"::ffff:127.0.0.0/104", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "127.0.0.1", false},
  };
  for (const MatchCase& c : cases) {
    NetworkEntry entry = ParseNetworkEntry(c.entry);
    // Fatal because the next line dereferences the network; a row that does not parse ends the
    // test.
    ASSERT_TRUE(entry.network) << c.entry;
    EXPECT_EQ(InNetwork(*entry.network, Client(c.client)), c.inside) << c.entry << " / " << c.client;
    // The same question put through the list class, so that its own parsing and lookup must agree
    // with the direct match.
    EXPECT_EQ(KnownNetworks(c.entry).Contain(Client(c.client)), c.inside) << c.entry << " / " << c.client;
  }
}

TEST(NetworkEntry, NetworksAreNamedWithoutTheirHostBits) {
  const struct {
    const char* text;
    const char* network;
    bool hostBitsSet;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", false},
      {"10.0.0.1/8", "10.0.0.0/8", true},
      {"10.255.255.255/9", "10.128.0.0/9", true},
      {"127.0.0.1", "127.0.0.1/32", false},
      {"0.0.0.0/0", "0.0.0.0/0", false},
      {"1.0.0.0/0", "0.0.0.0/0", true},
      {"2001:DB8::/32", "2001:db8::/32", false},
      {"2001:db8::1/32", "2001:db8::/32", true},
      {"::1", "::1/128", false},
      {"::1/0", "::/0", true},
      {"::1/127", "::/127", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/1", "8000::/1", true},
  };
  for (const auto& c : cases) {
    NetworkEntry entry = ParseNetworkEntry(c.text);
    ASSERT_TRUE(entry.network) << c.text;
    // Comparing the formatted text covers address and length together, and also that "2001:DB8::"
    // comes out in lower case.
    EXPECT_EQ(FormatIpAddress(entry.network->address) + "/" + std::to_string(entry.network->prefixLength), c.network)
        << c.text;
    EXPECT_EQ(entry.hostBitsSet, c.hostBitsSet) << c.text;
  }
}

// Parsing is strict where looser readers would guess: shortened, hexadecimal, single-number and
// zero-padded IPv4 forms fail, as do signs, blanks, zone names, brackets and lengths beyond the
// family's width. A length with a leading zero, such as 08, fails too.
TEST(NetworkEntry, RefusesEverythingButAnAddressAndADecimalLength) {
  for (const char* bad : {"", "/", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/+8",
                          "10.0.0.0/8x", "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0 /8", " 10.0.0.0/8", "10.0.0/8",
                          "10.1/32", "2130706433/32", "0x0a000000/8", "010.0.0.0/8", "10.0.0.256/32", "1.2.3.4.5/32",
                          "10.0.0.0\\8", "10..0.0/8", "localhost", "10.0.0.0;127.0.0.0/8", "::/129", "::1/1280",
                          "[::1]/128", "fe80::1%1/64", "::1/0128", "1:2:3/64", "g::/16", "::1/", "::1/64/64"}) {
    NetworkEntry entry = ParseNetworkEntry(bad);
    EXPECT_FALSE(entry.network) << '"' << bad << '"';
    // The text survives a failed parse unchanged, so a caller can still name the bad entry.
    EXPECT_EQ(entry.text, bad);
  }
}

TEST(NetworkList, SplitsAtCommasAndBlanksAndKeepsWhatIsNoNetwork) {
  std::vector<std::string> texts;
  std::vector<bool> networks;
  // Runs of commas, spaces and tabs yield no empty entries, not even at either end. A semicolon
  // does not separate, so "x;y" stays one entry, kept without a network.
  for (const NetworkEntry& entry : ParseNetworkList(" 10.0.0.0/8,127.0.0.0/24\t::1/128,,  x;y , 2001:db8::/32,"))
  {
    texts.push_back(entry.text);
    networks.push_back(entry.network.has_value());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "127.0.0.0/24", "::1/128", "x;y", "2001:db8::/32"}));
  EXPECT_EQ(networks, (std::vector<bool>{true, true, true, false, true}));
  EXPECT_TRUE(ParseNetworkList("").empty());
  // A list of separators alone holds no network and matches nobody, in either family.
  const KnownNetworks none(" , ");
  EXPECT_FALSE(none.Contain(Client("127.0.0.1")));
  EXPECT_FALSE(none.Contain(Client("::1")));

  // A bad entry costs only itself.
  KnownNetworks known("10.0.0.0/33 127.0.0.4/30,bad,::1");
  EXPECT_TRUE(known.Contain(Client("127.0.0.7")));
  EXPECT_FALSE(known.Contain(Client("127.0.0.8")));
  EXPECT_FALSE(known.Contain(Client("10.0.0.1")));
  EXPECT_TRUE(known.Contain(Client("::1")));
}

// Either list is enough to admit a client. The address is passed in both forms because Knownnets
// compares the parsed address and Knownhosts the text.
TEST(Admission, KnownhostsKeepsItsExactTextsAndKnownnetsAddsNetworks) {
  const KnownNetworks none("");
  // "/" separates Knownhosts entries: 127.0.0.0/8 lists 127.0.0.0 and 8.
  EXPECT_TRUE(IsAdmitted("127.0.0.0/8", none, Client("127.0.0.0"), "127.0.0.0"));
  EXPECT_FALSE(IsAdmitted("127.0.0.0/8", none, Client("127.0.0.2"), "127.0.0.2"));
  EXPECT_TRUE(IsAdmitted("127.0.0.0/8", KnownNetworks("127.0.0.0/8"), Client("127.0.0.2"), "127.0.0.2"));
  EXPECT_TRUE(IsAdmitted("127.0.0.1", KnownNetworks("10.0.0.0/8"), Client("127.0.0.1"), "127.0.0.1"));
  EXPECT_FALSE(IsAdmitted("127.0.0.1", KnownNetworks("10.0.0.0/8"), Client("127.0.0.3"), "127.0.0.3"));
  // An IPv6 client is admitted through Knownnets only.
  EXPECT_FALSE(IsAdmitted("::1", none, Client("::1"), "::1"));
  // Listing "::1" in Knownhosts does not help even when Knownnets is in use: ::2/128 holds only
  // ::2.
  EXPECT_FALSE(IsAdmitted("::1", KnownNetworks("::2/128"), Client("::1"), "::1"));
  // An empty Knownhosts does not block a client that a network holds.
  EXPECT_TRUE(IsAdmitted("", KnownNetworks("::1/128"), Client("::1"), "::1"));
}

}  // namespace
}  // namespace quorvex
