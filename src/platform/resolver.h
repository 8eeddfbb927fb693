#pragma once
// The system's resolver, for the host names of the remote list. A lookup
// runs on a thread of its own and its caller waits for it no longer than it
// chooses: a resolver that takes its time holds up only the one caller, and
// the socket layer's shutdown (the stop) ends every such wait at once, so a
// session in a lookup neither delays the end of the process nor goes on to
// connect after it.

#include "platform/sockets.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvex {

/// How a lookup ended.
enum class LookupStatus {
  Found,     ///< the name has addresses
  NotFound,  ///< the resolver knows no address for it, or failed
  TimedOut,  ///< no answer within the caller's bound
  Stopped,   ///< the socket layer was shut down before or while waiting
  Failed,    ///< no thread could be made for the lookup, or MostLookupThreads run already
};

/// Most lookup threads at once, those whose callers gave up on them
/// included: each holds a thread until the resolver answers.
inline constexpr int MostLookupThreads = 64;

/// What a lookup gave.
struct NameLookup {
  LookupStatus status = LookupStatus::NotFound;
  std::vector<IpAddress> addresses;  ///< when Found: both families, in the resolver's order, each once
};

/// Looks `name` up with the system's resolver, waiting at most `timeoutMs`.
/// The lookup itself may go on after the wait has ended; its answer is then
/// dropped.
NameLookup LookUpName(const std::string& name, int timeoutMs);

/// Whether the socket layer has been shut down since it was last started:
/// every lookup ends at once as Stopped until then.
bool NameLookupsStopped();

/// Called by the socket layer's shutdown: ends every wait of LookUpName and
/// makes later ones end at once.
void StopNameLookups();

/// Called by the socket layer's start-up: lookups wait for their answers
/// again.
void AllowNameLookups();

/// The system resolver's addresses for `name` (both families, in the order
/// it gives), or nothing when it has none; blocks for as long as the
/// resolver takes. Needs the socket layer started on Windows.
std::optional<std::vector<IpAddress>> ResolveWithSystem(const std::string& name);

}  // namespace quorvex
