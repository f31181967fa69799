// The subscriber side of data tracks: one task owns the table of the tracks other participants publish
// and serializes the service's publication updates, subscribing and unsubscribing, the subscriber
// handles the service assigns, pipeline options, every received packet, the resending of subscriptions
// and shutdown. Inputs come through a bounded channel (16); outputs (subscription updates for the signal
// client, added and removed publications for the room) leave through another (16). Each active
// subscription has a task that reassembles its frames and broadcasts them to the subscribers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data/data_track/crypto.h"
#include "data/data_track/info.h"
#include "data/data_track/remote/pipeline.h"
#include "runtime/broadcast.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace velmora::data_track {

struct DataTrackSubscribeOptions {
  uint64_t buffer_size = 16;
  // DataTrackSubscribeOptions { buffer_size: 16 }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug() const;
};

struct SubscribeError {
  enum class Kind { Disconnected, Internal };
  Kind kind = Kind::Internal;
  Error internal;
  std::string debug() const;
};

using FrameReceiver = runtime::broadcast::Receiver<DataTrackFrame>;
using SubscribeResult = runtime::Outcome<FrameReceiver, SubscribeError>;

namespace remote_input {
struct SubscribeRequest {
  DataTrackSid sid;
  DataTrackSubscribeOptions options;
  runtime::oneshot::Sender<SubscribeResult> result_tx;
};
struct UnsubscribeRequest {
  DataTrackSid sid;
};
struct SfuPublicationUpdates {
  PublicationUpdates updates;
};
struct SfuSubscriberHandles {
  std::unordered_map<Handle, DataTrackSid> mapping;
};
struct SetPipelineOptions {
  DataTrackSid sid;
  RemoteDataTrackPipelineOptions options;
};
struct PacketReceived {
  SharedBytes packet;
};
struct ResendSubscriptionUpdates {};
struct Shutdown {};
}  // namespace remote_input

using RemoteDataTrackInput =
    std::variant<remote_input::SubscribeRequest, remote_input::UnsubscribeRequest, remote_input::SfuPublicationUpdates,
                 remote_input::SfuSubscriberHandles, remote_input::SetPipelineOptions, remote_input::PacketReceived,
                 remote_input::ResendSubscriptionUpdates, remote_input::Shutdown>;
std::string debug_text(const RemoteDataTrackInput& input);

// A data track another participant publishes, as the room hands it to the application.
class RemoteDataTrack {
 public:
  RemoteDataTrack(std::shared_ptr<DataTrackInfo> info, std::shared_ptr<const std::string> publisher_identity,
                  runtime::watch::Receiver<bool> published, runtime::mpsc::WeakSender<RemoteDataTrackInput> manager)
      : info_(std::move(info)),
        publisher_identity_(std::move(publisher_identity)),
        published_(std::move(published)),
        manager_(std::move(manager)) {}

  const DataTrackInfo& info() const { return *info_; }
  const std::string& publisher_identity() const { return *publisher_identity_; }
  bool is_published() const { return published_.borrow(); }

  // Subscribes and waits for the service's handle; Disconnected when the manager has gone or went
  // without answering.
  runtime::Task<SubscribeResult> subscribe(DataTrackSubscribeOptions options) const;
  // Stores the pipeline options of the track; false when the manager has gone or refused the input.
  bool set_pipeline_options(RemoteDataTrackPipelineOptions options) const;

 private:
  std::shared_ptr<DataTrackInfo> info_;
  std::shared_ptr<const std::string> publisher_identity_;
  runtime::watch::Receiver<bool> published_;
  runtime::mpsc::WeakSender<RemoteDataTrackInput> manager_;
};

namespace remote_output {
struct SfuUpdateSubscription {
  DataTrackSid sid;
  bool subscribe = false;
};
struct PublicationAdded {
  RemoteDataTrack track;
};
struct PublicationRemoved {
  DataTrackSid sid;
};
}  // namespace remote_output

using RemoteDataTrackOutput = std::variant<remote_output::SfuUpdateSubscription, remote_output::PublicationAdded,
                                           remote_output::PublicationRemoved>;

inline constexpr std::size_t kRemoteChannelCapacity = 16;
// The most remote data track publications the manager holds (each takes about 200 bytes): far above
// the tracks of a real room. A further one is skipped with a warning; those held are kept.
inline constexpr std::size_t kMaxRemoteDataTracks = 20000;
inline constexpr std::size_t kPacketChannelCapacity = 16;

// What a subscription's task runs with.
struct RemoteTrackTaskInputs {
  std::shared_ptr<DataTrackInfo> info;
  std::shared_ptr<const std::string> publisher_identity;
  PipelineOptionsCell pipeline_options;
  std::shared_ptr<DataTrackDecryptionProvider> decryption;
  runtime::watch::Receiver<bool> published;
  runtime::broadcast::Sender<DataTrackFrame> frames;
  runtime::mpsc::Receiver<DataTrackPacket> packets;
  runtime::mpsc::Sender<RemoteDataTrackInput> manager;
};
runtime::Task<void> remote_track_task(RemoteTrackTaskInputs inputs);

// The room's handle on the manager: the input sender, the release guard and the output receiver.
// Releasing the last copy of the guard offers `Shutdown` without waiting.
class RemoteDataTrackManagerHandle {
 public:
  RemoteDataTrackManagerHandle(runtime::mpsc::Sender<RemoteDataTrackInput> tx,
                               runtime::mpsc::Receiver<RemoteDataTrackOutput> rx);

  // Offers the input without waiting; a full or closed channel loses it and fails with the context
  // "Failed to send input event".
  runtime::Outcome<void, Error> handle_input(RemoteDataTrackInput input) const;
  // The next output; nothing once the manager is gone and everything was taken.
  runtime::Task<std::optional<RemoteDataTrackOutput>> next_output() { return rx_.recv(); }
  // A sender for callers that wait for room.
  const runtime::mpsc::Sender<RemoteDataTrackInput>& sender() const { return tx_; }
  runtime::mpsc::Receiver<RemoteDataTrackOutput>& receiver() { return rx_; }

  // Shared by whoever must keep the manager running; the last release offers Shutdown.
  struct ReleaseGuard;
  std::shared_ptr<ReleaseGuard> guard() const { return guard_; }
  void release() { guard_.reset(); }

 private:
  runtime::mpsc::Sender<RemoteDataTrackInput> tx_;
  std::shared_ptr<ReleaseGuard> guard_;
  runtime::mpsc::Receiver<RemoteDataTrackOutput> rx_;
};

class RemoteDataTrackManager {
 public:
  struct Parts;
  static Parts create(std::shared_ptr<DataTrackDecryptionProvider> decryption);
  static runtime::Task<void> task(RemoteDataTrackManager manager);

  RemoteDataTrackManager(RemoteDataTrackManager&&) noexcept = default;

 private:
  struct Unsubscribed {};
  struct Pending {
    uint64_t buffer_size;
    std::vector<runtime::oneshot::Sender<SubscribeResult>> waiters;
  };
  struct Active {
    Handle handle;
    runtime::mpsc::Sender<DataTrackPacket> packets;
    runtime::broadcast::Sender<DataTrackFrame> frames;
    runtime::JoinHandle<void> task;
  };
  using SubscriptionState = std::variant<Unsubscribed, Pending, Active>;
  struct PublicationDescriptor {
    std::shared_ptr<DataTrackInfo> info;
    std::shared_ptr<const std::string> publisher_identity;
    runtime::watch::Sender<bool> published;
    PipelineOptionsCell pipeline_options;
    SubscriptionState subscription;
  };
  using Publications = std::unordered_map<DataTrackSid, PublicationDescriptor>;

  RemoteDataTrackManager(runtime::mpsc::Receiver<RemoteDataTrackInput> rx, runtime::mpsc::Sender<RemoteDataTrackInput> tx,
                         runtime::mpsc::Sender<RemoteDataTrackOutput> out,
                         std::shared_ptr<DataTrackDecryptionProvider> decryption);

  runtime::Task<void> run();
  runtime::Task<void> send_output(RemoteDataTrackOutput output);
  runtime::Task<void> on_publication_updates(PublicationUpdates updates);
  runtime::Task<void> on_subscribe(remote_input::SubscribeRequest request);
  runtime::Task<void> on_unsubscribe(const DataTrackSid& sid);
  void on_subscriber_handles(std::unordered_map<Handle, DataTrackSid> mapping);
  void set_pipeline_options(const DataTrackSid& sid, RemoteDataTrackPipelineOptions options);
  void on_packet(const SharedBytes& bytes);
  runtime::Task<void> on_resend();
  runtime::Task<void> on_shutdown();
  RemoteDataTrack make_track(const PublicationDescriptor& descriptor) const;

  runtime::mpsc::Receiver<RemoteDataTrackInput> input_rx_;
  std::optional<runtime::mpsc::Sender<RemoteDataTrackInput>> input_tx_;
  runtime::mpsc::Sender<RemoteDataTrackOutput> output_tx_;
  Publications publications_;
  std::unordered_map<Handle, DataTrackSid> subscriber_handles_;
  std::shared_ptr<DataTrackDecryptionProvider> decryption_;
};

struct RemoteDataTrackManager::Parts {
  RemoteDataTrackManager manager;
  RemoteDataTrackManagerHandle handle;
};

}  // namespace velmora::data_track
