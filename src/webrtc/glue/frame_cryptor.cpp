/*
 * Puts an encrypting or decrypting transformer on one RTP sender or receiver, optionally joined
 * with a packet trailer's transformer, and encrypts single data packets apart from any stream. The
 * factory functions create the native transformer, install it switched off and wrap it;
 * set_enabled then turns it on. Attaching a trailer replaces the installed transformer with a
 * chain that still contains it, so the switch and the observer go on working on the same object.
 * In the chain a frame passes through the first transformer, returns through OnTransformedFrame
 * and leaves through the second.
 */
#include "webrtc/glue/frame_cryptor.h"

#include "webrtc/glue/bridge.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/glue/runtime.h"

namespace velmora_ffi {

namespace {

using lumeric::FrameCryptorTransformer;

// A missing track counts as video, as does any kind other than "audio". The answer is taken once,
// when the cryptor is created, and a track set later does not change it.
FrameCryptorTransformer::MediaType MediaTypeOf(const lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface>& track) {
  return track && track->kind() == "audio" ? FrameCryptorTransformer::MediaType::kAudio
                                           : FrameCryptorTransformer::MediaType::kVideo;
}

}  // namespace

lumeric::frame_crypto::Algorithm to_native_algorithm(int32_t algorithm) {
  return algorithm == 1 ? lumeric::frame_crypto::Algorithm::kAesGcm256 : lumeric::frame_crypto::Algorithm::kAesGcm128;
}

KeyProvider::KeyProvider(const KeyProviderOptions& options) {
  lumeric::KeyProviderOptions o;
  o.shared_key = options.shared_key;
  o.ratchet_salt = options.ratchet_salt;
  o.ratchet_window_size = options.ratchet_window_size;
  o.key_ring_size = options.key_ring_size;
  native_ = lumeric::KeyProvider::Create(std::move(o));
}

// The constructor and destructor are private, so a chain lives only on the heap and under its
// reference count. The count starts at 0 and the returned pointer takes the first reference.
lumeric::scoped_refptr<ChainedFrameTransformer> ChainedFrameTransformer::Create(
    lumeric::scoped_refptr<lumeric::FrameTransformerInterface> first,
    lumeric::scoped_refptr<lumeric::FrameTransformerInterface> second) {
  return lumeric::scoped_refptr<ChainedFrameTransformer>(new ChainedFrameTransformer(std::move(first), std::move(second)));
}

lumeric::RefCountReleaseStatus ChainedFrameTransformer::Release() const {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last reference.
  // The acquire-release order makes writes done by other threads before their own release visible
  // to the thread that deletes.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return lumeric::RefCountReleaseStatus::kDroppedLastRef;
  }
  return lumeric::RefCountReleaseStatus::kOtherRefsRemained;
}

ChainedFrameTransformer::~ChainedFrameTransformer() {
  second_ = nullptr;
  first_ = nullptr;
}

// Only the first transformer is fed here. Its result comes back later through OnTransformedFrame,
// on whatever thread the first one uses.
void ChainedFrameTransformer::Transform(std::unique_ptr<lumeric::TransformableFrameInterface> frame) {
  first_->Transform(std::move(frame));
}

void ChainedFrameTransformer::RegisterTransformedFrameCallback(
    lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback) {
  // The second transformer gets its destination before the first can deliver anything into the
  // chain; in the other order an early frame could reach the second with no callback set.
  // Registering the chain with the first also closes a reference cycle, which keeps both alive
  // until the callbacks are unregistered.
  second_->RegisterTransformedFrameCallback(std::move(callback));
  first_->RegisterTransformedFrameCallback(lumeric::scoped_refptr<lumeric::TransformedFrameCallback>(this));
}

// The same wiring for one stream: both transformers are given the same ssrc, so the second can
// find the callback for a frame that the first has finished.
void ChainedFrameTransformer::RegisterTransformedFrameSinkCallback(
    lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback, uint32_t ssrc) {
  second_->RegisterTransformedFrameSinkCallback(std::move(callback), ssrc);
  first_->RegisterTransformedFrameSinkCallback(lumeric::scoped_refptr<lumeric::TransformedFrameCallback>(this), ssrc);
}

void ChainedFrameTransformer::UnregisterTransformedFrameCallback() {
  // The first goes first, which stops the feed into the second and drops the first's reference to
  // this chain. The caller must therefore hold a reference of its own until this method returns.
  first_->UnregisterTransformedFrameCallback();
  second_->UnregisterTransformedFrameCallback();
}

void ChainedFrameTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  first_->UnregisterTransformedFrameSinkCallback(ssrc);
  second_->UnregisterTransformedFrameSinkCallback(ssrc);
}

// Called by the first transformer, since the chain is registered there as its callback. It is the
// link between the two stages.
void ChainedFrameTransformer::OnTransformedFrame(std::unique_ptr<lumeric::TransformableFrameInterface> frame) {
  second_->Transform(std::move(frame));
}

FrameCryptor::FrameCryptor(std::shared_ptr<RtcRuntime> runtime, std::string participant_id,
                           lumeric::scoped_refptr<lumeric::FrameCryptorTransformer> transformer,
                           lumeric::scoped_refptr<lumeric::KeyProvider> key_provider,
                           lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender,
                           lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver)
    : runtime_(std::move(runtime)),
      participant_id_(std::move(participant_id)),
      transformer_(std::move(transformer)),
      key_provider_(std::move(key_provider)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)) {}

std::shared_ptr<FrameCryptor> FrameCryptor::for_sender(const PeerConnectionFactory& factory, std::string participant_id,
                                                       int32_t algorithm, const KeyProvider& key_provider,
                                                       const RtpSender& sender) {
  const auto& runtime = factory.runtime();
  auto native_sender = sender.native();
  // The participant identity is copied here because it is moved into the wrapper below.
  auto transformer = FrameCryptorTransformer::Create(runtime->signaling_thread(), participant_id,
                                                     MediaTypeOf(native_sender->track()), to_native_algorithm(algorithm),
                                                     key_provider.native(), FrameCryptorTransformer::Direction::kSend);
  native_sender->SetFrameTransformer(transformer);
  transformer->SetEnabled(false);
  // Passing no receiver marks this cryptor as the sending kind: attach_packet_trailer picks its
  // order and its target by whether sender_ is set.
  return std::make_shared<FrameCryptor>(runtime, std::move(participant_id), std::move(transformer), key_provider.native(),
                                        std::move(native_sender), nullptr);
}

// Mirrors for_sender with the receive direction and a null sender, which is how
// attach_packet_trailer knows the receiving kind.
std::shared_ptr<FrameCryptor> FrameCryptor::for_receiver(const PeerConnectionFactory& factory,
                                                         std::string participant_id, int32_t algorithm,
                                                         const KeyProvider& key_provider, const RtpReceiver& receiver) {
  const auto& runtime = factory.runtime();
  auto native_receiver = receiver.native();
  auto transformer = FrameCryptorTransformer::Create(runtime->signaling_thread(), participant_id,
                                                     MediaTypeOf(native_receiver->track()), to_native_algorithm(algorithm),
                                                     key_provider.native(), FrameCryptorTransformer::Direction::kReceive);
  native_receiver->SetFrameTransformer(transformer);
  transformer->SetEnabled(false);
  return std::make_shared<FrameCryptor>(runtime, std::move(participant_id), std::move(transformer), key_provider.native(),
                                        nullptr, std::move(native_receiver));
}

FrameCryptor::~FrameCryptor() {
  {
    velmora::runtime::BlockingLock lock(lock_);
    // observer_ is set only by register_observer, so a cryptor that never had an observer makes no
    // unregister call.
    if (observer_) {
      observer_ = nullptr;
      transformer_->UnregisterFrameCryptorTransformerObserver();
    }
  }
  // The native objects are let go before the share of the runtime, so that the runtime cannot end
  // on this object's account while they are still held here.
  chain_ = nullptr;
  sender_ = nullptr;
  receiver_ = nullptr;
  key_provider_ = nullptr;
  transformer_ = nullptr;
  runtime_ = nullptr;
}

void FrameCryptor::set_enabled(bool enabled) {
  velmora::runtime::BlockingLock lock(lock_);
  transformer_->SetEnabled(enabled);
}

bool FrameCryptor::enabled() {
  velmora::runtime::BlockingLock lock(lock_);
  return transformer_->enabled();
}

void FrameCryptor::register_observer(std::shared_ptr<const RtcFrameCryptorObserverWrapper> callback) {
  velmora::runtime::BlockingLock lock(lock_);
  // RefCountedObject adds the reference counting and reaches the observer's protected constructor.
  // The member keeps a reference and also tells the destructor that there is something to
  // unregister.
  observer_ = lumeric::scoped_refptr<NativeFrameCryptorObserver>(
      new lumeric::RefCountedObject<NativeFrameCryptorObserver>(std::move(callback)));
  transformer_->RegisterFrameCryptorTransformerObserver(observer_);
}

void FrameCryptor::attach_packet_trailer(const PacketTrailerHandler& handler) {
  lumeric::scoped_refptr<lumeric::FrameTransformerInterface> trailer = handler.transformer();
  // A handler without a transformer leaves the present installation untouched.
  if (!trailer) return;
  lumeric::scoped_refptr<lumeric::FrameTransformerInterface> cryptor = transformer_;
  // The receiving order is the reverse of the sending order, so each stage undoes its counterpart:
  // what was applied last on the way out is met first on the way in. Swapping one side alone would
  // hand the cryptor frames in a form it did not produce.
  chain_ = sender_ ? ChainedFrameTransformer::Create(cryptor, trailer) : ChainedFrameTransformer::Create(trailer, cryptor);
  if (sender_)
    sender_->SetFrameTransformer(chain_);
  else
    receiver_->SetFrameTransformer(chain_);
}

DataPacketCryptor::DataPacketCryptor(int32_t algorithm, const KeyProvider& key_provider)
    : native_(lumeric::DataPacketCryptor::Create(to_native_algorithm(algorithm), key_provider.native())) {}

lumeric::EncryptedPacket DataPacketCryptor::encrypt(const std::string& participant_id, uint32_t key_index,
                                                    std::vector<uint8_t> payload) const {
  auto result = native_->Encrypt(participant_id, key_index, payload);
  // This message is plain prose, not the fixed-field error text: rtc_error_from_text gives none
  // for it, because the "i" in "Failed" is no hex digit.
  if (!result.ok()) throw BridgeError("Failed to encrypt data packet: " + result.error().message());
  return result.MoveValue();
}

std::vector<uint8_t> DataPacketCryptor::decrypt(const std::string& participant_id,
                                                const lumeric::EncryptedPacket& packet) const {
  // Reports failure in the same way as encrypt; the value may be moved out only after ok() has
  // been checked.
  auto result = native_->Decrypt(participant_id, packet);
  if (!result.ok()) throw BridgeError("Failed to decrypt data packet: " + result.error().message());
  return result.MoveValue();
}

}  // namespace velmora_ffi
