#pragma once

// The check that a table of command handlers and the protocol's lists of
// command names agree, at compile time: a command added to a list without a
// handler, a handler left for a command the protocol no longer has, or two
// handlers of one name each stop the build where the table is.

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace kelp::bridge {

// The command an entry names: a name itself, a table row's "cmd" (the
// members of a command), or its "name" (a handler, a forwarded command).
template <class Entry>
constexpr std::string_view commandNameOf(const Entry& entry) {
  if constexpr (std::is_convertible_v<const Entry&, std::string_view>)
    return entry;
  else if constexpr (requires { entry.cmd; })
    return entry.cmd;
  else
    return entry.name;
}

template <class List>
constexpr std::size_t countCommandsNamed(const List& list, std::string_view name) {
  std::size_t n = 0;
  for (const auto& entry : list)
    if (commandNameOf(entry) == name) ++n;
  return n;
}

// The first name that keeps handlers from handling each command of lists
// exactly once and nothing else: a handler's name twice among the handlers,
// in none of the lists or in two of them, or a listed command with no
// handler or two. Empty when they agree.
template <class Handlers, class... Lists>
constexpr std::string_view unmatchedCommand(const Handlers& handlers, const Lists&... lists) {
  for (const auto& handler : handlers) {
    const std::string_view name = commandNameOf(handler);
    if (countCommandsNamed(handlers, name) != 1 || (countCommandsNamed(lists, name) + ... + 0) != 1) return name;
  }
  std::string_view unhandled;
  const auto check = [&](const auto& list) {
    for (const auto& entry : list)
      if (unhandled.empty() && countCommandsNamed(handlers, commandNameOf(entry)) != 1)
        unhandled = commandNameOf(entry);
  };
  (check(lists), ...);
  return unhandled;
}

}  // namespace kelp::bridge
