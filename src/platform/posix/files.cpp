#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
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

namespace {

/// A descriptor held back for the log: when the process has run out of
/// them, the lines that say so would otherwise be the ones lost.
class ReserveDescriptor {
public:
  /// Opens `path` for appending, falling back on the reserve when the
  /// process has no descriptor left.
  int OpenForAppend(const std::string& path) {
    std::lock_guard lock(mutex_);
    TakeBack();
    int fd = Open(path);
    if (fd < 0 && errno == EMFILE && reserve_ >= 0) {
      ::close(reserve_);
      reserve_ = -1;
      fd = Open(path);
      if (fd < 0) TakeBack();
    }
    return fd;
  }

  /// Closes a descriptor from OpenForAppend and takes the reserve back at
  /// once, before another thread can have the number.
  void Close(int fd) {
    std::lock_guard lock(mutex_);
    ::close(fd);
    TakeBack();
  }

private:
  void TakeBack() {
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  /// Never waits: a FIFO nobody reads fails at once (ENXIO) instead of
  /// blocking the open, and anything that is not a regular file (a FIFO
  /// with a reader, a device) is refused, so its line is lost like any
  /// line that cannot be written.
  static int Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    return fd;
  }

  std::mutex mutex_;
  int reserve_ = -1;
};

ReserveDescriptor& Reserve() {
  static auto* reserve = new ReserveDescriptor;  // never destroyed: sessions may log at exit
  return *reserve;
}

}  // namespace

bool AppendToFile(const std::string& path, const std::string& bytes) {
  int fd = Reserve().OpenForAppend(path);
  if (fd < 0) return false;
  // One write per line: O_APPEND makes it land at the end. A short write
  // (disk full) is cut back off, so that the next line does not start in
  // the middle of this one; the caller holds the log guard, so no line of
  // ours can have been appended after it meanwhile.
  struct stat before {};
  bool sized = ::fstat(fd, &before) == 0;
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  bool whole = n == static_cast<ssize_t>(bytes.size());
  if (!whole && n > 0 && sized) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  Reserve().Close(fd);
  return whole;
}

}  // namespace quorvex
