#include "service/status_request.h"

#include <algorithm>

namespace quorvex {
namespace {

/// A token of the request line: visible ASCII, no blank.
bool IsTokenText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

RequestHead Malformed() { return {RequestState::Malformed, {}, {}}; }

}  // namespace

RequestHead ReadRequestHead(std::string_view received, std::size_t limit) {
  // The end of the head: a blank line, with CR LF or a bare LF, as HTTP
  // readers tolerate.
  std::size_t end = std::string_view::npos;
  for (std::string_view blank : {"\r\n\r\n", "\n\n"}) {
    const std::size_t at = received.find(blank);
    if (at != std::string_view::npos && at < end) end = at;
  }
  if (end == std::string_view::npos || end > limit) {
    // A NUL or other control byte in the request line means it is no
    // request at all; say so at once rather than wait out the deadline.
    const std::string_view first = received.substr(0, std::min(received.find('\n'), received.size()));
    const bool binary = std::any_of(first.begin(), first.end(), [](char c) {
      return (static_cast<unsigned char>(c) < ' ' && c != '\r') || c == 0x7F;
    });
    if (binary) return Malformed();
    return {received.size() > limit ? RequestState::TooLarge : RequestState::Incomplete, {}, {}};
  }
  std::string_view line = received.substr(0, received.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return Malformed();
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // Only a path is asked of this server: no absolute URL, no "*".
  if (!IsTokenText(method) || !IsTokenText(target) || target.front() != '/' ||
      !(version == "HTTP/1.1" || version == "HTTP/1.0"))
    return Malformed();
  return {RequestState::Complete, std::string(method), std::string(target.substr(0, target.find('?')))};
}

}  // namespace quorvex
