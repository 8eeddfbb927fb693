#pragma once
// The head of one HTTP/1.1 request to the status port, read from what a
// client has sent so far. Nothing a client sends can do more than get one
// of the answers below.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvex {

/// Most bytes a request line and its headers may take.
inline constexpr std::size_t MaxStatusRequestBytes = 8192;

/// How far a request's head has come.
enum class RequestState {
  Incomplete,  ///< no blank line yet: more may come
  Complete,    ///< a request line and headers ending in a blank line
  TooLarge,    ///< over the limit without a blank line
  Malformed,   ///< not "METHOD TARGET HTTP/1.x", or bytes no request holds
};

struct RequestHead {
  RequestState state = RequestState::Incomplete;
  std::string method;
  std::string path;  ///< the target without its query
};

/// Reads the head of a request from the bytes received so far.
RequestHead ReadRequestHead(std::string_view received, std::size_t limit = MaxStatusRequestBytes);

}  // namespace quorvex
