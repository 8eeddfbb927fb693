#include "service/log_file_check.h"

#include "platform/files.h"

namespace quorvex {

std::optional<std::string> LogFileWarning(const std::string& path) {
  const std::string problem = AppendProblem(path);
  if (problem.empty()) return std::nullopt;
  return "the log file " + path + " cannot be opened for appending (" + problem +
         "): the service would write no line there";
}

}  // namespace quorvex
