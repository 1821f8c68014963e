#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelp::bridge {

using Json = nlohmann::json;

// The one way this program turns a JSON value into text: compact, with the
// members of every object in ascending byte order of their keys (nlohmann's
// default object type is a std::map, which already keeps that order).
// Invalid UTF-8 in a string is replaced rather than thrown on, so text that a
// plug-in or a client supplied can never abort a reply.
std::string toJsonText(const Json& value);

// Why parseJsonText refused a text.
enum class JsonRefusal { None, Malformed, TooDeep };

// Parses text without throwing; returns false and fills error on bad JSON.
// Text that nests arrays and objects deeper than kMaxJsonDepth is refused
// before it is parsed: writing such a value out again recurses once per
// level, and a peer's message must never be able to run a thread out of
// stack. why, when given, says which of the two it was.
bool parseJsonText(const std::string& text, Json& out, std::string& error, JsonRefusal* why = nullptr);

// Whether text, read as JSON, opens more than depth arrays and objects
// inside one another. A loop over the bytes with a counter, without
// recursion and whatever the length; for text that is not JSON the answer
// means nothing (the parser refuses that anyway).
bool jsonNestsDeeperThan(std::string_view text, std::size_t depth);

}  // namespace kelp::bridge
