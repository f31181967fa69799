// The encryption hooks the room gives its data-track managers when an encryption option was given:
// both go through the room's encryption manager, with the data packet cryptor and its keys.
#pragma once

#include <memory>
#include <string>

#include "data/data_track/crypto.h"
#include "room/e2ee/manager.h"

namespace velmora::room {

// Encrypts each outgoing frame as `local_identity` with the key provider's latest key index; a result
// whose iv is not 12 bytes or whose key index is 256 or more counts as a failure.
std::shared_ptr<data_track::DataTrackEncryptionProvider> make_data_track_encryption_provider(
    std::shared_ptr<E2eeManager> manager, std::string local_identity);

// Decrypts each received frame with the sender's identity; what does not open is a failure.
std::shared_ptr<data_track::DataTrackDecryptionProvider> make_data_track_decryption_provider(
    std::shared_ptr<E2eeManager> manager);

}  // namespace velmora::room
