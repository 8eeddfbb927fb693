/*
 * Gives a test a directory of its own, reads log files back and polls for expected lines.
 * LogCapture sets the log directory to its TempDir before it creates the named guard. Its queries
 * read and split the whole file again each time, which is how WaitFor() notices lines written
 * while it polls.
 */
#include "support/test_log.h"

#include "log/activity_log.h"
#include "platform/log_guard.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quorvex::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("quorvex-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
    // False means the name is already taken, so another is tried; other errors throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken permissions away, which could keep the contents from being removed. The
  // error codes keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> LogMessages(const std::filesystem::path& logFile) {
  std::string text = ReadFile(logFile);
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 2;
    std::size_t open = line.find("] [");
    // For "[d t] [hi]" the first "] [" is at 4 and the size is 10, so 10 - 4 - 4 = 2 characters
    // from position 7 remain: "hi".
    if (!line.empty() && line.front() == '[' && open != std::string::npos && line.back() == ']')
      line = line.substr(open + 3, line.size() - open - 4);
    messages.push_back(line);
  }
  return messages;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  // One last look, for a condition that came true during the final sleep or for a timeout of zero.
  return condition();
}

LogCapture::LogCapture() {
  SetLogDirectory(dir_.path().string() + "/");
  CreateNamedGuard(LogGuardName);
}

bool LogCapture::Has(const std::string& text) const { return Count(text) > 0; }

int LogCapture::Count(const std::string& text) const {
  int count = 0;
  for (const std::string& message : Messages()) count += message.find(text) != std::string::npos;
  return count;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Has(text); }, timeout);
}

}  // namespace quorvex::testing
