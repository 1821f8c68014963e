#include "formats/command_members.h"

#include "formats/json_read.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::bridge {
namespace {

// Only "cmd", "id" and the command's own members are kept; a member of the
// wrong type is kept as null (so its reader still names the type), an id
// that is no string or number as null, and a message that is no object as
// null.
TEST(CommandMembers, AWaitingCommandKeepsOnlyWhatItUses) {
  struct Case {
    const char* message;
    const char* kept;
  } cases[] = {
      {R"({"cmd":"list","id":1,"junk":[1,2,3],"type":"x"})", R"({"cmd":"list","id":1})"},
      {R"({"cmd":"scan","force":true,"id":"a","instance":4})", R"({"cmd":"scan","force":true,"id":"a"})"},
      {R"({"cmd":"setState","id":2,"instance":3,"state":"QUJD","title":"t"})",
       R"({"cmd":"setState","id":2,"instance":3,"state":"QUJD"})"},
      {R"({"cmd":"setTempo","instance":"3","tempo":[120]})", R"({"cmd":"setTempo","instance":null,"tempo":null})"},
      {R"({"cmd":"load","plugin":{"format":"vst3","uid":"AB","name":"x","more":{}},"state":"","extra":1})",
       R"({"cmd":"load","plugin":{"format":"vst3","uid":"AB"},"state":""})"},
      {R"({"cmd":"load","plugin":{"format":7}})", R"({"cmd":"load","plugin":{"format":null}})"},
      {R"({"cmd":"load","plugin":"vst3"})", R"({"cmd":"load","plugin":null})"},
      {R"({"cmd":"frobnicate","instance":1,"param":2})", R"({"cmd":"frobnicate","instance":1})"},
      {R"({"cmd":{"deep":[1]},"id":{"n":1},"instance":1})", R"({"cmd":null,"id":null,"instance":1})"},
      {R"({"id":[1],"instance":2})", R"({"id":null,"instance":2})"},
      {R"([1,2,3])", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJsonText(keptCommand(Json::parse(c.message))), c.kept) << c.message;
}

// What a host gets: the command's name and its members, each of its type,
// without "instance" or anything else the client sent.
TEST(CommandMembers, AHostGetsTheCommandsMembersOfTheirTypes) {
  struct Case {
    const char* cmd;
    const char* command;
    const char* request;  // or the sentence thrown
  } cases[] = {
      {"params", R"({"cmd":"params","id":1,"instance":3})", R"({"cmd":"params"})"},
      {"setParam", R"({"cmd":"setParam","instance":3,"param":5,"value":0.5,"x":1})",
       R"({"cmd":"setParam","param":5,"value":0.5})"},
      {"prepare", R"({"cmd":"prepare","instance":3,"sampleRate":44100,"channels":2})",
       R"({"channels":2,"cmd":"prepare","sampleRate":44100})"},
      {"openEditor", R"({"cmd":"openEditor","instance":3,"title":"Gain"})", R"({"cmd":"openEditor","title":"Gain"})"},
      {"setState", R"({"cmd":"setState","state":"QUJD"})", R"({"cmd":"setState","state":"QUJD"})"},
      {"setTempo", R"({"cmd":"setTempo","tempo":"fast"})", "\"tempo\" must be a number."},
      {"setState", R"({"cmd":"setState","state":null})", "\"state\" must be a string."},
      {"openEditor", R"({"cmd":"openEditor","title":["T"]})", "\"title\" must be a string."},
  };
  for (const auto& c : cases) {
    Json command = Json::parse(c.command);
    std::string got;
    try {
      got = toJsonText(hostRequest(c.cmd, command));
    } catch (const WrongMemberType& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.request) << c.command;
  }
}

// A request refused for a wrong type keeps every member for its reply; one
// sent on has given its members up (a state of megabytes is not copied).
TEST(CommandMembers, AHostRequestTakesTheMembersOrNone) {
  Json refused = Json::parse(R"({"cmd":"prepare","id":4,"sampleRate":48000,"maxBlock":"big"})");
  const Json before = refused;
  EXPECT_THROW(hostRequest("prepare", refused), WrongMemberType);
  EXPECT_EQ(refused, before);

  Json sent = {{"cmd", "setState"}, {"id", 5}, {"state", std::string(1 << 20, 'A')}};
  const Json request = hostRequest("setState", sent);
  EXPECT_EQ(request["state"].get_ref<const std::string&>().size(), std::size_t{1} << 20);
  EXPECT_EQ(sent["id"], 5);
  EXPECT_TRUE(sent["state"].is_null());
}

TEST(CommandMembers, OnlyStringsAndNumbersAreEchoedAsIds) {
  for (const char* id : {R"("a")", "0", "-1", "2.5", "18446744073709551615"})
    EXPECT_TRUE(echoesId(Json::parse(id))) << id;
  for (const char* id : {"null", "true", "[]", R"({"a":1})"}) EXPECT_FALSE(echoesId(Json::parse(id))) << id;
}

}  // namespace
}  // namespace kelp::bridge
