#pragma once
// One forwarding rule: a section of quorvex.ini ([Redirection] or
// [Redirection:NAME]) as one start or reload read it, with what its
// listeners and sessions share: the admission, the session slots, the
// remote memory and the settings each session starts with.

#include "platform/sockets.h"
#include "relay/networks.h"
#include "relay/relay_settings.h"
#include "relay/session_record.h"
#include "relay/session_slots.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// One address and port a rule listens on.
struct ListenEndpoint {
  IpAddress address;       ///< the any-address of its family: every local address of it
  std::uint16_t port = 0;  ///< Inport's low 16 bits; 0 lets the system pick
  /// False for the every-IPv6-address port of ListenIPv6=1 alone: its
  /// failure leaves the rest serving, as before rules had addresses.
  bool required = true;

  bool Any() const { return address == IpAddress{address.family, {}}; }
  /// The address as the admin reads it: "0.0.0.0", "::" or the address.
  std::string AddressText() const;
};

/// Whether two endpoints would take the same port on the same address: the
/// same family and port (never a port the system picks), and the same
/// address or the any-address on either side.
bool Overlap(const ListenEndpoint& a, const ListenEndpoint& b);
/// The same address, family and port as set: what a reload keeps listening.
bool operator==(const ListenEndpoint& a, const ListenEndpoint& b);

/// ListenAddress read: the addresses it names, each once, in order, and the
/// entries that are no address. Entries are separated by commas or blanks;
/// each is four decimal numbers of 0 to 255 or an IPv6 address, as
/// Knownnets writes a bare address.
struct ListenAddresses {
  std::vector<IpAddress> addresses;
  std::vector<std::string> invalid;
};
ListenAddresses ParseListenAddresses(std::string_view text);

class RelayRule;

/// Two endpoints of rules (the same rule, or two) that would take the same
/// port on the same address.
struct ListenConflict {
  const RelayRule* first;
  const RelayRule* second;
  ListenEndpoint where;  ///< the narrower of the two: where they meet
};

/// Every pair of endpoints of `rules` that overlap, in the order of the rules.
std::vector<ListenConflict> FindListenConflicts(const std::vector<std::shared_ptr<RelayRule>>& rules);

/// A rule's settings and what its listeners and sessions share: a snapshot
/// made at a start or a reload and shared by the sessions it admits, each
/// of which holds it to its end (see docs/design.md). The settings, the
/// admission and the endpoints never change once it serves, only the slots
/// and the remote memory do, each safely from any thread.
class RelayRule {
public:
  /// `name` is empty for [Redirection]. With `recordActivity` (a status
  /// port is served), or with LogSessionDetails=1, the rule keeps a record
  /// of every session and counts what its listeners and sessions do;
  /// otherwise it keeps nothing, and costs nothing for it.
  RelayRule(std::string name, RelaySettings settings, bool recordActivity = false);

  /// The rule's name; empty for [Redirection].
  const std::string& Name() const { return name_; }
  /// The section that holds the rule, as messages that name rules write it:
  /// "[Redirection]" or "[Redirection:NAME]".
  std::string SectionLabel() const;
  /// A log message of this rule: [Redirection]'s as it stands, a named
  /// rule's followed by " (rule NAME)".
  std::string Line(std::string_view message) const { return std::string(message) + logSuffix_; }
  const std::string& LogSuffix() const { return logSuffix_; }

  const RelaySettings& Settings() const { return settings_; }
  /// The rule's MaxSessions and ActiveSessions, which a reload carries over
  /// to the rule's next snapshot.
  SessionSlots& Slots() const { return *slots_; }
  const std::shared_ptr<SessionSlots>& SharedSlots() const { return slots_; }

  /// Takes over from the snapshot of the same rule that a reload replaces
  /// what outlives it: the slots, so that live sessions count against the
  /// new MaxSessions (set by ApplyLimit once the reload holds), the
  /// activity the status port counts, and the dead-remote memory of every
  /// entry still listed. Only before it serves.
  void CarryOver(const RelayRule& previous);
  /// Makes the slots' limit this snapshot's MaxSessions.
  void ApplyLimit() const { slots_->MaxSessions = settings_.MaxSessions; }

  /// Whether a client is admitted by the rule's Knownhosts or Knownnets.
  bool Admits(const IpAddress& client, std::string_view clientText) const;

  /// Whether a connection from `peer` must begin with a PROXY header
  /// (AcceptProxyFrom holds it).
  bool ExpectsProxyHeader(const IpAddress& peer) const { return proxyFrom_.Contain(peer); }

  /// Admits a client by Knownhosts, Knownnets and a free slot, taking the
  /// slot; a client refused has its line written and its refusal counted.
  /// The session's record, when the rule keeps them, in `record`.
  bool AdmitClient(const IpAddress& client, const std::string& clientText, std::uint16_t clientPort,
                   std::shared_ptr<SessionRecord>& record) const;

  /// The rule's counters and live sessions; none when nothing reads them.
  RuleActivity* Activity() const { return activity_.get(); }

  /// What every session of this rule starts with.
  const SessionSettings& ForSession() const { return forSession_; }
  /// The same, shared by the sessions: a session holds the rule through it,
  /// and no session copies the settings.
  static std::shared_ptr<const SessionSettings> SharedSessionSettings(const std::shared_ptr<RelayRule>& rule) {
    return std::shared_ptr<const SessionSettings>(rule, &rule->forSession_);
  }

  /// Where the rule listens: ListenAddress's addresses on Inport, or, without
  /// it, every IPv4 address (and every IPv6 one with ListenIPv6=1).
  const std::vector<ListenEndpoint>& Endpoints() const { return endpoints_; }
  /// ListenAddress entries that are no address: a rule with one does not
  /// listen at all, so that a typing error never widens what it serves.
  const std::vector<std::string>& InvalidListenAddresses() const { return invalidListenAddresses_; }

private:
  std::string name_;
  std::string logSuffix_;
  RelaySettings settings_;
  std::shared_ptr<SessionSlots> slots_ = std::make_shared<SessionSlots>();
  KnownNetworks knownNets_;
  KnownNetworks proxyFrom_;  ///< AcceptProxyFrom
  std::shared_ptr<RuleActivity> activity_;  ///< carried over by a reload, as the slots are
  SessionSettings forSession_;
  std::vector<ListenEndpoint> endpoints_;
  std::vector<std::string> invalidListenAddresses_;
};

}  // namespace quorvex
