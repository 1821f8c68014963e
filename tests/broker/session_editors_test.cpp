/*
 * Starts a separate broker for each display setup and checks the "editors" flag in its hello
 * reply. Each round passes DISPLAY through the child's environment, reads the announced port, says
 * hello on two connections in turn, and shuts the broker down before the next case.
 */
#include "bridge_client.h"
#include "broker_process.h"
#include "xvfb_server.h"

#include "formats/protocol.h"
#include "kelp_build_config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kelp::bridge::testing {
namespace {

// The hello's "editors": whether a client may expect editor windows, as the
// broker's environment reaches a display.
TEST(SessionEditorsTest, HelloSaysEditorsOnlyWhenTheDisplayAnswers) {
  KELP_SKIP_WITHOUT_XVFB();
  XvfbServer server;
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    const char* what;
    std::optional<std::string> display;
    bool editors;
  };
  // Even with a display that answers, the expected flag is the build's own kEditorWindows, so a
  // build without editor windows must say false in all three cases.
  for (const Case& c :
       {Case{"a display that answers", server.display(), build::kEditorWindows},
        Case{"no DISPLAY", std::nullopt, false}, Case{"a display nobody serves", unservedDisplay(), false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BrokerProcess broker(
        {"--dev", "--scan-paths-only"},
        {{"KELP_BRIDGE_CACHE_DIR", dir / "cache"}, {"KELP_BRIDGE_TOKEN", kTestToken}, {"DISPLAY", c.display}});
    const int port = announcedPort(broker.firstLine());
    broker.drainStderr();
    ASSERT_GT(port, 0);
    // Twice: the answer is the same for every client.
    for (int i = 0; i < 2; ++i) {
      BridgeClient client;
      std::string error;
      ASSERT_TRUE(client.connect(port, error)) << error;
      client.sendText(toJsonText({{"type", "hello"}, {"protocol", kBridgeProtocol}, {"token", kTestToken}}));
      const Json reply = client.nextJson();
      ASSERT_TRUE(reply.is_object());
      EXPECT_EQ(reply.value("ok", false), true);
      EXPECT_EQ(reply["editors"], c.editors);
    }
    // Closing its input is what tells the broker to end, so this comes before the wait; the result
    // must then be 0.
    broker.closeStdin();
    EXPECT_EQ(broker.wait(), 0);
  }
}

}  // namespace
}  // namespace kelp::bridge::testing
