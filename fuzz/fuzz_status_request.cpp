// The status port's request reader, on anything a client can send: it
// never fails, a complete head names a method and a path of visible text,
// and a head complete in part of the bytes reads the same in all of them.

#include "service/status_request.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

bool Visible(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const quorvex::RequestHead whole = quorvex::ReadRequestHead(bytes);
  if (whole.state == quorvex::RequestState::Complete) {
    if (!Visible(whole.method) || !Visible(whole.path) || whole.path.find('?') != std::string::npos) std::abort();
  } else if (!whole.method.empty() || !whole.path.empty()) {
    std::abort();
  }
  if (whole.state == quorvex::RequestState::TooLarge && size <= quorvex::MaxStatusRequestBytes) std::abort();
  // What arrived first decides: more bytes never change a complete head.
  const std::string_view part = bytes.substr(0, size / 2);
  const quorvex::RequestHead early = quorvex::ReadRequestHead(part);
  if (early.state == quorvex::RequestState::Complete &&
      (whole.state != early.state || whole.method != early.method || whole.path != early.path))
    std::abort();
  return 0;
}
