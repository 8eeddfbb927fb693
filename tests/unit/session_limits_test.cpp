// A session at its limits: an allocation that fails midway, and the
// deepest path it takes on the stack it ships with. The program counts on
// an allocator of its own, so it is a program of its own.

#include "platform/thread.h"
#include "relay/client_thread.h"
#include "support/accepted_client.h"
#include "support/loopback.h"
#include "support/test_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <new>
#include <pthread.h>
#include <thread>

namespace {

/// Set on a thread, the next allocation there of at least this many bytes
/// fails, and the setting goes back to 0.
thread_local std::size_t failNextAllocationOfAtLeast = 0;

}  // namespace

// Both forms: a sanitizer's run-time serves the array form itself unless
// the program replaces it too.
void* operator new(std::size_t size) {
  if (failNextAllocationOfAtLeast != 0 && size >= failNextAllocationOfAtLeast) {
    failNextAllocationOfAtLeast = 0;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace quorvex {
namespace {

using testing::Fd;
using testing::LoopbackListener;

class SessionLimitsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
    slots.MaxSessions = 10;
  }
  void TearDown() override { SocketLayerShutdown(); }

  /// A session for a client just accepted from 127.0.0.1, its slot taken.
  std::unique_ptr<TClientThread> SessionFor(testing::AcceptedClient& accepted, SessionSettings settings) {
    EXPECT_TRUE(slots.TryTakeSlot());
    return std::make_unique<TClientThread>(slots, std::move(accepted.session), std::move(settings), accepted.address);
  }

  testing::LogCapture log;
  SessionSlots slots;
};

TEST_F(SessionLimitsTest, AnAllocationThatFailsMidSessionEndsItWithItsLineItsSlotBackAndBothSidesClosed) {
  LoopbackListener backend;
  testing::AcceptedClient accepted = testing::AcceptFrom("127.0.0.1");
  auto session = SessionFor(accepted, SessionSettings{backend.port(), "127.0.0.1"});
  // The first allocation as large as a direction's first step comes with
  // the first bytes to relay.
  std::thread runs([&] {
    failNextAllocationOfAtLeast = FirstStepSize;
    TClientThread::Run(std::move(session));
    failNextAllocationOfAtLeast = 0;
  });
  Fd remote = backend.Accept();
  testing::SendBytes(accepted.client.get(), "ping");
  // A session the failure missed would relay on: both ends then end it, so
  // that the test fails instead of waiting for good.
  const bool failed = log.WaitFor("ERROR: Session failed from IP = 127.0.0.1");
  const bool clientClosed = testing::PeerClosed(accepted.client.get());
  const bool remoteClosed = testing::PeerClosed(remote.get());
  accepted.client.reset();
  remote.reset();
  runs.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(clientClosed);
  EXPECT_TRUE(remoteClosed);
  EXPECT_EQ(slots.ActiveSessions, 0);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "SUCCESS: Connection established from IP = 127.0.0.1. Redirection to host 127.0.0.1:" +
                                    std::to_string(backend.port()),
                                "ERROR: Session failed from IP = 127.0.0.1: std::bad_alloc"}));
}

constexpr unsigned char kPaint = 0xA5;

/// Paints the calling thread's stack below the caller's frame, down to the
/// stack's lowest byte (the guard page lies under it). Returns that byte.
[[gnu::noinline]] unsigned char* PaintStackBelowHere(std::size_t& size) {
  pthread_attr_t attributes;
  void* lowest = nullptr;
  size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return nullptr;
  ::pthread_attr_getstack(&attributes, &lowest, &size);
  ::pthread_attr_destroy(&attributes);
  auto* bottom = static_cast<unsigned char*>(lowest);
  // Clear of this frame and of what the calls above need.
  volatile unsigned char* top = static_cast<unsigned char*>(__builtin_frame_address(0)) - 512;
  for (volatile unsigned char* byte = bottom; byte < top; ++byte) *byte = kPaint;
  return bottom;
}

/// Bytes from the stack's lowest byte up to the deepest one written since
/// the paint.
std::size_t UntouchedFrom(const unsigned char* bottom) {
  std::size_t untouched = 0;
  while (bottom[untouched] == kPaint) ++untouched;
  return untouched;
}

TEST_F(SessionLimitsTest, TheDeepestPathASessionTakesLeavesHeadroomOnItsShippedStack) {
  // Long lines, a walk that fails on a number and on a looked-up name, and
  // a name that is looked up and relayed to: every stack-hungry step a
  // session takes, in one session.
  LoopbackListener backend;
  LoopbackListener refusing = LoopbackListener::Refusing();
  const std::string p = std::to_string(backend.port());
  const std::string longEntry(2000, ' ');
  SessionSettings settings{refusing.port(), longEntry + "127.0.0.2," + longEntry + "localhost,localhost:" + p};
  settings.ResolveNames = 1;
  testing::AcceptedClient accepted = testing::AcceptFrom("127.0.0.1");
  auto session = SessionFor(accepted, std::move(settings));
  struct Measure {
    std::size_t stackSize = 0;
    std::size_t untouched = 0;
  };
  std::promise<Measure> measured;
  ASSERT_TRUE(StartDetachedThread(
      [&] {
        Measure measure;
        const unsigned char* bottom = PaintStackBelowHere(measure.stackSize);
        TClientThread::Run(std::move(session));
        if (bottom != nullptr) measure.untouched = UntouchedFrom(bottom);
        measured.set_value(measure);
      },
      SessionStackSize));
  Fd remote = backend.Accept();
  ASSERT_TRUE(remote.valid()) << testing::ReadFile(log.file());
  testing::SendBytes(accepted.client.get(), "ping");
  EXPECT_EQ(testing::ReceiveBytes(remote.get(), 4), "ping");
  // The remote resets: the session's failure path runs too.
  remote.reset();
  accepted.client.reset();
  std::future<Measure> result = measured.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Measure measure = result.get();
  EXPECT_EQ(log.Count("ERROR: Cannot connect to remote server"), 2);
  EXPECT_TRUE(log.Has("Redirection to host localhost:" + p));
  ASSERT_NE(measure.stackSize, 0u);
  // Sanitizer builds raise every stack: the shipped size does not run there.
  if (measure.stackSize > 2 * SessionStackSize) GTEST_SKIP() << "stacks raised to " << measure.stackSize;
  // A quarter of the stack left: a deeper path than this one, or a system
  // library grown hungrier, still fits.
  EXPECT_GE(measure.untouched, SessionStackSize / 4)
      << measure.stackSize - measure.untouched << " of " << measure.stackSize << " bytes used";
  std::printf("session stack: %zu of %zu bytes used\n", measure.stackSize - measure.untouched, measure.stackSize);
}

}  // namespace
}  // namespace quorvex
