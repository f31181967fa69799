// The frame cryptor between a sending and a receiving transformer, the key rings behind it, and the
// data packet cryptor over the same keys: what is delivered, what is dropped, which states the
// observer hears (on the thread given to the transformer) and what is logged.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "lumeric/api/crypto/data_packet_cryptor.h"
#include "lumeric/api/crypto/frame_cryptor_transformer.h"
#include "lumeric/base/logging.h"

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;
using State = FrameCryptionState;
using Direction = FrameCryptorTransformer::Direction;

// A four-byte start code with an IDR slice (0x65), then a three-byte start code with another slice
// (0x41). The second start code lies in the encrypted part and so comes back as it was, while the
// clear part is written back with four-byte start codes. Both together let the tests compare whole
// frames with kFrame.
const Bytes kFrame = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0xa0, 0x00, 0x00, 0x01, 0x41, 0x9a};
const Bytes kKeyA = {'k', 'e', 'y', '-', 'a'};
const Bytes kKeyB = {'k', 'e', 'y', '-', 'b'};

// Copies the bytes, because the frame is destroyed when the callback returns.
struct Sink : TransformedFrameCallback {
  std::vector<Bytes> frames;
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    auto d = frame->GetData();
    frames.emplace_back(d.begin(), d.end());
  }
};

// Records the states it hears and whether each came on the observer thread.
struct Observer : FrameCryptorTransformerObserver {
  explicit Observer(Thread* thread) : thread(thread) {}
  void OnFrameCryptionStateChanged(const std::string& participant_id, State state) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(participant_id, "alice");
    // Once false it stays false, so a single call on a wrong thread shows at the end of the test.
    on_thread = on_thread && thread->IsCurrent();
    states.push_back(state);
  }
  // The states reported so far, once the thread ran what was posted before.
  std::vector<State> Heard() {
    // The empty task runs behind whatever was queued earlier, so reports already posted are in
    // `states` when this returns. Call Heard() before reading `on_thread`, which the tests read
    // without the lock.
    thread->BlockingCall([] {});
    std::lock_guard lock(mutex);
    return states;
  }
  Thread* thread;
  std::mutex mutex;
  std::vector<State> states;
  bool on_thread = true;
};

// Registered for exactly its own lifetime, so a capture declared inside a loop sees only that
// round's warnings.
struct WarningCapture : LogSink {
  WarningCapture() { LogMessage::AddLogToStream(this, LS_WARNING); }
  ~WarningCapture() override { LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard lock(mutex);
    lines.push_back(message);
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mutex);
    int n = 0;
    // Counts lines that contain the text, not occurrences within a line.
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class FrameCryptorTest : public ::testing::Test {
 protected:
  void SetUp() override { thread->Start(); }

  // One end of the connection. Each side has its own key provider, so a key set or ratcheted on
  // one side never reaches the other by itself.
  struct Side {
    scoped_refptr<KeyProvider> keys;
    scoped_refptr<FrameCryptorTransformer> cryptor;
    scoped_refptr<Sink> sink = make_ref_counted<Sink>();
    scoped_refptr<Observer> observer;
  };
  Side Make(Direction direction, KeyProviderOptions options = {}, std::string mime = "video/H264") {
    Side s;
    s.keys = KeyProvider::Create(std::move(options));
    s.cryptor = FrameCryptorTransformer::Create(thread.get(), "alice", FrameCryptorTransformer::MediaType::kVideo,
                                                frame_crypto::Algorithm::kAesGcm128, s.keys, direction);
    // The SSRC must be the one Frame() writes, since the sink is registered for that stream only.
    s.cryptor->RegisterTransformedFrameSinkCallback(s.sink, 1234);
    s.observer = make_ref_counted<Observer>(thread.get());
    s.cryptor->RegisterFrameCryptorTransformerObserver(s.observer);
    s.cryptor->SetEnabled(true);
    // The MIME type belongs to the fixture, not to the side: the last Make() decides it for the
    // frames of both sides. A test that wants VP8 therefore passes it in both calls.
    mime_ = std::move(mime);
    return s;
  }
  std::unique_ptr<TransformableFrameInterface> Frame(Bytes data, uint32_t timestamp = 90'000) {
    return std::make_unique<TransformableVideoFrame>(std::move(data), 1234, timestamp, mime_, std::nullopt, true);
  }
  // Encrypts `n` frames on the sender and hands each to the receiver.
  void Pass(Side& sender, Side& receiver, int n) {
    for (int i = 0; i < n; ++i) {
      const size_t before = sender.sink->frames.size();
      sender.cryptor->Transform(Frame(kFrame, 90'000 + 3000 * static_cast<uint32_t>(i)));
      // Checked before back() is used, because a sender that drops the frame would leave an old or
      // no frame there. A failure here leaves only Pass(), and the test goes on.
      ASSERT_EQ(sender.sink->frames.size(), before + 1);
      // The receiver's frame carries the default timestamp, not the sender's 93'000 or 96'000 for
      // later frames, so opening must not depend on it.
      receiver.cryptor->Transform(Frame(sender.sink->frames.back()));
    }
  }

  std::unique_ptr<Thread> thread = Thread::Create();
  std::string mime_;
};

TEST_F(FrameCryptorTest, SameKeyDeliversTheFrameAndNoTwoFramesShareAnIv) {
  Side sender = Make(Direction::kSend);
  Side receiver = Make(Direction::kReceive);
  sender.cryptor->SetEnabled(false);
  receiver.cryptor->SetEnabled(false);
  // Switched off, both pass frames unchanged.
  sender.cryptor->Transform(Frame(kFrame));
  receiver.cryptor->Transform(Frame(kFrame));
  EXPECT_EQ(sender.sink->frames, std::vector<Bytes>{kFrame});
  EXPECT_EQ(receiver.sink->frames, std::vector<Bytes>{kFrame});

  sender.cryptor->SetEnabled(true);
  receiver.cryptor->SetEnabled(true);
  // A nonzero index also keeps the last byte simple: with index 0, H.264 escaping would append an
  // 03 and back() would not be the index.
  ASSERT_TRUE(sender.keys->SetKey("alice", 2, kKeyA));
  ASSERT_TRUE(receiver.keys->SetKey("alice", 2, kKeyA));
  Pass(sender, receiver, 3);
  // One frame passed through while switched off, plus the three decrypted ones. The loops start at
  // 1 to skip the first.
  ASSERT_EQ(receiver.sink->frames.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(receiver.sink->frames[i], kFrame);
  // Encrypted on the wire, with key index 2 and a fresh IV for each frame (same timestamp included).
  sender.cryptor->Transform(Frame(kFrame, 90'000));
  std::set<Bytes> ivs;
  for (size_t i = 1; i < sender.sink->frames.size(); ++i) {
    const Bytes& f = sender.sink->frames[i];
    EXPECT_NE(f, kFrame);
    EXPECT_EQ(f.back(), 2);
    // The frame ends with the 12-byte IV, one byte for its length and one for the key index, so
    // the IV spans the bytes from 14 to 2 before the end.
    ivs.insert(Bytes(f.end() - 14, f.end() - 2));
  }
  // Three frames from Pass() and the repeat at 90'000 must give four different IVs. Reusing an IV
  // under the same key breaks AES-GCM.
  EXPECT_EQ(ivs.size(), 4u);
  // A state is reported when it changes, not for each frame: four encrypted frames give one kOk,
  // and frames passed through while switched off give none.
  EXPECT_EQ(sender.observer->Heard(), std::vector<State>{State::kOk});
  EXPECT_EQ(receiver.observer->Heard(), std::vector<State>{State::kOk});
  EXPECT_TRUE(sender.observer->on_thread);
  EXPECT_TRUE(receiver.observer->on_thread);
}

TEST_F(FrameCryptorTest, WhatCannotBeOpenedIsDroppedWithOneLogLine) {
  struct Case {
    const char* name;
    std::optional<Bytes> receiver_key;
    std::vector<uint8_t> sif_trailer;
    bool clear_frames;
    std::optional<State> state;  // none: dropped without a report
    const char* log;
  };
  const std::vector<Case> cases = {
      {"no key", std::nullopt, {}, false, State::kMissingKey, "no key at index 0 for the frames of alice"},
      {"wrong key", kKeyB, {}, false, State::kDecryptionFailed, "does not open the frames of alice"},
      {"frames in the clear", kKeyA, {}, true, State::kDecryptionFailed, "is not an encrypted frame"},
      {"injected by the service", kKeyA, {0x9a}, false, std::nullopt, ""},
  };
  // Five frames go through each case, yet one state and one log line are expected, so repeated
  // failures must stay quiet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarningCapture log;
    Side sender = Make(Direction::kSend);
    Side receiver = Make(Direction::kReceive);
    // A sender that is switched off passes kFrame on unchanged, which gives the receiver its
    // unencrypted input.
    sender.cryptor->SetEnabled(!c.clear_frames);
    sender.keys->SetKey("alice", 0, kKeyA);
    if (c.receiver_key) receiver.keys->SetKey("alice", 0, *c.receiver_key);
    receiver.keys->SetSifTrailer(c.sif_trailer);
    for (int i = 0; i < 5; ++i) {
      Bytes f = kFrame;
      // Built by hand without the sender: an unencrypted frame ending in the trailer. Such frames
      // are dropped before decryption is tried, hence neither a state nor a warning.
      if (!c.sif_trailer.empty()) f.insert(f.end(), c.sif_trailer.begin(), c.sif_trailer.end());
      else {
        sender.cryptor->Transform(Frame(kFrame));
        f = sender.sink->frames.back();
      }
      receiver.cryptor->Transform(Frame(f));
    }
    EXPECT_TRUE(receiver.sink->frames.empty());
    EXPECT_EQ(receiver.observer->Heard(), c.state ? std::vector<State>{*c.state} : std::vector<State>{});
    if (*c.log) {
      EXPECT_EQ(log.Count(c.log), 1);
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

// A missing key must never let the frame out unencrypted. Two attempts give one state and one log
// line; the later failure has a different cause and is reported as a new state.
TEST_F(FrameCryptorTest, SenderWithoutAKeySendsNothing) {
  WarningCapture log;
  Side sender = Make(Direction::kSend);
  sender.cryptor->Transform(Frame(kFrame));
  sender.cryptor->Transform(Frame(kFrame));
  EXPECT_TRUE(sender.sink->frames.empty());
  EXPECT_EQ(sender.observer->Heard(), std::vector<State>{State::kMissingKey});
  EXPECT_EQ(log.Count("no key to encrypt the frames of alice"), 1);
  // An H.264 frame without a slice cannot be encrypted either.
  sender.keys->SetKey("alice", 0, kKeyA);
  // 0x67 is an SPS, so the frame has no slice.
  sender.cryptor->Transform(Frame({0x00, 0x00, 0x00, 0x01, 0x67, 0x42}));
  EXPECT_TRUE(sender.sink->frames.empty());
  EXPECT_EQ(sender.observer->Heard(), (std::vector<State>{State::kMissingKey, State::kEncryptionFailed}));
}

TEST_F(FrameCryptorTest, RatchetingOnBothSidesAndWithinTheWindow) {
  KeyProviderOptions windowed;
  windowed.ratchet_window_size = 2;
  windowed.ratchet_salt = {'s'};
  KeyProviderOptions salted;
  salted.ratchet_salt = {'s'};
  Side sender = Make(Direction::kSend, salted);
  Side strict = Make(Direction::kReceive, salted);
  Side lenient = Make(Direction::kReceive, windowed);
  // All three start from the same material and salt. Ratcheting is deterministic, so equal numbers
  // of steps give equal keys on each side.
  for (Side* s : {&sender, &strict, &lenient}) s->keys->SetKey("alice", 1, kKeyA);

  // The sender ratchets twice: without a window the receiver fails until it ratchets too.
  const Bytes once = sender.keys->RatchetKey("alice", 1);
  const Bytes twice = sender.keys->RatchetKey("alice", 1);
  // The ratcheted material is 32 bytes whatever the length of the old one; kKeyA has five.
  EXPECT_EQ(once.size(), 32u);
  EXPECT_NE(once, twice);
  Pass(sender, strict, 2);
  EXPECT_TRUE(strict.sink->frames.empty());
  // Comparing step by step shows that the receiver passes through the same keys as the sender, not
  // just that it ends at the same one.
  EXPECT_EQ(strict.keys->RatchetKey("alice", 1), once);
  EXPECT_EQ(strict.keys->RatchetKey("alice", 1), twice);
  Pass(sender, strict, 2);
  EXPECT_EQ(strict.sink->frames.size(), 2u);
  EXPECT_EQ(strict.observer->Heard(), (std::vector<State>{State::kDecryptionFailed, State::kOk}));

  // Within the window the receiver ratchets by itself and keeps the key it found.
  Pass(sender, lenient, 2);
  EXPECT_EQ(lenient.sink->frames.size(), 2u);
  EXPECT_EQ(lenient.keys->ExportKey("alice", 1), twice);
  // The first frame is two steps ahead, just within the window of 2, and reports kKeyRatcheted.
  // The second opens with the stored key and reports kOk.
  EXPECT_EQ(lenient.observer->Heard(), (std::vector<State>{State::kKeyRatcheted, State::kOk}));
  // Three steps are beyond it.
  for (int i = 0; i < 3; ++i) sender.keys->RatchetKey("alice", 1);
  // The sender is now five steps from kKeyA and the receiver two. Trying two more reaches step
  // four, so the frame is dropped and the count stays at 2.
  Pass(sender, lenient, 1);
  EXPECT_EQ(lenient.sink->frames.size(), 2u);
}

TEST_F(FrameCryptorTest, SharedKeyServesEveryParticipantAndRingLimitsHold) {
  KeyProviderOptions shared;
  shared.shared_key = true;
  Side sender = Make(Direction::kSend, shared, "video/VP8");
  Side receiver = Make(Direction::kReceive, shared, "video/VP8");
  // Valid indices are 0 to 15. An empty key is refused as well.
  EXPECT_FALSE(sender.keys->SetSharedKey(16, kKeyA));  // outside a ring of 16
  EXPECT_FALSE(sender.keys->SetSharedKey(0, {}));
  ASSERT_TRUE(sender.keys->SetSharedKey(3, kKeyA));
  ASSERT_TRUE(receiver.keys->SetSharedKey(3, kKeyA));
  EXPECT_EQ(receiver.keys->ExportSharedKey(3), kKeyA);
  EXPECT_TRUE(receiver.keys->RatchetSharedKey(4).empty());  // empty slot
  // No key was set for "alice" herself, so both sides must find the shared one. The first byte of
  // kFrame has its lowest bit clear, which marks a VP8 key frame.
  Pass(sender, receiver, 2);
  EXPECT_EQ(receiver.sink->frames.size(), 2u);
  // A VP8 key frame keeps its ten leading bytes in the clear.
  EXPECT_TRUE(std::equal(kFrame.begin(), kFrame.begin() + 10, sender.sink->frames[0].begin()));
}

TEST(DataPacketCryptor, EncryptsWithTheParticipantsKeyAndRefusesAnyOther) {
  auto keys = KeyProvider::Create({});
  auto cryptor = DataPacketCryptor::Create(frame_crypto::Algorithm::kAesGcm256, keys);
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(cryptor->Encrypt("alice", 0, payload).error().message(), "no key at index 0 for alice");
  keys->SetKey("alice", 4, kKeyA);
  // 260 is 256 + 4: cut to one byte it would name the filled slot 4, so the index must be checked
  // at full width.
  EXPECT_EQ(cryptor->Encrypt("alice", 260, payload).error().message(), "no key at index 260 for alice");
  auto one = cryptor->Encrypt("alice", 4, payload);
  auto two = cryptor->Encrypt("alice", 4, payload);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one.value().key_index, 4);
  EXPECT_EQ(one.value().iv.size(), 12u);
  // AES-GCM keeps the length of the plaintext and adds a 16-byte tag: 5 + 16 = 21.
  EXPECT_EQ(one.value().data.size(), payload.size() + 16);
  EXPECT_NE(one.value().iv, two.value().iv);
  auto plain = cryptor->Decrypt("alice", one.value());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain.value(), payload);

  EncryptedPacket tampered = one.value();
  // One flipped bit is enough for the tag check to fail, so an error comes back instead of altered
  // plaintext.
  tampered.data[0] ^= 1;
  EXPECT_EQ(cryptor->Decrypt("alice", tampered).error().message(), "the key at index 4 does not open the packet");
  EncryptedPacket short_iv = one.value();
  short_iv.iv.pop_back();
  EXPECT_EQ(cryptor->Decrypt("alice", short_iv).error().message(), "the IV has 11 bytes, not 12");
  // The packet brings the key index, but the participant comes from the caller, and nothing was
  // set for "bob".
  EXPECT_EQ(cryptor->Decrypt("bob", one.value()).error().message(), "no key at index 4 for bob");
  // The other algorithm derives another key from the same material.
  auto other = DataPacketCryptor::Create(frame_crypto::Algorithm::kAesGcm128, keys);
  EXPECT_FALSE(other->Decrypt("alice", one.value()).ok());
}

}  // namespace
}  // namespace lumeric
