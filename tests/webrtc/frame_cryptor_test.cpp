// The binding's end-to-end encryption over stand-in senders and receivers: where the cryptor and its
// chain with the packet trailer are installed and in which order frames pass them, the media type and
// algorithm handed to lumeric, the state callback, and the data packet cryptor's records and texts.
#include "webrtc/native/frame_cryptor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_lumeric.h"
#include "frame_transform_fixture.h"
#include "lumeric/api/crypto/frame_crypto_format.h"
#include "webrtc/glue/frame_cryptor.h"
#include "webrtc/glue/packet_trailer.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native/peer_connection_factory.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using lumeric::scoped_refptr;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 1234;
const Bytes kFrame = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0xa0};
const Bytes kKey = {'s', 'e', 'c', 'r', 'e', 't'};

// Stand-in streams of this SSRC.
template <class Base>
using Installing = velmora::testing::Installing<Base, kSsrc>;
using StandInSender = Installing<testing::FakeSender>;
using StandInReceiver = Installing<testing::FakeReceiver>;

std::unique_ptr<lumeric::TransformableFrameInterface> Frame(Bytes data) {
  return std::make_unique<lumeric::TransformableVideoFrame>(std::move(data), kSsrc, 90'000, "video/H264", 1'234'000, true);
}

struct Fixture {
  PeerConnectionFactory factory;
  KeyProvider keys{{}};
  scoped_refptr<StandInSender> native_sender = lumeric::make_ref_counted<StandInSender>();
  scoped_refptr<StandInReceiver> native_receiver = lumeric::make_ref_counted<StandInReceiver>();
  RtpSender sender{std::make_shared<velmora_ffi::RtpSender>(velmora_ffi::PeerRefs{}, native_sender)};
  RtpReceiver receiver{std::make_shared<velmora_ffi::RtpReceiver>(velmora_ffi::PeerRefs{}, native_receiver)};
  // The kind of the track decides the media type of a cryptor, so a track has to be in place
  // before a cryptor is made; a test may swap it until then.
  Fixture() {
    native_sender->track_ = lumeric::make_ref_counted<testing::FakeTrack>("video", "v");
    native_receiver->track_ = lumeric::make_ref_counted<testing::FakeTrack>("video", "v");
  }
};

TEST(FrameCryptor, ChainsWithThePacketTrailerInTheOrderOfEachSide) {
  Fixture f;
  f.keys.set_key("alice", 0, kKey);
  // Making the cryptor already installs its transformer on the native sender, but leaves it
  // disabled.
  FrameCryptor sending = FrameCryptor::new_for_rtp_sender(f.factory, "alice", kAesGcm, f.keys, f.sender);
  ASSERT_EQ(f.native_sender->installed.get(), sending.glue()->transformer().get());
  EXPECT_FALSE(sending.enabled());
  // Off: the frame passes in the clear.
  f.native_sender->installed->Transform(Frame(kFrame));
  ASSERT_EQ(f.native_sender->sink->frames.size(), 1u);
  EXPECT_EQ(f.native_sender->sink->frames[0], kFrame);
  sending.set_enabled(true);
  EXPECT_TRUE(sending.enabled());

  PacketTrailerHandler trailer(velmora_ffi::PacketTrailerHandler::ForSender(nullptr, f.native_sender));
  // Joins the two transformers in a chain and installs the chain on the sender in place of the
  // cryptor's transformer alone.
  sending.attach_packet_trailer(trailer);
  // Holding this reference keeps the first chain alive, so the second cannot be given the same
  // address and the comparison below means something.
  auto first_chain = sending.glue()->chain();
  sending.attach_packet_trailer(trailer);  // a second chain replaces the first
  auto chain = sending.glue()->chain();
  ASSERT_TRUE(chain);
  EXPECT_NE(chain.get(), first_chain.get());
  // The casts bring both sides to the common interface type, so that the same object compares
  // equal whatever class it is seen through.
  EXPECT_EQ(f.native_sender->installed.get(), static_cast<lumeric::FrameTransformerInterface*>(chain.get()));
  // Encryption comes first, so the trailer is added to the finished ciphertext and stays readable
  // without the key.
  EXPECT_EQ(chain->first().get(), static_cast<lumeric::FrameTransformerInterface*>(sending.glue()->transformer().get()));
  EXPECT_EQ(chain->second().get(), static_cast<lumeric::FrameTransformerInterface*>(trailer.native()->transformer().get()));

  // The stored time is not exactly the frame's, 1'234'000, but both fall in the same thousand,
  // 1234. The trailer found below with 77 shows that this is enough to match them.
  trailer.native()->StoreFrameMetadata(1'234'567, 77, 5, {});
  f.native_sender->installed->Transform(Frame(kFrame));
  // The second frame in the sink; the first is the one sent in the clear.
  ASSERT_EQ(f.native_sender->sink->frames.size(), 2u);
  const Bytes wire = f.native_sender->sink->frames[1];
  // On the wire: the encrypted frame, then the trailer in the clear.
  auto extracted = velmora_ffi::ExtractTrailer(wire, false);
  ASSERT_TRUE(extracted.metadata);
  EXPECT_EQ(extracted.metadata->user_timestamp, 77u);
  // What is left without the trailer has to parse as an encrypted frame, which shows that the
  // trailer lay outside the sealed bytes.
  auto sealed = lumeric::frame_crypto::ParseEncryptedFrame(lumeric::frame_crypto::FrameCodec::kH264, extracted.payload);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->key_index, 0);

  // The receiver takes the trailer out first, then decrypts.
  KeyProvider receiving_keys{{}};
  // A provider of its own, as at a far end. The same key bytes have to stand under the same
  // participant and index, or the frame could not be opened.
  receiving_keys.set_key("alice", 0, kKey);
  FrameCryptor receiving = FrameCryptor::new_for_rtp_receiver(f.factory, "alice", kAesGcm, receiving_keys, f.receiver);
  receiving.set_enabled(true);
  PacketTrailerHandler receiving_trailer(velmora_ffi::PacketTrailerHandler::ForReceiver(nullptr, f.native_receiver));
  receiving.attach_packet_trailer(receiving_trailer);
  ASSERT_TRUE(receiving.glue()->chain());
  // The mirror of the sender: what was added last comes off first, so decryption gets exactly the
  // bytes that encryption made.
  EXPECT_EQ(receiving.glue()->chain()->first().get(),
            static_cast<lumeric::FrameTransformerInterface*>(receiving_trailer.native()->transformer().get()));
  f.native_receiver->installed->Transform(Frame(wire));
  ASSERT_EQ(f.native_receiver->sink->frames.size(), 1u);
  // Equal to the input, so neither seal nor trailer leaves a trace.
  EXPECT_EQ(f.native_receiver->sink->frames[0], kFrame);
}

TEST(FrameCryptor, MediaTypeAndAlgorithmAsLumericTakesThem) {
  using MediaType = lumeric::FrameCryptorTransformer::MediaType;
  using Algorithm = lumeric::frame_crypto::Algorithm;
  struct Case {
    const char* kind;
    EncryptionAlgorithm algorithm;
    MediaType media_type;
    Algorithm native_algorithm;
  };
  // Only the exact kind "audio" gives audio; "Audio" and an empty kind count as video. Algorithm 1
  // gives the 256-bit cipher, while 0 and the unknown values 7 and -1 give the 128-bit one.
  const std::vector<Case> cases = {
      {"audio", 0, MediaType::kAudio, Algorithm::kAesGcm128},
      {"video", 1, MediaType::kVideo, Algorithm::kAesGcm256},
      {"Audio", 7, MediaType::kVideo, Algorithm::kAesGcm128},
      {"", -1, MediaType::kVideo, Algorithm::kAesGcm128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new fixture for each case, so that no transformer installed by an earlier one remains.
    Fixture f;
    f.native_sender->track_ = lumeric::make_ref_counted<testing::FakeTrack>(c.kind, "t");
    f.native_receiver->track_ = lumeric::make_ref_counted<testing::FakeTrack>(c.kind, "t");
    // The sending and the receiving side have to come to the same values.
    for (const FrameCryptor& cryptor :
         {FrameCryptor::new_for_rtp_sender(f.factory, "bob", c.algorithm, f.keys, f.sender),
          FrameCryptor::new_for_rtp_receiver(f.factory, "bob", c.algorithm, f.keys, f.receiver)}) {
      EXPECT_EQ(cryptor.glue()->transformer()->media_type(), c.media_type);
      EXPECT_EQ(cryptor.glue()->transformer()->algorithm(), c.native_algorithm);
      EXPECT_EQ(cryptor.participant_id(), "bob");
    }
  }
}

TEST(FrameCryptor, StatesReachTheCallbackFromALumericThread) {
  Fixture f;
  FrameCryptor cryptor = FrameCryptor::new_for_rtp_sender(f.factory, "alice", kAesGcm, f.keys, f.sender);
  // Guards heard and on_signaling_thread, which the callback writes on another thread while the
  // test waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, FrameCryptionState>> heard;
  bool on_signaling_thread = false;
  auto* signaling = f.factory.glue()->runtime()->signaling_thread();
  // Set before the first frame is pushed, so that its report is not missed.
  cryptor.on_state_change([&](const std::string& id, FrameCryptionState state) {
    std::lock_guard lock(mutex);
    heard.emplace_back(id, state);
    on_signaling_thread = signaling->IsCurrent();
    changed.notify_all();
  });
  cryptor.set_enabled(true);
  // Encryption is on but the provider holds nothing for alice, so the frame cannot be sealed and
  // the state is reported instead.
  f.native_sender->installed->Transform(Frame(kFrame));  // no key yet
  {
    std::unique_lock lock(mutex);
    // The predicate covers a report that came before the wait began; the time limit turns a
    // missing report into a failure, not a hang.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !heard.empty(); }));
    EXPECT_EQ(heard[0], std::make_pair(std::string("alice"), FrameCryptionState::MissingKey));
    EXPECT_TRUE(on_signaling_thread);
  }
  // Without a key the frame is held back; it must not go out in the clear.
  EXPECT_TRUE(f.native_sender->sink->frames.empty());
}

TEST(FrameCryptor, ReportsWithoutACallbackAreDroppedAndAboveSixStop) {
  // Runs the dying statement in a freshly started process, which suits a program that may already
  // have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FrameCryptor::StateSlot empty;
  // 9 is outside the known states, yet nothing stops: with no callback set, the report is dropped
  // before its value matters.
  FrameCryptor::on_frame_cryption_state_change(empty, "alice", 9);
  FrameCryptor::StateSlot set;
  int calls = 0;
  // Adds 1 for KeyRatcheted and 0 for another state, so a total of 1 shows both that the callback
  // ran and that 5 was translated rightly.
  set.set([&](const std::string&, FrameCryptionState s) { calls += s == FrameCryptionState::KeyRatcheted; });
  FrameCryptor::on_frame_cryption_state_change(set, "alice", 5);
  EXPECT_EQ(calls, 1);
  // 7 is the first value past the last known state, and with a callback set it ends the process.
  EXPECT_DEATH(FrameCryptor::on_frame_cryption_state_change(set, "alice", 7), "unknown frame cyrptor FrameCryptionState");
}

TEST(DataPacketCryptor, RecordsKeyIndexAndErrorTexts) {
  KeyProvider keys{{}};
  // A copy refers to the same keys; the cryptor below is made from it while the key is set through
  // the original.
  KeyProvider clone = keys;
  EXPECT_EQ(keys.latest_key_index(), 0);
  KeyProviderOptions shared;
  shared.shared_key = true;
  KeyProvider shared_keys(shared);
  KeyProvider shared_clone = shared_keys;
  ASSERT_TRUE(shared_keys.set_shared_key(5, kKey));
  EXPECT_EQ(shared_clone.latest_key_index(), 5);
  // An index out of range is refused and leaves the latest index at 5.
  EXPECT_FALSE(shared_keys.set_shared_key(99, kKey));
  EXPECT_EQ(shared_clone.latest_key_index(), 5);

  DataPacketCryptor cryptor = DataPacketCryptor::create(kAesGcm, clone);
  const Bytes payload = {1, 2, 3};
  auto missing = cryptor.encrypt("alice", 4, payload);
  ASSERT_FALSE(missing.ok());
  // The text is built in layers: the failed operation, then the cause with the key index and the
  // participant.
  EXPECT_EQ(missing.error(), "Encryption failed: Failed to encrypt data packet: no key at index 4 for alice");

  // The cryptor picks up the new key without being made again.
  keys.set_key("alice", 4, kKey);
  auto packet = cryptor.encrypt("alice", 4, payload);
  ASSERT_TRUE(packet.ok()) << packet.error();
  EXPECT_EQ(packet.value().key_index, 4u);
  // The usual nonce length for AES-GCM.
  EXPECT_EQ(packet.value().iv.size(), 12u);
  // 260 is 256 + 4, so its low 8 bits name key 4 again and the packet still opens.
  EncryptedPacket wide = packet.value();
  wide.key_index = 260;  // only the low 8 bits reach lumeric
  auto plain = cryptor.decrypt("alice", wide);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain.value(), payload);

  EncryptedPacket tampered = packet.value();
  // One flipped bit is enough for GCM authentication to fail, so decrypt returns an error and no
  // altered bytes.
  tampered.data.back() ^= 0x40;
  auto refused = cryptor.decrypt("alice", tampered);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Decryption failed: Failed to decrypt data packet: the key at index 4 does not open the packet");
  // The cryptor stays usable.
  EXPECT_TRUE(cryptor.decrypt("alice", packet.value()).ok());
}

}  // namespace
}  // namespace velmora::webrtc
