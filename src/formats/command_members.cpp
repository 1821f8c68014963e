/*
 * Cuts a client's command down to the members listed for it, first while it waits and later when
 * it goes on to a host. keptCommand looks the command up with findCommandMembers and moves each
 * listed member across through keep, which turns a value of the wrong type into null. hostRequest
 * walks the same kind of list and has the json_read readers throw on such a null, so the type
 * error shows up when the request is built.
 */
#include "formats/command_members.h"

#include "formats/json_read.h"
#include "formats/protocol.h"

#include <string>

namespace kelp::bridge {

namespace {

constexpr CommandMember kInstanceOnly{"instance", MemberType::Number};

bool hasType(const Json& value, MemberType type) {
  switch (type) {
    case MemberType::Boolean:
      return value.is_boolean();
    case MemberType::Number:
      return value.is_number();
    case MemberType::String:
      return value.is_string();
    case MemberType::PluginChoice:
      return value.is_object();
  }
  return false;
}

// Moves the member into kept: as it came when of its type, else null.
void keep(Json& message, Json& kept, const CommandMember& member) {
  const std::string name(member.name);
  const auto it = message.find(name);
  if (it == message.end()) return;
  if (!hasType(*it, member.type)) {
    kept[name] = nullptr;
    return;
  }
  if (member.type != MemberType::PluginChoice) {
    kept[name] = std::move(*it);
    return;
  }
  // Starting from an empty object drops the inner members that kPluginChoiceMembers does not list.
  // The inner calls pass String, so the recursion ends one level down.
  Json choice = Json::object();
  for (std::string_view inner : kPluginChoiceMembers) keep(*it, choice, CommandMember{inner, MemberType::String});
  kept[name] = std::move(choice);
}

}  // namespace

bool echoesId(const Json& id) { return id.is_string() || id.is_number(); }

Json keptCommand(Json message) {
  if (!message.is_object()) return nullptr;
  Json kept = Json::object();
  std::string cmd;
  if (const auto it = message.find("cmd"); it != message.end()) {
    // The name is copied out before the next line moves the string away, because the lookup below
    // still needs it.
    if (it->is_string()) cmd = it->get<std::string>();
    kept["cmd"] = it->is_string() ? std::move(*it) : Json();
  }
  if (const auto it = message.find("id"); it != message.end()) kept["id"] = echoesId(*it) ? std::move(*it) : Json();
  const CommandMembers* command = findCommandMembers(cmd);
  if (!command) {
    keep(message, kept, kInstanceOnly);
    return kept;
  }
  for (const CommandMember& member : command->members) {
    // An empty name ends the list, so entries after it are not read.
    if (member.name.empty()) break;
    keep(message, kept, member);
  }
  return kept;
}

Json hostRequest(std::string_view cmd, Json& command) {
  Json request = {{"cmd", std::string(cmd)}};
  const CommandMembers* members = findCommandMembers(cmd);
  if (!members || !command.is_object()) return request;
  // Pass 0 only checks types and pass 1 only moves, so a throw over the second member still leaves
  // the first one in command.
  for (int pass = 0; pass < 2; ++pass) {
    for (const CommandMember& member : members->members) {
      if (member.name.empty()) break;
      if (member.name == kInstanceOnly.name) continue;
      const std::string name(member.name);
      const auto it = command.find(name);
      if (it == command.end()) continue;
      if (pass == 1) {
        request[name] = std::move(*it);
        continue;
      }
      if (hasType(*it, member.type)) continue;
      // The readers throw, with the sentence that names the type needed.
      switch (member.type) {
        case MemberType::Boolean:
          readBool(command, name.c_str(), false);
          break;
        case MemberType::Number:
          readNumber(command, name.c_str(), 0.0);
          break;
        case MemberType::String:
          readString(command, name.c_str(), "");
          break;
        case MemberType::PluginChoice:
          break;  // no command of a host has one: "load" is the broker's own
      }
    }
  }
  return request;
}

}  // namespace kelp::bridge
