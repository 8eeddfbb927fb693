#include "service/remote_list_check.h"

#include "platform/resolver.h"
#include "platform/sockets.h"
#include "relay/addresses.h"
#include "relay/remote_entries.h"

#include <optional>

namespace quorvex {
namespace {

std::string EntryText(const std::string& entry) { return "Remotehost entry \"" + entry + "\""; }

std::string AddressList(const std::vector<IpAddress>& addresses) {
  std::string text;
  for (const IpAddress& address : addresses) text += (text.empty() ? "" : ", ") + FormatIpAddress(address);
  return text;
}

/// Why an entry that is not an address or a name fails every attempt.
std::string UnusableWarning(const std::string& entry, RemoteEntryFault fault, std::string_view host) {
  const std::string fails = ": every attempt at it fails";
  switch (fault) {
    case RemoteEntryFault::BadPort:
      return EntryText(entry) + " has a port that is not a decimal number in 1..65535" + fails;
    case RemoteEntryFault::BracketsWithoutPort:
      return EntryText(entry) + " has brackets but no port (write [address]:port, or the address alone for Outport)" +
             fails;
    case RemoteEntryFault::NotIPv6InBrackets:
      return EntryText(entry) + " has brackets around something that is not an IPv6 address" + fails;
    case RemoteEntryFault::LeadingZero:
      return EntryText(entry) + " has the part \"" + LeadingZeroPart(host).value_or("") +
             "\" with a leading zero, which reads as another number in octal than in decimal (write it without "
             "the zero)" + fails;
    default:
      break;
  }
  return EntryText(entry) + " is not an IPv4 address, an IPv6 address or a name" + fails;
}

/// The socket layer, started on the first question that needs it (Windows
/// answers none before), and what the check asked of it: whether the
/// system has IPv6, and the lookups of the names in the list, each name
/// once, as a session of the service would make them.
class SocketQuestions {
public:
  SocketQuestions() = default;
  ~SocketQuestions() {
    if (layer_ == Layer::Started) SocketLayerShutdown();
  }
  SocketQuestions(const SocketQuestions&) = delete;
  SocketQuestions& operator=(const SocketQuestions&) = delete;

  bool LayerStarted() {
    if (layer_ == Layer::NotAsked)
      layer_ = SocketLayerStartup() == SocketStartup::Started ? Layer::Started : Layer::Failed;
    return layer_ == Layer::Started;
  }

  /// Whether an IPv6 socket can be had; asked once.
  bool HasIPv6() {
    if (!ipv6_) ipv6_ = LayerStarted() && IPv6Supported();
    return *ipv6_;
  }

  // Failed and timed-out lookups are kept too, so a name listed with two ports costs at most one
  // timeout. The returned reference points into done_ and holds only until the next Find, whose
  // emplace_back may move the elements.
  const NameLookup& Find(const std::string& name) {
    for (const auto& [looked, found] : done_) {
      if (looked == name) return found;
    }
    done_.emplace_back(name, LookUpName(name, RemoteConnectTimeoutMs));
    return done_.back().second;
  }

private:
  enum class Layer { NotAsked, Started, Failed };
  Layer layer_ = Layer::NotAsked;
  std::optional<bool> ipv6_;
  std::vector<std::pair<std::string, NameLookup>> done_;
};

}  // namespace

RemoteListCheck CheckRemoteList(const RelaySettings& settings) {
  RemoteListCheck check;
  const bool resolveNames = settings.ResolveNames == 1;
  if (settings.ResolveNames != 0 && !resolveNames)
    check.warnings.push_back("ResolveNames " + std::to_string(settings.ResolveNames) +
                             " is neither 0 nor 1: names are not looked up");
  if (settings.RemoteDownSeconds < 0)
    check.warnings.push_back("RemoteDownSeconds " + std::to_string(settings.RemoteDownSeconds) +
                             " is below 0: no entry is passed over, as with 0");

  const bool outportUsable = (settings.Outport & 0xFFFF) != 0;
  bool anyUsable = false;
  bool usableWithOwnPort = false;
  bool usableWithOutport = false;
  SocketQuestions sockets;
  for (const std::string& entry : ParseRemoteList(settings.Remotehost)) {
    const RemoteEntry parsed = ParseRemoteEntry(entry);
    bool usable = false;
    switch (parsed.kind) {
      case RemoteEntryKind::Unusable:
        check.warnings.push_back(UnusableWarning(entry, parsed.fault, parsed.host));
        break;
      case RemoteEntryKind::Address:
        usable = parsed.address.family == AddressFamily::IPv4 || sockets.HasIPv6();
        if (usable) break;
        check.warnings.push_back(EntryText(entry) +
                                 (sockets.LayerStarted()
                                      ? " is an IPv6 address and this system has no IPv6: every attempt at it fails"
                                      : " is an IPv6 address, and the socket layer did not start to ask whether "
                                        "this system has IPv6"));
        break;
      case RemoteEntryKind::Name: {
        if (!resolveNames) {
          check.warnings.push_back(EntryText(entry) +
                                   " is not an IPv4 address: every attempt at it fails; it is a name, which "
                                   "ResolveNames=1 would look up");
          break;
        }
        if (!sockets.LayerStarted()) {
          check.warnings.push_back(EntryText(entry) + " is a name, and the socket layer did not start to look it up");
          break;
        }
        const NameLookup& found = sockets.Find(std::string(parsed.host));
        usable = found.status == LookupStatus::Found;
        if (usable) {
          check.lookups.push_back(EntryText(entry) + " resolves to " + AddressList(found.addresses));
        } else if (found.status == LookupStatus::TimedOut) {
          check.warnings.push_back(EntryText(entry) + " did not resolve within " +
                                   std::to_string(RemoteConnectTimeoutMs / 1000) +
                                   " s, the connect bound: every attempt at it fails while that lasts");
        } else {
          check.warnings.push_back(EntryText(entry) + " is a name that does not resolve now: every attempt at it "
                                   "fails while it does not");
        }
        break;
      }
    }
    anyUsable |= usable;
    usableWithOwnPort |= usable && parsed.port.has_value();
    usableWithOutport |= usable && !parsed.port.has_value();
  }
  if (!anyUsable) {
    check.warnings.push_back("Remotehost has no IPv4 address, no IPv6 address and no name looked up that resolves: "
                             "no session can reach a remote");
  } else if (!outportUsable && usableWithOutport) {
    check.warnings.push_back(usableWithOwnPort
                                 ? "Outport gives port 0: the entries without a port of their own cannot be reached"
                                 : "Outport gives port 0: no connection to a remote can be made");
  }
  check.reachable = usableWithOwnPort || (usableWithOutport && outportUsable);
  return check;
}

}  // namespace quorvex
