#include "platform/posix/read_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvex {

std::optional<std::string> ReadFileUpTo(const std::string& path, std::size_t mostBytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Sized to the file, so a small file costs a small buffer and one read;
  // a file that says it is empty (as those under /proc do) grows as read.
  struct stat status {};
  const std::size_t sized = ::fstat(fd, &status) == 0 && status.st_size > 0
                                ? std::min(static_cast<std::size_t>(status.st_size), mostBytes)
                                : std::min<std::size_t>(4096, mostBytes);
  std::string text(sized, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got >= mostBytes) break;
      text.resize(std::min(mostBytes, std::max<std::size_t>(got * 2, 4096)));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace quorvex
