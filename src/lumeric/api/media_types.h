#pragma once

#include <string>

namespace lumeric {

enum class MediaType { AUDIO = 0, VIDEO = 1, DATA = 2, UNSUPPORTED = 3, ANY = 4 };

// "audio", "video", "data", or "" for the others.
std::string MediaTypeToString(MediaType type);

}  // namespace lumeric
