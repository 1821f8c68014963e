// Hostile input: the HTTP request head of any local process or web page that connects.
#include "net/handshake.h"

#include <cstdlib>
#include <optional>
#include <string>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HandshakeRequest request;
  if (!parseHandshake(text, request)) return 0;
  static const std::vector<std::string> origins = {"https://app.example"};
  const HandshakeDecision d = decideHandshake(request, origins, "kelp-plugin-bridge.v1");
  if (d.accept != (d.status == 101)) std::abort();
  if (d.status != 101 && d.status != 400 && d.status != 403 && d.status != 426) std::abort();
  if (d.response.size() < 4 || d.response.compare(d.response.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
  // The answer is fixed text plus, on admission, the hash of the key and the
  // client's own spelling of our subprotocol, which differs from ours in
  // letter case alone: nothing the client wrote can add a header or end the
  // head early.
  const std::optional<std::string> named = findToken(request.protocol, "kelp-plugin-bridge.v1");
  if (d.accept) {
    if (!named || named->size() != 21) std::abort();
    for (std::size_t i = 0; i < named->size(); ++i) {
      const char c = (*named)[i], ours = "kelp-plugin-bridge.v1"[i];
      if (c != ours && !(c >= 'A' && c <= 'Z' && c - 'A' + 'a' == ours)) std::abort();
    }
  }
  const std::string expected =
      d.accept ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                     websocketAccept(request.key) + "\r\nSec-WebSocket-Protocol: " + *named + "\r\n\r\n"
      : d.status == 426 ? httpResponse(426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n")
      : d.status == 403 ? httpResponse(403, "Forbidden", "")
                        : httpResponse(400, "Bad Request", "");
  if (d.response != expected) std::abort();
  if (d.accept) {
    // Admission never happens without the checks that guard it.
    if (request.origin != origins[0] || request.method != "GET" || request.target != "/v1") std::abort();
    if (request.host.size() < 9 || request.host.compare(0, 9, "127.0.0.1") != 0) std::abort();
  }
  return 0;
}
