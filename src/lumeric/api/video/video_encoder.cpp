/*
 * Scans the requested frame types for a key frame; a null or empty list asks for none.
 */
#include "lumeric/api/video/video_encoder.h"

#include <algorithm>

namespace lumeric {

bool KeyFrameRequested(const std::vector<VideoFrameType>* frame_types) {
  return frame_types && std::find(frame_types->begin(), frame_types->end(), VideoFrameType::kVideoFrameKey) !=
                            frame_types->end();
}

}  // namespace lumeric
