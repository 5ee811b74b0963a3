// The window icon: the PNG built into the executable, else image files in the working
// directory, else image files at fixed places relative to the executable.
#pragma once
#include <span>
#include <string_view>

namespace app_icon {

// Reverse-domain names of the program and of its earlier release (icon theme file names).
inline constexpr std::string_view kAppId = "org.velmoranyorn.VelmoranYorn";
inline constexpr std::string_view kEarlierAppId = "org.murrelant.Murrelant";

// The 1024 x 1024 RGBA PNG built into the executable.
std::span<const unsigned char> embeddedPng();

// Sets the icon of the open window from the first candidate that loads; nothing without a
// window or when none loads. Never fails, logs nothing.
void applyWindowIcon();
// The same with another built-in image (empty: none) and executable path (tests).
void applyWindowIconFrom(std::span<const unsigned char> embedded, std::string_view exe_path);

}  // namespace app_icon
