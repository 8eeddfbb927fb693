#pragma once
// The settings check's look at the remote list: each entry read as a
// session reads it, names looked up as a session would look them up.

#include "relay/relay_settings.h"

#include <string>
#include <vector>

namespace quorvex {

/// What the check found in `Remotehost` and the keys that go with it.
struct RemoteListCheck {
  std::vector<std::string> warnings;  ///< what can never work, or not now
  std::vector<std::string> lookups;   ///< what each name resolved to
  bool reachable = false;             ///< some entry can be connected to
};

/// Reads every entry of `settings.Remotehost`; with ResolveNames=1 looks
/// each name up once (at most the connect bound each).
RemoteListCheck CheckRemoteList(const RelaySettings& settings);

}  // namespace quorvex
