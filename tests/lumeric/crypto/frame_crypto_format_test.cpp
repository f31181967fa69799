// The bytes of encrypted frames, checked against values computed with another AES-GCM and HKDF
// implementation (Python's cryptography package) for a fixed key and IV: the clear leading bytes of
// each codec, the suffix, H.264 escaping, and that no changed byte is ever opened.
#include "lumeric/api/crypto/frame_crypto_format.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lumeric::frame_crypto {
namespace {

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

const Bytes kKey = FromHex("101112131415161718191a1b1c1d1e1f");
Iv CountingIv() {
  Iv iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i);
  return iv;
}
// SPS, then PPS behind a three-byte start code, then an IDR slice.
const std::string kH264 = "0000000167420028" "00000168ce" "0000000165" "88840000";

TEST(FrameCryptoFormat, KeysDeriveAndRatchetWithHkdfSha256) {
  const std::string material = "velmora test key material";
  const Bytes m(material.begin(), material.end());
  const std::string s = "VelmoraSalt";
  const Bytes salt(s.begin(), s.end());
  EXPECT_EQ(ToHex(DeriveKey(Algorithm::kAesGcm128, m, salt)), "e7ebef589c9366030842da4a4eb4dfab");
  EXPECT_EQ(ToHex(DeriveKey(Algorithm::kAesGcm256, m, salt)),
            "e7ebef589c9366030842da4a4eb4dfab0da7180b88505dc3faa7e34046c412fc");
  EXPECT_EQ(ToHex(DeriveKey(Algorithm::kAesGcm128, m, {})), "fd4b8fe7af15b95a447f20f3be126309");
  EXPECT_EQ(ToHex(RatchetMaterial(m, salt)), "f7281400da248c138b70304b182bd6d78567e440872c6107506094ecb7b981f7");
}

struct FormatCase {
  const char* name;
  FrameCodec codec;
  std::string frame;
  uint8_t key_index;
  bool zero_iv;
  std::string encrypted;
};

TEST(FrameCryptoFormat, EncryptedFramesByteForByte) {
  const std::vector<FormatCase> cases = {
      {"opus keeps its TOC byte", FrameCodec::kAudio, "fc01020304", 5, false,
       "fc" "f07717d3" "e852e32973b18361d21c833ebe78fb2a" "000102030405060708090a0b" "0c05"},
      {"VP8 key frame keeps ten bytes", FrameCodec::kVp8, "1002009d012a4001f000" "68656c6c6f", 1, false,
       "1002009d012a4001f000" "991078bb2f" "72e770c8e822320ce44af1e771ad906d" "000102030405060708090a0b" "0c01"},
      {"VP8 delta frame keeps three", FrameCodec::kVp8, "310200" "776f726c64", 2, false,
       "310200" "861a66bb24" "c6ea05754b3988c848dafc88833bef5e" "000102030405060708090a0b" "0c02"},
      {"VP9 keeps none", FrameCodec::kVp9, "824983", 3, false,
       "733c97" "cb4fd7d231e778f8ed49c2021f600908" "000102030405060708090a0b" "0c03"},
      // Four-byte start codes in the clear part; the trailing zero (key index 0) gets an 03.
      {"H.264 keeps the NAL units before the slice", FrameCodec::kH264, kH264, 0, false,
       "0000000167420028" "0000000168ce" "0000000165" "79f114d7" "9f6d10be4f174acaee771551342eb8cb"
       "000102030405060708090a0b" "0c00" "03"},
      {"H.264 escapes runs of zeros", FrameCodec::kH264, kH264, 0, true,
       "0000000167420028" "0000000168ce" "0000000165" "999764b3" "57dfe71a1a8157d8537663a1f01f1475"
       "0000030000030000030000030000030000" "0c00" "03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Iv iv = c.zero_iv ? Iv{} : CountingIv();
    const Bytes frame = FromHex(c.frame);
    auto encrypted = EncryptFrame(c.codec, kKey, iv, c.key_index, frame);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(ToHex(*encrypted), c.encrypted);

    auto parsed = ParseEncryptedFrame(c.codec, *encrypted);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key_index, c.key_index);
    EXPECT_EQ(parsed->iv, iv);
    auto opened = OpenFrame(*parsed, kKey);
    ASSERT_TRUE(opened);
    // The H.264 clear part comes back with four-byte start codes, as a depacketizer writes them.
    EXPECT_EQ(ToHex(*opened), c.codec == FrameCodec::kH264 ? "0000000167420028" "0000000168ce" "0000000165" "88840000" : c.frame);
    EXPECT_FALSE(OpenFrame(*parsed, DeriveKey(Algorithm::kAesGcm128, kKey, {})));
  }
}

TEST(FrameCryptoFormat, FramesThatCannotBeLaidOut) {
  // An H.264 frame without a slice is not encrypted (it would have no clear NAL header to carry).
  EXPECT_FALSE(EncryptFrame(FrameCodec::kH264, kKey, CountingIv(), 0, FromHex("0000000167420028")));
  EXPECT_FALSE(EncryptFrame(FrameCodec::kVp8, Bytes(15, 1), CountingIv(), 0, FromHex("310200")));  // no such key size
  // Shorter than the clear bytes: the reader would take more of the encrypted frame for them.
  EXPECT_FALSE(EncryptFrame(FrameCodec::kVp8, kKey, CountingIv(), 0, FromHex("3102")));
  EXPECT_FALSE(EncryptFrame(FrameCodec::kVp8, kKey, CountingIv(), 0, FromHex("1002009d012a4001f0")));
  EXPECT_FALSE(EncryptFrame(FrameCodec::kAudio, kKey, CountingIv(), 0, Bytes{}));
  // Too short, or an IV length other than 12.
  auto good = *EncryptFrame(FrameCodec::kVp9, kKey, CountingIv(), 0, FromHex("01"));
  EXPECT_TRUE(ParseEncryptedFrame(FrameCodec::kVp9, good));
  Bytes bad_length = good;
  bad_length[bad_length.size() - 2] = 16;
  EXPECT_FALSE(ParseEncryptedFrame(FrameCodec::kVp9, bad_length));
  EXPECT_FALSE(ParseEncryptedFrame(FrameCodec::kVp9, Bytes(good.end() - kSuffixLength + 1, good.end())));
  EXPECT_FALSE(ParseEncryptedFrame(FrameCodec::kAudio, Bytes{}));
  // A frame sent in the clear does not open.
  auto clear = ParseEncryptedFrame(FrameCodec::kVp8, Bytes(80, 0x31));
  if (clear) {
    EXPECT_FALSE(OpenFrame(*clear, kKey));
  }
}

TEST(FrameCryptoFormat, EveryChangedByteIsRejected) {
  for (FrameCodec codec : {FrameCodec::kVp8, FrameCodec::kH264, FrameCodec::kAudio}) {
    const Bytes frame = codec == FrameCodec::kH264 ? FromHex(kH264) : FromHex("1002009d012a4001f000" "68656c6c6f");
    const Bytes encrypted = *EncryptFrame(codec, kKey, CountingIv(), 7, frame);
    for (size_t i = 0; i < encrypted.size(); ++i) {
      for (uint8_t flip : {0x01, 0x80}) {
        Bytes changed = encrypted;
        changed[i] ^= flip;
        auto parsed = ParseEncryptedFrame(codec, changed);
        if (!parsed) continue;
        auto opened = OpenFrame(*parsed, kKey);
        // The only change that still opens is one that escaping undoes (H.264 03 bytes); it must give
        // the original frame back.
        if (opened) {
          EXPECT_EQ(ToHex(*opened), ToHex(*OpenFrame(*ParseEncryptedFrame(codec, encrypted), kKey))) << i;
        }
      }
    }
  }
}

TEST(FrameCryptoFormat, H264EscapingLeavesNoStartCodeAndNoTrailingZero) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"00", "0003"},
      {"0000", "000003"},
      {"000000", "00000300"  "03"},
      {"000001", "00000301"},
      {"000003", "00000303"},
      {"000004", "000004"},
      {"0c00", "0c0003"},
      {"00000000", "0000030000" "03"},
  };
  for (const auto& [plain, escaped] : table) {
    EXPECT_EQ(ToHex(EscapeH264(FromHex(plain))), escaped) << plain;
    EXPECT_EQ(ToHex(UnescapeH264(FromHex(escaped))), plain) << escaped;
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes data(random() % 40);
    for (auto& b : data) b = random() % 3 == 0 ? static_cast<uint8_t>(random() % 5) : 0;
    // Ending as an encrypted frame's suffix does: the IV length, then a key index.
    data.push_back(0x0c);
    data.push_back(static_cast<uint8_t>(random() % 2 ? 0 : random() % 256));
    const Bytes escaped = EscapeH264(data);
    for (size_t i = 0; i + 2 < escaped.size(); ++i)
      ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << ToHex(escaped);
    ASSERT_TRUE(escaped.empty() || escaped.back() != 0);
    ASSERT_EQ(UnescapeH264(escaped), data) << ToHex(data);
  }
}

}  // namespace
}  // namespace lumeric::frame_crypto
