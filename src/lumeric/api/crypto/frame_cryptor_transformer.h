// The frame transformer of end-to-end encryption: on a sender it encrypts each encoded frame with the
// participant's current key before packetization, on a receiver it decrypts each reassembled frame
// before decoding, with the key its trailer names. While switched off, frames pass unchanged.
//
// A frame that cannot be encrypted or decrypted is dropped, never handed on: a sender without a key
// sends nothing, and a receiver delivers no ciphertext. Frames that end with the key provider's SIF
// trailer (frames the service injected, not encrypted by a participant) are dropped on receivers too.
// Changes of state go to the observer as tasks on the thread given at creation; the first frame
// dropped after a change is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lumeric/api/crypto/key_provider.h"
#include "lumeric/api/video/frame_transformer_interface.h"
#include "lumeric/base/thread.h"

namespace lumeric {

enum class FrameCryptionState : int {
  kNew = 0,
  kOk = 1,
  kEncryptionFailed = 2,
  kDecryptionFailed = 3,
  kMissingKey = 4,
  kKeyRatcheted = 5,
  kInternalError = 6,
};

class FrameCryptorTransformerObserver : public RefCountInterface {
 public:
  virtual void OnFrameCryptionStateChanged(const std::string& participant_id, FrameCryptionState state) = 0;
};

class FrameCryptorTransformer : public FrameTransformerInterface {
 public:
  enum class MediaType { kAudio, kVideo };
  enum class Direction { kSend, kReceive };

  // `observer_queue` must outlive the transformer's last frame (the factory's signalling thread).
  static scoped_refptr<FrameCryptorTransformer> Create(TaskQueueBase* observer_queue, std::string participant_id,
                                                       MediaType media_type, frame_crypto::Algorithm algorithm,
                                                       scoped_refptr<KeyProvider> key_provider, Direction direction);

  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }
  // Replaces an earlier observer; null or Unregister stops the reports.
  void RegisterFrameCryptorTransformerObserver(scoped_refptr<FrameCryptorTransformerObserver> observer);
  void UnregisterFrameCryptorTransformerObserver();

  const std::string& participant_id() const { return participant_id_; }
  MediaType media_type() const { return media_type_; }
  frame_crypto::Algorithm algorithm() const { return algorithm_; }
  Direction direction() const { return direction_; }
  FrameCryptionState state() const { return state_.load(); }

  void Transform(std::unique_ptr<TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> callback, uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

 protected:
  FrameCryptorTransformer(TaskQueueBase* observer_queue, std::string participant_id, MediaType media_type,
                          frame_crypto::Algorithm algorithm, scoped_refptr<KeyProvider> key_provider,
                          Direction direction);

 private:
  void Encrypt(std::unique_ptr<TransformableFrameInterface> frame);
  void Decrypt(std::unique_ptr<TransformableFrameInterface> frame);
  void Deliver(std::unique_ptr<TransformableFrameInterface> frame);
  // Reports a change; true when the state changed.
  bool SetState(FrameCryptionState state);

  TaskQueueBase* const observer_queue_;
  const std::string participant_id_;
  const MediaType media_type_;
  const frame_crypto::Algorithm algorithm_;
  const scoped_refptr<KeyProvider> key_provider_;
  const Direction direction_;
  std::atomic<bool> enabled_{false};
  std::atomic<FrameCryptionState> state_{FrameCryptionState::kNew};
  std::atomic<uint32_t> send_count_;

  std::mutex observer_lock_;
  scoped_refptr<FrameCryptorTransformerObserver> observer_;

  std::mutex callbacks_lock_;
  scoped_refptr<TransformedFrameCallback> callback_;
  std::map<uint32_t, scoped_refptr<TransformedFrameCallback>> sink_callbacks_;
};

}  // namespace lumeric
