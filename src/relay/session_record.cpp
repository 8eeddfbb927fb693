#include "relay/session_record.h"

#include <algorithm>

namespace quorvex {

std::string_view SessionEndName(SessionEnd end) {
  switch (end) {
    case SessionEnd::ClientEnded: return "client_end";
    case SessionEnd::RemoteEnded: return "remote_end";
    case SessionEnd::ClientReset: return "client_reset";
    case SessionEnd::RemoteReset: return "remote_reset";
    case SessionEnd::ClientFailure: return "client_failure";
    case SessionEnd::RemoteFailure: return "remote_failure";
    case SessionEnd::Idle: return "idle";
    case SessionEnd::HalfClosed: return "half_closed";
    case SessionEnd::Stop: return "stop";
    case SessionEnd::NoRemote: return "no_remote";
    case SessionEnd::Failed: return "failed";
  }
  return "failed";
}

std::string_view AttemptResultName(AttemptResult result) {
  switch (result) {
    case AttemptResult::Connected: return "connected";
    case AttemptResult::Failed: return "failed";
    case AttemptResult::PassedOver: return "passed_over";
  }
  return "failed";
}

std::string SessionRecord::Remote() const {
  std::lock_guard<std::mutex> lock(remoteGuard_);
  return remote_;
}

void SessionRecord::SetRemote(std::string remote) {
  std::lock_guard<std::mutex> lock(remoteGuard_);
  remote_ = std::move(remote);
}

RuleActivity::RuleActivity() {
  for (auto& count : ends_) count = 0;
  for (auto& entry : attempts_) {
    for (auto& count : entry) count = 0;
  }
}

void RuleActivity::Attempted(std::size_t index, AttemptResult result) {
  if (index < attempts_.size()) attempts_[index][static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<SessionRecord> RuleActivity::Begin(std::string clientAddress, std::uint16_t clientPort) {
  auto record = std::make_shared<SessionRecord>();
  record->clientAddress = std::move(clientAddress);
  record->clientPort = clientPort;
  std::lock_guard<std::mutex> lock(liveGuard_);
  live_.push_back(record);
  record->place_ = std::prev(live_.end());
  record->listed_ = true;
  return record;
}

void RuleActivity::End(const std::shared_ptr<SessionRecord>& record, SessionEnd end) {
  ends_[static_cast<std::size_t>(end)].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(liveGuard_);
  // Taken off and counted in one step, so that a reader never sees a
  // session's bytes twice or not at all.
  if (!record->listed_) return;
  endedFromClient_ += record->fromClient.load(std::memory_order_relaxed);
  endedFromRemote_ += record->fromRemote.load(std::memory_order_relaxed);
  live_.erase(record->place_);
  record->listed_ = false;
}

RuleActivity::Figures RuleActivity::Read() const {
  Figures figures;
  figures.admitted = admitted_.load(std::memory_order_relaxed);
  figures.refusedAdmission = refusedAdmission_.load(std::memory_order_relaxed);
  figures.refusedLimit = refusedLimit_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < SessionEndCount; ++i) figures.ends[i] = ends_[i].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < attempts_.size(); ++i) {
    std::array<std::uint64_t, AttemptResultCount> counts{};
    bool any = false;
    for (std::size_t r = 0; r < AttemptResultCount; ++r) {
      counts[r] = attempts_[i][r].load(std::memory_order_relaxed);
      any |= counts[r] != 0;
    }
    if (any) figures.attempts.emplace_back(i, counts);
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(liveGuard_);
  figures.fromClient = endedFromClient_;
  figures.fromRemote = endedFromRemote_;
  for (const auto& record : live_) {
    SessionView view{record->clientAddress, record->clientPort, record->Remote(),
                     std::chrono::duration<double>(now - record->started).count(),
                     record->fromClient.load(std::memory_order_relaxed),
                     record->fromRemote.load(std::memory_order_relaxed)};
    figures.fromClient += view.fromClient;
    figures.fromRemote += view.fromRemote;
    figures.live.push_back(std::move(view));
  }
  return figures;
}

}  // namespace quorvex
