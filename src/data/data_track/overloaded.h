// The visitor of lambdas of the local and the remote manager and the room's data tasks: the runtime's.
#pragma once

#include "runtime/overloaded.h"

namespace velmora::data_track {

using runtime::Overloaded;

}  // namespace velmora::data_track
