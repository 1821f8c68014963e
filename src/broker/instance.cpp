#include "broker/instance.h"

#include <utility>

namespace kelp::bridge {

Instance::Instance(std::uint32_t id, PluginDescriptor descriptor, std::weak_ptr<Session> session)
    : id(id), descriptor(std::move(descriptor)), link(std::make_unique<ChildLink>()), session(std::move(session)) {}

// The link's destructor would stop the child too; stopping here first keeps
// the order plain: the child ends while the rest of the instance still exists
// for its last callbacks.
Instance::~Instance() { link->stop(); }

}  // namespace kelp::bridge
