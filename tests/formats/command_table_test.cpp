#include "formats/command_table.h"

#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

namespace kelp::bridge {
namespace {

struct Handler {
  std::string_view name;
  int run;  // stands for the handler itself
};

struct Case {
  const char* what;
  std::vector<Handler> handlers;
  std::vector<std::string_view> first;
  std::vector<std::string_view> second;
  std::string_view unmatched;  // empty: they agree
};

// The handler tables of the broker and the host are checked with this at
// compile time; here each way a table can drift from the lists is shown to
// be caught, and by its name.
TEST(CommandTable, NamesTheFirstCommandThatIsNotHandledExactlyOnce) {
  const Case cases[] = {
      {"one handler each", {{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b"}, {"c"}, ""},
      {"order does not matter", {{"c", 1}, {"a", 2}, {"b", 3}}, {"b", "a"}, {"c"}, ""},
      {"a command without a handler", {{"a", 1}, {"c", 3}}, {"a", "b"}, {"c"}, "b"},
      {"a handler for no command", {{"a", 1}, {"b", 2}, {"x", 9}, {"c", 3}}, {"a", "b"}, {"c"}, "x"},
      {"two handlers of one name", {{"a", 1}, {"b", 2}, {"b", 4}, {"c", 3}}, {"a", "b"}, {"c"}, "b"},
      {"a command in both lists", {{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b"}, {"b", "c"}, "b"},
      {"no handlers at all", {}, {"a"}, {}, "a"},
      {"nothing to handle", {}, {}, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unmatchedCommand(c.handlers, c.first, c.second), c.unmatched) << c.what;
}

TEST(CommandTable, ReadsTheNameOfEveryKindOfRow) {
  // Rows of the protocol's own tables: a forwarded command's "name", a
  // member table's "cmd".
  constexpr std::array<ForwardedCommand, 2> forwarded{{{"prepare", 1}, {"reset", 1}}};
  constexpr std::array<CommandMembers, 2> members{{{"prepare", {}}, {"list", {}}}};
  constexpr std::array<std::string_view, 1> own{"list"};
  static_assert(unmatchedCommand(members, own, forwarded) == "reset");
  EXPECT_EQ(unmatchedCommand(members, own, forwarded), "reset");
  EXPECT_EQ(
      unmatchedCommand(std::array<CommandMembers, 3>{{{"prepare", {}}, {"list", {}}, {"reset", {}}}}, own, forwarded),
      "");
}

}  // namespace
}  // namespace kelp::bridge
