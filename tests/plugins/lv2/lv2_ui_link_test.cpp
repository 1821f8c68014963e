#include "plugins/lv2/lv2_ui_link.h"

#include "plugins/lv2/lv2_urid_map.h"
#include "plugins/lv2/lv2_world.h"

#include <lv2/atom/util.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {
namespace {

// eg-sampler's ports: 0 an atom input, 1 an atom output, 2 audio out; both
// atom buffers of the default size. Only its data is read: the link never
// needs the plug-in to run, the test plays its part.
constexpr const char* kBundle = "/usr/lib/lv2/eg-sampler.lv2";
constexpr const char* kUri = "http://lv2plug.in/plugins/eg-sampler";
constexpr uint32_t kAtomIn = 0, kAtomOut = 1, kAudioOut = 2;

class Lv2UiLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.loadBundle(kBundle);
    const LilvPlugin* plugin = world_.plugin(kUri);
    ASSERT_TRUE(plugin) << kUri << " is not in " << kBundle << " (scripts/install-deps.sh installs it)";
    std::string error;
    ASSERT_TRUE(ports_.read(world_.get(), plugin, error)) << error;
    ports_.prepare(256);
    nextBlock();
  }
  void nextBlock() { ports_.resetAtoms(sequenceType_, urids_.map(LV2_ATOM__Chunk)); }

  // An atom:String message of that text, as a UI hands it over.
  std::vector<uint64_t> message(const std::string& text) const {
    std::vector<uint64_t> words((sizeof(LV2_Atom) + text.size() + 1 + 7) / 8, 0);
    auto* atom = reinterpret_cast<LV2_Atom*>(words.data());
    atom->size = static_cast<uint32_t>(text.size() + 1);
    atom->type = stringType_;
    std::memcpy(atom + 1, text.c_str(), text.size() + 1);
    return words;
  }
  void send(uint32_t port, const std::string& text) {
    const std::vector<uint64_t> m = message(text);
    link_.sendToPlugin(ports_, port, reinterpret_cast<const LV2_Atom*>(m.data()));
  }
  // The texts of the events in an atom port's sequence, with their frames.
  std::vector<std::pair<int64_t, std::string>> eventsIn(uint32_t port) {
    std::vector<std::pair<int64_t, std::string>> out;
    LV2_ATOM_SEQUENCE_FOREACH(ports_.sequence(port), ev) {
      EXPECT_EQ(ev->body.type, stringType_);
      out.emplace_back(ev->time.frames, static_cast<const char*>(LV2_ATOM_BODY_CONST(&ev->body)));
    }
    return out;
  }
  std::vector<std::pair<uint32_t, std::string>> received() {
    std::vector<std::pair<uint32_t, std::string>> out;
    link_.receiveFromPlugin([&](uint32_t port, const LV2_Atom* atom) {
      EXPECT_EQ(atom->type, stringType_);
      out.emplace_back(port, static_cast<const char*>(LV2_ATOM_BODY_CONST(atom)));
    });
    return out;
  }

  Lv2World world_;
  Lv2Ports ports_;
  Lv2UridMap urids_;
  const LV2_URID sequenceType_ = urids_.map(LV2_ATOM__Sequence);
  const LV2_URID stringType_ = urids_.map(LV2_ATOM__String);
  Lv2UiLink link_;
};

TEST_F(Lv2UiLinkTest, AUisMessagesWaitForTheNextBlockAndComeAtItsStart) {
  send(kAtomIn, "first");
  send(kAudioOut, "for no atom input");  // ignored, not counted as dropped
  send(99, "for no port");
  send(kAtomIn, "second");
  EXPECT_TRUE(eventsIn(kAtomIn).empty());
  link_.deliverToPlugin(ports_);
  EXPECT_EQ(eventsIn(kAtomIn), (std::vector<std::pair<int64_t, std::string>>{{0, "first"}, {0, "second"}}));
  EXPECT_EQ(link_.droppedToPlugin(), 0u);
  nextBlock();
  link_.deliverToPlugin(ports_);
  EXPECT_TRUE(eventsIn(kAtomIn).empty()) << "each message is delivered once";
}

// Messages a block's sequence has no room left for wait for the next block,
// in their order, and are not dropped; one that can never fit the port's
// buffer is, without holding up the next.
TEST_F(Lv2UiLinkTest, AMessageThatFindsTheSequenceFullWaitsForTheNextBlock) {
  const std::string big(30000, 'x');
  send(kAtomIn, big + "1");
  send(kAtomIn, big + "2");
  send(kAtomIn, big + "3");  // two fill the 64 KiB buffer
  link_.deliverToPlugin(ports_);
  ASSERT_EQ(eventsIn(kAtomIn).size(), 2u);
  EXPECT_EQ(eventsIn(kAtomIn)[1].second, big + "2");
  nextBlock();
  send(kAtomIn, std::string(Lv2Ports::kDefaultAtomBytes, 'y'));  // never fits the port
  send(kAtomIn, "after");
  link_.deliverToPlugin(ports_);
  const auto next = eventsIn(kAtomIn);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].second, big + "3");
  EXPECT_EQ(next[1].second, "after");
  EXPECT_EQ(link_.droppedToPlugin(), 1u);
}

TEST_F(Lv2UiLinkTest, ThePluginsEventsReachTheUiOnlyWhileItListens) {
  // What the plug-in's run() would leave in its output.
  const auto pluginWrites = [&](const std::string& text) {
    nextBlock();
    LV2_Atom_Sequence* out = ports_.sequence(kAtomOut);
    out->atom.type = sequenceType_;
    out->atom.size = sizeof(LV2_Atom_Sequence_Body);
    const std::vector<uint64_t> m = message(text);
    std::vector<uint64_t> event{0};  // the 8-byte time, then the atom
    event.insert(event.end(), m.begin(), m.end());
    lv2_atom_sequence_append_event(out, Lv2Ports::kDefaultAtomBytes - sizeof(LV2_Atom),
                                   reinterpret_cast<const LV2_Atom_Event*>(event.data()));
    link_.collectFromPlugin(ports_, sequenceType_);
  };
  pluginWrites("unheard");
  link_.setListening(true);
  EXPECT_TRUE(received().empty()) << "nothing is kept for a later editor";
  pluginWrites("meter 1");
  pluginWrites("meter 2");
  nextBlock();  // an output the plug-in left untouched holds nothing
  link_.collectFromPlugin(ports_, sequenceType_);
  EXPECT_EQ(received(), (std::vector<std::pair<uint32_t, std::string>>{{kAtomOut, "meter 1"}, {kAtomOut, "meter 2"}}));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(link_.droppedToUi(), 0u);
}

}  // namespace
}  // namespace kelp::bridge
