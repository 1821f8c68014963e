#pragma once

#include "formats/json_text.h"

#include <string_view>

namespace kelp::bridge {

// Whether a request's "id" goes back in its reply as it came: a string or a
// number. Any other value is answered with "id" null, so that no client can
// make a reply as large or as deep as it likes.
bool echoesId(const Json& id);

// What the bridge keeps of a client's command while it waits its turn, moved
// out of message: "cmd" (null unless a string), "id" (null unless echoesId),
// and the command's members of kCommandMembers that it has, each as it came
// when of its type and null when not, so that its reader still names the
// type it needs. A name that is no command keeps its "instance" alone. A
// message that is no object is kept as null.
Json keptCommand(Json message);

// The request for a plug-in's host: cmd and the members of that command in
// kCommandMembers that command holds, less "instance" (the host has one
// plug-in), moved out of command. A member of the wrong type throws
// WrongMemberType, before any is moved.
Json hostRequest(std::string_view cmd, Json& command);

}  // namespace kelp::bridge
