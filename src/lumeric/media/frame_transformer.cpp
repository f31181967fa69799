/*
 * Routes encoded frames to the packetizer, either directly or through a transformer that returns
 * them by callback. The hook owns the packetizing function, and callbacks refer to it only weakly,
 * so a transformer may outlive the hook.
 */
#include "lumeric/media/frame_transformer.h"

namespace lumeric {

// Holds the packetizer weakly: frames handed back after the sender went are dropped.
class SenderFrameTransformerHook::Callback : public TransformedFrameCallback {
 public:
  explicit Callback(std::weak_ptr<Packetize> packetize) : packetize_(std::move(packetize)) {}
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    // The locked pointer keeps the function object alive until the call returns.
    if (std::shared_ptr<Packetize> p = packetize_.lock()) (*p)(std::move(frame));
  }

 private:
  std::weak_ptr<Packetize> packetize_;
};

SenderFrameTransformerHook::SenderFrameTransformerHook(uint32_t ssrc, Packetize packetize)
    : ssrc_(ssrc), packetize_(std::make_shared<Packetize>(std::move(packetize))) {}

SenderFrameTransformerHook::~SenderFrameTransformerHook() { SetTransformer(nullptr); }

void SenderFrameTransformerHook::SetTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  std::lock_guard lock(mutex_);
  if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(ssrc_);
  transformer_ = std::move(transformer);
  if (transformer_) {
    // Each registration gets a new callback onto the same function.
    callback_ = make_ref_counted<Callback>(packetize_);
    transformer_->RegisterTransformedFrameSinkCallback(callback_, ssrc_);
  }
}

void SenderFrameTransformerHook::OnEncodedFrame(std::unique_ptr<TransformableFrameInterface> frame) {
  scoped_refptr<FrameTransformerInterface> transformer;
  {
    // The lock covers only the copy: Transform runs outside it, so a slow transformer does not
    // block SetTransformer, and the copied reference keeps it alive if replaced meanwhile.
    std::lock_guard lock(mutex_);
    transformer = transformer_;
  }
  if (transformer)
    transformer->Transform(std::move(frame));
  else
    (*packetize_)(std::move(frame));
}

}  // namespace lumeric
