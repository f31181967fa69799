// The access token as the "Authorization" header of the signalling, validation and region requests.
#pragma once

#include <string>
#include <string_view>

#include "signal_client/signal_error.h"
#include "signal_client/transport/headers.h"

namespace velmora_api {

// TokenFormat when "Bearer " and the token would not make a valid header value (a control byte other
// than tab, or 0x7F); success otherwise.
inline velmora::runtime::Outcome<void, SignalError> check_token_header(std::string_view token) {
  using Checked = velmora::runtime::Outcome<void, SignalError>;
  if (!valid_header_value("Bearer " + std::string(token))) return Checked::failure(SignalError::token_format());
  return Checked::success();
}

// The header list holding exactly the one authorization pair.
inline HeaderList auth_headers(std::string_view token) {
  return HeaderList{{"Authorization", "Bearer " + std::string(token)}};
}

}  // namespace velmora_api
