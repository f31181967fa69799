// The publisher side of data tracks: one task owns the table of the local participant's tracks and
// serializes publish requests, the service's answers, unpublishing, republishing after a full restart
// and shutdown. Inputs come through a bounded channel (16), outputs leave through another (16) that the
// room drains: publish and unpublish requests for the signal client, and the packets of each frame for
// the "_data_track" channel. Each confirmed track has a task that packetizes its frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data/data_track/crypto.h"
#include "data/data_track/info.h"
#include "data/data_track/local/packetizer.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"

namespace velmora::data_track {

// What the manager tells a track's task: frames are sent, dropped while the service confirms the track
// again, or the task ends.
enum class PublishState { Published, Republishing, Unpublished };

// The publisher's handle on a confirmed track: its shared record and the way frames go in (16 frames
// wait at most). Dropping every copy ends the track task's frame input.
class LocalDataTrack {
 public:
  LocalDataTrack(std::shared_ptr<DataTrackInfo> info, runtime::mpsc::Sender<DataTrackFrame> frames)
      : info_(std::move(info)), frames_(std::move(frames)) {}

  const DataTrackInfo& info() const { return *info_; }
  std::shared_ptr<DataTrackInfo> shared_info() const { return info_; }
  // Offers a frame without waiting; false when 16 frames wait already or the track has ended.
  bool try_push(DataTrackFrame frame) const { return !frames_.try_send(std::move(frame)); }
  // Waits for room; false when the track has ended.
  runtime::Task<bool> push(DataTrackFrame frame) const;

 private:
  std::shared_ptr<DataTrackInfo> info_;
  runtime::mpsc::Sender<DataTrackFrame> frames_;
};

using PublishResult = runtime::Outcome<LocalDataTrack, PublishError>;
using SfuPublishResult = runtime::Outcome<DataTrackInfo, PublishError>;

namespace local_input {
struct PublishRequest {
  DataTrackOptions options;
  runtime::oneshot::Sender<PublishResult> result_tx;
};
struct PublishCancelled {
  Handle handle;
};
struct QueryPublished {
  runtime::oneshot::Sender<std::vector<std::shared_ptr<DataTrackInfo>>> result_tx;
};
struct UnpublishRequest {
  Handle handle;
};
struct SfuPublishResponse {
  Handle handle;
  SfuPublishResult result;
};
struct SfuUnpublishResponse {
  Handle handle;
};
struct RepublishTracks {};
struct Shutdown {};
}  // namespace local_input

using LocalDataTrackInput =
    std::variant<local_input::PublishRequest, local_input::PublishCancelled, local_input::QueryPublished,
                 local_input::UnpublishRequest, local_input::SfuPublishResponse, local_input::SfuUnpublishResponse,
                 local_input::RepublishTracks, local_input::Shutdown>;
std::string debug_text(const LocalDataTrackInput& input);

namespace local_output {
using SfuPublishRequest = data_track::SfuPublishRequest;
struct SfuUnpublishRequest {
  Handle handle;
};
// The serialized packets of one frame, in order.
struct PacketsAvailable {
  std::vector<std::vector<uint8_t>> packets;
};
}  // namespace local_output

using LocalDataTrackOutput =
    std::variant<local_output::SfuPublishRequest, local_output::SfuUnpublishRequest, local_output::PacketsAvailable>;

inline constexpr std::size_t kManagerChannelCapacity = 16;
inline constexpr std::size_t kFrameChannelCapacity = 16;

// The per-track packetizer with its clock and the manager's output.
class DataTrackPacketizer {
 public:
  DataTrackPacketizer(Handle track_handle, std::shared_ptr<DataTrackEncryptionProvider> encryption,
                      runtime::mpsc::Sender<LocalDataTrackOutput> output);
  // Packetizes one frame and offers its packets to the output without waiting; failures are logged.
  void process(const DataTrackFrame& frame);
  PacketCutter& cutter() { return cutter_; }

 private:
  runtime::Instant start_;
  PacketCutter cutter_;
  runtime::mpsc::Sender<LocalDataTrackOutput> output_;
};

runtime::Task<void> local_track_task(DataTrackPacketizer packetizer, runtime::mpsc::Receiver<DataTrackFrame> frames,
                                     runtime::watch::Receiver<PublishState> state, std::shared_ptr<DataTrackInfo> info);

// The room's end of the input channel. Releasing it offers `Shutdown` without waiting.
class LocalDataTrackManagerInput {
 public:
  explicit LocalDataTrackManagerInput(runtime::mpsc::Sender<LocalDataTrackInput> tx) : tx_(std::move(tx)) {}
  LocalDataTrackManagerInput(LocalDataTrackManagerInput&& other) noexcept : tx_(std::exchange(other.tx_, std::nullopt)) {}
  LocalDataTrackManagerInput& operator=(LocalDataTrackManagerInput&&) = delete;
  ~LocalDataTrackManagerInput();

  // Offers the input without waiting; a full or closed channel loses it and fails with the context
  // "Failed to handle input event".
  runtime::Outcome<void, Error> handle_input(LocalDataTrackInput input) const;
  // A sender for publishers that wait for room.
  const runtime::mpsc::Sender<LocalDataTrackInput>& sender() const { return *tx_; }

 private:
  std::optional<runtime::mpsc::Sender<LocalDataTrackInput>> tx_;
};

// The room's end of the output channel.
class LocalDataTrackManagerOutput {
 public:
  explicit LocalDataTrackManagerOutput(runtime::mpsc::Receiver<LocalDataTrackOutput> rx) : rx_(std::move(rx)) {}
  // The next output; nothing once the channel is closed and empty.
  runtime::Task<std::optional<LocalDataTrackOutput>> next_output() { return rx_.recv(); }
  runtime::mpsc::Receiver<LocalDataTrackOutput>& receiver() { return rx_; }

 private:
  runtime::mpsc::Receiver<LocalDataTrackOutput> rx_;
};

class LocalDataTrackManager {
 public:
  struct Parts;
  static Parts create(std::shared_ptr<DataTrackEncryptionProvider> encryption);
  // The manager's task body; runs until `Shutdown`.
  static runtime::Task<void> task(LocalDataTrackManager manager);

  LocalDataTrackManager(LocalDataTrackManager&&) noexcept = default;

 private:
  struct Pending {
    runtime::oneshot::Sender<PublishResult> sfu_result;
  };
  struct Active {
    std::shared_ptr<DataTrackInfo> info;
    runtime::watch::Sender<PublishState> state;
    runtime::JoinHandle<void> task;
  };
  using Descriptor = std::variant<Pending, Active>;

  LocalDataTrackManager(runtime::mpsc::Receiver<LocalDataTrackInput> rx, runtime::mpsc::Sender<LocalDataTrackInput> tx,
                        runtime::mpsc::Sender<LocalDataTrackOutput> out,
                        std::shared_ptr<DataTrackEncryptionProvider> encryption);

  runtime::Task<void> run();
  runtime::Task<void> send_output(LocalDataTrackOutput output);
  runtime::Task<void> on_publish_request(local_input::PublishRequest request);
  runtime::Task<void> on_sfu_publish_response(local_input::SfuPublishResponse response);
  runtime::Task<void> on_unpublish(Handle handle, bool tell_service);
  void on_query(local_input::QueryPublished query);
  runtime::Task<void> on_republish();
  runtime::Task<void> on_shutdown();
  // Fails a publication the service has not confirmed yet as Disconnected (nullptr), or gives the
  // active track.
  static Active* settle_pending(Descriptor& descriptor);
  LocalDataTrack spawn_track_task(DataTrackInfo info);
  using Node = std::unordered_map<Handle, Descriptor>::node_type;
  Node take(Handle handle) { return descriptors_.extract(handle); }

  static runtime::Task<void> publish_cancel_task(Handle handle, runtime::oneshot::Sender<PublishResult> result_tx,
                                                 runtime::oneshot::Receiver<PublishResult> sfu_result,
                                                 runtime::mpsc::WeakSender<LocalDataTrackInput> input);

  runtime::mpsc::Receiver<LocalDataTrackInput> input_rx_;
  std::optional<runtime::mpsc::Sender<LocalDataTrackInput>> input_tx_;
  runtime::mpsc::Sender<LocalDataTrackOutput> output_tx_;
  std::unordered_map<Handle, Descriptor> descriptors_;
  std::shared_ptr<DataTrackEncryptionProvider> encryption_;
  uint16_t last_handle_ = 0;
};

struct LocalDataTrackManager::Parts {
  LocalDataTrackManager manager;
  LocalDataTrackManagerInput input;
  LocalDataTrackManagerOutput output;
};

}  // namespace velmora::data_track
