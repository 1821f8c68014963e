#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// The fields of an HTTP upgrade request head that admission looks at. Header
// values are trimmed and otherwise kept as received.
struct HandshakeRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string origin;
  std::string key;
  std::string version;
  std::string protocol;
  std::string upgrade;
  std::string connection;
};

struct HandshakeDecision {
  bool accept = false;   // true only for the 101 answer
  int status = 400;      // 101, 400, 403 or 426
  std::string response;  // complete response bytes, head terminator included
};

// Everything here is pure (no I/O) and safe from any thread.

// Drops leading spaces and tabs and trailing spaces, tabs and carriage returns.
std::string trim(std::string_view s);

// Parses the head before the first "\r\n\r\n"; false when there is none or the
// request line is malformed. request is filled as far as parsing got.
bool parseHandshake(std::string_view text, HandshakeRequest& request);

// The first entry of the comma-separated list that equals token without
// regard to letter case, trimmed but otherwise as the list spells it.
std::optional<std::string> findToken(std::string_view list, std::string_view token);

// Whether the comma-separated list holds token (case-insensitive, trimmed).
bool hasToken(std::string_view list, std::string_view token);

// Sec-WebSocket-Accept for a client key (RFC 6455 section 4.2.2).
std::string websocketAccept(std::string_view key);

// The refusal text: status line, "Connection: close", "Content-Length: 0",
// extraHeaders (each ending in "\r\n") and the blank line.
std::string httpResponse(int status, std::string_view reason, std::string_view extraHeaders);

// Admission: request shape, loopback Host, exact Origin, then subprotocol;
// the first failing check decides the answer.
HandshakeDecision decideHandshake(const HandshakeRequest& request, const std::vector<std::string>& allowedOrigins,
                                  const std::string& subprotocol);

}  // namespace kelp::bridge
