// The PROXY header reader on whatever a balancer might send, against the
// properties a receiver relies on: a verdict never reaches past the bytes
// given, depends only on the header's own bytes and holds whatever follows;
// no cut of a header asks for more than it lacks; what the builder makes of
// the endpoints read, or of endpoints taken from the input, reads back the
// same.

#include "relay/proxy_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using quorvex::AddressFamily;
using quorvex::ProxyCommand;
using quorvex::SocketEndpoint;
using quorvex::ProxyParse;
using quorvex::ProxyParseStatus;
using quorvex::ProxyVersion;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool SameHeader(const quorvex::ProxyHeader& a, const quorvex::ProxyHeader& b) {
  if (a.version != b.version || a.command != b.command) return false;
  return a.command != ProxyCommand::Proxy || (a.source == b.source && a.destination == b.destination);
}

/// The builder's header for two endpoints reads back as them, whole.
void RequireRoundTrip(ProxyVersion version, const SocketEndpoint& source, const SocketEndpoint& destination) {
  const std::string built = quorvex::BuildProxyHeader(version, source, destination);
  const ProxyParse again = quorvex::ParseProxyHeader(built);
  Require(again.status == ProxyParseStatus::Complete && again.length == built.size());
  Require(again.header.version == version);
  if (source.address.family != destination.address.family) {
    Require(again.header.command == ProxyCommand::Unknown);
    return;
  }
  Require(again.header.command == ProxyCommand::Proxy);
  Require(again.header.source == source && again.header.destination == destination);
}

/// Endpoints from the first 37 bytes: a family bit, two addresses, two ports.
void RoundTripFromBytes(const unsigned char* data, std::size_t size) {
  if (size < 37) return;
  SocketEndpoint endpoints[2];
  for (int i = 0; i < 2; ++i) {
    SocketEndpoint& endpoint = endpoints[i];
    endpoint.address.family = (data[0] >> i) & 1 ? AddressFamily::IPv6 : AddressFamily::IPv4;
    const std::size_t bytes = endpoint.address.family == AddressFamily::IPv6 ? 16 : 4;
    std::memcpy(endpoint.address.bytes.data(), data + 1 + 16 * i, bytes);
    endpoint.port = static_cast<std::uint16_t>(data[33 + 2 * i] << 8 | data[34 + 2 * i]);
  }
  RequireRoundTrip(ProxyVersion::V1, endpoints[0], endpoints[1]);
  RequireRoundTrip(ProxyVersion::V2, endpoints[0], endpoints[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ProxyParse parse = quorvex::ParseProxyHeader(input);
  const std::string longer = std::string(input) + "\r\nPROXY \r\n\r\n";
  const ProxyParse extended = quorvex::ParseProxyHeader(longer);

  switch (parse.status) {
    case ProxyParseStatus::Invalid:
      Require(parse.reason != nullptr && parse.reason[0] != '\0');
      // More bytes never mend an invalid start.
      Require(extended.status == ProxyParseStatus::Invalid);
      break;
    case ProxyParseStatus::Incomplete:
      Require(parse.needed >= 1);
      // A version 2 header declares at most 16 + 65535 bytes.
      Require(size + parse.needed <= quorvex::ProxyV2FixedLength + 65535);
      break;
    case ProxyParseStatus::Complete: {
      Require(parse.length >= 15 && parse.length <= size);
      if (parse.header.version == ProxyVersion::V1) Require(parse.length <= quorvex::ProxyV1MaxLength);
      // The verdict rests on the header's bytes alone.
      const ProxyParse alone = quorvex::ParseProxyHeader(input.substr(0, parse.length));
      Require(alone.status == ProxyParseStatus::Complete && alone.length == parse.length &&
              SameHeader(alone.header, parse.header));
      Require(extended.status == ProxyParseStatus::Complete && extended.length == parse.length &&
              SameHeader(extended.header, parse.header));
      // Cut anywhere, it waits for no more than it lacks.
      const std::size_t cuts[] = {0, parse.length - 1, data[size - 1] % parse.length};
      for (std::size_t cut : cuts) {
        const ProxyParse part = quorvex::ParseProxyHeader(input.substr(0, cut));
        Require(part.status == ProxyParseStatus::Incomplete && part.needed >= 1 && cut + part.needed <= parse.length);
      }
      if (parse.header.command == ProxyCommand::Proxy) {
        Require(parse.header.source.address.family == parse.header.destination.address.family);
        RequireRoundTrip(parse.header.version, parse.header.source, parse.header.destination);
      }
      break;
    }
  }
  RoundTripFromBytes(data, size);
  return 0;
}
