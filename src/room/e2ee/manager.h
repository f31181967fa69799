// The room's end-to-end encryption state: the options the room was connected with, the data packet
// cryptor over their key provider, and one frame cryptor per encrypted local or remote media track,
// keyed by participant identity and track sid. It also sets up the receiving packet trailer of
// subscribed video tracks and chains it with the track's frame cryptor.
//
// Without options (how the publisher connects) the manager holds no cryptor, creates no frame cryptor,
// fails every encryption with "DataPacketCryptor is not initialized" and answers every decryption with
// nothing; only the packet trailer part and its log lines remain.
//
// All log lines use the target "velmora::room::e2ee::manager".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/messages/enums.h"
#include "room/e2ee/options.h"
#include "room/track/publish_options.h"
#include "rtc_engine/session_events.h"
#include "runtime/callback_slot.h"
#include "runtime/outcome.h"
#include "runtime/thread_safety.h"
#include "webrtc/native/frame_cryptor.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::room {

// What the room reads for `on_local_track_published`, each value copied under the lock of the object
// that holds it: the participant's identity, the publication's sid and encryption type, the track's
// kind, transceiver and (for a video track) packet trailer handler slot.
struct PublishedTrack {
  std::string participant_identity;
  std::string track_sid;
  EncryptionType encryption_type = EncryptionType::None;
  TrackKind kind = TrackKind::Video;
  // Publishing stores it before the hook runs; none is a broken invariant.
  std::optional<webrtc::RtpTransceiver> transceiver;
  std::optional<webrtc::PacketTrailerHandler> packet_trailer_handler;
};

// What the room reads for `on_track_subscribed`: the remote participant's identity, the publication's
// sid, encryption type and the packet trailer features of its track record, the track's kind,
// transceiver, native track and the observer of its subscribe timing reports.
struct SubscribedTrack {
  std::string participant_identity;
  std::string track_sid;
  EncryptionType encryption_type = EncryptionType::None;
  std::vector<int32_t> packet_trailer_features;  // PacketTrailerFeature numbers, as the service sent them
  TrackKind kind = TrackKind::Video;
  // The subscription stores it before the hook runs; none is a broken invariant.
  std::optional<webrtc::RtpTransceiver> transceiver;
  // For a video track it must be a video track (a broken invariant otherwise).
  std::optional<webrtc::MediaStreamTrack> rtc_track;
  // Where a user of the track wants the trailer's receiver-side timing reports; usually none.
  std::shared_ptr<webrtc::SubscribeTimingObserver> subscribe_timing_observer;
};

// Whether a feature list holds a value known here (user timestamp, frame id, user data).
bool advertises_packet_trailer(const std::vector<int32_t>& features);

// Shared: the room, the RTC session, the room's participant callbacks and the data track providers hold
// the same object. Its operations are safe from any thread; the state lock is held only for short
// sections and never across a wait.
class E2eeManager final : public velmora::rtc_engine::E2eeManager {
 public:
  using StateCallback =
      std::function<void(const std::string& participant_identity, webrtc::FrameCryptionState state)>;

  // With options: a data packet cryptor (AES-GCM) over a clone of their key provider, enabled;
  // `data_packet_encryption` counts only with options.
  static std::shared_ptr<E2eeManager> create(std::optional<E2eeOptions> options, bool data_packet_encryption);

  // Replaces (and releases) the callback every frame cryptor of this manager reports to. It runs on a
  // thread of lumeric, under the slot's lock; a report before one is set is dropped.
  void on_state_changed(StateCallback callback);

  std::optional<webrtc::KeyProvider> key_provider() const;
  EncryptionType encryption_type() const override;
  // Whether the session encrypts the data packets it publishes: the flag given at creation, with options.
  bool enabled() const override;
  // The key provider's latest key index; none without options.
  std::optional<uint32_t> latest_key_index() const override;

  // The cryptor's result unchanged, or "DataPacketCryptor is not initialized" without one.
  runtime::Outcome<Encrypted, std::string> encrypt_data_packet(std::vector<uint8_t> payload,
                                                              const std::string& participant_identity,
                                                              uint32_t key_index) override;
  // The plaintext, or nothing: silently without a cryptor, with a warning when the cryptor refuses.
  std::optional<std::vector<uint8_t>> decrypt_data_packet(std::span<const uint8_t> data, std::span<const uint8_t> iv,
                                                          uint32_t key_index, const std::string& participant_identity);
  // The same for the session, which logs and drops what yields nothing.
  runtime::Outcome<std::vector<uint8_t>, std::string> decrypt_data_packet(const std::string& participant_identity,
                                                                         std::span<const uint8_t> data,
                                                                         std::span<const uint8_t> iv,
                                                                         uint32_t key_index) override;

  // After publishing finished: logs whether a video track's packet trailer is on; with options and an
  // encrypted publication, a frame cryptor on the track's sender, chained with its trailer handler.
  void on_local_track_published(const PublishedTrack& track);
  void on_local_track_unpublished(const std::string& participant_identity, const std::string& track_sid) {
    remove_frame_cryptor(participant_identity, track_sid);
  }
  // Before the room reports the subscription: a receiving packet trailer handler on a video track whose
  // publication advertises trailer features; with options and an encrypted publication, a frame cryptor
  // on the track's receiver, chained with that handler.
  void on_track_subscribed(const SubscribedTrack& track);
  // Releases the pair's cryptor (without switching it off first); an unknown pair changes nothing.
  void remove_frame_cryptor(const std::string& participant_identity, const std::string& track_sid);
  // When the room closes: every frame cryptor switched off and released. Options, cryptor and flags stay.
  void cleanup();

  // The cryptor kept for the pair, and how many are kept.
  std::optional<webrtc::FrameCryptor> frame_cryptor(const std::string& participant_identity,
                                                    const std::string& track_sid) const;
  size_t frame_cryptor_count() const;

  using StateSlot = runtime::CallbackSlot<const std::string&, webrtc::FrameCryptionState>;
  // Seeded afresh for every manager.
  struct PairHash {
    uint64_t seed = 0;
    size_t operator()(const std::pair<std::string, std::string>& key) const;
  };

 private:
  E2eeManager(std::optional<E2eeOptions> options, bool data_packet_encryption);
  // Steps shared by both hooks: create, enable, chain, report into the slot, keep.
  template <class Make>
  void add_frame_cryptor(const std::string& participant_identity, const std::string& track_sid,
                         const std::optional<webrtc::PacketTrailerHandler>& trailer, Make make);

  // Fixed at construction.
  const bool enabled_;
  const bool data_packet_encryption_;
  const std::optional<E2eeOptions> options_;
  const std::shared_ptr<StateSlot> state_callback_ = std::make_shared<StateSlot>();
  // The data packet cryptor (its calls one at a time: the session sends and receives through it) and
  // the frame cryptors (added and removed by the room's publish and subscription hooks, released by
  // cleanup). A cryptor that leaves the map is released after the lock is let go.
  mutable runtime::BlockingMutex mutex_;
  std::optional<webrtc::DataPacketCryptor> data_packet_cryptor_ VX_GUARDED_BY(mutex_);
  std::unordered_map<std::pair<std::string, std::string>, webrtc::FrameCryptor, PairHash> frame_cryptors_
      VX_GUARDED_BY(mutex_);
};

}  // namespace velmora::room
