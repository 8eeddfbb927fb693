// The head of a request to the status port, read from what has arrived so
// far: what is served, what waits for more, and what is refused at once.

#include "service/status_request.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

TEST(StatusRequest, IsReadFromWhatHasArrivedAndRefusedAtOnceWhenItCanBeNoRequest) {
  struct Case {
    std::string bytes;
    RequestState state;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", RequestState::Complete, "GET", "/metrics"},
      {"GET / HTTP/1.0\r\n\r\n", RequestState::Complete, "GET", "/"},
      {"GET /metrics?name=x HTTP/1.1\n\n", RequestState::Complete, "GET", "/metrics"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", RequestState::Complete, "POST", "/metrics"},
      {"", RequestState::Incomplete, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", RequestState::Incomplete, "", ""},
      {"GET /metrics HTTP/2\r\n\r\n", RequestState::Malformed, "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", RequestState::Malformed, "", ""},
      {"GET /metrics\r\n\r\n", RequestState::Malformed, "", ""},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", RequestState::Malformed, "", ""},
      {"\r\n\r\n", RequestState::Malformed, "", ""},
      {"GET ?/metrics HTTP/1.1\r\n\r\n", RequestState::Malformed, "", ""},
      {"GET http://127.0.0.1/metrics HTTP/1.1\r\n\r\n", RequestState::Malformed, "", ""},
      // Binary bytes need no deadline to be refused.
      {std::string("\x16\x03\x01\x00", 4), RequestState::Malformed, "", ""},
      {std::string("GET /\0x HTTP/1.1", 16), RequestState::Malformed, "", ""},
      {"GET /" + std::string(9000, 'a'), RequestState::TooLarge, "", ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", RequestState::TooLarge, "", ""},
  };
  for (const Case& c : cases) {
    RequestHead head = ReadRequestHead(c.bytes);
    EXPECT_EQ(head.state, c.state) << c.bytes.substr(0, 40);
    EXPECT_EQ(head.method, c.method) << c.bytes.substr(0, 40);
    EXPECT_EQ(head.path, c.path) << c.bytes.substr(0, 40);
  }
}

}  // namespace
}  // namespace quorvex
