/*
 * Turns the packets of one remote track into finished frames, logging what is lost on the way.
 * Each packet goes into the depacketizer, and when that yields a frame, the presence of a provider
 * decides the path: without one only plain frames pass, with one only frames that carry E2EE
 * metadata and decrypt under the publisher's identity.
 */
#include "data/data_track/remote/pipeline.h"

#include "runtime/log.h"

namespace velmora::data_track {
namespace {
constexpr const char* kPipelineTarget = "velmora_datatrack::remote::pipeline";
}

DataTrackPipeline::DataTrackPipeline(PipelineOptionsCell options, std::shared_ptr<DataTrackDecryptionProvider> decryption,
                                     std::string publisher_identity)
    : depacketizer_(std::move(options)), decryption_(std::move(decryption)), publisher_identity_(std::move(publisher_identity)) {}

std::optional<DataTrackFrame> DataTrackPipeline::process(DataTrackPacket packet) {
  auto out = depacketizer_.push(std::move(packet));
  // Drop and frame are checked separately, so a push that reports both still delivers its frame.
  if (out.drop) VX_DEBUG(kPipelineTarget, out.drop->text());
  if (!out.frame) return std::nullopt;
  auto& frame = *out.frame;
  if (!decryption_) {
    // Without a provider an encrypted frame is never passed on as if it were plain.
    if (frame.extensions.e2ee) {
      VX_ERROR(kPipelineTarget, "Encrypted frame dropped: no decryption provider");
      return std::nullopt;
    }
    return DataTrackFrame{std::move(frame.payload), frame.extensions.user_timestamp};
  }
  if (!frame.extensions.e2ee) {
    VX_ERROR(kPipelineTarget, "Missing E2EE meta");
    return std::nullopt;
  }
  // Only the payload is moved out; the extensions stay intact because user_timestamp is still read
  // from them after decryption.
  EncryptedPayload encrypted{std::move(frame.payload), frame.extensions.e2ee->iv, frame.extensions.e2ee->key_index};
  auto plain = decryption_->decrypt(encrypted, publisher_identity_);
  if (!plain) {
    VX_ERROR(kPipelineTarget, std::string(DecryptionError::text()));
    return std::nullopt;
  }
  return DataTrackFrame{std::move(plain).value(), frame.extensions.user_timestamp};
}

}  // namespace velmora::data_track
