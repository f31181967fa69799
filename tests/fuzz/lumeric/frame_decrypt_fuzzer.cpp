// Feeds arbitrary bytes to the decrypting side of end-to-end encryption: the encrypted-frame reader,
// a receiving frame cryptor (with a key, a ratchet window and an injected-frame trailer), the data
// packet cryptor and H.264 unescaping. Nothing may crash, no frame may be delivered (none can carry
// a valid tag), and whatever is encrypted must open again to the frame that went in.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumeric/api/crypto/data_packet_cryptor.h"
#include "lumeric/api/crypto/frame_cryptor_transformer.h"
#include "seeds.h"

namespace {

using namespace lumeric;
using Bytes = std::vector<uint8_t>;

struct Sink : TransformedFrameCallback {
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override { delivered += frame->GetData().size(); }
  size_t delivered = 0;
};

struct Setup {
  Setup() {
    KeyProviderOptions options;
    options.ratchet_window_size = 1;
    keys = KeyProvider::Create(options);
    keys->SetKey("alice", 0, {'k', 'e', 'y'});
    keys->SetSifTrailer({0xf0, 0x0d});
    for (auto media : {FrameCryptorTransformer::MediaType::kAudio, FrameCryptorTransformer::MediaType::kVideo}) {
      auto r = FrameCryptorTransformer::Create(nullptr, "alice", media, frame_crypto::Algorithm::kAesGcm128, keys,
                                               FrameCryptorTransformer::Direction::kReceive);
      r->SetEnabled(true);
      r->RegisterTransformedFrameCallback(sink);
      receivers.push_back(r);
    }
    packets = DataPacketCryptor::Create(frame_crypto::Algorithm::kAesGcm128, keys);
    key = keys->GetKey("alice")->GetKeySet(0)->key_128;
  }
  scoped_refptr<KeyProvider> keys;
  scoped_refptr<Sink> sink = make_ref_counted<Sink>();
  std::vector<scoped_refptr<FrameCryptorTransformer>> receivers;
  scoped_refptr<DataPacketCryptor> packets;
  Bytes key;
};

constexpr const char* kMimes[] = {"video/VP8", "video/vp9", "video/H264", "video/AV1", "video/other", "audio/opus"};

}  // namespace

// Frames of each codec as the sending cryptor writes them, under a key the receiver does not hold (a
// frame under its own key would open), after the mode byte that picks the codec and key index.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  const Bytes other_key(16, 0x42);
  const Bytes frames[] = {
      {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0, 0x01, 0x01, 0x02, 0x03},        // VP8 key frame
      {0x82, 0x49, 0x83, 0x42, 0x00, 0x13, 0xf0, 0x0e, 0xf6, 0x00, 0x01, 0x02},              // VP9 key frame
      {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 3, 1},
      {0x12, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x24, 0xc4, 0xff, 0xdf, 0x00, 0x68, 0x02, 0x32, 0x10, 0x01},
      {0x01, 0x02, 0x03, 0x04, 0x05},
      {0x78, 0x0b, 0xe4, 0xc1, 0x36, 0xec, 0xc5, 0x8d, 0x8c, 0x49, 0x46, 0x99},  // an Opus packet
  };
  std::vector<Seed> out;
  for (uint8_t m = 0; m < 6; ++m) {
    const auto codec = frame_crypto::CodecOf(m == 5, kMimes[m]);
    frame_crypto::Iv iv{};
    iv[0] = m;
    for (uint8_t mode : {m, static_cast<uint8_t>(m + 48)}) {  // 48 keeps the codec and takes key index 3
      auto sealed = frame_crypto::EncryptFrame(codec, other_key, iv, mode, frames[m]);
      if (!sealed) continue;
      Seed seed{mode};
      seed.insert(seed.end(), sealed->begin(), sealed->end());
      out.push_back(std::move(seed));
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const Bytes input(data + 1, data + size);
  const size_t m = mode % 6;
  const bool audio = m == 5;
  const auto codec = frame_crypto::CodecOf(audio, kMimes[m]);

  // The reader and the receiving cryptor.
  if (auto parsed = frame_crypto::ParseEncryptedFrame(codec, input)) (void)frame_crypto::OpenFrame(*parsed, setup.key);
  setup.receivers[audio ? 0 : 1]->Transform(
      std::make_unique<TransformableVideoFrame>(input, 1, 2, kMimes[m], std::nullopt, false));
  if (setup.sink->delivered != 0) __builtin_trap();  // nothing opens without the key's tag

  // The data packet cryptor, with the first twelve bytes as the IV.
  EncryptedPacket packet;
  packet.iv.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(12, input.size())));
  if (input.size() > 12) packet.data.assign(input.begin() + 12, input.end());
  packet.key_index = mode >> 4;
  (void)setup.packets->Decrypt("alice", packet);

  // Encrypting and opening again gives the frame back (for H.264 with its start codes made four bytes
  // long, which a second round keeps).
  frame_crypto::Iv iv{};
  if (auto sealed = frame_crypto::EncryptFrame(codec, setup.key, iv, mode, input)) {
    auto parsed = frame_crypto::ParseEncryptedFrame(codec, *sealed);
    if (!parsed || parsed->key_index != mode) __builtin_trap();
    auto opened = frame_crypto::OpenFrame(*parsed, setup.key);
    if (!opened) __builtin_trap();
    if (codec != frame_crypto::FrameCodec::kH264 && *opened != input) __builtin_trap();
    auto again = frame_crypto::EncryptFrame(codec, setup.key, iv, mode, *opened);
    if (!again || *again != *sealed) __builtin_trap();
  }
  Bytes suffixed = input;
  suffixed.push_back(0x0c);
  suffixed.push_back(mode);
  if (frame_crypto::UnescapeH264(frame_crypto::EscapeH264(suffixed)) != suffixed) __builtin_trap();
  return 0;
}
