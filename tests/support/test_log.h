#pragma once
// A private log directory for one test, and ways to wait for its lines.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvex::testing {

/// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& file);

/// The messages of a log file, dates stripped: "[date time] [msg]\r\n" -> msg.
/// A line that does not have that shape is returned whole.
std::vector<std::string> LogMessages(const std::filesystem::path& logFile);

/// Polls `condition` every `interval` until it holds or `timeout` passes;
/// the final verdict. A condition that reads a long log wants a longer interval.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(5));

/// Points the activity log at a temp directory and creates the log guard.
class LogCapture {
public:
  LogCapture();
  std::filesystem::path file() const { return dir_.path() / "quorvex.log"; }
  std::vector<std::string> Messages() const { return LogMessages(file()); }
  /// Whether some message contains `text`.
  bool Has(const std::string& text) const;
  /// Waits until some message contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Number of messages containing `text`.
  int Count(const std::string& text) const;

private:
  TempDir dir_;
};

}  // namespace quorvex::testing
