// The keys of end-to-end encryption: one key ring per participant (or one ring shared by all), each
// slot holding key material and the AES keys derived from it, ratcheted forward with HKDF; and the
// trailer that marks frames the service injected itself. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/crypto/frame_crypto_format.h"
#include "lumeric/base/ref_count.h"

namespace lumeric {

struct KeyProviderOptions {
  // One key ring for every participant (set with the shared-key methods).
  bool shared_key = false;
  // The salt of key derivation and ratcheting.
  std::vector<uint8_t> ratchet_salt;
  // How many ratchet steps a receiver tries when a key does not open a frame; one that does replaces
  // the key in its slot.
  int ratchet_window_size = 0;
  // Slots per ring, 1 to 256.
  int key_ring_size = 16;
};

// One participant's key ring.
class ParticipantKeyHandler : public RefCountInterface {
 public:
  // A slot's material and the two AES keys derived from it.
  struct KeySet {
    std::vector<uint8_t> material;
    std::vector<uint8_t> key_128;
    std::vector<uint8_t> key_256;
    const std::vector<uint8_t>& key(frame_crypto::Algorithm a) const {
      return a == frame_crypto::Algorithm::kAesGcm256 ? key_256 : key_128;
    }
  };

  bool SetKey(int index, std::vector<uint8_t> material);
  // The new material, or empty when the slot is empty.
  std::vector<uint8_t> RatchetKey(int index);
  // A copy; none for an empty slot or an index outside the ring.
  std::optional<KeySet> GetKeySet(int index) const;
  // The slot set last.
  int current_key_index() const;

  // Opens with the slot's key; when that fails, tries up to the ratchet window's steps and keeps the
  // first that opens. Nothing when the slot is empty.
  enum class OpenResult { kOpened, kOpenedAfterRatchet, kFailed, kMissingKey };
  OpenResult Open(int index, frame_crypto::Algorithm algorithm,
                  const std::function<bool(const std::vector<uint8_t>& key)>& try_key);

 protected:
  explicit ParticipantKeyHandler(const KeyProviderOptions& options)
      : options_(options), ring_(static_cast<size_t>(options.key_ring_size)) {}
  friend class KeyProvider;

 private:
  static KeySet Make(const KeyProviderOptions& options, std::vector<uint8_t> material);
  const KeyProviderOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::optional<KeySet>> ring_;
  int current_key_index_ = 0;
};

class KeyProvider : public RefCountInterface {
 public:
  // Options outside their ranges are brought into them.
  static scoped_refptr<KeyProvider> Create(KeyProviderOptions options);

  const KeyProviderOptions& options() const { return options_; }

  // False for an index outside the ring or empty material.
  bool SetSharedKey(int index, std::vector<uint8_t> material);
  std::vector<uint8_t> RatchetSharedKey(int index);
  std::vector<uint8_t> ExportSharedKey(int index) const;
  bool SetKey(const std::string& participant_id, int index, std::vector<uint8_t> material);
  std::vector<uint8_t> RatchetKey(const std::string& participant_id, int index);
  std::vector<uint8_t> ExportKey(const std::string& participant_id, int index) const;

  // The ring of a participant (the shared ring when keys are shared); null when none was set.
  scoped_refptr<ParticipantKeyHandler> GetKey(const std::string& participant_id) const;

  void SetSifTrailer(std::vector<uint8_t> trailer);
  std::vector<uint8_t> GetSifTrailer() const;

 protected:
  explicit KeyProvider(KeyProviderOptions options) : options_(std::move(options)) {}

 private:
  scoped_refptr<ParticipantKeyHandler> Ring(const std::string& participant_id, bool create);
  const KeyProviderOptions options_;
  mutable std::mutex mutex_;
  scoped_refptr<ParticipantKeyHandler> shared_;
  std::map<std::string, scoped_refptr<ParticipantKeyHandler>> rings_;
  std::vector<uint8_t> sif_trailer_;
};

}  // namespace lumeric
