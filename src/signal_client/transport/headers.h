// Request headers and their validation. The checks run before any request is built: they are the only
// guard against CR/LF injection through a header value such as the access token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/outcome.h"
#include "signal_client/transport/transport_error.h"

namespace velmora_api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header name is one or more token characters.
bool valid_header_name(std::string_view name);
// A header value holds no byte below 0x20 other than tab, and no 0x7F; bytes from 0x80 up are allowed.
bool valid_header_value(std::string_view value);

// Checks every entry in order; the first bad one gives Other("bad header name") or Other("bad header
// value"). On success returns the list with later entries of the same name (compared without regard to
// case) replacing earlier ones, in the position of the first.
using HeadersResult = velmora::runtime::Outcome<HeaderList, TransportError>;
HeadersResult merge_headers(const HeaderList& in);

}  // namespace velmora_api
