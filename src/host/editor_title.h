#pragma once

#include <cstddef>
#include <string>

namespace kelp::bridge {

// Longest editor window title, in characters (code points): enough for a
// plug-in's name and a track's, too short to hold a page's paragraph.
inline constexpr std::size_t kMaxEditorTitleChars = 128;
// Longest share of the plug-in's name when a page's title follows it.
inline constexpr std::size_t kMaxEditorNameChars = 64;

// The title of a plug-in's editor window, from the plug-in's name (its
// catalogue entry's) and the title a page asked for. The window is the
// bridge's, on the user's desktop, so whatever a page writes must read as
// what it is: the name always comes first ("Kelp Gain — Track 2"; a page
// title that already begins with the name and a space is kept as it is),
// one line, no control or direction-changing characters, damaged UTF-8 shown
// as U+FFFD, at most kMaxEditorTitleChars characters, a cut one ending in
// "…". Pure; any thread.
std::string editorWindowTitle(const std::string& pluginName, const std::string& pageTitle);

}  // namespace kelp::bridge
