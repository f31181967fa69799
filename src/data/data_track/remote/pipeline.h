// The receive pipeline of one subscribed remote track: reassembly, decryption, and the frames that come out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "data/data_track/crypto.h"
#include "data/data_track/remote/depacketizer.h"

namespace velmora::data_track {

class DataTrackPipeline {
 public:
  // `decryption` is given only for a track whose frames are end-to-end encrypted.
  DataTrackPipeline(PipelineOptionsCell options, std::shared_ptr<DataTrackDecryptionProvider> decryption,
                    std::string publisher_identity);

  // One received packet in; the finished (and decrypted) frame, if this packet finished one. Drops are
  // logged.
  std::optional<DataTrackFrame> process(DataTrackPacket packet);

 private:
  Depacketizer depacketizer_;
  std::shared_ptr<DataTrackDecryptionProvider> decryption_;
  std::string publisher_identity_;
};

}  // namespace velmora::data_track
