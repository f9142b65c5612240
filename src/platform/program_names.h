// The names the program and its service go by, and the banner of its version.
#pragma once

namespace quarvel {

inline constexpr const char* SERVICE_NAME = "KOVARA.IDS";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Kovara Silvabel Directory Service";
inline constexpr const char* PROGRAM_NAME = "quarvel";
inline constexpr const char* VERSION_BANNER = "Kovara quarvel 3.4\n";

}  // namespace quarvel
