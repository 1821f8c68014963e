#include "launcher/page_url.h"

#include <algorithm>
#include <cstdio>

namespace kelp::bridge {

namespace {

PageCheck refuse(std::string reason, std::string origin = {}) {
  PageCheck c;
  c.reason = std::move(reason);
  c.origin = std::move(origin);
  return c;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The host part of an authority: a lowercase DNS-style name or an IPv4
// address, or a bracketed IPv6 address in lowercase hex. Empty when fine,
// else why not.
std::string hostProblem(const std::string& host) {
  if (host.empty()) return "it has no host";
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return "its IPv6 host is not closed";
    for (std::size_t i = 1; i + 1 < host.size(); ++i) {
      const char c = host[i];
      if (!(isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) {
        return "its IPv6 host is not written as a browser writes it";
      }
    }
    return {};
  }
  for (const char c : host) {
    if (c >= 'A' && c <= 'Z') return "its host has uppercase letters, which a browser would lower";
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.')) {
      return std::string("its host holds '") + c + "'";
    }
  }
  // "example.com." is an origin of its own to a browser, not example.com.
  if (host.back() == '.') return "its host ends with a dot";
  if (host.front() == '.' || host.find("..") != std::string::npos) return "its host has an empty label";
  return {};
}

// The port after the colon, as a browser writes it: digits, no leading zero,
// in range and not the scheme's default (which a browser leaves out).
std::string portProblem(const std::string& port, const std::string& scheme) {
  if (port.empty()) return "it has an empty port";
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return "its port is not a number";
  if (port.front() == '0') return "its port has a leading zero";
  const int value = std::stoi(port);
  if (value > 65535) return "its port is out of range";
  if ((scheme == "https" && value == 443) || (scheme == "http" && value == 80)) {
    return "it names the scheme's default port, which a browser leaves out";
  }
  return {};
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding, as URLSearchParams reads a
// query ("+" is a space); false on a "%" without two hex digits.
bool formDecode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Every byte but the unreserved ones as %XX.
std::string percentEncoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::string handOffUrl(const std::string& pageUrl, int port, const std::string& code) {
  // Codes are digits, hex and dashes, which pass unchanged; encoded all the
  // same, so that the fragment holds one form whatever is put in it.
  return pageUrl + "#kelp-bridge-code=" + std::to_string(port) + ":" + percentEncoded(code);
}

PageCheck checkPageUrl(const std::string& url, const std::vector<std::string>& allowedOrigins) {
  // A browser drops tabs and newlines from an address and trims spaces, and
  // turns other hosts into punycode: what is read here could then differ
  // from what it opens.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return refuse("it holds a space, a control character or a non-ASCII character");
  }
  // In http and https addresses a browser reads "\" as "/".
  if (url.find('\\') != std::string::npos) return refuse("it holds a backslash");
  const std::size_t colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  if (scheme != "http" && scheme != "https") {
    return refuse("only http and https pages are opened, written in lowercase");
  }
  if (url.compare(colon, 3, "://") != 0) return refuse("it has no \"//\" after the scheme");
  const std::size_t authorityStart = colon + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  if (authority.find('@') != std::string::npos) return refuse("it holds a user name or password");
  if (url.find('#') != std::string::npos) return refuse("it already has a fragment");

  std::string host = authority;
  std::string port;
  const std::size_t closeBracket = authority.rfind(']');
  const std::size_t portColon = authority.rfind(':');
  const bool hasPort =
      portColon != std::string::npos && (closeBracket == std::string::npos || portColon > closeBracket);
  if (hasPort) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
  }
  if (std::string problem = hostProblem(host); !problem.empty()) return refuse(problem);
  if (hasPort) {
    if (std::string problem = portProblem(port, scheme); !problem.empty()) return refuse(problem);
  }

  std::string origin = url.substr(0, authorityEnd);
  if (std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) == allowedOrigins.end()) {
    return refuse("its origin " + origin + " is not one the bridge admits", origin);
  }
  PageCheck ok;
  ok.admitted = true;
  ok.origin = std::move(origin);
  return ok;
}

SchemeLink parseSchemeLink(const std::string& link) {
  SchemeLink result;
  const std::string prefix = std::string(kSchemeName) + "://open";
  if (link.compare(0, prefix.size(), prefix) != 0) {
    result.reason = "it is not a " + prefix + " link";
    return result;
  }
  std::size_t at = prefix.size();
  if (at < link.size() && link[at] == '/') ++at;  // "open/?url=" is the same request
  if (at >= link.size() || link[at] != '?') {
    result.reason = "it is not a " + prefix + "?url=... link";
    return result;
  }
  const std::string query = link.substr(at + 1);
  if (query.find('#') != std::string::npos) {
    result.reason = "the link has a fragment";
    return result;
  }
  // Exactly one parameter: with two, which one a reader takes is a guess.
  if (query.compare(0, 4, "url=") != 0 || query.find('&') != std::string::npos ||
      query.find(';') != std::string::npos) {
    result.reason = "the link must carry one parameter, url";
    return result;
  }
  if (!formDecode(query.substr(4), result.pageUrl)) {
    result.pageUrl.clear();
    result.reason = "the page URL in the link is not percent-encoded correctly";
    return result;
  }
  if (result.pageUrl.empty()) {
    result.reason = "the link names no page";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace kelp::bridge
