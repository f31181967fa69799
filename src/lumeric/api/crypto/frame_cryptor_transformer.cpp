/*
 * Runs each frame through one of two paths, fixed at creation, and hands the result to a
 * registered callback. Transform passes the frame to Encrypt or Decrypt, which get the
 * participant's key ring from the key provider, record the outcome with SetState and end in
 * Deliver; an early return destroys the frame, because its unique_ptr goes out of scope. Separate
 * mutexes guard the observer and the callbacks, while the enabled flag, the state and the send
 * counter are atomics. A callback must be registered before frames arrive, or Deliver discards
 * them.
 */
#include "lumeric/api/crypto/frame_cryptor_transformer.h"

#include <openssl/rand.h>

#include <algorithm>

#include "lumeric/base/logging.h"

namespace lumeric {

namespace {

uint32_t RandomCount() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0;
  return v;
}

// Writes the most significant byte first whatever the host's byte order: 0x01020304 becomes 01 02
// 03 04. `out` needs room for four bytes.
void PutBe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

scoped_refptr<FrameCryptorTransformer> FrameCryptorTransformer::Create(TaskQueueBase* observer_queue,
                                                                       std::string participant_id, MediaType media_type,
                                                                       frame_crypto::Algorithm algorithm,
                                                                       scoped_refptr<KeyProvider> key_provider,
                                                                       Direction direction) {
  return make_ref_counted<FrameCryptorTransformer>(observer_queue, std::move(participant_id), media_type, algorithm,
                                                   std::move(key_provider), direction);
}

FrameCryptorTransformer::FrameCryptorTransformer(TaskQueueBase* observer_queue, std::string participant_id,
                                                 MediaType media_type, frame_crypto::Algorithm algorithm,
                                                 scoped_refptr<KeyProvider> key_provider, Direction direction)
    : observer_queue_(observer_queue),
      participant_id_(std::move(participant_id)),
      media_type_(media_type),
      algorithm_(algorithm),
      key_provider_(std::move(key_provider)),
      direction_(direction),
      send_count_(RandomCount()) {}

void FrameCryptorTransformer::RegisterFrameCryptorTransformerObserver(
    scoped_refptr<FrameCryptorTransformerObserver> observer) {
  std::lock_guard lock(observer_lock_);
  observer_ = std::move(observer);
}

// A task posted before this call still runs afterwards: it carries its own reference to the
// observer, so the object stays alive until then.
void FrameCryptorTransformer::UnregisterFrameCryptorTransformerObserver() {
  std::lock_guard lock(observer_lock_);
  observer_ = nullptr;
}

bool FrameCryptorTransformer::SetState(FrameCryptionState state) {
  // The exchange returns the previous state, so a run of frames with the same outcome yields true
  // once. Callers log on true, which keeps a missing key from writing one line per frame.
  if (state_.exchange(state) == state) return false;
  // Posted under the lock: once the observer is unregistered nothing more reaches the queue, which
  // the unregistering owner may then let go.
  std::lock_guard lock(observer_lock_);
  if (observer_ && observer_queue_) {
    observer_queue_->PostTask(
        [observer = observer_, id = participant_id_, state] { observer->OnFrameCryptionStateChanged(id, state); });
  }
  return true;
}

void FrameCryptorTransformer::Transform(std::unique_ptr<TransformableFrameInterface> frame) {
  if (!frame) return;
  // Read anew for each frame, so switching takes effect at the next frame without locking.
  if (!enabled_.load()) {
    Deliver(std::move(frame));
    return;
  }
  if (direction_ == Direction::kSend)
    Encrypt(std::move(frame));
  else
    Decrypt(std::move(frame));
}

void FrameCryptorTransformer::Encrypt(std::unique_ptr<TransformableFrameInterface> frame) {
  auto ring = key_provider_->GetKey(participant_id_);
  // These are two separate locked calls, yet the slot cannot become empty between them, as a ring
  // fills or replaces slots but never clears one. Before any key is set the index is 0 and that
  // slot is empty, which ends in kMissingKey.
  const int index = ring ? ring->current_key_index() : 0;
  auto keys = ring ? ring->GetKeySet(index) : std::nullopt;
  if (!keys) {
    if (SetState(FrameCryptionState::kMissingKey))
      LUM_LOG(LS_WARNING) << "frame cryptor: no key to encrypt the frames of " << participant_id_ << "; dropping them";
    return;
  }
  // AES-GCM must never see the same IV twice under one key. SSRC, timestamp and counter fill bytes
  // 0-3, 4-7 and 8-11; the counter separates frames that share the first two, and wraps from
  // 4294967295 to 0.
  frame_crypto::Iv iv{};
  PutBe32(iv.data(), frame->GetSsrc());
  PutBe32(iv.data() + 4, frame->GetTimestamp());
  PutBe32(iv.data() + 8, send_count_.fetch_add(1));
  const auto codec = frame_crypto::CodecOf(media_type_ == MediaType::kAudio, frame->GetMimeType());
  // The index travels with the frame so that the receiver can pick the slot. It fits one byte
  // because a ring has at most 256 slots, 0 to 255.
  auto sealed = frame_crypto::EncryptFrame(codec, keys->key(algorithm_), iv, static_cast<uint8_t>(index), frame->GetData());
  if (!sealed) {
    if (SetState(FrameCryptionState::kEncryptionFailed))
      LUM_LOG(LS_WARNING) << "frame cryptor: a frame of " << participant_id_ << " could not be encrypted; dropping it";
    return;
  }
  frame->SetData(*sealed);
  SetState(FrameCryptionState::kOk);
  Deliver(std::move(frame));
}

void FrameCryptorTransformer::Decrypt(std::unique_ptr<TransformableFrameInterface> frame) {
  const std::span<const uint8_t> data = frame->GetData();
  const std::vector<uint8_t> sif = key_provider_->GetSifTrailer();
  // The empty check matters: a trailer of no bytes would match the end of every frame and drop
  // them all. The size check keeps the iterator from moving before the start of a short frame. The
  // state stays as it was.
  if (!sif.empty() && data.size() >= sif.size() && std::equal(sif.begin(), sif.end(), data.end() - static_cast<std::ptrdiff_t>(sif.size())))
    return;  // injected by the service: not ours to decode
  const auto codec = frame_crypto::CodecOf(media_type_ == MediaType::kAudio, frame->GetMimeType());
  auto parsed = frame_crypto::ParseEncryptedFrame(codec, data);
  if (!parsed) {
    if (SetState(FrameCryptionState::kDecryptionFailed))
      LUM_LOG(LS_WARNING) << "frame cryptor: a frame of " << participant_id_ << " is not an encrypted frame; dropping it";
    return;
  }
  auto ring = key_provider_->GetKey(participant_id_);
  std::optional<std::vector<uint8_t>> plain;
  // Holds when the participant has no ring at all, so that case shares the branch of an empty
  // slot.
  auto result = ParticipantKeyHandler::OpenResult::kMissingKey;
  if (ring) {
    // The lambda may run several times, once per candidate key, and `plain` keeps the result of
    // the last try. It runs while the ring's mutex is held, so it must not call back into the
    // ring.
    result = ring->Open(parsed->key_index, algorithm_, [&](const std::vector<uint8_t>& key) {
      plain = frame_crypto::OpenFrame(*parsed, key);
      return plain.has_value();
    });
  }
  switch (result) {
    case ParticipantKeyHandler::OpenResult::kMissingKey:
      if (SetState(FrameCryptionState::kMissingKey))
        LUM_LOG(LS_WARNING) << "frame cryptor: no key at index " << int{parsed->key_index} << " for the frames of "
                            << participant_id_ << "; dropping them";
      return;
    case ParticipantKeyHandler::OpenResult::kFailed:
      if (SetState(FrameCryptionState::kDecryptionFailed))
        LUM_LOG(LS_WARNING) << "frame cryptor: the key at index " << int{parsed->key_index} << " does not open the frames of "
                            << participant_id_ << "; dropping them";
      return;
    // Reported for the frame that moved the slot forward; the next one that opens directly with
    // the stored key sets kOk again.
    case ParticipantKeyHandler::OpenResult::kOpenedAfterRatchet:
      SetState(FrameCryptionState::kKeyRatcheted);
      break;
    case ParticipantKeyHandler::OpenResult::kOpened:
      SetState(FrameCryptionState::kOk);
      break;
  }
  // Reached only after a successful try, so `plain` holds a value here.
  frame->SetData(*plain);
  Deliver(std::move(frame));
}

// The callback is copied under the lock and called after its release, so it may register or
// unregister callbacks without deadlock.
void FrameCryptorTransformer::Deliver(std::unique_ptr<TransformableFrameInterface> frame) {
  scoped_refptr<TransformedFrameCallback> callback;
  {
    std::lock_guard lock(callbacks_lock_);
    auto it = sink_callbacks_.find(frame->GetSsrc());
    // A sink entry for the SSRC wins over the general callback, even when the entry is null; such
    // a frame is then discarded rather than passed to `callback_`.
    callback = it != sink_callbacks_.end() ? it->second : callback_;
  }
  if (callback) callback->OnTransformedFrame(std::move(frame));
}

void FrameCryptorTransformer::RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback> callback) {
  std::lock_guard lock(callbacks_lock_);
  callback_ = std::move(callback);
}

void FrameCryptorTransformer::RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> callback,
                                                                   uint32_t ssrc) {
  std::lock_guard lock(callbacks_lock_);
  sink_callbacks_[ssrc] = std::move(callback);
}

void FrameCryptorTransformer::UnregisterTransformedFrameCallback() {
  std::lock_guard lock(callbacks_lock_);
  callback_ = nullptr;
}

void FrameCryptorTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  std::lock_guard lock(callbacks_lock_);
  sink_callbacks_.erase(ssrc);
}

}  // namespace lumeric
