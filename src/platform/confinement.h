#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge::platform {

// How spawn() confines a child: the variables that replace ours in its
// environment, the namespaces it joins before its program starts, and a cap
// on the size of every file it writes. Plain data made by confineChildren()
// and shared, read-only, by every spawn of the bridge.
struct Confinement {
  Confinement() = default;
  ~Confinement();  // closes the namespace descriptors
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  std::vector<std::pair<std::string, std::string>> environment;  // name, value; replace ours
  // Open /proc/PID/ns/* descriptors of the namespaces every child joins, in
  // this order, or -1. They keep the namespaces (and the size-capped scratch
  // folder mounted in them) alive for as long as the bridge runs.
  int userNamespace = -1;
  int mountNamespace = -1;
  int networkNamespace = -1;
  // RLIMIT_FSIZE for the child, with SIGXFSZ ignored so that a write past it
  // fails with EFBIG instead of killing the process; 0 for none.
  std::uint64_t maxFileBytes = 0;
};

// What confineChildren() is asked for.
struct ConfinementRequest {
  std::string folder;          // the scratch folder; must not exist yet (made here, mode 0700)
  std::uint64_t capBytes = 0;  // what the folder may hold in all
  bool isolateNetwork = true;  // a network namespace of the children's own
  // Variables the children also get (name, value), such as the real
  // XAUTHORITY, which would otherwise be looked for in the scratch home.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Any thread, once per bridge, before its first child. Makes the scratch
// folder and the confinement of every child: HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME and TMPDIR name the folder
// (or folders inside it). Where the system lets an unprivileged process make
// namespaces, a short-lived helper process makes a user namespace (our own
// uid and gid mapped to themselves), a mount namespace in which a tmpfs of
// capBytes is mounted over the folder, and when asked a network namespace
// with nothing but a loopback that is down; every child joins those same
// namespaces, so the cap holds for all of them together and the children
// share one scratch home that nothing outside them sees. Elsewhere the folder
// is a plain one on disk and each file a child writes is capped at capBytes
// instead (the children keep the network). note says which, for one log
// line. Null when the folder cannot be made (note says why).
std::shared_ptr<const Confinement> confineChildren(const ConfinementRequest& request, std::string& note);

// Whether the confinement holds the children in namespaces of their own.
bool confinedByNamespaces(const Confinement& confinement);

// Any thread. Removes the scratch folder and what it holds on disk (the
// tmpfs of the namespaces is not there: it goes with the last process in
// them). Links inside are removed, never followed.
void removeScratchFolder(const std::string& folder);

}  // namespace kelp::bridge::platform
