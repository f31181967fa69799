// The data track layer's byte slices are the protocol's shared, reference-counted runs: slicing and
// copying them never copies the bytes.
#pragma once

#include "protocol/wire/shared_bytes.h"

namespace velmora::data_track {

using SharedBytes = velmora_protocol::SharedBytes;

}  // namespace velmora::data_track
