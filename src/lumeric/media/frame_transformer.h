// The hook between the encoder and the packetizer (and, on receive, between reassembly and the
// decoder): a transformer sees each encoded frame and hands it back, changed, later or not at all,
// through the callback it was given for the frame's SSRC (or the single callback).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeric/api/video/frame_transformer_interface.h"
#include "lumeric/base/ref_count.h"

namespace lumeric {

// A sender's end of the hook: with no transformer frames go straight to the packetizer; with one, the
// sender registers itself for its SSRC and packetizes what comes back. Replacing the transformer
// unregisters from the old one.
class SenderFrameTransformerHook {
 public:
  using Packetize = std::function<void(std::unique_ptr<TransformableFrameInterface>)>;
  SenderFrameTransformerHook(uint32_t ssrc, Packetize packetize);
  ~SenderFrameTransformerHook();

  void SetTransformer(scoped_refptr<FrameTransformerInterface> transformer);
  void OnEncodedFrame(std::unique_ptr<TransformableFrameInterface> frame);

 private:
  class Callback;
  const uint32_t ssrc_;
  std::mutex mutex_;
  scoped_refptr<FrameTransformerInterface> transformer_;
  scoped_refptr<Callback> callback_;
  std::shared_ptr<Packetize> packetize_;
};

}  // namespace lumeric
