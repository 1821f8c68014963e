#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelp::bridge {

using Json = nlohmann::json;

// The one way this program turns a JSON value into text: compact, with the
// members of every object in ascending byte order of their keys (nlohmann's
// default object type is a std::map, which already keeps that order).
// Invalid UTF-8 in a string is replaced rather than thrown on, so text that a
// plug-in or a client supplied can never abort a reply.
std::string toJsonText(const Json& value);

// Parses text without throwing; returns false and fills error on bad JSON.
bool parseJsonText(const std::string& text, Json& out, std::string& error);

}  // namespace kelp::bridge
