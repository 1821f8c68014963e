/*
 * Reads the head of an HTTP upgrade request, decides whether the client is admitted and composes
 * the full answer as text, leaving the sending to the caller. parseHandshake only collects fields,
 * and decideHandshake judges them, so a request that parses can still be refused. One list search
 * serves both the Connection header and the offered subprotocols. An admitted client gets a value
 * derived from its own key through SHA-1 and Base64.
 */
#include "net/handshake.h"

#include "net/base64.h"
#include "net/sha1.h"

#include <algorithm>
#include <optional>

namespace kelp::bridge {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size() && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  std::size_t end = s.size();
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
  return std::string(s.substr(begin, end - begin));
}

bool parseHandshake(std::string_view text, HandshakeRequest& request) {
  const std::size_t terminator = text.find("\r\n\r\n");
  if (terminator == std::string_view::npos) return false;
  // The blank line is cut off, so the last header line has no newline after it; that missing
  // newline is what ends the loop below.
  const std::string_view head = text.substr(0, terminator);

  std::size_t lineEnd = head.find('\n');
  // Lines are split at the line feed alone, and trim then removes the carriage return before it.
  const std::string requestLine = trim(head.substr(0, lineEnd));
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t lastSpace = requestLine.rfind(' ');
  // Equal positions mean a single space, so one of the three parts is missing. Any further spaces
  // stay in the target: "GET /a b HTTP/1.1" gives "/a b".
  if (firstSpace == std::string::npos || firstSpace == lastSpace) return false;
  if (requestLine.compare(lastSpace + 1, 8, "HTTP/1.1") != 0) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);

  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 1;
    lineEnd = head.find('\n', start);
    const std::string line =
        trim(head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start));
    // Only the first colon separates, so a Host value keeps its port. A line without a colon is
    // skipped and does not fail the request.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(trim(std::string_view(line).substr(0, colon)));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    std::string* field = nullptr;
    if (name == "host")
      field = &request.host;
    else if (name == "origin")
      field = &request.origin;
    else if (name == "sec-websocket-key")
      field = &request.key;
    else if (name == "sec-websocket-version")
      field = &request.version;
    else if (name == "sec-websocket-protocol")
      field = &request.protocol;
    else if (name == "upgrade")
      field = &request.upgrade;
    else if (name == "connection")
      field = &request.connection;
    // field is still null for a header that admission does not look at, and its value is dropped.
    if (field) *field = std::move(value);
  }
  return true;
}

std::optional<std::string> findToken(std::string_view list, std::string_view token) {
  if (list.empty()) return std::nullopt;
  const std::string wanted = lower(token);
  std::size_t start = 0;
  // Equality is allowed so that the empty entry after a trailing comma is looked at too; the break
  // below ends the search after the last entry.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
    std::string offered = trim(list.substr(start, end - start));
    // Searching "keep-alive, Upgrade" for "upgrade" passes over the first entry and returns
    // "Upgrade" with its capital.
    if (lower(offered) == wanted) return offered;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

bool hasToken(std::string_view list, std::string_view token) { return findToken(list, token).has_value(); }

std::string websocketAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key is hashed as the text received, without decoding it. The 20 digest bytes become 28
  // characters, the last one "=".
  const auto digest = sha1(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return base64Encode(digest.data(), digest.size());
}

std::string httpResponse(int status, std::string_view reason, std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nConnection: close\r\nContent-Length: 0\r\n";
  // Each extra header must bring its own line ending; without it, the "\r\n" added next would end
  // that header and the blank line would be lost.
  out += extraHeaders;
  out += "\r\n";
  return out;
}

HandshakeDecision decideHandshake(const HandshakeRequest& request, const std::vector<std::string>& allowedOrigins,
                                  const std::string& subprotocol) {
  HandshakeDecision d;
  const auto refuse = [&d](int status, std::string_view reason, std::string_view extra = {}) {
    d.accept = false;
    d.status = status;
    d.response = httpResponse(status, reason, extra);
    return d;
  };
  if (request.method != "GET") return refuse(400, "Bad Request");
  if (request.target != "/v1") return refuse(400, "Bad Request");
  // Connection may list several options, so it is searched, while Upgrade must be the single word.
  // A 16-byte key is 24 characters long in Base64.
  if (lower(request.upgrade) != "websocket" || !hasToken(request.connection, "upgrade") || request.version != "13" ||
      request.key.size() != 24) {
    return refuse(400, "Bad Request");
  }
  const std::string host = lower(request.host);
  // The colon belongs to the prefix, so a longer host name that merely begins with the same digits
  // does not match.
  if (host != "127.0.0.1" && host.rfind("127.0.0.1:", 0) != 0) return refuse(403, "Forbidden");
  // A request without an Origin header is compared as an empty string and passes only if the list
  // holds one.
  if (std::find(allowedOrigins.begin(), allowedOrigins.end(), request.origin) == allowedOrigins.end()) {
    return refuse(403, "Forbidden");
  }
  // The answer names the client's own spelling: a client checks that the
  // server picked one of the values it offered, byte for byte. The offered
  // value matched ours but for letter case, so it can carry nothing else.
  const std::optional<std::string> offered = findToken(request.protocol, subprotocol);
  // A client that offers no subprotocol at all ends here too, since an empty list yields no match.
  if (!offered) {
    return refuse(426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
  }
  d.accept = true;
  d.status = 101;
  d.response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  d.response += websocketAccept(request.key);
  d.response += "\r\nSec-WebSocket-Protocol: ";
  d.response += *offered;
  d.response += "\r\n\r\n";
  return d;
}

}  // namespace kelp::bridge
