#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelp::bridge {

// A VST3 class id: 16 bytes in the order the plug-in stores them (its TUID),
// never reordered into a COM/GUID layout.
using Vst3Uid = std::array<std::uint8_t, 16>;

// The 32 upper-case hexadecimal digits of the id, two per byte, byte 0 first,
// no separators. This is the "uid" of a VST3 plug-in everywhere in the bridge.
// Pure; any thread.
std::string vst3UidToString(const Vst3Uid& uid);

// The reverse of vst3UidToString: exactly 32 hexadecimal digits (either case)
// give 16 bytes; anything else gives nothing. Pure; any thread.
std::optional<Vst3Uid> vst3UidFromString(std::string_view text);

// Between our form and the SDK's TUID (char[16]). Pure; any thread.
Vst3Uid vst3UidFromTuid(const char* tuid16);
void vst3UidToTuid(const Vst3Uid& uid, char* tuid16);

}  // namespace kelp::bridge
