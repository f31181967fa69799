#pragma once

#include <string>
#include <string_view>

namespace velmora {

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD. Texts that a remote peer chose
// (labels, ids, cnames, format parameters) pass through it: they are never a broken invariant.
std::string lossy_utf8(std::string_view text);

}  // namespace velmora
