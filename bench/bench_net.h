#pragma once
// Small blocking-socket helpers shared by the benchmark's load client and
// echo backend. Linux only, loopback only: the benchmark never reaches
// beyond 127.0.0.0/8.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex::bench {

using Clock = std::chrono::steady_clock;

/// A loopback IPv4 address such as "127.0.0.1" in network byte order; exits
/// the program when the text is not an address in 127.0.0.0/8.
std::uint32_t LoopbackAddress(const std::string& text);

/// A connected blocking TCP socket to `address`:`port`, or -1 (errno set).
/// `timeoutMs` bounds the connect; TCP_NODELAY is on.
int ConnectLoopback(std::uint32_t address, std::uint16_t port, int timeoutMs);

/// Writes all of `data`; false on failure.
bool WriteAll(int fd, const char* data, std::size_t count);

/// Reads exactly `count` bytes, giving up after `timeoutMs` without data;
/// false on failure, end of stream or time-out.
bool ReadExactly(int fd, char* data, std::size_t count, int timeoutMs);

/// Waits for the peer to end the stream (read returns 0) within `timeoutMs`;
/// false if more data came or the time ran out.
bool WaitForEnd(int fd, int timeoutMs);

/// Microseconds between two clock readings.
double MicrosecondsBetween(Clock::time_point from, Clock::time_point to);

/// Parses "--name value" style options; returns `fallback` when absent.
long OptionValue(int argc, char** argv, const std::string& name, long fallback);
std::string OptionText(int argc, char** argv, const std::string& name, const std::string& fallback);

}  // namespace quorvex::bench
