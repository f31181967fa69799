/*
 * Encrypts and authenticates RTP and RTCP packets in place, and reverses this on receipt, through
 * one libsrtp session per object. Create turns a profile and key into a libsrtp policy and hands
 * the resulting session to the object, which frees it on destruction. The four packet methods
 * check a minimum header size, then go through Transform, which manages buffer room and holds the
 * object's mutex around the libsrtp call.
 */
#include "lumeric/transport/srtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>

#include "lumeric/base/logging.h"

namespace lumeric::transport {
namespace {

// The function-local static runs srtp_init once, even with concurrent callers. A failure is
// remembered too, so later Create calls return null without a retry.
bool InitOnce() {
  static const bool ok = [] {
    const srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      LUM_LOG(LS_ERROR) << "SRTP: srtp_init failed: " << static_cast<int>(status);
    }
    return status == srtp_err_status_ok;
  }();
  return ok;
}

srtp_t Session(void* s) { return static_cast<srtp_t>(s); }

}  // namespace

std::unique_ptr<SrtpSession> SrtpSession::Create(SrtpProfile profile,
                                                 const std::vector<uint8_t>& key,
                                                 Direction direction) {
  if (!InitOnce()) return nullptr;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  size_t expected = 0;
  switch (profile) {
    case SrtpProfile::kAes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      // 16 key bytes + 14 salt bytes = 30; the GCM case takes a 12-byte salt, so 28.
      expected = SRTP_AES_128_KEY_LEN + SRTP_SALT_LEN;
      break;
    case SrtpProfile::kAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      expected = SRTP_AES_128_KEY_LEN + SRTP_AEAD_SALT_LEN;
      break;
    case SrtpProfile::kNone:
      return nullptr;
  }
  // libsrtp gets only a pointer without a length, so a short key would be read past its end.
  if (key.size() != expected) return nullptr;
  // policy.key is a non-const pointer; the copy must outlive srtp_create.
  std::vector<uint8_t> key_copy = key;
  policy.key = key_copy.data();
  policy.ssrc.type =
      direction == Direction::kOutbound ? ssrc_any_outbound : ssrc_any_inbound;
  // RTP replay window: with 5000 as the highest index received, 3977 is the oldest still accepted.
  policy.window_size = 1024;
  // Retransmissions (NACK answered with the same packet) are protected again.
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  srtp_t session = nullptr;
  const srtp_err_status_t status = srtp_create(&session, &policy);
  if (status != srtp_err_status_ok) {
    LUM_LOG(LS_WARNING) << "SRTP: srtp_create failed: " << static_cast<int>(status);
    return nullptr;
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(session));
}

SrtpSession::~SrtpSession() { srtp_dealloc(Session(session_)); }

namespace {

template <typename Fn>
bool Transform(std::mutex& mutex, std::vector<uint8_t>& packet, size_t room, Fn&& fn) {
  if (packet.size() < 4 || packet.size() > 65535) return false;
  const size_t original = packet.size();
  // libsrtp appends the trailer behind the payload without knowing the capacity, so the room must
  // exist first.
  packet.resize(original + room);
  int len = static_cast<int>(original);
  srtp_err_status_t status;
  {
    std::lock_guard lock(mutex);
    status = fn(packet.data(), &len);
  }
  if (status != srtp_err_status_ok) {
    packet.resize(original);
    return false;
  }
  // For example, a 172-byte packet with a 10-byte tag ends at 182, whatever room was added.
  packet.resize(static_cast<size_t>(len));
  return true;
}

}  // namespace

bool SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return false;
  return Transform(mutex_, packet, SRTP_MAX_TRAILER_LEN, [this](uint8_t* data, int* len) {
    return srtp_protect(Session(session_), data, len);
  });
}

bool SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8) return false;
  // SRTCP also appends a 4-byte word with the encryption flag and packet index.
  return Transform(mutex_, packet, SRTP_MAX_TRAILER_LEN + 4, [this](uint8_t* data, int* len) {
    return srtp_protect_rtcp(Session(session_), data, len);
  });
}

bool SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return false;
  return Transform(mutex_, packet, 0, [this](uint8_t* data, int* len) {
    return srtp_unprotect(Session(session_), data, len);
  });
}

bool SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8) return false;
  return Transform(mutex_, packet, 0, [this](uint8_t* data, int* len) {
    return srtp_unprotect_rtcp(Session(session_), data, len);
  });
}

}  // namespace lumeric::transport
