#pragma once

#include <string>
#include <vector>

namespace kelp::bridge {

// Whether the launcher may open a page URL with the bridge's port and a
// hand-off code in its fragment, and why not.
struct PageCheck {
  bool admitted = false;
  std::string origin;  // scheme://host[:port] as written, when the URL has one
  std::string reason;  // for a refusal: a sentence for the log
};

// A page URL is admitted only when it is written the way a browser writes
// the address of a page (so the origin read here is the very origin the
// browser will send) and that origin is one of allowedOrigins exactly, as
// the bridge itself compares them. Anything that a browser would read
// differently from this code is refused rather than normalised: characters
// outside printable ASCII, a backslash, user information, an uppercase or
// dot-terminated host, an empty or default port, a scheme other than http
// or https. A URL with a fragment is refused too, as the hand-off is the
// fragment.
PageCheck checkPageUrl(const std::string& url, const std::vector<std::string>& allowedOrigins);

// The admitted page's URL as the browser is given it: the bridge's port and
// a hand-off code in its fragment, "#kelp-bridge-code=PORT:CODE". (Pages
// opened by earlier launchers got "#kelp-bridge=PORT:TOKEN".)
std::string handOffUrl(const std::string& pageUrl, int port, const std::string& code);

// The link a page offers to start the bridge: "kelp-plugin-bridge://open?url="
// and the page's URL percent-encoded. Only that one form is understood.
struct SchemeLink {
  bool ok = false;
  std::string pageUrl;  // decoded; still to be put through checkPageUrl
  std::string reason;   // for a refusal: a sentence for the log
};

SchemeLink parseSchemeLink(const std::string& link);

inline constexpr const char* kSchemeName = "kelp-plugin-bridge";

}  // namespace kelp::bridge
