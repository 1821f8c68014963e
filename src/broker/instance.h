#pragma once

#include "broker/child_link.h"
#include "formats/plugin_descriptor.h"

#include <cstdint>
#include <memory>

namespace kelp::bridge {

class Session;

// One loaded plug-in: which catalogue entry it came from, which client session
// loaded it, and the link to the host child that runs it. Shared: the broker's
// table and whoever is working on it (a command, an audio block in flight)
// hold it; the host child is stopped when the last holder lets go.
struct Instance {
  Instance(std::uint32_t id, PluginDescriptor descriptor, std::weak_ptr<Session> session);
  // Stops the host child (up to the link's quit grace).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::uint32_t id;             // broker-wide, never reused while the broker runs
  const PluginDescriptor descriptor;  // the catalogue's entry; the host is given this one
  const std::unique_ptr<ChildLink> link;
  // Only for delivering the child's events and audio; an instance never keeps
  // its session alive.
  const std::weak_ptr<Session> session;
};

}  // namespace kelp::bridge
