#pragma once
// What the service knows of its sessions while they live and after they
// end: one record per session, counted as its bytes move, and each rule's
// totals, read by the status port and the detailed closing line.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// What ended a session, from a fixed vocabulary that the log's detailed
/// closing line and the metrics' labels share.
enum class SessionEnd {
  ClientEnded,    ///< both ended in order, the client first
  RemoteEnded,    ///< both ended in order, the remote first
  ClientReset,    ///< the client reset the connection
  RemoteReset,    ///< the remote reset the connection
  ClientFailure,  ///< a send to or receive from the client failed
  RemoteFailure,  ///< a send to or receive from the remote failed
  Idle,           ///< nothing moved for IdleSeconds
  HalfClosed,     ///< one side had ended and nothing moved for HalfClosedSeconds
  Stop,           ///< the service's stop cut it
  NoRemote,       ///< no remote entry could be reached
  Failed,         ///< the relay itself failed (no memory)
};
inline constexpr std::size_t SessionEndCount = 11;

/// The word for an end, as the log and the metrics write it ("client_end").
std::string_view SessionEndName(SessionEnd end);

/// How the walk down a remote list went for one entry, once per attempt.
enum class AttemptResult { Connected, Failed, PassedOver };
inline constexpr std::size_t AttemptResultCount = 3;
std::string_view AttemptResultName(AttemptResult result);

/// One live session as the status port shows it. The listener makes it at
/// the accept; only its session writes it, and the byte counts are atomics
/// so that a reader sees them grow while the session lasts.
struct SessionRecord {
  std::string clientAddress;
  std::uint16_t clientPort = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> fromClient{0};
  std::atomic<std::uint64_t> fromRemote{0};

  /// The remote as the established line names it; empty until connected.
  std::string Remote() const;
  void SetRemote(std::string remote);

private:
  friend class RuleActivity;
  mutable std::mutex remoteGuard_;
  std::string remote_;
  /// Where the record stands in its rule's live list, so that its end
  /// takes it off in one step however many sessions live; guarded by the
  /// rule's lock.
  std::list<std::shared_ptr<SessionRecord>>::iterator place_{};
  bool listed_ = false;
};

/// What the status port reads of one live session.
struct SessionView {
  std::string clientAddress;
  std::uint16_t clientPort = 0;
  std::string remote;
  double ageSeconds = 0;
  std::uint64_t fromClient = 0;
  std::uint64_t fromRemote = 0;
};

/// A rule's counters since the start, and its live sessions. Every count
/// is an atomic a session or listener adds to once per event; bytes are
/// kept by each session's own record while it lives and added to the
/// totals when it ends, so no two sessions ever write one count per step.
class RuleActivity {
public:
  RuleActivity();

  void Admitted() { admitted_.fetch_add(1, std::memory_order_relaxed); }
  void RefusedByAdmission() { refusedAdmission_.fetch_add(1, std::memory_order_relaxed); }
  void RefusedByLimit() { refusedLimit_.fetch_add(1, std::memory_order_relaxed); }
  /// One attempt at remote entry `index` (of at most 32).
  void Attempted(std::size_t index, AttemptResult result);

  /// Makes the record of an admitted session and lists it as live.
  std::shared_ptr<SessionRecord> Begin(std::string clientAddress, std::uint16_t clientPort);
  /// Takes the session off the live list, adding its bytes and its end.
  void End(const std::shared_ptr<SessionRecord>& record, SessionEnd end);

  /// The figures as of now.
  struct Figures {
    std::uint64_t admitted = 0;
    std::uint64_t refusedAdmission = 0;
    std::uint64_t refusedLimit = 0;
    std::array<std::uint64_t, SessionEndCount> ends{};
    std::uint64_t fromClient = 0;  ///< ended sessions' and live ones' so far
    std::uint64_t fromRemote = 0;
    /// Per remote entry that was ever attempted: its index and counts.
    std::vector<std::pair<std::size_t, std::array<std::uint64_t, AttemptResultCount>>> attempts;
    std::vector<SessionView> live;
  };
  Figures Read() const;

private:
  std::atomic<std::uint64_t> admitted_{0};
  std::atomic<std::uint64_t> refusedAdmission_{0};
  std::atomic<std::uint64_t> refusedLimit_{0};
  std::array<std::atomic<std::uint64_t>, SessionEndCount> ends_;
  std::array<std::array<std::atomic<std::uint64_t>, AttemptResultCount>, 32> attempts_;

  mutable std::mutex liveGuard_;  ///< the live list and the ended sessions' bytes, which change together
  std::list<std::shared_ptr<SessionRecord>> live_;
  std::uint64_t endedFromClient_ = 0;
  std::uint64_t endedFromRemote_ = 0;
};

}  // namespace quorvex
