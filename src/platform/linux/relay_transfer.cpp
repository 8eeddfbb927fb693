// Linux moves the relayed bytes with splice(): from the socket into a pipe,
// from the pipe into the other socket, staying in the kernel's pages. Pipes
// are not kept per session: each step borrows one from a small pool and
// gives it back empty at the end of the step, and what the receiver did not
// take at once is read into the direction's own buffer, so stalled sessions
// cannot drain the pool. When the pool is dry, or the session asks for it,
// the step goes through the buffer with recv and send instead. Why, with
// the figures: "splice and the pipe pool" in docs/design.md.

#include "platform/relay_transfer.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvex {
namespace {

/// A fixed pool: 64 descriptors, whatever the traffic.
constexpr std::size_t kPipes = 32;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

/// Up to kPipes pipes, all made at the first step and kept for the life of
/// the process, so that the relay's descriptor count does not move with
/// traffic: two per session, and these. A pipe that could not be made, or
/// was closed because it still held bytes, is made when a step next finds
/// none idle, so that a shortage of descriptors lasts only as long as it.
class PipePool {
public:
  /// False when every pipe is lent out and no other can be made.
  bool Borrow(Pipe& pipe) {
    std::lock_guard lock(mutex_);
    if (!filled_) {
      filled_ = true;
      while (made_ < kPipes && MakePipe(pipe)) {
        ++made_;
        idle_[idleCount_++] = pipe;
      }
    }
    if (idleCount_ > 0) {
      pipe = idle_[--idleCount_];
      return true;
    }
    if (made_ == kPipes || !MakePipe(pipe)) return false;
    ++made_;
    return true;
  }

  /// A pipe still holding bytes (its send failed) is closed, so no step can
  /// ever pass on another's bytes; a new one takes its place when needed.
  void GiveBack(Pipe pipe, bool empty) {
    if (!empty) {
      ::close(pipe.readEnd);
      ::close(pipe.writeEnd);
    }
    std::lock_guard lock(mutex_);
    if (empty)
      idle_[idleCount_++] = pipe;
    else
      --made_;
  }

private:
  static bool MakePipe(Pipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    pipe = {ends[0], ends[1]};
    return true;
  }

  std::mutex mutex_;
  bool filled_ = false;
  std::size_t made_ = 0;  ///< pipes open, idle or lent
  std::array<Pipe, kPipes> idle_;
  std::size_t idleCount_ = 0;
};

PipePool& Pool() {
  static auto* pool = new PipePool;  // never destroyed: sessions may relay while the process exits
  return *pool;
}

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

/// Moves what it can of the count from the pipe into the socket, without
/// waiting; `count` is left at what is still in the pipe. False when the
/// socket failed.
bool SpliceOut(const Pipe& pipe, SocketHandle to, std::size_t& count) {
  while (count > 0) {
    ssize_t n = ::splice(pipe.readEnd, nullptr, Fd(to), nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

/// Reads the `count` bytes left in the pipe into `pending`, so that the
/// pipe goes back to the pool empty.
bool KeepTheRest(const Pipe& pipe, std::size_t count, RelayBuffer& pending) {
  char* bytes = pending.Bytes();
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(pipe.readEnd, bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pending.Release();
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  pending.Hold(count);
  return true;
}

/// The step through a pipe from the pool, or through the buffer when the
/// pool is dry or the socket cannot splice.
ForwardResult SpliceOnce(SocketHandle from, SocketHandle to, RelayBuffer& pending) {
  Pipe pipe;
  if (!Pool().Borrow(pipe)) return ForwardThroughBuffer(from, to, pending);
  ssize_t n;
  do {
    n = ::splice(Fd(from), nullptr, pipe.writeEnd, nullptr, pending.Capacity(), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    std::size_t left = static_cast<std::size_t>(n);
    // Bytes that could be neither sent nor kept are lost to the session, as
    // those of a failed send are: either way the destination counts as failed.
    bool emptied = SpliceOut(pipe, to, left) && (left == 0 || KeepTheRest(pipe, left, pending));
    Pool().GiveBack(pipe, emptied);
    return {{ReceiveStatus::Data, static_cast<std::size_t>(n)}, !emptied};
  }
  int error = errno;
  Pool().GiveBack(pipe, true);
  if (n == 0) return {{ReceiveStatus::Closed, 0}};
  if (error == EAGAIN || error == EWOULDBLOCK) return {{ReceiveStatus::WouldBlock, 0}};
  // A socket that cannot splice has consumed nothing: recv answers instead.
  if (error == EINVAL || error == ENOSYS) return ForwardThroughBuffer(from, to, pending);
  return {{error == ECONNRESET ? ReceiveStatus::Reset : ReceiveStatus::Failed, 0}};
}

}  // namespace

ForwardResult ForwardOnce(SocketHandle from, SocketHandle to, RelayBuffer& pending, bool kernelPath) {
  return kernelPath ? SpliceOnce(from, to, pending) : ForwardThroughBuffer(from, to, pending);
}

bool KernelPathExists() { return true; }

bool StepWaitingAt(SocketHandle from, std::size_t count) {
  int queued = 0;
  return ::ioctl(Fd(from), FIONREAD, &queued) == 0 && queued >= 0 && static_cast<std::size_t>(queued) >= count;
}

}  // namespace quorvex
