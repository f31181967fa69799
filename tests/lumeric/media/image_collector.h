// An encoder's output callback that keeps every encoded image it is given.
#pragma once

#include <vector>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

struct ImageCollector : EncodedImageCallback {
  std::vector<EncodedImage> images;
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    images.push_back(image);
    return {};
  }
};

}  // namespace lumeric
