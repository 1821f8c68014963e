#pragma once

// The bridge's client protocol in one place: the names, numbers, limits and
// time-outs that the broker, the host child, the tests, the benchmarks and
// docs/protocol.md share. A client written from the document sees exactly
// these values; change one here and the document test says what to update.

#include "formats/command_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#ifndef KELP_BRIDGE_VERSION
#error "KELP_BRIDGE_VERSION comes from the CMake project version (src/formats/CMakeLists.txt)"
#endif

namespace kelp::bridge {

// --- identity ---

inline constexpr const char* kBridgeVersion = KELP_BRIDGE_VERSION;  // the CMake project version
// The protocol number a hello must carry; also in every "ready" of a host child.
inline constexpr int kBridgeProtocol = 1;

// --- the WebSocket endpoint ---

inline constexpr const char* kSubprotocol = "kelp-plugin-bridge.v1";
// The largest message, text or binary, in either direction.
inline constexpr std::uint64_t kMaxMessageBytes = 32ull * 1024 * 1024;
// Arrays and objects nested inside one another in any JSON text the bridge
// reads (a client's message, a child's pipe, its own files): deeper text is
// refused before it is parsed.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The largest first message, the hello, besides room for the token (which a
// launcher may choose): a client not yet known is refused anything larger
// before it can make the bridge hold it.
inline constexpr std::uint64_t kMaxHelloBytes = 4096;

// --- close codes and their reasons ---

inline constexpr std::uint16_t kCloseHelloExpected = 4001;  // no hello within kHelloTimeoutMs
inline constexpr const char* kCloseHelloExpectedReason = "hello expected";
inline constexpr std::uint16_t kCloseNotAuthorized = 4003;  // wrong token, or a first message that is no hello
inline constexpr const char* kCloseNotAuthorizedReason = "not authorized";
inline constexpr std::uint16_t kCloseBusy = 1013;  // the bridge could not start a hello watchdog
inline constexpr const char* kCloseBusyReason = "the bridge is busy";
inline constexpr std::uint16_t kCloseGoingAway = 1001;  // the bridge is shutting down
inline constexpr const char* kCloseGoingAwayReason = "the bridge is stopping";

// --- time-outs, all fixed, in milliseconds ---

inline constexpr int kHelloTimeoutMs = 50 * 100;     // the first message, counted from the upgrade
inline constexpr int kVst3ScanTimeoutMs = 20000;     // one VST3 module's scan child
inline constexpr int kLv2ScanTimeoutMs = 20000;      // one LV2 bundle's scan child, as a VST3 module's
inline constexpr int kHostReadyTimeoutMs = 15000;    // a host child's "ready"
inline constexpr int kLoadTimeoutMs = 60000;         // a host child's "load"
inline constexpr int kCommandTimeoutMs = 10000;      // a forwarded instance command
inline constexpr int kLongCommandTimeoutMs = 30000;  // "getState", "setState", "openEditor"
inline constexpr int kQuitGraceMs = 1500;            // between "quit" and the kill of a host child
// The shortest time between two "processError" events for NaN or infinite
// output of one instance: a plug-in that keeps producing them is named once
// a second, not once a block.
inline constexpr int kNonFiniteReportIntervalMs = 1000;

// --- limits ---

inline constexpr std::size_t kMaxInstances = 128;  // loaded plug-ins per broker
// Editor windows open (or opening) at once in the whole bridge. The X server
// serves a few hundred clients, the user's desktop already holds many, and
// each editor costs its host's connection plus the ones its plug-in's UI
// toolkit opens (two or three for an OpenGL or GTK UI): 16 editors stay well
// below what would keep the user's next application from starting, and are
// more windows than anyone looks at at once.
inline constexpr std::size_t kMaxOpenEditors = 16;
// What the plug-ins of one bridge may keep in their scratch home, all
// together (in memory: it is a tmpfs), or each file on its own where the
// system allows no namespaces. A looper's state of four 16 MiB takes fit.
inline constexpr std::uint64_t kScratchBytes = std::uint64_t{256} << 20;
// What an LV2 bundle's Turtle files may be before they are read: each at
// most this large (data files are a few hundred KiB at most, presets
// included), brackets nested at most this deep (real data nests a few
// levels; the reader recurses once per level).
inline constexpr std::uint64_t kMaxLv2FileBytes = std::uint64_t{16} << 20;
inline constexpr int kMaxLv2Nesting = 256;
// The address space of an LV2 scan child (RLIMIT_AS): the program and its
// libraries map under 32 MiB of it, and lilv's model of even many data files
// of the largest size stays far below the rest.
inline constexpr std::uint64_t kLv2ScanMemoryBytes = std::uint64_t{1} << 30;
// Each session runs its commands on a few workers per lane; the rest wait
// their turn in arrival order. A burst of thousands with a thread each once
// left as many threads waiting until most of them timed out.
// The bridge's own commands of one session running at once ("list", "scan",
// "unload", the monitor's), loads and commands to plug-ins apart.
inline constexpr std::size_t kMaxCommandThreads = 16;
// Commands to one plug-in running at once, in a lane of the plug-in's own:
// its host answers one at a time, and this many keep it busy; a plug-in that
// hangs holds up only the commands sent to it.
inline constexpr std::size_t kMaxInstanceCommandThreads = 8;
// Loads of one session running at once, beside the other commands: a load
// can take the host's start and its whole load time-out, and must not hold
// up commands to the plug-ins already open. More than the instance limit
// could only be refused.
inline constexpr std::size_t kMaxLoadThreads = kMaxInstances;
// Commands of one connection received and not yet answered (waiting for a
// worker or running), counted apart for the bridge's own commands and for
// loads and commands to plug-ins, so that a plug-in that hangs never keeps
// "unload" out. Beyond either figure a command is answered "busy" at once;
// bytes are the messages' sizes as received. A page once queued 100 commands
// of 32 MiB behind a hung plug-in and held 3.29 GB of the broker.
inline constexpr std::size_t kMaxHeldCommands = 16384;
inline constexpr std::size_t kMaxHeldCommandBytes = std::size_t{64} * 1024 * 1024;

// --- commands ---

// Commands the broker answers itself.
inline constexpr std::array<std::string_view, 9> kBrokerCommands{
    "list", "scan", "load", "unload", "audioDevices", "monitorStart", "monitorSet", "monitorStop", "monitorStatus"};

// Instance commands the broker forwards to the plug-in's host child, with the
// time-out it grants each. The host's own control commands ("load", "quit")
// are never among them. A constant table rather than a static container:
// command threads may still run while the process exits, after static
// objects are destroyed.
struct ForwardedCommand {
  std::string_view name;
  int timeoutMs;
};
inline constexpr std::array<ForwardedCommand, 10> kForwardedCommands{{
    {"prepare", kCommandTimeoutMs},
    {"setTempo", kCommandTimeoutMs},
    {"reset", kCommandTimeoutMs},
    {"latency", kCommandTimeoutMs},
    {"params", kCommandTimeoutMs},
    {"setParam", kCommandTimeoutMs},
    {"getState", kLongCommandTimeoutMs},
    {"setState", kLongCommandTimeoutMs},
    {"openEditor", kLongCommandTimeoutMs},
    {"closeEditor", kCommandTimeoutMs},
}};

// The forwarded command of that name, or null.
constexpr const ForwardedCommand* findForwardedCommand(std::string_view name) {
  for (const ForwardedCommand& c : kForwardedCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The JSON type a command's member must have. PluginChoice: an object whose
// strings kPluginChoiceMembers name the plug-in ("plugin" of "load").
enum class MemberType : std::uint8_t { Boolean, Number, String, PluginChoice };
struct CommandMember {
  std::string_view name;  // empty: past the command's last member
  MemberType type;
};
// The members each command reads besides "cmd" and "id". They are all the
// bridge keeps of a command while it waits its turn, and all that goes on to
// a plug-in's host (without "instance"): a member of any other name, or of
// the wrong type, never holds memory or reaches a child.
struct CommandMembers {
  std::string_view cmd;
  std::array<CommandMember, 6> members;
};
inline constexpr std::array<std::string_view, 2> kPluginChoiceMembers{"format", "uid"};
inline constexpr std::array<CommandMembers, 19> kCommandMembers{{
    {"list", {}},
    {"scan", {{{"force", MemberType::Boolean}}}},
    {"load",
     {{{"plugin", MemberType::PluginChoice},
       {"sampleRate", MemberType::Number},
       {"maxBlock", MemberType::Number},
       {"channels", MemberType::Number},
       {"tempo", MemberType::Number},
       {"state", MemberType::String}}}},
    {"unload", {{{"instance", MemberType::Number}}}},
    {"prepare",
     {{{"instance", MemberType::Number},
       {"sampleRate", MemberType::Number},
       {"maxBlock", MemberType::Number},
       {"channels", MemberType::Number}}}},
    {"setTempo", {{{"instance", MemberType::Number}, {"tempo", MemberType::Number}}}},
    {"reset", {{{"instance", MemberType::Number}}}},
    {"latency", {{{"instance", MemberType::Number}}}},
    {"params", {{{"instance", MemberType::Number}}}},
    {"setParam", {{{"instance", MemberType::Number}, {"param", MemberType::Number}, {"value", MemberType::Number}}}},
    {"getState", {{{"instance", MemberType::Number}}}},
    {"setState", {{{"instance", MemberType::Number}, {"state", MemberType::String}}}},
    {"openEditor", {{{"instance", MemberType::Number}, {"title", MemberType::String}}}},
    {"closeEditor", {{{"instance", MemberType::Number}}}},
    {"audioDevices", {}},
    {"monitorStart",
     {{{"input", MemberType::String},
       {"output", MemberType::String},
       {"channel", MemberType::Number},
       {"gainDb", MemberType::Number},
       {"bufferFrames", MemberType::Number}}}},
    {"monitorSet", {{{"gainDb", MemberType::Number}}}},
    {"monitorStop", {}},
    {"monitorStatus", {}},
}};

// The members of the command of that name, or null for a name that is no
// command (which is then kept with its "instance" alone, to be refused).
constexpr const CommandMembers* findCommandMembers(std::string_view cmd) {
  for (const CommandMembers& c : kCommandMembers)
    if (c.cmd == cmd) return &c;
  return nullptr;
}

// What a host child takes from the broker alone, besides the forwarded
// commands: its "load" (which the broker makes from a client's, with the
// plug-in it found) and "quit".
inline constexpr std::array<std::string_view, 2> kHostControlCommands{"load", "quit"};

// Each command a client may send is either the broker's own or forwarded to
// a host, never both: the broker's and the host's handler tables are checked
// against these two lists.
static_assert(unmatchedCommand(kCommandMembers, kBrokerCommands, kForwardedCommands).empty());

// Every forwarded command has its members, or its host would get none.
constexpr bool everyForwardedCommandHasMembers() {
  for (const ForwardedCommand& c : kForwardedCommands)
    if (!findCommandMembers(c.name)) return false;
  return true;
}
static_assert(everyForwardedCommandHasMembers());

// --- codes of failures ---

// Every failed reply carries one of these as "code" beside its "error"
// sentence, set where the failure is made: one code for each sentence, so
// that a client can act on a failure without reading the sentence.
inline constexpr const char* kCodeBadRequest = "bad-request";            // what the request holds is wrong
inline constexpr const char* kCodeUnknownCommand = "unknown-command";    // not a command of a plug-in
inline constexpr const char* kCodeUnknownInstance = "unknown-instance";  // not a plug-in of this connection
inline constexpr const char* kCodeNotInstalled = "not-installed";        // no such plug-in in the list
inline constexpr const char* kCodeBusy = "busy";                         // a limit of the bridge is reached
inline constexpr const char* kCodeTimeout = "timeout";                   // the plug-in took too long
inline constexpr const char* kCodeStopped = "stopped";                   // the plug-in's host ended: reload it
inline constexpr const char* kCodeShuttingDown = "shutting-down";        // the bridge is stopping
inline constexpr const char* kCodeBadState = "bad-state";                // saved settings damaged or refused
inline constexpr const char* kCodeUnavailable = "unavailable";           // not on this system (editors, a format)
inline constexpr const char* kCodePluginError = "plugin-error";          // the plug-in itself failed
inline constexpr const char* kCodeHostFailed = "host-failed";            // the plug-in's host process did not start
inline constexpr const char* kCodeUnsupportedProtocol = "unsupported-protocol";  // a hello of another protocol
inline constexpr const char* kCodeDeviceNotFound = "device-not-found";           // no audio device of that name
inline constexpr const char* kCodeDeviceError = "device-error";               // an audio device would not open or start
inline constexpr const char* kCodeMonitorNotRunning = "monitor-not-running";  // no monitor runs
inline constexpr const char* kCodeInvalidAudio = "invalid-audio";  // a plug-in's output was not finite (an event's)

inline constexpr std::array<std::string_view, 17> kFailureCodes{
    kCodeBadRequest,        kCodeUnknownCommand, kCodeUnknownInstance,     kCodeNotInstalled,   kCodeBusy,
    kCodeTimeout,           kCodeStopped,        kCodeShuttingDown,        kCodeBadState,       kCodeUnavailable,
    kCodePluginError,       kCodeHostFailed,     kCodeUnsupportedProtocol, kCodeDeviceNotFound, kCodeDeviceError,
    kCodeMonitorNotRunning, kCodeInvalidAudio};

// --- events ("type":"event", "event": one of these) ---

inline constexpr const char* kEventScanProgress = "scanProgress";
inline constexpr const char* kEventCrashed = "crashed";
inline constexpr const char* kEventParamChanged = "paramChanged";
inline constexpr const char* kEventLatencyChanged = "latencyChanged";
inline constexpr const char* kEventEditorClosed = "editorClosed";
inline constexpr const char* kEventProcessError = "processError";
inline constexpr const char* kEventMonitorStopped = "monitorStopped";

// Between a host child and the broker only.
inline constexpr const char* kEventReady = "ready";

}  // namespace kelp::bridge
