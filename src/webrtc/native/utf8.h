#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/text/text_sink.h"

namespace velmora::webrtc {

// Where a text stops being UTF-8: the length of its valid prefix and, for an invalid sequence, that
// sequence's length (none when the text ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  // Utf8Error { valid_up_to: 2, error_len: Some(1) }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  bool operator==(const Utf8Error&) const = default;
};

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD. Texts that a remote peer chose
// (labels, ids, cnames, format parameters) pass through it: they are never a broken invariant.
std::string lossy_utf8(std::string_view text);

}  // namespace velmora::webrtc
