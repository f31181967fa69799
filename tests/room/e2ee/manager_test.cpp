// The room's encryption manager over lumeric stand-in senders and receivers (the real binding and
// lumeric cryptors): what it does without options, its packet trailer log lines, the frame cryptors it
// creates, chains, replaces, removes and cleans up, the state reports it carries from lumeric's thread
// to the room's callback, and data packets, alone and through the session's receive road.
#include "room/e2ee/manager.h"

#include "room/e2ee/data_track_crypto.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_lumeric.h"
#include "frame_transform_fixture.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/log_capture.h"
#include "webrtc/glue/data_channel.h"
#include "webrtc/glue/frame_cryptor.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/glue/runtime.h"

namespace velmora::room {
namespace {

using namespace std::chrono_literals;
using lumeric::scoped_refptr;
using Bytes = std::vector<uint8_t>;
namespace vp = velmora_protocol;

// Captured lines are filtered by this target, so it must equal the one the manager logs under. If
// the two drifted apart, the checks that expect no lines would pass without testing anything.
constexpr const char* kTarget = "velmora::room::e2ee::manager";
constexpr uint32_t kSsrc = 4321;
const Bytes kFrame = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0xa0};
const Bytes kKey = {'r', 'o', 'o', 'm', ' ', 'k', 'e', 'y'};

// Stand-in streams of this SSRC.
template <class Base>
using Installing = velmora::testing::Installing<Base, kSsrc>;

std::unique_ptr<lumeric::TransformableFrameInterface> Frame(Bytes data) {
  return std::make_unique<lumeric::TransformableVideoFrame>(std::move(data), kSsrc, 90'000, "video/H264", 1'000'000, true);
}

// Converts to the common base, so that transformers held under different static types can be
// compared by address. The conversion also applies any pointer adjustment that inheritance
// requires.
const lumeric::FrameTransformerInterface* as_transformer(const lumeric::FrameTransformerInterface* t) { return t; }

// One transceiver over stand-ins, with the native video track a remote track would have.
struct StandInTrack {
  explicit StandInTrack(const char* kind = "video") {
    transceiver->sender_ = sender;
    transceiver->receiver_ = receiver;
    sender->track_ = lumeric::make_ref_counted<velmora::testing::FakeTrack>(kind, "t");
    receiver->track_ = lumeric::make_ref_counted<velmora::testing::FakeTrack>(kind, "t");
    video = std::make_shared<velmora_ffi::VideoTrack>(nullptr, receiver->track_);
  }
  // Each call wraps the same native transceiver anew, so whatever the manager installs through a
  // handle shows up on this struct's own sender and receiver.
  webrtc::RtpTransceiver handle() const {
    return webrtc::RtpTransceiver(
        std::make_shared<velmora_ffi::RtpTransceiver>(velmora_ffi::PeerRefs{}, transceiver));
  }
  scoped_refptr<Installing<velmora::testing::FakeSender>> sender =
      lumeric::make_ref_counted<Installing<velmora::testing::FakeSender>>();
  scoped_refptr<Installing<velmora::testing::FakeReceiver>> receiver =
      lumeric::make_ref_counted<Installing<velmora::testing::FakeReceiver>>();
  scoped_refptr<velmora::testing::FakeTransceiver> transceiver =
      lumeric::make_ref_counted<velmora::testing::FakeTransceiver>();
  std::shared_ptr<velmora_ffi::VideoTrack> video;
};

// The identity is fixed to "alice", so a key must be set under that name for the track's frames to
// be encrypted. Without with_trailer the handler slot stays empty.
PublishedTrack published(const StandInTrack& t, std::string sid, EncryptionType encryption, TrackKind kind,
                         bool with_trailer) {
  PublishedTrack p;
  p.participant_identity = "alice";
  p.track_sid = std::move(sid);
  p.encryption_type = encryption;
  p.kind = kind;
  p.transceiver = t.handle();
  if (with_trailer)
    p.packet_trailer_handler =
        webrtc::PacketTrailerHandler(velmora_ffi::PacketTrailerHandler::ForSender(nullptr, t.sender));
  return p;
}

SubscribedTrack subscribed(const StandInTrack& t, std::string sid, EncryptionType encryption, TrackKind kind,
                           std::vector<int32_t> features) {
  SubscribedTrack s;
  s.participant_identity = "bob";
  s.track_sid = std::move(sid);
  s.encryption_type = encryption;
  s.packet_trailer_features = std::move(features);
  s.kind = kind;
  s.transceiver = t.handle();
  s.rtc_track = webrtc::MediaStreamTrack(webrtc::RtcVideoTrack(t.video));
  return s;
}

E2eeOptions options_with(const webrtc::KeyProvider& keys, EncryptionType type = EncryptionType::Gcm) {
  return E2eeOptions{keys, type};
}

class E2eeManagerTest : public ::testing::Test {
 protected:
  // One factory for the whole test, as the engine holds it while the room lives.
  std::shared_ptr<rtc_engine::VxRuntime> runtime_ = rtc_engine::VxRuntime::instance();
  // The thread on which the cryptors' state reports arrive. Tests use it to wait for pending
  // reports and to check where the callback runs.
  lumeric::Thread* signaling() const { return runtime_->pc_factory().glue()->runtime()->signaling_thread(); }
};

TEST_F(E2eeManagerTest, WithoutOptionsItHoldsNoCryptorAndOnlyTheTrailerPartWorks) {
  log::ScopedCapture capture;
  // The flag counts only with options.
  for (bool flag : {false, true}) {
    auto manager = E2eeManager::create(std::nullopt, flag);
    EXPECT_FALSE(manager->enabled());
    EXPECT_FALSE(manager->key_provider().has_value());
    EXPECT_FALSE(manager->latest_key_index().has_value());
    EXPECT_EQ(manager->encryption_type(), EncryptionType::None);
    // The sealing side hands its reason back to the caller, while the opening side only returns an
    // empty optional.
    auto sealed = manager->encrypt_data_packet({1, 2, 3}, "alice", 0);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), "DataPacketCryptor is not initialized");
    EXPECT_FALSE(manager->decrypt_data_packet(Bytes{9, 9}, Bytes(12, 1), 0, "bob").has_value());

    StandInTrack local, remote;
    // Both tracks are marked Gcm although the manager has no options: a track's encryption type
    // alone does not create a cryptor.
    manager->on_local_track_published(published(local, "TR_v", EncryptionType::Gcm, TrackKind::Video, true));
    manager->on_track_subscribed(subscribed(remote, "TR_r", EncryptionType::Gcm, TrackKind::Video, {0}));
    EXPECT_EQ(manager->frame_cryptor_count(), 0u);
    EXPECT_TRUE(remote.video->packet_trailer_handler());  // the trailer part still runs
    manager->cleanup();
  }
  // The decrypt calls above failed silently. That differs from a failed decryption with options,
  // which logs a warning starting with this same text.
  EXPECT_TRUE(capture.sink().matching(kTarget, "handle_encrypted_data").empty());  // nothing logged
}

TEST_F(E2eeManagerTest, PacketTrailerLogLinesAndTheSubscribedTrackHandler) {
  struct Case {
    const char* name;
    bool local;
    TrackKind kind;
    bool trailer;                   // local: a handler in the track's slot
    std::vector<int32_t> features;  // remote: the publication's list
    log::Level level;
    const char* line;  // empty: none
    bool handler_on_track;
  };
  // One known feature in the list is enough: in {9, 1} the 1 gets a handler attached despite the
  // 9, while {3, 7} holds nothing known and leads to the debug line. The local audio case has a
  // handler in its slot and still logs nothing, because the kind decides first.
  const std::vector<Case> cases = {
      {"local video with handler", true, TrackKind::Video, true, {}, log::Level::Info,
       "packet_trailer enabled for published track TR_a from alice", false},
      {"local video without", true, TrackKind::Video, false, {}, log::Level::Info,
       "packet_trailer not enabled for published track TR_a from alice", false},
      {"local audio", true, TrackKind::Audio, true, {}, log::Level::Info, "", false},
      {"remote video, frame id", false, TrackKind::Video, false, {9, 1}, log::Level::Info,
       "attached packet_trailer handler for subscribed track TR_a from bob", true},
      {"remote video, unknown features only", false, TrackKind::Video, false, {3, 7}, log::Level::Debug,
       "skipping packet_trailer handler for subscribed track TR_a from bob without advertised packet trailer support",
       false},
      {"remote audio", false, TrackKind::Audio, false, {0}, log::Level::Info, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    // Each case gets its own track, manager and capture, so neither a handler nor a log line can
    // carry over from the case before.
    StandInTrack t(c.kind == TrackKind::Audio ? "audio" : "video");
    auto manager = E2eeManager::create(std::nullopt, false);
    if (c.local) {
      manager->on_local_track_published(published(t, "TR_a", EncryptionType::None, c.kind, c.trailer));
    } else {
      manager->on_track_subscribed(subscribed(t, "TR_a", EncryptionType::None, c.kind, c.features));
    }
    // Matches any line that mentions the trailer, so an unexpected wording fails the test as well:
    // the audio cases require none at all and the others exactly one.
    auto lines = capture.sink().matching(kTarget, "packet_trailer");
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.line);
      EXPECT_EQ(lines[0].level, c.level);
    }
    // Stays null for the local cases, even with a handler in the slot, since that handler belongs
    // to the sender and this wrapper stands for the receiver's track.
    EXPECT_EQ(t.video->packet_trailer_handler() != nullptr, c.handler_on_track);
    if (c.handler_on_track) {  // the receiver runs the new handler's transformer
      EXPECT_EQ(as_transformer(t.receiver->installed.get()),
                as_transformer(t.video->packet_trailer_handler()->transformer().get()));
    }
  }
}

TEST_F(E2eeManagerTest, FrameCryptorsAreChainedReplacedRemovedAndCleanedUp) {
  log::ScopedCapture capture;
  webrtc::KeyProvider keys({});
  // Only "alice" has a key. The cryptors for "bob" further down are created without one, so
  // creating a cryptor does not require a key.
  keys.set_key("alice", 0, kKey);
  auto manager = E2eeManager::create(options_with(keys), false);

  // Publishing an encrypted video track: a cryptor on its sender, on, chained before the trailer.
  StandInTrack local;
  auto track = published(local, "TR_v", EncryptionType::Gcm, TrackKind::Video, true);
  manager->on_local_track_published(track);
  auto first = manager->frame_cryptor("alice", "TR_v");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->enabled());
  // The sender has room for one transformer, so the chain itself is installed there and runs its
  // two parts in turn: the cryptor first, then the trailer. In this order the trailer is added to
  // the encrypted frame and stays readable without the key.
  auto chain = first->glue()->chain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(as_transformer(local.sender->installed.get()), as_transformer(chain.get()));
  EXPECT_EQ(as_transformer(chain->first().get()), as_transformer(first->glue()->transformer().get()));
  EXPECT_EQ(as_transformer(chain->second().get()),
            as_transformer(track.packet_trailer_handler->native()->transformer().get()));
  // Pushes a frame through the installed chain as the sender would. Exactly one frame must come
  // out, and it must differ from the input.
  local.sender->installed->Transform(Frame(kFrame));
  ASSERT_EQ(local.sender->sink->frames.size(), 1u);
  EXPECT_NE(local.sender->sink->frames[0], kFrame);  // encrypted on the wire

  // Publishing again under the same pair keeps only the newer cryptor.
  manager->on_local_track_published(track);
  EXPECT_EQ(manager->frame_cryptor_count(), 1u);
  // Comparing addresses is sound here because the test still holds the first cryptor: its memory
  // cannot have been reused for the new one.
  EXPECT_NE(manager->frame_cryptor("alice", "TR_v")->glue().get(), first->glue().get());

  // Subscribing: a receiver cryptor after the manager's own trailer handler; an audio track without
  // trailer features runs the cryptor alone; an unencrypted publication gets none.
  StandInTrack remote, audio("audio"), plain;
  manager->on_track_subscribed(subscribed(remote, "TR_r", EncryptionType::Gcm, TrackKind::Video, {1}));
  // Custom counts as encrypted just like Gcm: the type None is what keeps a track without a
  // cryptor.
  manager->on_track_subscribed(subscribed(audio, "TR_a", EncryptionType::Custom, TrackKind::Audio, {}));
  manager->on_track_subscribed(subscribed(plain, "TR_p", EncryptionType::None, TrackKind::Video, {}));
  // The three are alice's TR_v, bob's TR_r and bob's TR_a. TR_p is left out because its
  // publication is unencrypted.
  EXPECT_EQ(manager->frame_cryptor_count(), 3u);
  EXPECT_FALSE(manager->frame_cryptor("bob", "TR_p"));
  auto receiving = manager->frame_cryptor("bob", "TR_r");
  ASSERT_TRUE(receiving && receiving->glue()->chain());
  EXPECT_EQ(receiving->participant_id(), "bob");
  // The receiving order mirrors the sending one: the trailer was added last, after encryption, so
  // its handler must take it off before the cryptor sees the frame.
  EXPECT_EQ(as_transformer(receiving->glue()->chain()->first().get()),
            as_transformer(remote.video->packet_trailer_handler()->transformer().get()));
  auto audio_cryptor = manager->frame_cryptor("bob", "TR_a");
  ASSERT_TRUE(audio_cryptor);
  EXPECT_FALSE(audio_cryptor->glue()->chain());
  EXPECT_EQ(as_transformer(audio.receiver->installed.get()), as_transformer(audio_cryptor->glue()->transformer().get()));

  // An unknown pair: the debug line, nothing else.
  manager->remove_frame_cryptor("carol", "TR_v");
  EXPECT_EQ(capture.sink().matching(kTarget, "removing frame cryptor for carol").size(), 1u);
  EXPECT_EQ(manager->frame_cryptor_count(), 3u);
  // Unpublishing removes by identity and track sid, taking the count from 3 to 2. Bob's cryptors
  // are untouched.
  manager->on_local_track_unpublished("alice", "TR_v");
  EXPECT_FALSE(manager->frame_cryptor("alice", "TR_v"));
  EXPECT_EQ(manager->frame_cryptor_count(), 2u);

  // Cleanup switches every cryptor off before letting it go; the data packet cryptor stays.
  manager->cleanup();
  EXPECT_EQ(manager->frame_cryptor_count(), 0u);
  // The test's own handles keep these two cryptors alive after the manager has dropped them, which
  // is what makes their switched-off state observable.
  EXPECT_FALSE(receiving->enabled());
  EXPECT_FALSE(audio_cryptor->enabled());
  // Also shows that the flag given to create, false here, does not stop a direct call from sealing
  // a packet.
  EXPECT_TRUE(manager->encrypt_data_packet({1}, "alice", 0).ok());
  EXPECT_EQ(manager->encryption_type(), EncryptionType::Gcm);
}

// Separates the two uses of the options: having them at all is enough for data packets, while
// frame cryptors also depend on the type of the publication.
TEST_F(E2eeManagerTest, OptionsWithTypeNoneStillCryptDataButAnUnencryptedTrackGetsNoCryptor) {
  webrtc::KeyProvider keys({});
  keys.set_key("alice", 0, kKey);
  auto manager = E2eeManager::create(options_with(keys, EncryptionType::None), true);
  EXPECT_TRUE(manager->enabled());
  // A present index 0, which is different from the empty optional that a manager without options
  // returns.
  EXPECT_EQ(manager->latest_key_index(), 0u);
  EXPECT_TRUE(manager->encrypt_data_packet({1}, "alice", 0).ok());
  StandInTrack t;
  manager->on_local_track_published(published(t, "TR_v", EncryptionType::None, TrackKind::Video, false));
  EXPECT_EQ(manager->frame_cryptor_count(), 0u);
}

TEST_F(E2eeManagerTest, StateChangesReachTheRoomsCallbackFromLumericsThread) {
  webrtc::KeyProvider keys({});
  auto manager = E2eeManager::create(options_with(keys), false);
  StandInTrack t;
  manager->on_local_track_published(published(t, "TR_v", EncryptionType::Gcm, TrackKind::Video, false));

  // Before the room registered its callback: no key, reported, dropped.
  t.sender->installed->Transform(Frame(kFrame));
  // Tasks on this thread run in order, so once the empty call returns, a report queued before it
  // has been handled. Without this wait the missing-key report could arrive after the callback is
  // registered and land in heard[0].
  signaling()->BlockingCall([] {});  // the report has run

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, webrtc::FrameCryptionState>> heard;
  int replaced_calls = 0;
  bool on_signaling_thread = true;
  // Registered only to be replaced by the next call. The count must stay 0, which proves that a
  // later registration takes the place of the earlier one instead of joining it.
  manager->on_state_changed([&](const std::string&, webrtc::FrameCryptionState) { ++replaced_calls; });
  manager->on_state_changed(
      [&, thread = signaling()](const std::string& id, webrtc::FrameCryptionState state) {
        std::lock_guard lock(mutex);
        heard.emplace_back(id, state);
        // Accumulates with &&, so a single report from another thread leaves the flag false for
        // good, whatever follows.
        on_signaling_thread = on_signaling_thread && thread->IsCurrent();
        changed.notify_all();
      });
  // The key is set on the test's provider after the manager was created from it, and the cryptor
  // still finds it: copies of a provider share one key store.
  keys.set_key("alice", 0, kKey);
  t.sender->installed->Transform(Frame(kFrame));
  std::unique_lock lock(mutex);
  // The predicate is tested before waiting, so a report that came in before this line is not
  // missed. The lock stays held to the end of the test, which protects the reads of heard.
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !heard.empty(); }));
  // The first report heard is Ok, so the earlier one was really dropped, not stored and delivered
  // once a callback appeared.
  EXPECT_EQ(heard[0], std::make_pair(std::string("alice"), webrtc::FrameCryptionState::Ok));
  EXPECT_TRUE(on_signaling_thread);
  EXPECT_EQ(replaced_calls, 0);
}

TEST_F(E2eeManagerTest, DataPacketsRoundTripWithTheSameKeyAndFailOtherwise) {
  log::ScopedCapture capture;
  webrtc::KeyProvider sender_keys({}), receiver_keys({}), other_keys({});
  // Index 2 instead of 0 makes the index matter: it has to travel with the packet for the receiver
  // to pick the right key.
  sender_keys.set_key("alice", 2, kKey);
  receiver_keys.set_key("alice", 2, kKey);
  // Same identity and same index with different bytes, so that lookup succeeds and only the key
  // material can make the decryption fail.
  other_keys.set_key("alice", 2, {'o', 't', 'h', 'e', 'r'});
  auto sending = E2eeManager::create(options_with(sender_keys), true);
  auto receiving = E2eeManager::create(options_with(receiver_keys), true);
  auto wrong = E2eeManager::create(options_with(other_keys), true);

  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  auto sealed = sending->encrypt_data_packet(payload, "alice", 2);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const auto& p = sealed.value();
  EXPECT_EQ(p.iv.size(), 12u);
  EXPECT_EQ(p.key_index, 2u);
  EXPECT_NE(p.data, payload);
  EXPECT_EQ(receiving->decrypt_data_packet(p.data, p.iv, p.key_index, "alice"), payload);
  EXPECT_TRUE(capture.sink().matching(kTarget, "handle_encrypted_data error: ").empty());

  Bytes tampered = p.data;
  // One flipped bit is enough: GCM authenticates the whole ciphertext, so a change makes
  // decryption fail instead of giving altered plaintext.
  tampered[1] ^= 0x01;
  // Keeps 4 of the 12 IV bytes.
  Bytes short_iv(p.iv.begin(), p.iv.begin() + 4);
  struct Case {
    const char* name;
    E2eeManager* manager;
    Bytes data, iv;
    uint32_t key_index;
    const char* identity;
  };
  // Each row departs from the working call in one respect. For "mallory" the ciphertext and index
  // are right, but the receiver holds no key under that name.
  const std::vector<Case> refused = {
      {"wrong key", wrong.get(), p.data, p.iv, 2, "alice"},
      {"tampered ciphertext", receiving.get(), tampered, p.iv, 2, "alice"},
      {"truncated iv", receiving.get(), p.data, short_iv, 2, "alice"},
      {"another identity", receiving.get(), p.data, p.iv, 2, "mallory"},
      {"empty ciphertext", receiving.get(), {}, p.iv, 2, "alice"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Empties the sink before each case, so that the count of one warning below belongs to this
    // case alone.
    capture.sink().clear();
    EXPECT_FALSE(c.manager->decrypt_data_packet(c.data, c.iv, c.key_index, c.identity).has_value());
    auto warned = capture.sink().matching(kTarget, "handle_encrypted_data error: Decryption failed: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
  }
  // The cryptor stays usable; an encryption failure keeps the binding's text.
  EXPECT_EQ(receiving->decrypt_data_packet(p.data, p.iv, p.key_index, "alice"), payload);
  // Alice has a key at index 2 only, so index 7 finds nothing and sealing fails. The check covers
  // the start of the message and leaves the rest, which comes from below the manager, open.
  auto missing = sending->encrypt_data_packet(payload, "alice", 7);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("Encryption failed: Failed to encrypt data packet: ")) << missing.error();
}

// The data-track hooks: frames encrypted with the latest key index of a shared key, opened by a room
// with the same key, refused by one with another key or when altered; without options nothing encrypts.
TEST_F(E2eeManagerTest, DataTrackFramesUseTheLatestKeyIndexAndOpenOnlyWithTheSameKey) {
  // With a shared key there is one key per index for all participants, so the keys below are set
  // without an identity.
  webrtc::KeyProviderOptions shared;
  shared.shared_key = true;
  webrtc::KeyProvider ours(shared), theirs(shared), other(shared);
  ASSERT_TRUE(ours.set_shared_key(3, kKey));
  ASSERT_TRUE(theirs.set_shared_key(3, kKey));
  ASSERT_TRUE(other.set_shared_key(3, {'x'}));
  // The identity is bound when the provider is made, since encrypt receives only the frame. The
  // manager is passed as a temporary, so the provider has to keep it alive itself.
  auto encryption = make_data_track_encryption_provider(E2eeManager::create(options_with(ours), false), "alice");
  auto decryption = make_data_track_decryption_provider(E2eeManager::create(options_with(theirs), false));
  auto wrong = make_data_track_decryption_provider(E2eeManager::create(options_with(other), false));

  const data_track::SharedBytes frame(Bytes{1, 2, 3, 4});
  auto sealed = encryption->encrypt(frame);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text;
  // No index was passed to encrypt: the 3 comes from the manager's latest key index, which
  // set_shared_key(3, ...) determined.
  EXPECT_EQ(sealed.value().key_index, 3);
  EXPECT_FALSE(sealed.value().payload == frame);
  auto opened = decryption->decrypt(sealed.value(), "alice");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), frame);
  EXPECT_FALSE(wrong->decrypt(sealed.value(), "alice").ok());
  auto altered = sealed.value();
  // Here the ciphertext is intact and only the IV differs by one bit. GCM's tag depends on the IV
  // too, so opening fails just the same.
  altered.iv[0] ^= 1;
  EXPECT_FALSE(decryption->decrypt(altered, "alice").ok());

  auto without = make_data_track_encryption_provider(E2eeManager::create(std::nullopt, false), "alice");
  auto refused = without->encrypt(frame);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "DataPacketCryptor is not initialized");
  EXPECT_FALSE(make_data_track_decryption_provider(E2eeManager::create(std::nullopt, false))->decrypt(sealed.value(), "alice").ok());
}

// The session's receive road with the room's manager: with the key the packet's value comes out; without
// options, or when the ciphertext was altered, the packet is dropped with the session's line.
TEST_F(E2eeManagerTest, TheSessionDeliversDecryptedPacketsAndDropsWhatDoesNotOpen) {
  log::ScopedCapture capture;
  auto rtc = velmora_ffi::RtcRuntime::create();
  auto wrap = [&](const char* label) {
    return webrtc::DataChannel::wrap_native(std::make_shared<velmora_ffi::DataChannel>(
        rtc, lumeric::make_ref_counted<velmora::testing::FakeDataChannel>(label)));
  };
  auto [tx, rx] = runtime::mpsc::unbounded_channel<rtc_engine::SessionEvent>();
  auto [dtx, drx] = runtime::mpsc::unbounded_channel<rtc_engine::DataChannelEvent>();
  // The session's state as it connects with `manager`, over the same channels each time.
  auto connected_with = [lossy = wrap("_lossy"), reliable = wrap("_reliable"),
                         data_track = wrap("_data_track"), tx = tx,
                         dtx = dtx](std::shared_ptr<E2eeManager> manager) {
    // The channels and emitters are copied into the lambda and reused, so a second session sends
    // its events into the same receiver as the first and the reader below serves both.
    return std::make_shared<rtc_engine::SessionInner>(
        rtc_engine::SessionSetup{.lossy_dc = lossy,
                                 .reliable_dc = reliable,
                                 .data_track_dc = data_track,
                                 .dc_emitter = dtx,
                                 .emitter = tx,
                                 .e2ee_manager = std::move(manager)});
  };
  // Drains whatever is queued without waiting. Index 0 of the result holds an event and any other
  // index ends the loop. Each call therefore returns only the events since the previous one.
  auto events = [&rx = rx] {
    std::vector<rtc_engine::SessionEvent> out;
    for (auto r = rx.try_recv(); r.index() == 0; r = rx.try_recv()) out.push_back(std::move(std::get<0>(r)));
    return out;
  };

  webrtc::KeyProvider keys({});
  keys.set_key("them", 0, kKey);
  auto theirs = E2eeManager::create(options_with(keys), true);
  vp::EncryptedPacketPayload inner;
  // The plaintext to be sealed is an encoded payload with a value of its own. The session has to
  // decrypt it and then decode it before the bytes {4, 2} can come out.
  inner.value = vp::data_packet::User{vp::UserPacket{}};
  std::get<vp::data_packet::User>(inner.value).value.payload = {4, 2};
  auto sealed = theirs->encrypt_data_packet(vp::EncryptedPacketPayload::encode_to_vec(inner), "them", 0);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // Builds the outer packet around the given ciphertext, with the IV and key index always taken
  // from the sealed original. Two packets made here therefore differ in the ciphertext alone.
  auto wire = [&](Bytes ciphertext) {
    vp::DataPacket packet;
    packet.participant_identity = "them";
    vp::EncryptedPacket e;
    e.encryption_type = static_cast<int32_t>(EncryptionType::Gcm);
    e.iv = sealed.value().iv;
    e.key_index = sealed.value().key_index;
    e.encrypted_value = std::move(ciphertext);
    packet.value = vp::data_packet::EncryptedPacket{std::move(e)};
    return vp::DataPacket::encode_to_vec(std::move(packet)).first;
  };
  constexpr const char* kSession = "velmora::rtc_engine::rtc_session";

  auto session = connected_with(E2eeManager::create(std::nullopt, false));  // how the publisher connects
  // The result is ok although the packet is dropped: one that cannot be opened is not an error for
  // the caller. The drop shows only in the missing event and the log line.
  EXPECT_TRUE(
      session->on_data_packet(wire(sealed.value().data), true, rtc_engine::DataPacketKind::Reliable).ok());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(capture.sink().matching(kSession, "Failed to decrypt data packet from them").size(), 1u);

  webrtc::KeyProvider our_keys({});
  our_keys.set_key("them", 0, kKey);
  session = connected_with(E2eeManager::create(options_with(our_keys), true));
  Bytes tampered = sealed.value().data;
  // Flips the top bit of the last ciphertext byte, which leaves the length unchanged, so the
  // failure comes from authentication.
  tampered.back() ^= 0x80;
  EXPECT_TRUE(session->on_data_packet(wire(tampered), true, rtc_engine::DataPacketKind::Reliable).ok());
  EXPECT_TRUE(events().empty());
  // The capture is not cleared between the attempts, so the counts add up: one line from the
  // session without options, one from this packet.
  EXPECT_EQ(capture.sink().matching(kSession, "Failed to decrypt data packet from them").size(), 2u);
  // Only one manager warning for two drops, because the manager without options failed silently
  // and just the altered packet reached a cryptor.
  EXPECT_EQ(capture.sink().matching(kTarget, "handle_encrypted_data error: ").size(), 1u);

  // The same session that just dropped an altered packet opens the intact one, so a failure does
  // not spoil it for later packets.
  EXPECT_TRUE(
      session->on_data_packet(wire(sealed.value().data), true, rtc_engine::DataPacketKind::Reliable).ok());
  auto delivered = events();
  ASSERT_EQ(delivered.size(), 1u);
  const auto& data = std::get<rtc_engine::session_event::Data>(delivered[0].value);
  EXPECT_EQ(data.payload, (Bytes{4, 2}));
  // The inner payload was sealed without an encryption type. The delivered event still names Gcm,
  // the type that the outer packet carries.
  EXPECT_EQ(data.encryption_type, EncryptionType::Gcm);
}

}  // namespace
}  // namespace velmora::room
