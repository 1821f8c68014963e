/*
 * Feeds HTTP upgrade requests through parsing and then the accept decision, and checks the status
 * and the response text. Requests are built from header lines that pass, of which a case changes
 * one or two, so the outcome can be put down to that edit. The order of the checks matters: the
 * form of the request answers 400, then host and origin 403, then the subprotocol 426, and a
 * request failing several gets the earliest answer. The last tests try the parser and the string
 * helpers directly.
 */
#include "net/handshake.h"

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

// Origins are matched as exact strings, so letter case, a trailing slash and the port all count.
const std::vector<std::string> kOrigins = {"https://app.example", "http://127.0.0.1:5173"};
const std::string kProtocol = "kelp-plugin-bridge.v1";

const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kUpgradeRequired =
    "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\nContent-Length: 0\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A request that passes every check; each case edits one line of it.
struct Lines {
  std::string requestLine = "GET /v1 HTTP/1.1";
  std::string host = "Host: 127.0.0.1:9000";
  std::string origin = "Origin: https://app.example";
  // The value has 24 characters, the base64 length of 16 bytes; the 23- and 25-character cases
  // drop or add one "=".
  std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  std::string version = "Sec-WebSocket-Version: 13";
  std::string protocol = "Sec-WebSocket-Protocol: kelp-plugin-bridge.v1";
  std::string upgrade = "Upgrade: websocket";
  std::string connection = "Connection: Upgrade";
  std::string extra;

  std::string text() const {
    std::string out = requestLine + "\r\n";
    for (const auto* l : {&host, &origin, &key, &version, &protocol, &upgrade, &connection, &extra}) {
      // A cleared line is left out whole, because its CRLF alone would be the blank line that ends
      // the head early. The fixed order puts extra after the regular headers, which is how a
      // second Origin comes last.
      if (!l->empty()) out += *l + "\r\n";
    }
    return out + "\r\n";
  }
};

HandshakeDecision decide(const Lines& lines) {
  HandshakeRequest request;
  // EXPECT is used because ASSERT cannot return from a function with a result. A head that fails
  // to parse is reported and still goes on to the decision.
  EXPECT_TRUE(parseHandshake(lines.text(), request)) << lines.text();
  return decideHandshake(request, kOrigins, kProtocol);
}

TEST(Handshake, AcceptsAWellFormedRequestWithTheRfcAcceptKey) {
  const auto d = decide(Lines{});
  EXPECT_TRUE(d.accept);
  EXPECT_EQ(d.status, 101);
  EXPECT_EQ(d.response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: kelp-plugin-bridge.v1\r\n\r\n");
  // Checked again without the response around it, so a failure shows whether the key or the layout
  // is wrong. The 20-byte SHA-1 digest takes 28 base64 characters.
  EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, ChecksInOrderWithExactAnswers) {
  struct Case {
    const char* what;
    // A plain function pointer is enough as long as the lambdas capture nothing.
    void (*edit)(Lines&);
    int status;
  };
  const Case cases[] = {
      {"lower-case method", [](Lines& l) { l.requestLine = "get /v1 HTTP/1.1"; }, 400},
      {"POST", [](Lines& l) { l.requestLine = "POST /v1 HTTP/1.1"; }, 400},
      {"query", [](Lines& l) { l.requestLine = "GET /v1?x=1 HTTP/1.1"; }, 400},
      {"trailing slash", [](Lines& l) { l.requestLine = "GET /v1/ HTTP/1.1"; }, 400},
      {"root", [](Lines& l) { l.requestLine = "GET / HTTP/1.1"; }, 400},
      {"keep-alive only", [](Lines& l) { l.connection = "Connection: keep-alive"; }, 400},
      {"no upgrade header", [](Lines& l) { l.upgrade.clear(); }, 400},
      {"version 8", [](Lines& l) { l.version = "Sec-WebSocket-Version: 8"; }, 400},
      {"23-char key", [](Lines& l) { l.key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ="; }, 400},
      {"25-char key", [](Lines& l) { l.key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==="; }, 400},
      {"localhost", [](Lines& l) { l.host = "Host: localhost:9000"; }, 403},
      {"missing host", [](Lines& l) { l.host.clear(); }, 403},
      {"other loopback", [](Lines& l) { l.host = "Host: 127.0.0.10"; }, 403},
      {"missing origin", [](Lines& l) { l.origin.clear(); }, 403},
      {"origin case", [](Lines& l) { l.origin = "Origin: https://App.example"; }, 403},
      {"origin slash", [](Lines& l) { l.origin = "Origin: https://app.example/"; }, 403},
      {"foreign origin", [](Lines& l) { l.origin = "Origin: https://evil.example"; }, 403},
      {"missing protocol", [](Lines& l) { l.protocol.clear(); }, 426},
      {"other protocol", [](Lines& l) { l.protocol = "Sec-WebSocket-Protocol: chat"; }, 426},
      // Earlier checks win over later ones.
      {"bad target and origin",
       [](Lines& l) {
         // The wrong target alone gives 400 and the missing origin alone 403; together they must
         // give 400.
         l.requestLine = "GET / HTTP/1.1";
         l.origin.clear();
       },
       400},
      {"bad host and protocol",
       [](Lines& l) {
         // The 403 for the missing host comes before the 426 that the missing protocol would give.
         l.host.clear();
         l.protocol.clear();
       },
       403},
      // Admitted variants.
      {"keep-alive, Upgrade", [](Lines& l) { l.connection = "Connection: keep-alive, Upgrade"; }, 101},
      {"mixed-case upgrade", [](Lines& l) { l.upgrade = "Upgrade: WebSocket"; }, 101},
      {"host without port", [](Lines& l) { l.host = "Host: 127.0.0.1"; }, 101},
      {"second origin", [](Lines& l) { l.origin = "Origin: http://127.0.0.1:5173"; }, 101},
      {"header name case", [](Lines& l) { l.origin = "oRiGiN:   https://app.example  "; }, 101},
      {"protocol second, upper", [](Lines& l) { l.protocol = "Sec-WebSocket-Protocol: chat, KELP-PLUGIN-BRIDGE.V1"; },
       101},
      {"last origin wins", [](Lines& l) { l.extra = "Origin: https://evil.example"; }, 403},
  };
  for (const auto& c : cases) {
    Lines lines;
    c.edit(lines);
    const auto d = decide(lines);
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.accept, c.status == 101) << c.what;
    // Refusals are compared whole, since their text is fixed. For a 101, this test looks only for
    // the subprotocol line.
    switch (c.status) {
      case 400:
        EXPECT_EQ(d.response, kBadRequest) << c.what;
        break;
      case 403:
        EXPECT_EQ(d.response, kForbidden) << c.what;
        break;
      case 426:
        EXPECT_EQ(d.response, kUpgradeRequired) << c.what;
        break;
      default:
        // The answer names the subprotocol as the client spelt it.
        const std::string named =
            c.what == std::string("protocol second, upper") ? "KELP-PLUGIN-BRIDGE.V1" : "kelp-plugin-bridge.v1";
        // The line breaks on both sides make this a whole header line, so a longer name with the
        // same start would not match.
        EXPECT_NE(d.response.find("\r\nSec-WebSocket-Protocol: " + named + "\r\n"), std::string::npos) << c.what;
    }
  }
}

TEST(Handshake, ParsesHeadsAndRefusesMalformedOnes) {
  HandshakeRequest r;
  // Bare line feeds inside the head are fine as long as it ends in CRLF CRLF.
  ASSERT_TRUE(parseHandshake("GET /v1 HTTP/1.1\nHost: 127.0.0.1\nX: a:b:c\r\n\r\nleftover", r));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1");
  EXPECT_EQ(r.host, "127.0.0.1");

  HandshakeRequest spaced;
  // The target runs from the first space to the last, so "/a b" keeps its inner space. A header
  // splits at its first colon, so "x:y" stays whole.
  ASSERT_TRUE(parseHandshake("GET /a b HTTP/1.1\r\nOrigin: x:y\r\n\r\n", spaced));
  EXPECT_EQ(spaced.target, "/a b");
  EXPECT_EQ(spaced.origin, "x:y");

  const char* bad[] = {
      "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n",  // no terminator
      "GET /v1 HTTP/1.1\n\n",                     // bare terminator
      "GET\r\n\r\n",                              // no space
      "GET /v1\r\n\r\n",                          // one space
      "GET /v1 HTTP/1.0\r\n\r\n",                 // wrong version
      "GET /v1 HTTP/2\r\n\r\n",
      "\r\n\r\n",
      "",
  };
  for (const char* text : bad) {
    HandshakeRequest ignored;
    EXPECT_FALSE(parseHandshake(text, ignored)) << text;
  }
}

TEST(Handshake, HelpersTrimAndMatchTokens) {
  EXPECT_EQ(trim(" \t a b \t\r"), "a b");
  EXPECT_EQ(trim("\ra"), "\ra");  // a leading carriage return stays
  // Matching ignores case and surrounding blanks, and the first match wins. The result keeps the
  // spelling found in the list, which is what a response needs to echo the client's own.
  EXPECT_EQ(findToken("chat,  Kelp-Plugin-Bridge.V1 , kelp-plugin-bridge.v1", "kelp-plugin-bridge.v1"),
            "Kelp-Plugin-Bridge.V1");
  EXPECT_EQ(findToken("chat", "kelp-plugin-bridge.v1"), std::nullopt);
  EXPECT_TRUE(hasToken("keep-alive, UPGRADE ", "upgrade"));
  EXPECT_FALSE(hasToken("keep-alive", "upgrade"));
  EXPECT_FALSE(hasToken("", "upgrade"));
  // A token must match whole; a prefix test would take "upgraded" for an upgrade.
  EXPECT_FALSE(hasToken("upgraded", "upgrade"));
  EXPECT_EQ(httpResponse(403, "Forbidden", ""), kForbidden);
}

}  // namespace
}  // namespace kelp::bridge
