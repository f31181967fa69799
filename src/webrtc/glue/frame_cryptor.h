// The native half of end-to-end encryption: the key provider, the frame cryptor of one sender or
// receiver with its state observer, the chain of the cryptor with the packet trailer's transformer, and
// the data packet cryptor. lumeric does the ciphers and holds the keys (lumeric/api/crypto/).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumeric/api/crypto/data_packet_cryptor.h"
#include "lumeric/api/crypto/frame_cryptor_transformer.h"
#include "lumeric/api/crypto/key_provider.h"
#include "lumeric/api/rtp_transceiver.h"
#include "webrtc/glue/bridge.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

class RtcRuntime;
class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;
class PacketTrailerHandler;

// Algorithm numbers as lumeric takes them: 1 stays 1, every other value is 0.
lumeric::frame_crypto::Algorithm to_native_algorithm(int32_t algorithm);

class KeyProvider {
 public:
  explicit KeyProvider(const KeyProviderOptions& options);
  void set_sif_trailer(std::vector<uint8_t> trailer) const { native_->SetSifTrailer(std::move(trailer)); }
  bool set_shared_key(int32_t index, std::vector<uint8_t> key) const { return native_->SetSharedKey(index, std::move(key)); }
  std::vector<uint8_t> ratchet_shared_key(int32_t index) const { return native_->RatchetSharedKey(index); }
  std::vector<uint8_t> export_shared_key(int32_t index) const { return native_->ExportSharedKey(index); }
  bool set_key(const std::string& participant_id, int32_t index, std::vector<uint8_t> key) const {
    return native_->SetKey(participant_id, index, std::move(key));
  }
  std::vector<uint8_t> ratchet_key(const std::string& participant_id, int32_t index) const {
    return native_->RatchetKey(participant_id, index);
  }
  std::vector<uint8_t> export_key(const std::string& participant_id, int32_t index) const {
    return native_->ExportKey(participant_id, index);
  }
  const lumeric::scoped_refptr<lumeric::KeyProvider>& native() const { return native_; }

 private:
  lumeric::scoped_refptr<lumeric::KeyProvider> native_;
};

// The boxed state callback of the room-logic half (participant identity, state number).
using RtcFrameCryptorObserverWrapper = std::function<void(const std::string& participant_id, uint32_t state)>;

class NativeFrameCryptorObserver : public lumeric::FrameCryptorTransformerObserver {
 public:
  void OnFrameCryptionStateChanged(const std::string& participant_id, lumeric::FrameCryptionState state) override {
    (*callback_)(participant_id, static_cast<uint32_t>(state));
  }

 protected:
  explicit NativeFrameCryptorObserver(std::shared_ptr<const RtcFrameCryptorObserverWrapper> callback)
      : callback_(std::move(callback)) {}

 private:
  const std::shared_ptr<const RtcFrameCryptorObserverWrapper> callback_;
};

// Two transformers run one after the other: frames go into the first, what it finishes goes into the
// second, and what the second finishes goes to the callbacks registered on the chain. The first holds
// the chain (as its callback) until the chain's callbacks are unregistered, which the sender or
// receiver does when the chain is replaced or the stream ends.
class ChainedFrameTransformer final : public lumeric::FrameTransformerInterface, public lumeric::TransformedFrameCallback {
 public:
  static lumeric::scoped_refptr<ChainedFrameTransformer> Create(
      lumeric::scoped_refptr<lumeric::FrameTransformerInterface> first,
      lumeric::scoped_refptr<lumeric::FrameTransformerInterface> second);

  void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
  lumeric::RefCountReleaseStatus Release() const override;

  void Transform(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

  void OnTransformedFrame(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override;
  void StartShortCircuiting() override {}

  const lumeric::scoped_refptr<lumeric::FrameTransformerInterface>& first() const { return first_; }
  const lumeric::scoped_refptr<lumeric::FrameTransformerInterface>& second() const { return second_; }

 private:
  ChainedFrameTransformer(lumeric::scoped_refptr<lumeric::FrameTransformerInterface> first,
                          lumeric::scoped_refptr<lumeric::FrameTransformerInterface> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  ~ChainedFrameTransformer() override;

  mutable std::atomic<int> count_{0};
  lumeric::scoped_refptr<lumeric::FrameTransformerInterface> first_;
  lumeric::scoped_refptr<lumeric::FrameTransformerInterface> second_;
};

class FrameCryptor {
 public:
  // The cryptor is installed on the sender (receiver) and switched off.
  static std::shared_ptr<FrameCryptor> for_sender(const PeerConnectionFactory& factory, std::string participant_id,
                                                  int32_t algorithm, const KeyProvider& key_provider,
                                                  const RtpSender& sender);
  static std::shared_ptr<FrameCryptor> for_receiver(const PeerConnectionFactory& factory, std::string participant_id,
                                                    int32_t algorithm, const KeyProvider& key_provider,
                                                    const RtpReceiver& receiver);
  // Unregisters the observer first, under the lock.
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  void set_enabled(bool enabled);
  bool enabled();
  // Replaces (and releases) an earlier observer.
  void register_observer(std::shared_ptr<const RtcFrameCryptorObserverWrapper> callback);
  // Chains the handler's transformer with the cryptor's (sender: cryptor, then trailer; receiver:
  // trailer, then cryptor) and installs the chain in place of what is there.
  void attach_packet_trailer(const PacketTrailerHandler& handler);

  const std::string& participant_id() const { return participant_id_; }
  const lumeric::scoped_refptr<lumeric::FrameCryptorTransformer>& transformer() const { return transformer_; }
  lumeric::scoped_refptr<ChainedFrameTransformer> chain() const { return chain_; }

  FrameCryptor(std::shared_ptr<RtcRuntime> runtime, std::string participant_id,
               lumeric::scoped_refptr<lumeric::FrameCryptorTransformer> transformer,
               lumeric::scoped_refptr<lumeric::KeyProvider> key_provider,
               lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender,
               lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver);

 private:
  // Set at construction and released in order by the destructor; chain_ is set by
  // attach_packet_trailer (the room's hooks, before the cryptor is shared).
  std::shared_ptr<RtcRuntime> runtime_;
  const std::string participant_id_;
  // The observer (registered by the room's hooks, unregistered by the destructor); the cryptor's
  // switch is flipped under it too.
  velmora::runtime::BlockingMutex lock_;
  lumeric::scoped_refptr<NativeFrameCryptorObserver> observer_ VX_GUARDED_BY(lock_);
  lumeric::scoped_refptr<lumeric::FrameCryptorTransformer> transformer_;
  lumeric::scoped_refptr<lumeric::KeyProvider> key_provider_;
  lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender_;
  lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver_;
  lumeric::scoped_refptr<ChainedFrameTransformer> chain_;
};

class DataPacketCryptor {
 public:
  DataPacketCryptor(int32_t algorithm, const KeyProvider& key_provider);
  // Throw `BridgeError` with "Failed to encrypt data packet: " (or "Failed to decrypt data packet: ")
  // followed by lumeric's message.
  lumeric::EncryptedPacket encrypt(const std::string& participant_id, uint32_t key_index,
                                   std::vector<uint8_t> payload) const;
  std::vector<uint8_t> decrypt(const std::string& participant_id, const lumeric::EncryptedPacket& packet) const;

 private:
  lumeric::scoped_refptr<lumeric::DataPacketCryptor> native_;
};

}  // namespace velmora_ffi
