// Colours shared by the two pick-list overlays (snippets and recent transcripts).
#pragma once
#include "toolkit/toolkit.hpp"

namespace overlay::pick_list {
inline constexpr toolkit::Color kLight{240, 240, 240, 255};
inline constexpr toolkit::Color kGrey{160, 160, 170, 255};
inline constexpr toolkit::Color kAccent{77, 179, 255, 255};
inline constexpr toolkit::Color kRowSelected{31, 46, 72, 255};
inline constexpr toolkit::Color kRowFill{21, 21, 30, 255};
inline constexpr toolkit::Color kRowBorder{58, 58, 74, 255};
}  // namespace overlay::pick_list
