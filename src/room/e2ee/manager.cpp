/*
 * Keeps one frame cryptor per pair of participant identity and track sid, plus a single data
 * packet cryptor, all built from the same optional options. Publishing or subscribing a track
 * creates its cryptor and files it in the map; removal and cleanup take it out again. One mutex
 * covers the map and the packet cryptor, so packet calls and track changes wait for each other.
 * Without options no cryptor is made, yet subscribed video tracks still get their packet trailer
 * handler.
 */
#include "room/e2ee/manager.h"

#include <random>
#include <stdexcept>

#include "rtc_engine/vx_runtime.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {

constexpr const char* kTarget = "velmora::room::e2ee::manager";

// The first draw fills the upper 32 bits and the second the lower, so the XOR loses nothing: draws
// of 1 and 2 give 0x100000002.
uint64_t fresh_seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

// The list holds plain integers, so values outside these three features are passed over; an empty
// list gives false.
bool advertises_packet_trailer(const std::vector<int32_t>& features) {
  for (int32_t f : features) {
    if (f == static_cast<int32_t>(velmora_protocol::PacketTrailerFeature::PtfUserTimestamp) ||
        f == static_cast<int32_t>(velmora_protocol::PacketTrailerFeature::PtfFrameId) ||
        f == static_cast<int32_t>(velmora_protocol::PacketTrailerFeature::PtfUserData))
      return true;
  }
  return false;
}

size_t E2eeManager::PairHash::operator()(const std::pair<std::string, std::string>& key) const {
  const size_t a = std::hash<std::string>{}(key.first);
  const size_t b = std::hash<std::string>{}(key.second);
  size_t h = static_cast<size_t>(seed);
  // Each round also mixes in shifted copies of the hash so far, which makes the order count:
  // identity "a" with sid "b" and identity "b" with sid "a" do not simply cancel out to the same
  // value.
  for (size_t part : {a, b}) h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

E2eeManager::E2eeManager(std::optional<E2eeOptions> options, bool data_packet_encryption)
    : enabled_(options.has_value()),
      data_packet_encryption_(data_packet_encryption && options.has_value()),
      options_(std::move(options)),
      frame_cryptors_(0, PairHash{fresh_seed()}) {
  // Depends on the options alone, not on the data_packet_encryption flag: with options given and
  // the flag false, encrypt_data_packet and decrypt_data_packet still have a cryptor to work with.
  if (options_)
    data_packet_cryptor_ = webrtc::DataPacketCryptor::create(webrtc::kAesGcm, options_->key_provider);
}

std::shared_ptr<E2eeManager> E2eeManager::create(std::optional<E2eeOptions> options, bool data_packet_encryption) {
  return std::shared_ptr<E2eeManager>(new E2eeManager(std::move(options), data_packet_encryption));
}

// The callback goes into the slot that the cryptors' handlers hold, so setting a new one also
// takes effect for cryptors that already exist.
void E2eeManager::on_state_changed(StateCallback callback) { state_callback_->set(std::move(callback)); }

std::optional<webrtc::KeyProvider> E2eeManager::key_provider() const {
  if (!options_) return std::nullopt;
  return options_->key_provider;
}

EncryptionType E2eeManager::encryption_type() const {
  return options_ ? options_->encryption_type : EncryptionType::None;
}

bool E2eeManager::enabled() const {
  return data_packet_encryption_;
}

// Asks the key provider on each call and stores nothing, so a changed index is seen by the next
// caller. It does not take the mutex.
std::optional<uint32_t> E2eeManager::latest_key_index() const {
  auto keys = key_provider();
  if (!keys) return std::nullopt;
  return static_cast<uint32_t>(keys->latest_key_index());
}

runtime::Outcome<E2eeManager::Encrypted, std::string> E2eeManager::encrypt_data_packet(
    std::vector<uint8_t> payload, const std::string& participant_identity, uint32_t key_index) {
  using R = runtime::Outcome<Encrypted, std::string>;
  // Held until the packet is sealed, so packets are encrypted one at a time and never alongside a
  // decryption.
  runtime::BlockingLock lock(mutex_);
  if (!data_packet_cryptor_) return R::failure("DataPacketCryptor is not initialized");
  auto sealed = data_packet_cryptor_->encrypt(participant_identity, key_index, std::move(payload));
  if (!sealed.ok()) return R::failure(sealed.error());
  webrtc::EncryptedPacket& packet = sealed.value();
  return R::success(Encrypted{std::move(packet.data), std::move(packet.iv), packet.key_index});
}

std::optional<std::vector<uint8_t>> E2eeManager::decrypt_data_packet(std::span<const uint8_t> data,
                                                                     std::span<const uint8_t> iv, uint32_t key_index,
                                                                     const std::string& participant_identity) {
  runtime::BlockingLock lock(mutex_);
  if (!data_packet_cryptor_) return std::nullopt;
  // The spans only borrow the caller's bytes, while the cryptor wants an owned packet, so the data
  // and iv are both copied here.
  webrtc::EncryptedPacket packet{{data.begin(), data.end()}, {iv.begin(), iv.end()}, key_index};
  auto plain = data_packet_cryptor_->decrypt(participant_identity, packet);
  if (!plain.ok()) {
    VX_WARN(kTarget, "handle_encrypted_data error: " + plain.error());
    return std::nullopt;
  }
  return std::move(plain.value());
}

// Same work as the overload above with the identity first. A missing cryptor and a packet that
// does not open both end as "no plaintext"; the cryptor's own error text reaches only the log.
runtime::Outcome<std::vector<uint8_t>, std::string> E2eeManager::decrypt_data_packet(
    const std::string& participant_identity, std::span<const uint8_t> data, std::span<const uint8_t> iv,
    uint32_t key_index) {
  using R = runtime::Outcome<std::vector<uint8_t>, std::string>;
  auto plain = decrypt_data_packet(data, iv, key_index, participant_identity);
  if (!plain) return R::failure("no plaintext");
  return R::success(std::move(*plain));
}

// Needs options_ to be set, as it is dereferenced unchecked; both callers return early without it.
// The cryptor is made under the lock, wired up outside it and filed under a second lock. Other
// calls can run in between, and for the same identity and sid the last one to file its cryptor
// wins.
template <class Make>
void E2eeManager::add_frame_cryptor(const std::string& participant_identity, const std::string& track_sid,
                                    const std::optional<webrtc::PacketTrailerHandler>& trailer, Make make) {
  std::optional<webrtc::FrameCryptor> cryptor;
  {
    runtime::BlockingLock lock(mutex_);
    auto runtime = rtc_engine::VxRuntime::instance();
    cryptor.emplace(make(runtime->pc_factory(), options_->key_provider));
    cryptor->set_enabled(enabled_);
  }
  if (trailer) cryptor->attach_packet_trailer(*trailer);
  // Captures the slot and not the manager, so a state change reported by a cryptor never reaches
  // through a pointer to the manager.
  cryptor->on_state_change(
      [slot = state_callback_](const std::string& identity, webrtc::FrameCryptionState state) {
        slot->call(identity, state);
      });
  // Must stay above the lock: locals are destroyed in reverse order, so swapping the two lines
  // would release the old cryptor with the mutex still held.
  std::optional<webrtc::FrameCryptor> replaced;  // released after the lock is let go
  runtime::BlockingLock lock(mutex_);
  auto key = std::make_pair(participant_identity, track_sid);
  auto found = frame_cryptors_.find(key);
  // An emplace leaves an existing entry untouched, so a track announced again under the same
  // identity and sid needs this branch to get its new cryptor.
  if (found != frame_cryptors_.end()) {
    replaced.emplace(std::move(found->second));
    found->second = std::move(*cryptor);
  } else {
    frame_cryptors_.emplace(std::move(key), std::move(*cryptor));
  }
}

void E2eeManager::on_local_track_published(const PublishedTrack& track) {
  // Checked before the encryption options, so a missing transceiver throws for unencrypted tracks
  // too.
  if (!track.transceiver) throw std::logic_error("internal error: published track without a transceiver");
  const webrtc::RtpSender sender = track.transceiver->sender();
  std::optional<webrtc::PacketTrailerHandler> trailer;
  if (track.kind == TrackKind::Video) {
    trailer = track.packet_trailer_handler;
    VX_INFO(kTarget, (trailer ? "packet_trailer enabled for published track " : "packet_trailer not enabled for published track ") +
                         track.track_sid + " from " + track.participant_identity);
  }
  if (!options_) return;
  // A track can opt out on its own: with type None it gets no cryptor even though the room has
  // options.
  if (track.encryption_type == EncryptionType::None) return;
  // Capturing by reference is fine here because make is called before add_frame_cryptor returns
  // and is not kept.
  add_frame_cryptor(track.participant_identity, track.track_sid, trailer,
                    [&](const webrtc::PeerConnectionFactory& factory, const webrtc::KeyProvider& keys) {
                      return webrtc::FrameCryptor::new_for_rtp_sender(factory, track.participant_identity,
                                                                      webrtc::kAesGcm, keys, sender);
                    });
}

void E2eeManager::on_track_subscribed(const SubscribedTrack& track) {
  if (!track.transceiver) throw std::logic_error("internal error: subscribed track without a transceiver");
  const webrtc::RtpReceiver receiver = track.transceiver->receiver();
  std::optional<webrtc::PacketTrailerHandler> trailer;
  if (track.kind == TrackKind::Video) {
    // Only video whose publisher advertises a trailer feature gets a handler. For other tracks the
    // trailer stays empty, and a cryptor made below has none attached.
    if (advertises_packet_trailer(track.packet_trailer_features)) {
      const webrtc::RtcVideoTrack* video = track.rtc_track ? track.rtc_track->video() : nullptr;
      if (!video) throw std::logic_error("internal error: remote video track without a native video track");
      auto runtime = rtc_engine::VxRuntime::instance();
      trailer.emplace(webrtc::PacketTrailerHandler::new_for_rtp_receiver(runtime->pc_factory(), receiver));
      // Set before the video track receives the handler, so the observer is in place once the
      // track starts using it.
      trailer->set_subscribe_timing_observer(track.subscribe_timing_observer);
      video->set_packet_trailer_handler(*trailer);
      VX_INFO(kTarget, "attached packet_trailer handler for subscribed track " + track.track_sid + " from " +
                           track.participant_identity);
    } else {
      VX_DEBUG(kTarget, "skipping packet_trailer handler for subscribed track " + track.track_sid + " from " +
                            track.participant_identity + " without advertised packet trailer support");
    }
  }
  // The trailer handler above is already attached at this point, so unencrypted video keeps it;
  // only the cryptor depends on the options and the track's encryption type.
  if (!options_) return;
  if (track.encryption_type == EncryptionType::None) return;
  add_frame_cryptor(track.participant_identity, track.track_sid, trailer,
                    [&](const webrtc::PeerConnectionFactory& factory, const webrtc::KeyProvider& keys) {
                      return webrtc::FrameCryptor::new_for_rtp_receiver(factory, track.participant_identity,
                                                                        webrtc::kAesGcm, keys, receiver);
                    });
}

// Does nothing for an unknown pair, so removing twice is harmless; the debug line is written
// either way.
void E2eeManager::remove_frame_cryptor(const std::string& participant_identity, const std::string& track_sid) {
  VX_DEBUG(kTarget, "removing frame cryptor for " + participant_identity);
  std::optional<webrtc::FrameCryptor> removed;  // released after the lock is let go
  runtime::BlockingLock lock(mutex_);
  auto found = frame_cryptors_.find(std::make_pair(participant_identity, track_sid));
  if (found == frame_cryptors_.end()) return;
  // Moved out before the erase, which would otherwise destroy the cryptor under the lock.
  removed.emplace(std::move(found->second));
  frame_cryptors_.erase(found);
}

// Disables every cryptor while it is still in the map, then empties the map in one step. The
// manager stays usable: tracks announced later are filed in the fresh map.
void E2eeManager::cleanup() {
  runtime::BlockingLock lock(mutex_);
  for (auto& [key, cryptor] : frame_cryptors_) cryptor.set_enabled(false);
  auto released = std::move(frame_cryptors_);
  // A moved-from map has no specified content, so a new empty one is assigned. It takes over the
  // old hash function and with it the seed chosen at construction.
  frame_cryptors_ = decltype(frame_cryptors_)(0, released.hash_function());
  // The explicit unlock is needed because `released` is declared after the lock and would
  // otherwise be destroyed first, with the mutex held.
  lock.unlock();
  // `released` lets the cryptors go here, outside the lock.
}

std::optional<webrtc::FrameCryptor> E2eeManager::frame_cryptor(const std::string& participant_identity,
                                                               const std::string& track_sid) const {
  runtime::BlockingLock lock(mutex_);
  auto found = frame_cryptors_.find(std::make_pair(participant_identity, track_sid));
  if (found == frame_cryptors_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller holds no reference into a map that another
  // call may change.
  return found->second;
}

size_t E2eeManager::frame_cryptor_count() const {
  // Even reading the size needs the lock, since a track change on another thread may be modifying
  // the map.
  runtime::BlockingLock lock(mutex_);
  return frame_cryptors_.size();
}

}  // namespace velmora::room
