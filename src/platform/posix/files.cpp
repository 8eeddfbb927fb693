#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvex {

std::string ExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  return path.substr(0, path.rfind('/') + 1);
}

DescriptorLimitRaise RaiseDescriptorLimit() {
  DescriptorLimitRaise result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.failure = std::string("getrlimit(RLIMIT_NOFILE) failed: ") + std::strerror(errno);
    return result;
  }
  result.inForce = static_cast<long>(limit.rlim_cur);
  if (limit.rlim_cur >= limit.rlim_max) return result;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.failure = "setrlimit(RLIMIT_NOFILE) failed, descriptors stay at " +
                     std::to_string(static_cast<unsigned long long>(soft)) + ": " + std::strerror(errno);
    return result;
  }
  result.inForce = static_cast<long>(limit.rlim_cur);
  return result;
}

namespace {

/// A descriptor held back for the log: when the process has run out of
/// them, the lines that say so would otherwise be the ones lost. Lines open
/// the file without it, side by side; only a line that meets EMFILE takes
/// the reserve, and it keeps the reserve's lock until its close has given
/// the reserve back, so that the next line short of a descriptor waits for
/// it instead of being lost.
class ReserveDescriptor {
public:
  ReserveDescriptor() {
    std::lock_guard lock(mutex_);
    TakeBack();
  }

  /// Opens `path` for appending, falling back on the reserve when the
  /// process has no descriptor left; `fromReserve` then says the lock is
  /// held until Close. Without `create` a missing file is not made. A caller
  /// that holds the log's guard must not wait for the lock (its holder may
  /// be waiting for the guard): it goes without the reserve instead.
  int OpenForAppend(const std::string& path, bool create, bool mayWait, bool& fromReserve) {
    fromReserve = false;
    int fd = Open(path, create);
    const int error = errno;
    if (fd >= 0 && lost_.load(std::memory_order_relaxed) && Lock(mayWait)) {
      TakeBack();
      mutex_.unlock();
    }
    if (fd >= 0 || error != EMFILE) return fd;
    if (!Lock(mayWait)) return fd;
    if (reserve_ >= 0) {
      ::close(reserve_);
      reserve_ = -1;
      fd = Open(path, create);
    }
    if (fd < 0) {
      const int failure = errno;
      TakeBack();
      mutex_.unlock();
      errno = failure;
      return fd;
    }
    fromReserve = true;
    return fd;
  }

  /// Closes a descriptor from OpenForAppend; one opened on the reserve takes
  /// the reserve back at once, before another thread can have the number.
  void Close(int fd, bool fromReserve) {
    ::close(fd);
    if (!fromReserve) return;
    TakeBack();
    mutex_.unlock();
  }

private:
  bool Lock(bool mayWait) {
    if (!mayWait) return mutex_.try_lock();
    mutex_.lock();
    return true;
  }

  /// Under the lock.
  void TakeBack() {
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    lost_.store(reserve_ < 0, std::memory_order_relaxed);
  }

  /// Never waits: a FIFO nobody reads fails at once (ENXIO) instead of
  /// blocking the open. What is not a regular file is refused at the write.
  static int Open(const std::string& path, bool create) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    return ::open(path.c_str(), flags, 0644);
  }

  std::mutex mutex_;
  int reserve_ = -1;
  std::atomic<bool> lost_{false};  ///< the reserve could not be taken back: look again
};

ReserveDescriptor& Reserve() {
  static auto* reserve = new ReserveDescriptor;  // never destroyed: sessions may log at exit
  return *reserve;
}

}  // namespace

// The file is opened here without creating it: a line the caller then drops
// (no guard yet) leaves no empty file behind, and the first line of a new
// file creates it in Append, where the caller lets one line through.
AppendingFile::AppendingFile(const std::string& path) : path_(path) {
  // Opened and looked at here, before the caller's guard, which then holds
  // the others up only for the write.
  Open(false, true);
}

AppendingFile::~AppendingFile() {
  if (fd_ >= 0) Reserve().Close(fd_, fromReserve_);
}

namespace {
/// Not an errno value: the path is there but no regular file.
constexpr unsigned long kNotRegularFile = ~0ul;
}  // namespace

bool AppendingFile::Append(const std::string& bytes) {
  if (fd_ < 0 && missing_) Open(true, false);
  missing_ = false;
  if (fd_ < 0) return false;
  failure_ = 0;
  // One write per line: O_APPEND makes it land at the end. A short write
  // (disk full) is cut back off, so that the next line does not start in
  // the middle of this one. The caller lets one line through at a time, so
  // no line of ours can have been appended after this one: the file ended
  // where it ends now, less what was written.
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  bool whole = n == static_cast<ssize_t>(bytes.size());
  // A write cut short sets no errno; the next one would say why (ENOSPC).
  if (!whole) failure_ = n < 0 ? static_cast<unsigned long>(errno) : ENOSPC;
  struct stat after {};
  if (!whole && n > 0 && ::fstat(fd_, &after) == 0 && after.st_size >= n) {
    while (::ftruncate(fd_, after.st_size - n) != 0 && errno == EINTR) {
    }
  }
  return whole;
}

void AppendingFile::Open(bool create, bool mayWait) {
  fd_ = Reserve().OpenForAppend(path_, create, mayWait, fromReserve_);
  missing_ = fd_ < 0 && errno == ENOENT;
  if (fd_ < 0) {
    failure_ = static_cast<unsigned long>(errno);
    return;
  }
  // Anything but a regular file (a FIFO with a reader, a device) is
  // refused, and its line lost like any line that cannot be written.
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) return;
  Reserve().Close(fd_, fromReserve_);
  fd_ = -1;
  fromReserve_ = false;
  failure_ = kNotRegularFile;
}

std::string AppendingFile::FailureReason() const {
  if (failure_ == 0) return {};
  if (failure_ == kNotRegularFile) return "not a regular file";
  return std::strerror(static_cast<int>(failure_));
}

std::string AppendProblem(const std::string& path) {
  // The flags Append opens with, without O_CREAT: an open for writing alone
  // changes nothing in the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    return regular ? std::string() : "not a regular file";
  }
  if (errno != ENOENT) return std::strerror(errno);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // A read-only file system fails this for root too (EROFS).
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
  return std::strerror(errno);
}

void ReportUnwritableLog(const std::string& path, const std::string& reason) {
  const std::string text = "quorvex: cannot write the log file " + path + ": " + reason +
                           "; its lines go to the system log only\n";
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace quorvex
