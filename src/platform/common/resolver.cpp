// The wait for a lookup, the same on every system: the lookup runs on a
// thread of its own (the resolver may take seconds, and session threads run
// on stacks far too small for it), its caller waits on one condition that
// the lookup's end and the stop both signal.

#include "platform/resolver.h"

#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvex {
namespace {

/// The resolver's modules (hosts file, DNS, others the system adds) want a
/// stack of an ordinary thread's size; only the pages touched cost memory.
constexpr std::size_t kLookupStackSize = 512 * 1024;

/// What every lookup and its caller share: lookups are few, so one guard
/// and one condition serve them all.
struct LookupState {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  int running = 0;  ///< lookup threads not ended yet, waited for or given up on
};

LookupState& State() {
  // Never destroyed: a lookup thread may finish while the process exits.
  static auto* state = new LookupState;
  return *state;
}

/// One lookup's answer, handed from its thread to its caller.
struct Answer {
  bool done = false;
  std::optional<std::vector<IpAddress>> addresses;
};

}  // namespace

NameLookup LookUpName(const std::string& name, int timeoutMs) {
  LookupState& state = State();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (NameLookupsStopped()) return {LookupStatus::Stopped, {}};
  // A lookup given up on runs on until the resolver answers: a resolver
  // that never does must not gather threads without end.
  {
    std::lock_guard lock(state.mutex);
    if (state.running >= MostLookupThreads) return {LookupStatus::Failed, {}};
    ++state.running;
  }
  auto answer = std::make_shared<Answer>();
  bool started = StartDetachedThread(
      [answer, name] {
        std::optional<std::vector<IpAddress>> found;
        // A failed allocation in the lookup is a lookup that found nothing;
        // its caller must still hear of the end.
        try {
          found = ResolveWithSystem(name);
        } catch (const std::exception&) {
          found.reset();
        }
        LookupState& shared = State();
        std::lock_guard lock(shared.mutex);
        answer->addresses = std::move(found);
        answer->done = true;
        --shared.running;
        shared.changed.notify_all();
      },
      kLookupStackSize);
  if (!started) {
    std::lock_guard lock(state.mutex);
    --state.running;
    return {LookupStatus::Failed, {}};
  }

  std::unique_lock lock(state.mutex);
  const bool ended = state.changed.wait_until(lock, deadline, [&] { return answer->done || state.stopped; });
  // An answer that came with the stop is not used: nothing connects after it.
  if (state.stopped) return {LookupStatus::Stopped, {}};
  if (!ended) return {LookupStatus::TimedOut, {}};
  if (!answer->addresses || answer->addresses->empty()) return {LookupStatus::NotFound, {}};
  // A name listed twice for one address (a hosts file line and DNS, say)
  // is tried once.
  NameLookup lookup{LookupStatus::Found, {}};
  for (const IpAddress& address : *answer->addresses) {
    if (std::find(lookup.addresses.begin(), lookup.addresses.end(), address) == lookup.addresses.end())
      lookup.addresses.push_back(address);
  }
  return lookup;
}

bool NameLookupsStopped() {
  LookupState& state = State();
  std::lock_guard lock(state.mutex);
  return state.stopped;
}

void StopNameLookups() {
  LookupState& state = State();
  std::lock_guard lock(state.mutex);
  state.stopped = true;
  state.changed.notify_all();
}

void AllowNameLookups() {
  LookupState& state = State();
  std::lock_guard lock(state.mutex);
  state.stopped = false;
}

}  // namespace quorvex
