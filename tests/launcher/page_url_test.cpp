#include "launcher/page_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

// Compared as whole strings, so an entry is scheme, host and port without a final slash. The www
// host and the three loopback spellings are origins of their own, and each needs its entry.
const std::vector<std::string> kAllowed{"https://kelp-plugin-bridge.example", "https://www.kelp-plugin-bridge.example",
                                        "http://localhost:5173", "http://127.0.0.1:5173", "http://[::1]:5173"};

// One URL and the verdict expected against kAllowed. Refusals pin the reason too, so that a URL
// turned away by the wrong rule still fails the test.
struct PageCase {
  const char* url;
  bool admitted;
  // Searched for as a substring. An empty one would be found in any sentence and check nothing, so
  // only admitted rows leave it empty.
  const char* reasonPart;  // for a refusal: a piece of its sentence
};

// Each refusal is a URL a browser would open at another origin than the
// one read off its text, or one that merely resembles an admitted origin.
const PageCase kPageCases[] = {
    {"https://kelp-plugin-bridge.example", true, ""},
    {"https://kelp-plugin-bridge.example/", true, ""},
    {"https://kelp-plugin-bridge.example/app/?song=3&x=%20y", true, ""},
    {"https://www.kelp-plugin-bridge.example/app", true, ""},
    {"http://localhost:5173/demo/", true, ""},
    {"http://127.0.0.1:5173/demo/index.html", true, ""},
    {"http://[::1]:5173/", true, ""},
    {"https://kelp-plugin-bridge.example?q=1", true, ""},
    // other port, other scheme, default port written out
    {"http://localhost:5174/demo/", false, "not one the bridge admits"},
    {"http://localhost/demo/", false, "not one the bridge admits"},
    {"https://localhost:5173/demo/", false, "not one the bridge admits"},
    {"http://kelp-plugin-bridge.example/", false, "not one the bridge admits"},
    {"https://kelp-plugin-bridge.example:443/", false, "default port"},
    {"http://localhost:05173/", false, "leading zero"},
    {"http://localhost:/", false, "empty port"},
    {"http://localhost:99999/", false, "out of range"},
    {"http://localhost:51x3/", false, "not a number"},
    // uppercase, trailing dot, look-alikes
    {"https://KELP-plugin-bridge.example/", false, "uppercase"},
    {"HTTPS://kelp-plugin-bridge.example/", false, "only http and https"},
    {"https://kelp-plugin-bridge.example./", false, "ends with a dot"},
    {"https://kelp-plugin-bridge.example.evil.example/", false, "not one the bridge admits"},
    {"https://evil-kelp-plugin-bridge.example/", false, "not one the bridge admits"},
    {"https://xn--kelp-plugin-brdge-3ob.example/", false, "not one the bridge admits"},
    {"https://kelp-plugin-br"
     "\xc3\xaf"
     "dge.example/",
     false, "non-ASCII"},
    {"https://www..kelp-plugin-bridge.example/", false, "empty label"},
    {"https://kelp-plugin-bridge.example%2e/", false, "holds '%'"},
    // userinfo, and the tricks a browser reads differently
    {"https://user@kelp-plugin-bridge.example/", false, "user name or password"},
    {"https://kelp-plugin-bridge.example@evil.example/", false, "user name or password"},
    {"https://kelp-plugin-bridge.example:pw@evil.example/", false, "user name or password"},
    {"https://kelp-plugin-bridge.example\\@evil.example/", false, "backslash"},
    {"https://evil.example\\.kelp-plugin-bridge.example/", false, "backslash"},
    {"https://kelp-plugin-bridge.ex\tample/", false, "control character"},
    {" https://kelp-plugin-bridge.example/", false, "space"},
    {"https://kelp-plugin-bridge.example/\n", false, "control character"},
    // other schemes, and URLs without a host
    {"javascript:alert(1)//https://kelp-plugin-bridge.example", false, "only http and https"},
    {"file:///etc/passwd", false, "only http and https"},
    {"data:text/html,<script>1</script>", false, "only http and https"},
    {"blob:https://kelp-plugin-bridge.example/1234", false, "only http and https"},
    {"ws://127.0.0.1:5173/", false, "only http and https"},
    {"https:kelp-plugin-bridge.example/", false, "no \"//\""},
    {"https:///kelp-plugin-bridge.example/", false, "no host"},
    {"", false, "only http and https"},
    // the hand-off is the fragment: one already there is refused
    {"https://kelp-plugin-bridge.example/#", false, "fragment"},
    {"https://kelp-plugin-bridge.example/app#kelp-bridge=1:evil", false, "fragment"},
    {"https://kelp-plugin-bridge.example#x", false, "fragment"},
};

// Each expectation prints its URL, because the loop would not otherwise say which row failed.
// EXPECT, not ASSERT, lets the remaining rows run.
TEST(PageUrl, OnlyExactAdmittedOriginsWrittenAsABrowserWritesThem) {
  for (const PageCase& c : kPageCases) {
    const PageCheck check = checkPageUrl(c.url, kAllowed);
    EXPECT_EQ(check.admitted, c.admitted) << c.url << ": " << check.reason;
    if (c.admitted) {
      EXPECT_EQ(check.reason, "") << c.url;
      EXPECT_EQ(std::string(c.url).rfind(check.origin, 0), 0u) << c.url << " gives origin " << check.origin;
    } else {
      // A URL can break several rules at once, and its row then fixes which one is named: with
      // both a backslash and an '@' it is the backslash, and a leading space is reported before
      // the scheme.
      EXPECT_NE(check.reason.find(c.reasonPart), std::string::npos) << c.url << ": " << check.reason;
    }
  }
}

TEST(PageUrl, TheOriginIsComparedExactlyAsTheBridgeDoes) {
  EXPECT_EQ(checkPageUrl("http://localhost:5173/a", kAllowed).origin, "http://localhost:5173");
  // An uppercase origin given to the bridge is never what a browser sends;
  // no page can be opened for it.
  EXPECT_FALSE(checkPageUrl("https://Example.com/", {"https://Example.com"}).admitted);
  // An empty list admits nothing; it does not mean "no restriction".
  EXPECT_FALSE(checkPageUrl("http://localhost:5173/", {}).admitted);
  EXPECT_FALSE(checkPageUrl("http://localhost:5173/", {"http://localhost:5173/"}).admitted);
}

// A null pageUrl carries the verdict as well, so the test derives the expected ok from it and no
// separate flag can disagree.
struct LinkCase {
  const char* link;
  const char* pageUrl;  // decoded, or null for a refusal
};

// The accepted rows hold exactly one url parameter, encoded or plain, with or without a slash
// before the '?'. A second parameter on either side, a ';' or a '#' refuses the whole link instead
// of being skipped, and so does a broken escape such as %4, which has one digit of two. The value
// need not be a URL yet: a+b%2Bc is accepted as "a b+c".
const LinkCase kLinkCases[] = {
    {"kelp-plugin-bridge://open?url=https%3A%2F%2Fkelp-plugin-bridge.example%2Fapp%2F",
     "https://kelp-plugin-bridge.example/app/"},
    {"kelp-plugin-bridge://open/?url=http%3A%2F%2Flocalhost%3A5173%2F", "http://localhost:5173/"},
    {"kelp-plugin-bridge://open?url=http://localhost:5173/", "http://localhost:5173/"},
    // a "+" is a space, as URLSearchParams reads it; "%2B" is the plus
    {"kelp-plugin-bridge://open?url=a+b%2Bc", "a b+c"},
    {"kelp-plugin-bridge://open?url=%F0%9F%8E%B9", "\xf0\x9f\x8e\xb9"},
    {"kelp-plugin-bridge://Open?url=x", nullptr},
    {"KELP-PLUGIN-BRIDGE://open?url=x", nullptr},
    {"kelp-plugin-bridge://start?url=x", nullptr},
    {"kelp-plugin-bridge://opener?url=x", nullptr},
    {"kelp-plugin-bridge://open/x?url=x", nullptr},
    {"kelp-plugin-bridge://user@open?url=x", nullptr},
    {"kelp-plugin-bridge:open?url=x", nullptr},
    {"kelp-plugin-bridge://open", nullptr},
    {"kelp-plugin-bridge://open?", nullptr},
    {"kelp-plugin-bridge://open?url=", nullptr},
    {"kelp-plugin-bridge://open?uri=x", nullptr},
    {"kelp-plugin-bridge://open?url=x&url=y", nullptr},
    {"kelp-plugin-bridge://open?x=1&url=y", nullptr},
    {"kelp-plugin-bridge://open?url=x;url=y", nullptr},
    {"kelp-plugin-bridge://open?url=x#frag", nullptr},
    {"kelp-plugin-bridge://open?url=%zz", nullptr},
    {"kelp-plugin-bridge://open?url=%4", nullptr},
    {"https://kelp-plugin-bridge.example/", nullptr},
    {"", nullptr},
};

TEST(SchemeLink, OneOpenLinkWithOneEncodedUrl) {
  for (const LinkCase& c : kLinkCases) {
    const SchemeLink link = parseSchemeLink(c.link);
    EXPECT_EQ(link.ok, c.pageUrl != nullptr) << c.link << ": " << link.reason;
    if (c.pageUrl != nullptr) {
      EXPECT_EQ(link.pageUrl, c.pageUrl) << c.link;
    } else {
      // Any sentence will do here; unlike the page table, this one does not pin the wording.
      EXPECT_FALSE(link.reason.empty()) << c.link;
    }
  }
}

// What the link carries still has to pass the page check: decoding cannot
// smuggle in what a plain argument could not.
TEST(SchemeLink, DecodedUrlsMeetThePageCheck) {
  // Every link here is well formed, the refused ones too; admitted is the page check's verdict on
  // the decoded text, where %23 has become '#', %09 a tab and %40 '@'.
  const struct {
    const char* link;
    bool admitted;
  } cases[] = {
      {"kelp-plugin-bridge://open?url=http%3A%2F%2Flocalhost%3A5173%2Fdemo%2F", true},
      {"kelp-plugin-bridge://open?url=javascript%3Aalert(1)", false},
      {"kelp-plugin-bridge://open?url=file%3A%2F%2F%2Fetc%2Fpasswd", false},
      {"kelp-plugin-bridge://open?url=http%3A%2F%2Flocalhost%3A5173%23x", false},
      {"kelp-plugin-bridge://open?url=http%3A%2F%2Flocalhost%3A5173%09%2F", false},
      {"kelp-plugin-bridge://open?url=http%3A%2F%2Fa%40localhost%3A5173%2F", false},
      {"kelp-plugin-bridge://open?url=http%3A%2F%2Flocalhost%3A5173%00%2F", false},
  };
  for (const auto& c : cases) {
    const SchemeLink link = parseSchemeLink(c.link);
    // Stops the test, since after a failed parse a row expecting false could pass without the page
    // check ever having seen its URL.
    ASSERT_TRUE(link.ok) << c.link;
    EXPECT_EQ(checkPageUrl(link.pageUrl, kAllowed).admitted, c.admitted) << c.link;
  }
}

// The page URL is kept as it is, query included, and the '#' is added here, so the URL must come
// without a fragment.
TEST(HandOffUrl, PutsPortAndCodeInTheFragmentWithAnythingButUnreservedBytesPercentEncoded) {
  EXPECT_EQ(handOffUrl("http://localhost:5173/demo/", 41234, "1234-00ff-3f1c9a"),
            "http://localhost:5173/demo/#kelp-bridge-code=41234:1234-00ff-3f1c9a");
  // The colon after the port stays bare while one inside the code becomes %3A, so the first bare
  // colon separates the two. Other bytes are encoded singly with uppercase digits: the two-byte
  // letter c3 a9 gives %C3%A9, while "-._~" stays.
  EXPECT_EQ(handOffUrl("https://kelp-plugin-bridge.example/app?x=1", 1, "a b#c%d:e/\xc3\xa9-._~"),
            "https://kelp-plugin-bridge.example/app?x=1#kelp-bridge-code=1:a%20b%23c%25d%3Ae%2F%C3%A9-._~");
}

}  // namespace
}  // namespace kelp::bridge
