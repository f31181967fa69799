/*
 * Runs the publishing side of data tracks as one task that owns the track descriptors and takes
 * its inputs in order from a channel. A publish request gets a handle and a Pending descriptor and
 * goes out to the service; a successful answer makes it Active and starts a track task, which cuts
 * frames into packets for the same output channel. A watch state per track tells that task to
 * send, to drop frames or to end. Inputs are handled one at a time, so the handlers can change the
 * descriptors without a lock.
 */
#include "data/data_track/local/manager.h"

#include <algorithm>
#include <random>

#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/select.h"

namespace velmora::data_track {
namespace {

constexpr const char* kLocalManagerTarget = "velmora_datatrack::local::manager";

uint32_t random_u32() {
  // One generator per thread, seeded on its first use there, so concurrent callers share no state.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>{}(generator);
}

std::string sid_text(const DataTrackInfo& info) { return info.current_sid().text(); }

}  // namespace

// Builds the text for the input log. Result senders have nothing to show and appear as a fixed
// placeholder, and a confirmed track is cut down to its sid.
std::string debug_text(const LocalDataTrackInput& input) {
  return std::visit(
      runtime::Overloaded{
          [](const local_input::PublishRequest& r) {
            return "PublishRequest(PublishRequest { options: " + r.options.debug() + ", result_tx: Sender { .. } })";
          },
          [](const local_input::PublishCancelled& r) {
            return "PublishCancelled(PublishCancelled { handle: " + r.handle.debug() + " })";
          },
          [](const local_input::QueryPublished&) {
            return std::string("QueryPublished(QueryPublished { result_tx: Sender { .. } })");
          },
          [](const local_input::UnpublishRequest& r) {
            return "UnpublishRequest(UnpublishRequest { handle: " + r.handle.debug() + " })";
          },
          [](const local_input::SfuPublishResponse& r) {
            std::string result = r.result ? "Ok(DataTrackInfo { sid: " + r.result.value().current_sid().debug() + " })"
                                          : "Err(" + r.result.error().debug() + ")";
            return "SfuPublishResponse(SfuPublishResponse { handle: " + r.handle.debug() + ", result: " + result + " })";
          },
          [](const local_input::SfuUnpublishResponse& r) {
            return "SfuUnpublishResponse(SfuUnpublishResponse { handle: " + r.handle.debug() + " })";
          },
          [](const local_input::RepublishTracks&) { return std::string("RepublishTracks"); },
          [](const local_input::Shutdown&) { return std::string("Shutdown"); },
      },
      input);
}

runtime::Task<bool> LocalDataTrack::push(DataTrackFrame frame) const {
  auto refused = co_await frames_.send(std::move(frame));
  // True means only that the track task's channel took the frame. The frame can still be dropped
  // there, while the track is being republished or when packetizing fails.
  co_return !refused;
}

// --- packetizer and track task ---

DataTrackPacketizer::DataTrackPacketizer(Handle track_handle, std::shared_ptr<DataTrackEncryptionProvider> encryption,
                                         runtime::mpsc::Sender<LocalDataTrackOutput> output)
    : start_(runtime::Instant::now()),
      cutter_(track_handle, random_u32(), std::move(encryption)),
      output_(std::move(output)) {}

// Gives the cutter the time since this packetizer was made, so timestamps start near zero for each
// track. A failure costs this frame alone: it is logged, and the track goes on.
void DataTrackPacketizer::process(const DataTrackFrame& frame) {
  const auto elapsed = runtime::Instant::now().duration_since(start_);
  auto packets = cutter_.packetize(frame, static_cast<uint64_t>(elapsed.count()));
  if (!packets) {
    VX_DEBUG(kLocalManagerTarget, "Process failed: " + std::string(packets.error().text()));
    return;
  }
  if (packets.value().empty()) return;
  // Does not wait for room: when the output channel refuses, these packets are dropped, so a slow
  // transport does not hold up the track task.
  if (auto refused = output_.try_send(local_output::PacketsAvailable{std::move(packets).value()})) {
    VX_DEBUG(kLocalManagerTarget, "Cannot send packets to transport: " + std::string(refused->message()));
  }
}

runtime::Task<void> local_track_task(DataTrackPacketizer packetizer, runtime::mpsc::Receiver<DataTrackFrame> frames,
                                     runtime::watch::Receiver<PublishState> state, std::shared_ptr<DataTrackInfo> info) {
  VX_DEBUG(kLocalManagerTarget, "Track task started: sid=" + sid_text(*info));
  // Read before the loop, so a track unpublished before its task first ran ends without touching a
  // frame.
  PublishState cached = state.borrow_and_update();
  bool frames_open = true, state_open = true;
  // Closed frames alone do not end the task, as it still follows the state; a closed state channel
  // leaves the last known state in force. The loop ends on Unpublished or once both channels have
  // closed.
  while (cached != PublishState::Unpublished && (frames_open || state_open)) {
    enum : std::size_t { kStateChanged, kFrame };
    // A channel that has closed is taken out of the select by its flag, so the loop waits on the
    // other one instead of meeting the same closure again.
    auto r = co_await runtime::select(runtime::branch_if(state_open, state.changed()),
                                      runtime::branch_if(frames_open, frames.recv()));
    if (r.index() == kStateChanged) {
      if (r.get<kStateChanged>()) cached = state.borrow_and_update();
      else state_open = false;
    } else if (r.index() == kFrame) {
      auto& frame = r.get<kFrame>();
      if (!frame) frames_open = false;
      else if (cached != PublishState::Republishing) packetizer.process(*frame);
    }
  }
  VX_DEBUG(kLocalManagerTarget, "Track task ended: sid=" + sid_text(*info));
}

// --- input and output handles ---

LocalDataTrackManagerInput::~LocalDataTrackManagerInput() {
  // The manager holds a sender to its own channel, so dropping this one would not end the
  // manager's loop; it has to be told. The test covers a handle that no longer has a sender.
  if (tx_) (void)tx_->try_send(local_input::Shutdown{});
}

// Does not wait: when the channel refuses the input, the caller gets an error whose cause is the
// channel's message.
runtime::Outcome<void, Error> LocalDataTrackManagerInput::handle_input(LocalDataTrackInput input) const {
  if (auto refused = tx_->try_send(std::move(input))) {
    return runtime::Outcome<void, Error>::failure(Error{"Failed to handle input event", std::string(refused->message())});
  }
  return runtime::Outcome<void, Error>::success();
}

// --- the manager ---

LocalDataTrackManager::Parts LocalDataTrackManager::create(std::shared_ptr<DataTrackEncryptionProvider> encryption) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<LocalDataTrackInput>(kManagerChannelCapacity);
  auto [out_tx, out_rx] = runtime::mpsc::channel<LocalDataTrackOutput>(kManagerChannelCapacity);
  // Copies the sender, so it must come before the next statement moves in_tx into the manager.
  LocalDataTrackManagerInput input(in_tx);
  return Parts{LocalDataTrackManager(std::move(in_rx), std::move(in_tx), std::move(out_tx), std::move(encryption)),
               std::move(input), LocalDataTrackManagerOutput(std::move(out_rx))};
}

LocalDataTrackManager::LocalDataTrackManager(runtime::mpsc::Receiver<LocalDataTrackInput> rx,
                                             runtime::mpsc::Sender<LocalDataTrackInput> tx,
                                             runtime::mpsc::Sender<LocalDataTrackOutput> out,
                                             std::shared_ptr<DataTrackEncryptionProvider> encryption)
    : input_rx_(std::move(rx)), input_tx_(std::move(tx)), output_tx_(std::move(out)), encryption_(std::move(encryption)) {}

// Takes the manager by value so that the coroutine's frame owns it for as long as run() is going.
runtime::Task<void> LocalDataTrackManager::task(LocalDataTrackManager manager) { co_await manager.run(); }

runtime::Task<void> LocalDataTrackManager::send_output(LocalDataTrackOutput output) {
  (void)co_await output_tx_.send(std::move(output));  // a closed channel drops it
}

runtime::Task<void> LocalDataTrackManager::run() {
  VX_DEBUG(kLocalManagerTarget, "Task started");
  for (;;) {
    auto input = co_await input_rx_.recv();
    if (!input) break;  // not reached while the manager holds its own sender
    VX_DEBUG(kLocalManagerTarget, "Input event: " + debug_text(*input));
    // A kind is handled here at once, or by the coroutine it leaves in `handling`, awaited next.
    std::optional<runtime::Task<void>> handling;
    // The visitor's result says whether to go on; only Shutdown gives false. The lambdas are not
    // coroutines, so they cannot await a handler themselves.
    const bool running = std::visit(
        runtime::Overloaded{
            [&](local_input::PublishRequest& r) {
              handling.emplace(on_publish_request(std::move(r)));
              return true;
            },
            [&](local_input::PublishCancelled& c) {
              // Nothing is sent to the service here. Should its answer to the publish still come,
              // on_sfu_publish_response finds no descriptor and asks for the track to be
              // unpublished.
              if (take(c.handle).empty()) VX_WARN(kLocalManagerTarget, "No descriptor for " + c.handle.text());
              return true;
            },
            [&](local_input::QueryPublished& q) {
              on_query(std::move(q));
              return true;
            },
            [&](local_input::UnpublishRequest& u) {
              handling.emplace(on_unpublish(u.handle, true));
              return true;
            },
            [&](local_input::SfuPublishResponse& p) {
              handling.emplace(on_sfu_publish_response(std::move(p)));
              return true;
            },
            [&](local_input::SfuUnpublishResponse& u) {
              handling.emplace(on_unpublish(u.handle, false));
              return true;
            },
            [&](local_input::RepublishTracks&) {
              handling.emplace(on_republish());
              return true;
            },
            [](local_input::Shutdown&) { return false; },
        },
        *input);
    if (!running) break;
    // Finished before the next input is received. on_republish empties the descriptor map while it
    // awaits, so an overlapping handler would miss live tracks.
    if (handling) co_await std::move(*handling);
  }
  co_await on_shutdown();
  VX_DEBUG(kLocalManagerTarget, "Task ended");
}

runtime::Task<void> LocalDataTrackManager::on_publish_request(local_input::PublishRequest request) {
  auto fail = [&](PublishError error) { (void)request.result_tx.send(PublishResult::failure(std::move(error))); };
  // Comes before the handle is assigned, so a request with a bad schema uses up no number.
  if (auto schema_error = check_schema(request.options.frame_encoding, request.options.schema)) {
    PublishError e;
    e.kind = PublishError::Kind::InvalidSchema;
    e.schema_error = *schema_error;
    fail(e);
    co_return;
  }
  // Tested before the increment, because the 16-bit handle after 65535 would be 0, which is
  // reserved. The counter only goes up, so handles of unpublished tracks are not given out again
  // and the limit counts publishes, not live tracks.
  if (last_handle_ == 0xFFFF) {
    fail(PublishError{PublishError::Kind::LimitReached, {}, {}});
    co_return;
  }
  const Handle handle = Handle::from_u16(++last_handle_).value();
  if (descriptors_.count(handle)) {
    fail(PublishError{PublishError::Kind::Internal, {}, Error{"Descriptor for handle already exists", {}}});
    co_return;
  }
  auto [sfu_tx, sfu_rx] = runtime::oneshot::channel<PublishResult>();
  // Stored before the request goes out, so the service's answer finds it.
  descriptors_.emplace(handle, Pending{std::move(sfu_tx)});
  // The task gets a weak sender, so that waiting for an answer does not keep the manager's input
  // channel open.
  runtime::spawn(publish_cancel_task(handle, std::move(request.result_tx), std::move(sfu_rx), input_tx_->downgrade()));
  LocalDataTrackOutput output = local_output::SfuPublishRequest{handle, request.options.name, request.options.frame_encoding,
                                                       request.options.schema, encryption_ != nullptr};
  co_await send_output(std::move(output));
}

// Stands between the manager and the publisher: it passes the service's result on, or, if the
// publisher goes away first, sends PublishCancelled so that the manager drops the descriptor.
runtime::Task<void> LocalDataTrackManager::publish_cancel_task(Handle handle,
                                                               runtime::oneshot::Sender<PublishResult> result_tx,
                                                               runtime::oneshot::Receiver<PublishResult> sfu_result,
                                                               runtime::mpsc::WeakSender<LocalDataTrackInput> input) {
  enum : std::size_t { kAnswered, kPublisherGone };
  auto r = co_await runtime::select(sfu_result.recv(), result_tx.closed());
  if (r.index() == kAnswered) {
    if (auto& outcome = r.get<kAnswered>()) {
      (void)result_tx.send(std::move(*outcome));  // a publisher that has gone drops the track
      co_return;
    }
    co_await result_tx.closed();  // the one-shot closed without a value: only the publisher's end is left
  }
  // The upgrade fails when the channel's senders are gone, and then there is no descriptor left to
  // cancel.
  if (auto strong = input.upgrade()) (void)strong->try_send(local_input::PublishCancelled{handle});
}

// Makes a confirmed track live. The descriptor, the track task and the returned LocalDataTrack
// share one info record, so a sid replaced later reaches all three.
LocalDataTrack LocalDataTrackManager::spawn_track_task(DataTrackInfo info) {
  auto shared = std::make_shared<DataTrackInfo>(std::move(info));
  // Gets its own copy of the output sender, so packets go straight to the output and not through
  // the manager's loop.
  DataTrackPacketizer packetizer(shared->pub_handle, encryption_, output_tx_);
  auto [frame_tx, frame_rx] = runtime::mpsc::channel<DataTrackFrame>(kFrameChannelCapacity);
  auto [state_tx, state_rx] = runtime::watch::channel<PublishState>(PublishState::Published);
  auto task = runtime::spawn(local_track_task(std::move(packetizer), std::move(frame_rx), std::move(state_rx), shared));
  const Handle handle = shared->pub_handle;
  descriptors_.insert_or_assign(handle, Active{shared, std::move(state_tx), std::move(task)});
  return LocalDataTrack(shared, std::move(frame_tx));
}

runtime::Task<void> LocalDataTrackManager::on_sfu_publish_response(local_input::SfuPublishResponse response) {
  // Removes the descriptor from the map, so a branch that keeps the track has to insert it again.
  auto node = take(response.handle);
  if (node.empty()) {
    // The publish was cancelled or unpublished while the service was still working on it, so the
    // service is asked to drop the track.
    LocalDataTrackOutput output = local_output::SfuUnpublishRequest{response.handle};
    co_await send_output(std::move(output));
    co_return;
  }
  if (auto* pending = std::get_if<Pending>(&node.mapped())) {
    if (pending->sfu_result.is_closed()) co_return;
    if (response.result) {
      auto track = spawn_track_task(std::move(response.result).value());
      (void)pending->sfu_result.send(PublishResult::success(std::move(track)));
    } else {
      (void)pending->sfu_result.send(PublishResult::failure(response.result.error()));
    }
    co_return;
  }
  auto& active = std::get<Active>(node.mapped());
  if (active.state.borrow() == PublishState::Republishing) {
    if (response.result) {
      VX_DEBUG(kLocalManagerTarget, "Track " + response.handle.text() + " republished");
      // The sid is replaced before the state turns to Published, so whoever sees the new state
      // also finds the new sid.
      active.info->sid->set(response.result.value().current_sid());
      active.state.send_replace(PublishState::Published);
      descriptors_.insert(std::move(node));
    } else {
      VX_WARN(kLocalManagerTarget, "Republish failed for track " + response.handle.text());
      // The track's task ends rather than staying in its last state with no one to end it.
      active.state.send_replace(PublishState::Unpublished);
    }
    co_return;
  }
  // A repeated confirmation for an active track keeps its descriptor.
  VX_WARN(kLocalManagerTarget, "Track " + response.handle.text() + " already active");
  descriptors_.insert(std::move(node));
}

// Serves both directions: a local request tells the service, while the service's own notice passes
// false and is not echoed back. An active track's task ends through its state and is not waited
// for. With tell_service set, the request goes out even if the handle has no descriptor.
runtime::Task<void> LocalDataTrackManager::on_unpublish(Handle handle, bool tell_service) {
  if (auto node = take(handle); !node.empty()) {
    if (auto* active = std::get_if<Active>(&node.mapped())) {
      if (active->state.borrow() != PublishState::Unpublished) active->state.send_replace(PublishState::Unpublished);
    }
  }
  if (tell_service) {
    LocalDataTrackOutput output = local_output::SfuUnpublishRequest{handle};
    co_await send_output(std::move(output));
  }
}

void LocalDataTrackManager::on_query(local_input::QueryPublished query) {
  std::vector<std::shared_ptr<DataTrackInfo>> infos;
  for (auto& [handle, descriptor] : descriptors_) {
    // Pending tracks are left out, as they have no confirmed record yet.
    if (auto* active = std::get_if<Active>(&descriptor)) infos.push_back(active->info);
  }
  // Gives the caller ascending handles, whatever order the map yields.
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a->pub_handle < b->pub_handle; });
  (void)query.result_tx.send(std::move(infos));
}

// Answers a waiting publisher with Disconnected and returns null, or returns the active part. The
// pointer refers into the descriptor passed in and is valid only as long as that is.
LocalDataTrackManager::Active* LocalDataTrackManager::settle_pending(Descriptor& descriptor) {
  return std::visit(
      runtime::Overloaded{
          [](Pending& pending) -> Active* {
            (void)pending.sfu_result.send(PublishResult::failure(PublishError{PublishError::Kind::Disconnected, {}, {}}));
            return nullptr;
          },
          [](Active& active) { return &active; },
      },
      descriptor);
}

runtime::Task<void> LocalDataTrackManager::on_republish() {
  // The map is emptied and refilled with the active tracks alone; pending ones have been answered
  // and must not return.
  auto old = std::exchange(descriptors_, {});
  for (auto& [handle, descriptor] : old) {
    Active* active = settle_pending(descriptor);
    if (!active) continue;
    // Set before the request goes out, so the track task drops frames until the answer comes, and
    // on_sfu_publish_response can tell a republish from a repeated confirmation.
    active->state.send_replace(PublishState::Republishing);
    const auto& info = *active->info;
    LocalDataTrackOutput output =
        local_output::SfuPublishRequest{info.pub_handle, info.name, info.frame_encoding, info.schema, info.uses_e2ee};
    co_await send_output(std::move(output));
    // Inserting after the send is early enough, since the answer is not handled until this
    // coroutine has finished.
    descriptors_.insert_or_assign(handle, std::move(*active));
  }
}

runtime::Task<void> LocalDataTrackManager::on_shutdown() {
  auto old = std::exchange(descriptors_, {});
  for (auto& [handle, descriptor] : old) {
    Active* active = settle_pending(descriptor);
    if (!active) continue;
    // Must precede the join: without it a track task could go on waiting for frames or a new
    // state, and the join would not return.
    active->state.send_replace(PublishState::Unpublished);
    (void)co_await active->task.join();
  }
  // Releases the manager's own sender once the track tasks have ended.
  input_tx_.reset();
}

}  // namespace velmora::data_track
