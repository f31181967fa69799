// The form of the room's two encryption options (`e2ee` and `encryption`): the key provider and the
// encryption type. An absent option is a state of its own, not an encryption type.
#pragma once

#include "protocol/messages/enums.h"
#include "webrtc/native/frame_cryptor.h"

namespace velmora::room {

using velmora_protocol::EncryptionType;

struct E2eeOptions {
  webrtc::KeyProvider
      key_provider;  // a shared handle: clones share the native key provider and the latest key index
  EncryptionType encryption_type = EncryptionType::Gcm;
};

}  // namespace velmora::room
