#include "support/threads.h"

#include <filesystem>
#include <fstream>
#include <sys/syscall.h>

namespace quorvex::testing {

std::optional<int> ThreadsInAccept() {
  // Each task's syscall file starts with the number of the call it is
  // blocked in.
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  if (error) return std::nullopt;
  int inAccept = 0;
  for (const auto& task : tasks) {
    std::ifstream file(task.path() / "syscall");
    long call = -1;
    if (!(file >> call)) continue;  // a task that ended meanwhile, or one that runs
#ifdef SYS_accept
    if (call == SYS_accept) ++inAccept;
#endif
    if (call == SYS_accept4) ++inAccept;
  }
  return inAccept;
}

}  // namespace quorvex::testing
