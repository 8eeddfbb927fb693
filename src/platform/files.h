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
/// `path` must outlive the object: it is not copied, as every log line
/// would otherwise allocate a copy.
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

  /// Why the last Append failed, in the system's words ("Read-only file
  /// system"); empty when it did not fail.
  std::string FailureReason() const;

private:
  /// POSIX only: opens the file for appending, and closes it again unless
  /// it is a regular file.
  void Open(bool create, bool mayWait);

  const std::string& path_;
  int fd_ = -1;             ///< POSIX only
  bool fromReserve_ = false;  ///< POSIX only: opened on the held-back descriptor
  bool missing_ = false;      ///< POSIX only: there was no file to open yet
  unsigned long failure_ = 0;  ///< the system's code for the failed open or write; 0 for none
};

/// Why `path` cannot be opened for appending now, in the system's words;
/// empty when it can. A file that is not there yet is looked at through
/// its folder, where the first line would create it; nothing is written.
std::string AppendProblem(const std::string& path);

/// Tells whoever runs the program, once, that the log file cannot be
/// written and why: on standard error on POSIX (the journal, under
/// systemd), in the event log on Windows, where a service has none.
void ReportUnwritableLog(const std::string& path, const std::string& reason);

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
