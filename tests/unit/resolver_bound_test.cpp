// The bound on lookup threads, against a resolver that answers only when the
// test lets it. This file's ResolveWithSystem is linked in place of the
// platform's (posix/resolver.cpp holds that one function).

#include "platform/resolver.h"

#include "support/test_log.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace quorvex {
namespace {

std::mutex gate;
std::condition_variable opened;
bool answering = false;

}  // namespace

std::optional<std::vector<IpAddress>> ResolveWithSystem(const std::string&) {
  std::unique_lock lock(gate);
  opened.wait(lock, [] { return answering; });
  return std::vector<IpAddress>{IpAddress::FromIPv4(0x0100007f)};
}

namespace {

TEST(NameLookups, LookupsGivenUpOnHoldAtMostTheBoundOfThreadsAndFreeThemWhenTheResolverAnswers) {
  ASSERT_EQ(SocketLayerStartup(), SocketStartup::Started);
  for (int i = 0; i < MostLookupThreads; ++i) ASSERT_EQ(LookUpName("slow.example", 1).status, LookupStatus::TimedOut) << i;
  // Every thread still waits on the resolver: no more are made.
  EXPECT_EQ(LookUpName("slow.example", 1).status, LookupStatus::Failed);
  {
    std::lock_guard lock(gate);
    answering = true;
  }
  opened.notify_all();
  // Once they have ended, lookups get threads and answers again.
  EXPECT_TRUE(testing::WaitUntil([] { return LookUpName("slow.example", 1000).status == LookupStatus::Found; }));
  SocketLayerShutdown();
}

}  // namespace
}  // namespace quorvex
