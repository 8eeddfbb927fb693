#pragma once
// One step of the relay: a receive from one socket and the send of what it
// gave to the other. Where the platform can move the bytes inside the
// kernel (splice through a pipe on Linux) they never enter the process, and
// the session's buffer is then never allocated.

#include "platform/sockets.h"

#include <cstddef>
#include <memory>

namespace quorvex {

/// The session's relay buffer, allocated on first use and never zeroed, so
/// that a session whose bytes never pass through it holds no pages for it.
class RelayBuffer {
public:
  explicit RelayBuffer(std::size_t capacity) : capacity_(capacity) {}

  std::size_t Capacity() const { return capacity_; }

  char* Bytes() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
    return bytes_.get();
  }

private:
  std::size_t capacity_;
  std::unique_ptr<char[]> bytes_;
};

/// Receives once from `from`, up to the buffer's capacity, and sends what
/// came, whole, to `to` (one blocking send; its result is not examined).
/// Returns what the receive gave, exactly as ReceiveSome would. Never raises
/// a signal.
ReceiveResult ForwardOnce(SocketHandle from, SocketHandle to, RelayBuffer& buffer);

}  // namespace quorvex
