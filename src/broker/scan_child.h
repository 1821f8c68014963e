#pragma once

#include "formats/json_text.h"
#include "platform/child_process.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {

// Runs one scan child (argv[0] is the program) and returns its first pipe
// message parsed as JSON. With no report, error says why: "timed out" after
// timeoutMs, "crashed while loading" when the child died by a signal, "did
// not report" when it exited, or the spawn failure. The child is killed and
// reaped before this returns, report or not. Blocks the calling thread.
// track, when set, is told the running child once it has started and null
// before it is reaped, so that another thread may kill() it meanwhile.
// confinement, when set, confines the child (platform::spawn).
// The failure code a scan failure of that text carries: "timeout" for a
// module that did not report in time, "host-failed" for a child that did not
// start, "plugin-error" for the module's own failures. Worked out from the
// text, so that failures cached before codes existed get theirs too.
const char* scanFailureCode(const std::string& error);

std::optional<Json> runOnce(const std::vector<std::string>& argv, std::int32_t timeoutMs, std::string& error,
                            const std::function<void(platform::Child*)>& track = {},
                            const platform::Confinement* confinement = nullptr);

}  // namespace kelp::bridge
