/*
 * Stores key material in rings of numbered slots and derives the AES keys when material is set or
 * ratcheted, so that ordinary lookups need no derivation. KeyProvider finds or creates the ring,
 * and ParticipantKeyHandler does the work on its slots. Each has its own mutex: the provider's
 * covers the map, the shared ring pointer and the trailer, and is released before a ring's is
 * taken. Rings are reference counted, so a caller can go on using one after the provider's lock is
 * gone.
 */
#include "lumeric/api/crypto/key_provider.h"

#include <algorithm>

namespace lumeric {

ParticipantKeyHandler::KeySet ParticipantKeyHandler::Make(const KeyProviderOptions& options,
                                                          std::vector<uint8_t> material) {
  // Both sizes are derived up front, so one slot serves either algorithm. The material is moved
  // last because both derivations read it.
  KeySet set;
  set.key_128 = frame_crypto::DeriveKey(frame_crypto::Algorithm::kAesGcm128, material, options.ratchet_salt);
  set.key_256 = frame_crypto::DeriveKey(frame_crypto::Algorithm::kAesGcm256, material, options.ratchet_salt);
  set.material = std::move(material);
  return set;
}

bool ParticipantKeyHandler::SetKey(int index, std::vector<uint8_t> material) {
  if (index < 0 || static_cast<size_t>(index) >= ring_.size() || material.empty()) return false;
  // Derived before the lock is taken, so frames being opened do not wait for it. The range check
  // above needs no lock either, since the ring keeps the size it was constructed with.
  KeySet set = Make(options_, std::move(material));
  std::lock_guard lock(mutex_);
  ring_[static_cast<size_t>(index)] = std::move(set);
  // Setting a key also selects it for sending: after SetKey(3, ...) the next encrypted frame uses
  // slot 3.
  current_key_index_ = index;
  return true;
}

std::vector<uint8_t> ParticipantKeyHandler::RatchetKey(int index) {
  if (index < 0 || static_cast<size_t>(index) >= ring_.size()) return {};
  // Held from reading the old material to storing the new, so two concurrent calls advance the
  // slot two steps instead of both producing the same one. The current index does not change.
  std::lock_guard lock(mutex_);
  auto& slot = ring_[static_cast<size_t>(index)];
  if (!slot) return {};
  slot = Make(options_, frame_crypto::RatchetMaterial(slot->material, options_.ratchet_salt));
  return slot->material;
}

std::optional<ParticipantKeyHandler::KeySet> ParticipantKeyHandler::GetKeySet(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= ring_.size()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return ring_[static_cast<size_t>(index)];
}

int ParticipantKeyHandler::current_key_index() const {
  std::lock_guard lock(mutex_);
  return current_key_index_;
}

ParticipantKeyHandler::OpenResult ParticipantKeyHandler::Open(
    int index, frame_crypto::Algorithm algorithm, const std::function<bool(const std::vector<uint8_t>& key)>& try_key) {
  if (index < 0 || static_cast<size_t>(index) >= ring_.size()) return OpenResult::kMissingKey;
  std::lock_guard lock(mutex_);
  auto& slot = ring_[static_cast<size_t>(index)];
  if (!slot) return OpenResult::kMissingKey;
  if (try_key(slot->key(algorithm))) return OpenResult::kOpened;
  // Works on a copy, so a failed search leaves the slot as it was. With a window of 4 and a sender
  // 3 steps ahead, the stored key and steps 1 and 2 fail, step 3 opens and is stored; a sender 5
  // steps ahead gives kFailed. Once a step is stored, the window counts from there and the earlier
  // key is gone from the slot.
  std::vector<uint8_t> material = slot->material;
  for (int step = 0; step < options_.ratchet_window_size; ++step) {
    material = frame_crypto::RatchetMaterial(material, options_.ratchet_salt);
    KeySet next = Make(options_, material);
    if (try_key(next.key(algorithm))) {
      slot = std::move(next);
      return OpenResult::kOpenedAfterRatchet;
    }
  }
  return OpenResult::kFailed;
}

scoped_refptr<KeyProvider> KeyProvider::Create(KeyProviderOptions options) {
  // A size of 0 becomes 1 and 1000 becomes 256. The upper bound keeps every index within the
  // single byte that a frame carries, and the lower one keeps the cast to size_t in the ring's
  // constructor from turning a negative size into a huge one.
  options.key_ring_size = std::clamp(options.key_ring_size, 1, 256);
  options.ratchet_window_size = std::clamp(options.ratchet_window_size, 0, 256);
  return make_ref_counted<KeyProvider>(std::move(options));
}

// Lookup and insertion share one lock, so two threads asking for a new participant get the same
// ring.
scoped_refptr<ParticipantKeyHandler> KeyProvider::Ring(const std::string& participant_id, bool create) {
  std::lock_guard lock(mutex_);
  auto it = rings_.find(participant_id);
  if (it != rings_.end()) return it->second;
  if (!create) return nullptr;
  scoped_refptr<ParticipantKeyHandler> ring(new RefCountedObject<ParticipantKeyHandler>(options_));
  rings_.emplace(participant_id, ring);
  return ring;
}

bool KeyProvider::SetSharedKey(int index, std::vector<uint8_t> material) {
  scoped_refptr<ParticipantKeyHandler> ring;
  {
    std::lock_guard lock(mutex_);
    if (!shared_) shared_ = scoped_refptr<ParticipantKeyHandler>(new RefCountedObject<ParticipantKeyHandler>(options_));
    ring = shared_;
  }
  return ring->SetKey(index, std::move(material));
}

std::vector<uint8_t> KeyProvider::RatchetSharedKey(int index) {
  scoped_refptr<ParticipantKeyHandler> ring;
  {
    std::lock_guard lock(mutex_);
    ring = shared_;
  }
  return ring ? ring->RatchetKey(index) : std::vector<uint8_t>{};
}

std::vector<uint8_t> KeyProvider::ExportSharedKey(int index) const {
  scoped_refptr<ParticipantKeyHandler> ring;
  {
    std::lock_guard lock(mutex_);
    ring = shared_;
  }
  auto set = ring ? ring->GetKeySet(index) : std::nullopt;
  return set ? set->material : std::vector<uint8_t>{};
}

bool KeyProvider::SetKey(const std::string& participant_id, int index, std::vector<uint8_t> material) {
  // The ring is created before the index and material are checked, so a refused key can leave an
  // empty ring behind. A ring from GetKey therefore does not prove that a key exists.
  return Ring(participant_id, true)->SetKey(index, std::move(material));
}

std::vector<uint8_t> KeyProvider::RatchetKey(const std::string& participant_id, int index) {
  auto ring = Ring(participant_id, false);
  return ring ? ring->RatchetKey(index) : std::vector<uint8_t>{};
}

std::vector<uint8_t> KeyProvider::ExportKey(const std::string& participant_id, int index) const {
  scoped_refptr<ParticipantKeyHandler> ring;
  {
    std::lock_guard lock(mutex_);
    auto it = rings_.find(participant_id);
    if (it != rings_.end()) ring = it->second;
  }
  auto set = ring ? ring->GetKeySet(index) : std::nullopt;
  return set ? set->material : std::vector<uint8_t>{};
}

scoped_refptr<ParticipantKeyHandler> KeyProvider::GetKey(const std::string& participant_id) const {
  std::lock_guard lock(mutex_);
  // In shared mode the participant's own ring is ignored, and the result is null until
  // SetSharedKey is first called. As all participants then use one ring, a ratchet caused by one
  // sender's frames moves the slot for everyone.
  if (options_.shared_key) return shared_;
  auto it = rings_.find(participant_id);
  return it != rings_.end() ? it->second : nullptr;
}

// An empty trailer turns off the receiver's check for injected frames.
void KeyProvider::SetSifTrailer(std::vector<uint8_t> trailer) {
  std::lock_guard lock(mutex_);
  sif_trailer_ = std::move(trailer);
}

std::vector<uint8_t> KeyProvider::GetSifTrailer() const {
  std::lock_guard lock(mutex_);
  return sif_trailer_;
}

}  // namespace lumeric
