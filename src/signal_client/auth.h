// The access token as the "Authorization" header of the signalling, validation and region requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "signal_client/signal_error.h"
#include "signal_client/transport/headers.h"

namespace velmora_api {

// TokenFormat when "Bearer " and the token would not make a valid header value (a control byte other
// than tab, or 0x7F); nothing otherwise.
inline std::optional<SignalError> check_token_header(std::string_view token) {
  if (!valid_header_value("Bearer " + std::string(token))) return SignalError::token_format();
  return std::nullopt;
}

// The header list holding exactly the one authorization pair.
inline HeaderList auth_headers(std::string_view token) {
  return HeaderList{{"Authorization", "Bearer " + std::string(token)}};
}

}  // namespace velmora_api
