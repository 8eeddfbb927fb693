// Load client for the benchmark. Each mode prints one line of JSON.
//
//   rtt   --port P [--size 64] [--count 20000] [--seconds 10]
//         One connection; `count` request/response round trips of `size`
//         bytes after a warm-up; p50, p99 and mean in microseconds.
//   rate  --port P [--clients 16] [--seconds 3] [--max 2000000] [--size 16]
//         Each client repeats: connect, send `size` bytes, read them back,
//         wait for the far side to end the connection, close. Connections
//         per second, and how many connects took a second or more (a SYN
//         the listener dropped is retried only after one second).
//   hold  --port P [--sessions 2000] [--size 16] [--seconds 120] [--wait 300]
//         Opens `sessions` connections (within `seconds`) and echoes `size` bytes on each, prints
//         {"held":N}, waits for a line on standard input (the driver measures
//         memory meanwhile), echoes on each again and prints the result.
//
// Every mode connects to 127.0.0.1 only (or --host, which must be loopback)
// and is bounded in count and time.

#include "bench_net.h"
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorvex::bench;

namespace {

constexpr int kIoTimeoutMs = 5000;
constexpr int kSlowConnectUs = 900'000;

/// A recognisable payload, different for every message, so that a relay that
/// reorders or corrupts bytes is caught.
void FillPayload(std::vector<char>& payload, long sequence) {
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + (sequence + static_cast<long>(i)) % 26);
}

double Percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(index), samples.end());
  return samples[index];
}

int RunRoundTrips(std::uint32_t host, std::uint16_t port, int argc, char** argv) {
  const long size = OptionValue(argc, argv, "--size", 64);
  const long count = OptionValue(argc, argv, "--count", 20000);
  const long warmup = std::min(count, 1000L);
  const auto deadline = Clock::now() + std::chrono::seconds(OptionValue(argc, argv, "--seconds", 10));
  int fd = ConnectLoopback(host, port, kIoTimeoutMs);
  if (fd < 0) {
    std::printf("{\"error\":\"connect: %s\"}\n", std::strerror(errno));
    return 1;
  }
  std::vector<char> request(static_cast<std::size_t>(size));
  std::vector<char> response(request.size());
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  long done = 0;
  for (long i = 0; i < warmup + count && Clock::now() < deadline; ++i) {
    FillPayload(request, i);
    auto start = Clock::now();
    if (!WriteAll(fd, request.data(), request.size()) ||
        !ReadExactly(fd, response.data(), response.size(), kIoTimeoutMs) || response != request) {
      std::printf("{\"error\":\"round trip %ld failed or came back changed\"}\n", i);
      ::close(fd);
      return 1;
    }
    if (i >= warmup) {
      samples.push_back(MicrosecondsBetween(start, Clock::now()));
      ++done;
    }
  }
  ::close(fd);
  double mean = samples.empty() ? 0 : std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  double p50 = Percentile(samples, 0.50);
  double p99 = Percentile(samples, 0.99);
  std::printf("{\"round_trips\":%ld,\"p50_us\":%.2f,\"p99_us\":%.2f,\"mean_us\":%.2f}\n", done, p50, p99, mean);
  return done == count ? 0 : 1;
}

struct RateCounters {
  long connections = 0;
  long failures = 0;
  long slowConnects = 0;
  std::vector<double> cycleUs;
};

void RunOneClient(std::uint32_t host, std::uint16_t port, long size, long maxConnections,
                  Clock::time_point deadline, RateCounters& counters) {
  std::vector<char> request(static_cast<std::size_t>(size));
  std::vector<char> response(request.size());
  for (long i = 0; i < maxConnections && Clock::now() < deadline; ++i) {
    FillPayload(request, i);
    auto start = Clock::now();
    int fd = ConnectLoopback(host, port, 3000);
    if (fd < 0) {
      ++counters.failures;
      continue;
    }
    auto connected = Clock::now();
    if (MicrosecondsBetween(start, connected) >= kSlowConnectUs) ++counters.slowConnects;
    bool ok = WriteAll(fd, request.data(), request.size()) &&
              ReadExactly(fd, response.data(), response.size(), kIoTimeoutMs) && response == request &&
              WaitForEnd(fd, kIoTimeoutMs);
    ::close(fd);
    if (!ok) {
      ++counters.failures;
      continue;
    }
    ++counters.connections;
    counters.cycleUs.push_back(MicrosecondsBetween(start, Clock::now()));
  }
}

int RunConnectionRate(std::uint32_t host, std::uint16_t port, int argc, char** argv) {
  const long clients = std::max(1L, OptionValue(argc, argv, "--clients", 16));
  const long size = OptionValue(argc, argv, "--size", 16);
  const long maxTotal = OptionValue(argc, argv, "--max", 2'000'000);
  const long seconds = OptionValue(argc, argv, "--seconds", 3);
  std::vector<RateCounters> counters(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  for (long c = 0; c < clients; ++c)
    threads.emplace_back(RunOneClient, host, port, size, maxTotal / clients, deadline,
                         std::ref(counters[static_cast<std::size_t>(c)]));
  for (auto& thread : threads) thread.join();
  double elapsed = MicrosecondsBetween(start, Clock::now()) / 1e6;
  RateCounters total;
  for (auto& c : counters) {
    total.connections += c.connections;
    total.failures += c.failures;
    total.slowConnects += c.slowConnects;
    total.cycleUs.insert(total.cycleUs.end(), c.cycleUs.begin(), c.cycleUs.end());
  }
  std::printf(
      "{\"connections\":%ld,\"failures\":%ld,\"slow_connects\":%ld,\"seconds\":%.3f,\"per_second\":%.1f,"
      "\"cycle_p50_us\":%.1f,\"cycle_p99_us\":%.1f,\"cycle_max_us\":%.1f}\n",
      total.connections, total.failures, total.slowConnects, elapsed, total.connections / elapsed,
      Percentile(total.cycleUs, 0.5), Percentile(total.cycleUs, 0.99), Percentile(total.cycleUs, 1.0));
  return total.failures == 0 ? 0 : 1;
}

/// Echoes `size` bytes on every connection, all sent before any is read
/// back; gives up on the rest once a minute has gone by.
long EchoOnAll(const std::vector<int>& fds, long size, long round) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::vector<char> request(static_cast<std::size_t>(size));
  std::vector<char> response(request.size());
  long good = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    FillPayload(request, round + static_cast<long>(i));
    if (!WriteAll(fds[i], request.data(), request.size())) continue;
  }
  for (std::size_t i = 0; i < fds.size() && Clock::now() < deadline; ++i) {
    FillPayload(request, round + static_cast<long>(i));
    if (ReadExactly(fds[i], response.data(), response.size(), kIoTimeoutMs) && response == request) ++good;
  }
  return good;
}

int RunHeldSessions(std::uint32_t host, std::uint16_t port, int argc, char** argv) {
  const long sessions = OptionValue(argc, argv, "--sessions", 2000);
  const long size = OptionValue(argc, argv, "--size", 16);
  const long waitSeconds = OptionValue(argc, argv, "--wait", 300);
  long limit = quorvex::RaiseDescriptorLimit().inForce;
  if (limit < sessions + 16) {
    std::printf("{\"error\":\"descriptor limit %ld is too low for %ld sessions\"}\n", limit, sessions);
    return 1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(OptionValue(argc, argv, "--seconds", 120));
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(sessions));
  for (long i = 0; i < sessions; ++i) {
    int fd = Clock::now() < deadline ? ConnectLoopback(host, port, 3000) : -1;
    if (fd < 0) {
      if (Clock::now() >= deadline) errno = ETIMEDOUT;
      std::printf("{\"error\":\"connect %ld of %ld: %s\"}\n", i + 1, sessions, std::strerror(errno));
      for (int open : fds) ::close(open);
      return 1;
    }
    fds.push_back(fd);
  }
  long before = EchoOnAll(fds, size, 0);
  std::printf("{\"held\":%zu,\"echoed\":%ld}\n", fds.size(), before);
  std::fflush(stdout);
  // The driver measures while every session sits idle, then says go on.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  int ready = ::poll(&input, 1, static_cast<int>(waitSeconds * 1000));
  char line[64];
  // What the driver wrote is only the signal; its bytes are not read on.
  if (ready == 1 && ::read(STDIN_FILENO, line, sizeof line) < 0) std::perror("read");
  long after = EchoOnAll(fds, size, 7);
  for (int fd : fds) ::close(fd);
  std::printf("{\"held\":%zu,\"echoed_before\":%ld,\"echoed_after\":%ld}\n", fds.size(), before, after);
  return before == sessions && after == sessions ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvex_bench_client rtt|rate|hold --port P [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  std::uint32_t host = LoopbackAddress(OptionText(argc, argv, "--host", "127.0.0.1"));
  long port = OptionValue(argc, argv, "--port", 0);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }
  auto p = static_cast<std::uint16_t>(port);
  if (mode == "rtt") return RunRoundTrips(host, p, argc, argv);
  if (mode == "rate") return RunConnectionRate(host, p, argc, argv);
  if (mode == "hold") return RunHeldSessions(host, p, argc, argv);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
