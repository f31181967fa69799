/*
 * Fits the manager's packet encryption to the hook interfaces of the data tracks. A payload going
 * out is copied into a vector, sealed under the local identity and repacked with a fixed-size iv
 * and a one-byte key index; one coming in takes the reverse path under the sender's identity. Both
 * adapters share ownership of the manager and leave locking to it.
 */
#include "room/e2ee/data_track_crypto.h"

#include <algorithm>

namespace velmora::room {

namespace {

class Encryption final : public data_track::DataTrackEncryptionProvider {
 public:
  Encryption(std::shared_ptr<E2eeManager> manager, std::string identity)
      : manager_(std::move(manager)), identity_(std::move(identity)) {}

  std::string debug() const override { return "DataTrackEncryptionProvider { participant_identity: \"" + identity_ + "\" }"; }

  runtime::Outcome<data_track::EncryptedPayload, data_track::EncryptionFailure> encrypt(
      const data_track::SharedBytes& payload) override {
    using R = runtime::Outcome<data_track::EncryptedPayload, data_track::EncryptionFailure>;
    // The 0 never seals anything: the index is missing only when the manager has no options, and
    // then it has no packet cryptor either, so the next call fails.
    const uint32_t key_index = manager_->latest_key_index().value_or(0);
    auto sealed = manager_->encrypt_data_packet(payload.to_vector(), identity_, key_index);
    if (!sealed.ok()) return R::failure({sealed.error()});
    auto& packet = sealed.value();
    data_track::EncryptedPayload out;
    // Both checks protect the narrowing below: a longer iv would be copied past the end of the
    // array, and key index 256 would become 0 in the cast, naming another key to the receiver.
    if (packet.iv.size() != out.iv.size() || packet.key_index > 255)
      return R::failure({"unexpected iv length or key index"});
    std::copy(packet.iv.begin(), packet.iv.end(), out.iv.begin());
    out.key_index = static_cast<uint8_t>(packet.key_index);
    out.payload = data_track::SharedBytes(std::move(packet.data));
    return R::success(std::move(out));
  }

 private:
  std::shared_ptr<E2eeManager> manager_;
  std::string identity_;
};

class Decryption final : public data_track::DataTrackDecryptionProvider {
 public:
  explicit Decryption(std::shared_ptr<E2eeManager> manager) : manager_(std::move(manager)) {}

  std::string debug() const override { return "DataTrackDecryptionProvider"; }

  runtime::Outcome<data_track::SharedBytes, data_track::DecryptionError> decrypt(
      const data_track::EncryptedPayload& payload, std::string_view sender_identity) override {
    using R = runtime::Outcome<data_track::SharedBytes, data_track::DecryptionError>;
    auto plain = manager_->decrypt_data_packet(payload.payload.span(), payload.iv, payload.key_index,
                                               std::string(sender_identity));
    // The failure carries no reason; when the cryptor refused the packet, the manager has already
    // logged why.
    if (!plain) return R::failure({});
    return R::success(data_track::SharedBytes(std::move(*plain)));
  }

 private:
  std::shared_ptr<E2eeManager> manager_;
};

}  // namespace

std::shared_ptr<data_track::DataTrackEncryptionProvider> make_data_track_encryption_provider(
    std::shared_ptr<E2eeManager> manager, std::string local_identity) {
  return std::make_shared<Encryption>(std::move(manager), std::move(local_identity));
}

std::shared_ptr<data_track::DataTrackDecryptionProvider> make_data_track_decryption_provider(
    std::shared_ptr<E2eeManager> manager) {
  return std::make_shared<Decryption>(std::move(manager));
}

}  // namespace velmora::room
