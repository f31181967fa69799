// Stand-in streams for the frame transformers the cryptors install: a callback that keeps the frames
// it is handed, and a sender or receiver stand-in that registers it with whatever transformer is set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumeric/api/video/frame_transformer_interface.h"

namespace velmora::testing {

struct FrameSink : lumeric::TransformedFrameCallback {
  std::vector<std::vector<uint8_t>> frames;
  void OnTransformedFrame(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override {
    auto d = frame->GetData();
    frames.emplace_back(d.begin(), d.end());
  }
};

// As lumeric's streams do: a new transformer gets the stream's callback for `Ssrc`, the old one
// loses it, and so does the last one when the stream goes.
template <class Base, uint32_t Ssrc>
struct Installing : Base {
  ~Installing() {
    if (installed) installed->UnregisterTransformedFrameSinkCallback(Ssrc);
  }
  void SetFrameTransformer(lumeric::scoped_refptr<lumeric::FrameTransformerInterface> t) override {
    if (installed) installed->UnregisterTransformedFrameSinkCallback(Ssrc);
    installed = std::move(t);
    if (installed) installed->RegisterTransformedFrameSinkCallback(sink, Ssrc);
  }
  lumeric::scoped_refptr<lumeric::FrameTransformerInterface> installed;
  lumeric::scoped_refptr<FrameSink> sink = lumeric::make_ref_counted<FrameSink>();
};

}  // namespace velmora::testing
