#pragma once
// One step of the relay: a receive from one socket and a send, without
// waiting, of what it gave to the other. What the other socket does not take
// at once stays with the direction until it does. Where the platform can
// move the bytes inside the kernel (splice through a pipe on Linux) they
// enter the process only when the receiver falls behind.

#include "platform/sockets.h"

#include <cstddef>
#include <memory>

namespace quorvex {

/// Bytes of one direction received and not yet taken by its destination.
/// The storage is allocated when bytes must be kept and released as soon as
/// they are all sent, so an idle session holds none.
class RelayBuffer {
public:
  /// Steps of `capacity` bytes, or of `firstStep` until Widen.
  explicit RelayBuffer(std::size_t capacity, std::size_t firstStep = 0)
      : capacity_(firstStep != 0 && firstStep < capacity ? firstStep : capacity), largest_(capacity) {}

  /// Most bytes the next step takes, and so most it may leave held.
  std::size_t Capacity() const { return capacity_; }

  /// Takes the largest steps from now on; only while nothing is held, as
  /// the storage has the size of the step that made it.
  void Widen() {
    if (!bytes_) capacity_ = largest_;
  }

  /// Room for a receive; never zeroed.
  char* Bytes() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
    return bytes_.get();
  }

  bool HasPending() const { return pendingCount_ > 0; }
  const char* Pending() const { return bytes_.get() + pendingOffset_; }
  std::size_t PendingCount() const { return pendingCount_; }

  /// The first `count` bytes of Bytes() are to be sent.
  void Hold(std::size_t count) {
    pendingOffset_ = 0;
    pendingCount_ = count;
    if (count == 0) Release();
  }

  /// `count` of the pending bytes were sent.
  void Consume(std::size_t count) {
    pendingOffset_ += count;
    pendingCount_ -= count;
    if (pendingCount_ == 0) Release();
  }

  void Release() {
    bytes_.reset();
    pendingOffset_ = pendingCount_ = 0;
  }

private:
  std::size_t capacity_;
  std::size_t largest_;
  std::unique_ptr<char[]> bytes_;
  std::size_t pendingOffset_ = 0;
  std::size_t pendingCount_ = 0;
};

/// Sends what `pending` holds, as much as `to` takes now. False when `to`
/// failed; what was held is then dropped.
bool SendPending(SocketHandle to, RelayBuffer& pending);

/// What one step did: what the receive gave, and whether the destination
/// failed to take it (the bytes it did not take are then dropped).
struct ForwardResult {
  ReceiveResult received;
  bool sendFailed = false;
};

/// The step through the buffer, for a platform or a moment without a
/// kernel path: receive into it, send what `to` takes.
ForwardResult ForwardThroughBuffer(SocketHandle from, SocketHandle to, RelayBuffer& pending);

/// Receives once from the non-blocking `from`, up to the buffer's capacity,
/// and sends what `to` (non-blocking too) takes of it now; the rest is left
/// in `pending`, which must be empty on entry. The receive reports as
/// ReceiveSome would. Raises no signal once the socket layer has started
/// (it ignores SIGPIPE on POSIX). `kernelPath` asks for the
/// kernel's path where the platform has one; without it, or where it has
/// none, the step goes through the buffer.
ForwardResult ForwardOnce(SocketHandle from, SocketHandle to, RelayBuffer& pending, bool kernelPath);

/// Whether the platform has a path for the bytes inside the kernel.
bool KernelPathExists();

/// Whether `from` has at least `count` bytes received and not yet read:
/// what the session asks to choose the next step's path. Asked only where
/// the kernel path exists.
bool StepWaitingAt(SocketHandle from, std::size_t count);

}  // namespace quorvex
