// The debug form of a decode error (`DecodeError { description: "...", stack: [("Msg", "field")] }`), as
// the read task logs a message it could not decode and as `SignalError::ProtoParse` prints it.
#pragma once

#include <string>

#include "protocol/text/text_sink.h"
#include "protocol/wire/decode_error.h"

namespace velmora_api {

velmora_protocol::FmtResult write_decode_error_debug(velmora_protocol::TextSink& sink,
                                                     const velmora_protocol::DecodeError& error);
std::string decode_error_debug_string(const velmora_protocol::DecodeError& error);

}  // namespace velmora_api
