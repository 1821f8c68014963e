#pragma once

#include "formats/json_text.h"

#include <string>

namespace kelp::bridge {

// The members of a failed reply: "ok" false, the sentence for the user as
// "error" and its code (one of kFailureCodes in protocol.h) as "code".
inline Json failureReply(const char* code, const std::string& error) {
  return {{"ok", false}, {"error", error}, {"code", code}};
}

}  // namespace kelp::bridge
