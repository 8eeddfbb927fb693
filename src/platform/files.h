#pragma once

#include <string>

namespace quorvex {

/// Directory of the running executable, ending in its path separator.
std::string ExecutableDirectory();

/// Full path of the running executable.
std::string ExecutablePath();

/// A file to append one line to. Where the platform lets several writers
/// hold the file at once, it is opened here and closed with the object, so
/// that a caller which lets one line through at a time need not hold the
/// others up for the open and the close; elsewhere Append does both.
class AppendingFile {
public:
  explicit AppendingFile(const std::string& path);
  ~AppendingFile();
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

  /// Appends `bytes` in one write, creating the file when it does not
  /// exist; a write cut short is cut back off. Other programs may read the
  /// file meanwhile. Callers must not append to one file from two threads
  /// at once: the cut-back would remove the other's line. False when the
  /// file cannot be opened or written.
  bool Append(const std::string& bytes);

private:
  /// POSIX only: opens the file for appending, and closes it again unless
  /// it is a regular file.
  void Open(bool create, bool mayWait);

  std::string path_;
  int fd_ = -1;             ///< POSIX only
  bool fromReserve_ = false;  ///< POSIX only: opened on the held-back descriptor
  bool missing_ = false;      ///< POSIX only: there was no file to open yet
};

/// What raising the limit on open descriptors came to.
struct DescriptorLimitRaise {
  long inForce = -1;    ///< the soft limit afterwards; -1 where it cannot be read or there is none
  std::string failure;  ///< empty, or the call that failed and why
};

/// Raises the soft limit on open descriptors to the hard limit, where the
/// system has one: a relay's sessions hold two descriptors each, and the
/// soft limit is often far below what the hard limit allows.
DescriptorLimitRaise RaiseDescriptorLimit();

}  // namespace quorvex
