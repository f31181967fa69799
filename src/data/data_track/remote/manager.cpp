/*
 * Subscribes to the data tracks of other participants and turns their packets into frames for the
 * application. A single coroutine, run(), takes inputs one at a time and alone touches the
 * publication table and the handle map, so neither has a lock. A publication goes from
 * Unsubscribed to Pending when someone subscribes, and to Active when a handle mapping names it;
 * on_packet then routes packets by handle to that track's own task, which broadcasts finished
 * frames. The manager and the tasks share the track info, the pipeline options cell and a
 * published flag. That flag must turn false before a publication is let go or its task is joined,
 * because the task ends on it.
 */
#include "data/data_track/remote/manager.h"

#include <limits>
#include <set>

#include "data/data_track/packet/packet.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/select.h"

namespace velmora::data_track {
namespace {

constexpr const char* kTarget = "velmora_datatrack::remote::manager";

SubscribeResult subscribe_error(SubscribeError::Kind kind, std::string message = {}) {
  SubscribeError e;
  e.kind = kind;
  e.internal = Error{std::move(message)};
  return SubscribeResult::failure(std::move(e));
}

// Decides whether a listed track with a new SID is one already held. The SID is left out because
// it is what changed, and the handle because the caller has matched it already.
bool same_publication(const DataTrackInfo& a, const DataTrackInfo& b) {
  return a.name == b.name && a.uses_e2ee == b.uses_e2ee && same_schema(a.schema, b.schema) &&
         a.frame_encoding == b.frame_encoding;
}

// Completes once the flag reads false or its sender is gone.
runtime::Task<void> until_unpublished(runtime::watch::Receiver<bool>& published) {
  // The flag is read again after every change, so a change that leaves it true does not end the
  // wait.
  while (published.borrow_and_update()) {
    const bool alive = co_await published.changed();
    if (!alive) co_return;
  }
}

}  // namespace

velmora_protocol::FmtResult DataTrackSubscribeOptions::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  return text::RecordWriter(sink, "DataTrackSubscribeOptions")
      .field("buffer_size", [&](velmora_protocol::TextSink& s) { return text::write_uint(s, buffer_size); })
      .finish();
}

std::string DataTrackSubscribeOptions::debug() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

// Only the Internal kind carries a message worth printing; the text of a Disconnected error is
// left out.
std::string SubscribeError::debug() const {
  if (kind == Kind::Disconnected) return "Disconnected";
  return "Internal(" + velmora_protocol::text::quoted_text(internal.text) + ")";
}

std::string debug_text(const RemoteDataTrackInput& input) {
  return std::visit(
      runtime::Overloaded{
          [](const remote_input::SubscribeRequest& r) {
            return "SubscribeRequest(SubscribeRequest { sid: " + r.sid.debug() + ", options: " + r.options.debug() +
                   ", result_tx: Sender { .. } })";
          },
          [](const remote_input::UnsubscribeRequest& r) {
            return "UnsubscribeRequest(UnsubscribeRequest { sid: " + r.sid.debug() + " })";
          },
          [](const remote_input::SfuPublicationUpdates& r) {
            std::string out = "SfuPublicationUpdates(SfuPublicationUpdates { updates: {";
            bool first = true;
            for (const auto& [identity, infos] : r.updates) {
              out += (first ? "" : ", ") + velmora_protocol::text::quoted_text(identity) + ": [";
              // Each track is printed as its SID alone, without name, schema or encoding.
              for (std::size_t i = 0; i < infos.size(); ++i) out += (i ? ", " : "") + infos[i].current_sid().debug();
              out += "]";
              first = false;
            }
            return out + "} })";
          },
          [](const remote_input::SfuSubscriberHandles& r) {
            std::string out = "SfuSubscriberHandles(SfuSubscriberHandles { mapping: {";
            bool first = true;
            // The mapping is an unordered map, so the entries of one input may print in any order.
            for (const auto& [handle, sid] : r.mapping) {
              out += (first ? "" : ", ") + handle.debug() + ": " + sid.debug();
              first = false;
            }
            return out + "} })";
          },
          [](const remote_input::SetPipelineOptions& r) {
            return "SetPipelineOptions(SetPipelineOptions { sid: " + r.sid.debug() +
                   ", options: RemoteDataTrackPipelineOptions { max_partial_frames: " +
                   std::to_string(r.options.max_partial_frames) + " } })";
          },
          [](const remote_input::PacketReceived& r) {
            // A packet is logged by its size; its bytes stay out of the log.
            return "PacketReceived(" + std::to_string(r.packet.size()) + " bytes)";
          },
          [](const remote_input::ResendSubscriptionUpdates&) { return std::string("ResendSubscriptionUpdates"); },
          [](const remote_input::Shutdown&) { return std::string("Shutdown"); },
      },
      input);
}

// --- the application's track ---

runtime::Task<SubscribeResult> RemoteDataTrack::subscribe(DataTrackSubscribeOptions options) const {
  // The track holds a weak sender, so a track the application keeps does not hold the manager's
  // input channel open. The upgrade fails once no strong sender is left.
  auto manager = manager_.upgrade();
  if (!manager) co_return subscribe_error(SubscribeError::Kind::Disconnected);
  auto [tx, rx] = runtime::oneshot::channel<SubscribeResult>();
  // The SID is read from the shared info at the moment of the call. If the manager gives the track
  // a new SID while this request is queued, the old one is no longer in the table and the answer
  // is an Internal error.
  RemoteDataTrackInput request = remote_input::SubscribeRequest{info_->current_sid(), options, std::move(tx)};
  auto refused = co_await manager->send(std::move(request));
  if (refused) co_return subscribe_error(SubscribeError::Kind::Disconnected);
  // The wait below lasts until a handle mapping arrives, which may take long, so the strong sender
  // is given back first.
  manager.reset();
  auto answer = co_await rx.recv();
  // The result sender was destroyed without an answer. This happens, for example, when the
  // publication is removed while its subscription is still pending.
  if (!answer) co_return subscribe_error(SubscribeError::Kind::Disconnected);
  co_return std::move(*answer);
}

bool RemoteDataTrack::set_pipeline_options(RemoteDataTrackPipelineOptions options) const {
  auto manager = manager_.upgrade();
  if (!manager) return false;
  // try_send yields an error when it refuses, hence the negation. True means the input was queued,
  // not that it was applied: the manager ignores options for a SID it does not hold.
  return !manager->try_send(remote_input::SetPipelineOptions{info_->current_sid(), options});
}

// --- the subscription's task ---

runtime::Task<void> remote_track_task(RemoteTrackTaskInputs in) {
  VX_DEBUG(kTarget, "Track task started: name=" + in.info->name);
  // The pipeline receives the shared options cell rather than its present value, so a later change
  // of the options reaches a task that is already running.
  DataTrackPipeline pipeline(in.pipeline_options, in.decryption, *in.publisher_identity);
  // Goes false once the packet channel has closed. A closed channel would complete its branch at
  // once on every turn and make the loop spin, so the branch is then switched off and the task
  // waits for the other two events.
  bool packets_open = true;
  while (in.published.borrow_and_update()) {
    // The enumerators index the result of select and must stay in the order of its arguments.
    enum : std::size_t { kPublishedChanged, kSubscribersGone, kPacket };
    auto r = co_await runtime::select(in.published.changed(), in.frames.closed(),
                                      runtime::branch_if(packets_open, in.packets.recv()));
    if (r.index() == kPublishedChanged) {
      if (!r.get<kPublishedChanged>()) break;  // the manager sets the flag false before it lets go of it
      continue;
    }
    // This branch ends the task from the subscribers' side, while the published flag ends it from
    // the manager's side.
    if (r.index() == kSubscribersGone) {
      // The last subscriber let go. The request races the flag, so that a manager that stopped taking
      // inputs at shutdown (and set the flag false first) never waits on this task.
      RemoteDataTrackInput request = remote_input::UnsubscribeRequest{in.info->current_sid()};
      (void)co_await runtime::select(in.manager.send(std::move(request)), until_unpublished(in.published));
      break;
    }
    auto& packet = r.get<kPacket>();
    if (!packet) {
      packets_open = false;
      continue;
    }
    // Most calls may yield nothing: a frame appears only with the packet that completes it.
    if (auto frame = pipeline.process(std::move(*packet))) {
      // A failed send does not end the loop here; the branch that watches for closed subscribers
      // does that on a later turn and also tells the manager.
      if (in.frames.send(std::move(*frame))) {
        VX_DEBUG(kTarget, "Cannot send frame to subscribers: channel closed");
      }
    }
  }
  VX_DEBUG(kTarget, "Track task ended: name=" + in.info->name);
}

// --- the room's handle ---

struct RemoteDataTrackManagerHandle::ReleaseGuard {
  explicit ReleaseGuard(runtime::mpsc::Sender<RemoteDataTrackInput> sender) : tx(std::move(sender)) {}
  // A destructor cannot await, hence try_send rather than send.
  ~ReleaseGuard() { (void)tx.try_send(remote_input::Shutdown{}); }
  runtime::mpsc::Sender<RemoteDataTrackInput> tx;
};

// Members are initialized in the order of their declaration, tx_ before guard_. So tx_ takes its
// copy before tx is moved into the guard; declaring them the other way round would copy a sender
// already moved from.
RemoteDataTrackManagerHandle::RemoteDataTrackManagerHandle(runtime::mpsc::Sender<RemoteDataTrackInput> tx,
                                                           runtime::mpsc::Receiver<RemoteDataTrackOutput> rx)
    : tx_(tx), guard_(std::make_shared<ReleaseGuard>(std::move(tx))), rx_(std::move(rx)) {}

runtime::Outcome<void, Error> RemoteDataTrackManagerHandle::handle_input(RemoteDataTrackInput input) const {
  if (auto refused = tx_.try_send(std::move(input))) {
    return runtime::Outcome<void, Error>::failure(Error{"Failed to send input event", std::string(refused->message())});
  }
  return runtime::Outcome<void, Error>::success();
}

// --- the manager ---

RemoteDataTrackManager::Parts RemoteDataTrackManager::create(std::shared_ptr<DataTrackDecryptionProvider> decryption) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<RemoteDataTrackInput>(kRemoteChannelCapacity);
  auto [out_tx, out_rx] = runtime::mpsc::channel<RemoteDataTrackOutput>(kRemoteChannelCapacity);
  // The handle copies the input sender and so must be built before in_tx is moved into the manager
  // below.
  RemoteDataTrackManagerHandle handle(in_tx, std::move(out_rx));
  return Parts{RemoteDataTrackManager(std::move(in_rx), std::move(in_tx), std::move(out_tx), std::move(decryption)),
               std::move(handle)};
}

RemoteDataTrackManager::RemoteDataTrackManager(runtime::mpsc::Receiver<RemoteDataTrackInput> rx,
                                               runtime::mpsc::Sender<RemoteDataTrackInput> tx,
                                               runtime::mpsc::Sender<RemoteDataTrackOutput> out,
                                               std::shared_ptr<DataTrackDecryptionProvider> decryption)
    : input_rx_(std::move(rx)), input_tx_(std::move(tx)), output_tx_(std::move(out)), decryption_(std::move(decryption)) {}

// The manager is taken by value so that it lives in this coroutine's frame for as long as run()
// uses it.
runtime::Task<void> RemoteDataTrackManager::task(RemoteDataTrackManager manager) { co_await manager.run(); }

// Waits for room in the output channel, and since the manager handles one input at a time, no
// other input is taken meanwhile. The result is ignored, so an output nobody can receive any more
// is dropped and the manager carries on.
runtime::Task<void> RemoteDataTrackManager::send_output(RemoteDataTrackOutput output) {
  (void)co_await output_tx_.send(std::move(output));
}

RemoteDataTrack RemoteDataTrackManager::make_track(const PublicationDescriptor& d) const {
  // The track shares the descriptor's info, so it sees a SID assigned later, and gets a weak
  // sender. input_tx_ is set until on_shutdown clears it.
  return RemoteDataTrack(d.info, d.publisher_identity, d.published.subscribe(), input_tx_->downgrade());
}

runtime::Task<void> RemoteDataTrackManager::run() {
  VX_DEBUG(kTarget, "Task started");
  for (;;) {
    auto input = co_await input_rx_.recv();
    // The manager holds an input sender of its own while it runs, so the room dropping its senders
    // does not bring the loop here; Shutdown is the usual way out.
    if (!input) break;
    // A kind is handled here at once, or by the coroutine it leaves in `handling`, awaited next.
    std::optional<runtime::Task<void>> handling;
    // The visitors are plain functions and cannot await. Those with asynchronous work create the
    // coroutine and leave it in `handling`; the result tells whether the loop goes on.
    const bool running = std::visit(
        runtime::Overloaded{
            [&](remote_input::SubscribeRequest& s) {
              handling.emplace(on_subscribe(std::move(s)));
              return true;
            },
            [&](remote_input::UnsubscribeRequest& u) {
              // The coroutine keeps a reference to this SID. It stays valid because `input` lives
              // until the end of the turn, after the coroutine has been awaited.
              handling.emplace(on_unsubscribe(u.sid));
              return true;
            },
            [&](remote_input::SfuPublicationUpdates& p) {
              handling.emplace(on_publication_updates(std::move(p.updates)));
              return true;
            },
            [&](remote_input::SfuSubscriberHandles& h) {
              on_subscriber_handles(std::move(h.mapping));
              return true;
            },
            [&](remote_input::SetPipelineOptions& o) {
              set_pipeline_options(o.sid, o.options);
              return true;
            },
            [&](remote_input::PacketReceived& r) {
              on_packet(r.packet);
              return true;
            },
            [&](remote_input::ResendSubscriptionUpdates&) {
              handling.emplace(on_resend());
              return true;
            },
            [](remote_input::Shutdown&) { return false; },
        },
        *input);
    // Inputs still queued behind Shutdown are not handled.
    if (!running) break;
    if (handling) co_await std::move(*handling);
  }
  co_await on_shutdown();
  VX_DEBUG(kTarget, "Task ended");
}

// For each publisher it names, the update is the full list of that publisher's tracks; publishers
// it does not name are left alone. If A holds tracks 1 and 2 and the update says A: [2, 3], then 3
// is added, 2 is kept, 1 is removed, and B's tracks stay. An empty list for A removes all of A's
// tracks. Additions and SID changes come first, removals last.
runtime::Task<void> RemoteDataTrackManager::on_publication_updates(PublicationUpdates updates) {
  // The publications of the publishers the update names, by publisher and handle, found in one pass
  // over all of them (an update looked through every publication for each of its tracks).
  std::unordered_map<std::string, std::unordered_map<Handle, std::vector<DataTrackSid>>> held;
  // Creates an empty entry for every named publisher, so that the pass below can tell by a lookup
  // whose publications to collect.
  for (const auto& [identity, infos] : updates) held[identity];
  for (const auto& [sid, descriptor] : publications_) {
    if (auto it = held.find(*descriptor.publisher_identity); it != held.end())
      it->second[descriptor.info->pub_handle].push_back(sid);
  }
  std::map<std::string, std::set<DataTrackSid>> seen;
  std::size_t skipped = 0;  // new publications past kMaxRemoteDataTracks
  for (auto& [identity, infos] : updates) {
    auto& seen_here = seen[identity];
    auto& held_here = held[identity];
    for (auto& info : infos) {
      const DataTrackSid sid = info.current_sid();
      // Recorded before any of the checks below, because the removal pass treats whatever is
      // missing here as no longer published.
      seen_here.insert(sid);
      // A SID already held is left as it is; its stored info is not refreshed from the update.
      if (publications_.count(sid)) continue;

      auto match = publications_.end();
      // A track with an unknown SID may be a held one that was given a new SID, recognised by
      // publisher and handle. The list can still contain SIDs replaced earlier in this update, so
      // each candidate is looked up again and compared.
      for (const DataTrackSid& candidate : held_here[info.pub_handle]) {
        auto it = publications_.find(candidate);
        if (it != publications_.end() && *it->second.publisher_identity == identity &&
            it->second.info->pub_handle == info.pub_handle) {
          match = it;
          break;
        }
      }
      if (match != publications_.end()) {
        if (same_publication(*match->second.info, info)) {
          const DataTrackSid old_sid = match->first;
          VX_DEBUG(kTarget, "SID reassigned: " + old_sid.text() + " -> " + sid.text());
          // A key in the map cannot be changed in place, so the node is taken out, given the new
          // SID and put back. The descriptor itself stays the same, and with it the running task,
          // the waiting subscribers, the options and the published flag.
          auto node = publications_.extract(match);
          auto& descriptor = node.mapped();
          // Written through the shared info, so the application's tracks and a running task use
          // the new SID from here on.
          descriptor.info->sid->set(sid);
          const bool subscribed = !std::holds_alternative<Unsubscribed>(descriptor.subscription);
          // The handle map leads to a SID, not to the descriptor, so an active track's entry must
          // follow the change or its packets would find no publication. A pending subscription has
          // no handle yet.
          if (auto* active = std::get_if<Active>(&descriptor.subscription)) subscriber_handles_.insert_or_assign(active->handle, sid);
          node.key() = sid;
          publications_.insert(std::move(node));
          held_here[info.pub_handle].push_back(sid);
          // The subscription was requested under the old SID, so it is requested again under the
          // new one, whether it is pending or active.
          if (subscribed) {
            RemoteDataTrackOutput output = remote_output::SfuUpdateSubscription{sid, true};
            co_await send_output(std::move(output));
          }
          continue;
        }
        // Same publisher and handle but other properties: the code below adds it as a new track.
        // The old SID goes in the removal pass unless the update lists it too.
        VX_WARN(kTarget, "Info mismatch for " + match->first.text() + ", treating as new publication");
      }
      if (publications_.count(sid)) {
        VX_ERROR(kTarget, "Existing descriptor for track " + sid.text());
        continue;
      }
      // Checked after the SID change above, which adds no entry and so still works when the table
      // is full. Removals of this same update come later and are not counted yet. A skipped track
      // is not stored, so a later update that lists it tries again.
      if (publications_.size() >= kMaxRemoteDataTracks) {
        ++skipped;
        continue;
      }
      // Copied now because info is moved into the descriptor below.
      const Handle handle = info.pub_handle;
      auto [published_tx, published_rx] = runtime::watch::channel<bool>(true);
      PublicationDescriptor descriptor{std::make_shared<DataTrackInfo>(std::move(info)),
                                       std::make_shared<const std::string>(identity), std::move(published_tx),
                                       make_pipeline_options(), Unsubscribed{}};
      auto [it, inserted] = publications_.emplace(sid, std::move(descriptor));
      held_here[handle].push_back(sid);
      RemoteDataTrackOutput output = remote_output::PublicationAdded{make_track(it->second)};
      co_await send_output(std::move(output));
    }
  }
  if (skipped > 0) {
    VX_WARN(kTarget, "skipping " + std::to_string(skipped) + " data track publications: " +
                         std::to_string(kMaxRemoteDataTracks) + " are held already");
  }

  // Every publication of a publisher the update names that it no longer lists is removed, publisher
  // by publisher.
  std::map<std::string, std::vector<DataTrackSid>> gone_by_identity;
  // The SIDs are gathered first, because extracting entries while iterating over the map would
  // invalidate the iterator in use.
  for (const auto& [sid, descriptor] : publications_) {
    auto it = seen.find(*descriptor.publisher_identity);
    if (it != seen.end() && !it->second.count(sid)) gone_by_identity[it->first].push_back(sid);
  }
  for (auto& [identity, gone] : gone_by_identity) {
    for (const auto& sid : gone) {
      auto node = publications_.extract(sid);
      if (node.empty()) {
        VX_ERROR(kTarget, "Unknown track " + sid.text());
        continue;
      }
      auto& descriptor = node.mapped();
      if (auto* active = std::get_if<Active>(&descriptor.subscription)) subscriber_handles_.erase(active->handle);
      // Ends the track's task and makes is_published() false on the application's tracks. The
      // descriptor is destroyed at the end of this turn; subscribers still waiting in a pending
      // state then lose their result sender and see Disconnected. The task is not joined here.
      descriptor.published.send_replace(false);
      RemoteDataTrackOutput output = remote_output::PublicationRemoved{sid};
      co_await send_output(std::move(output));
    }
  }
}

// The first request opens the subscription and later ones share it, so the buffer size of the
// first one counts and that of the others is ignored.
runtime::Task<void> RemoteDataTrackManager::on_subscribe(remote_input::SubscribeRequest request) {
  auto it = publications_.find(request.sid);
  if (it == publications_.end()) {
    (void)request.result_tx.send(subscribe_error(SubscribeError::Kind::Internal, "Cannot subscribe to unknown track"));
    co_return;
  }
  auto& descriptor = it->second;
  if (std::holds_alternative<Unsubscribed>(descriptor.subscription)) {
    const uint64_t size = request.options.buffer_size;
    // With a 64-bit size_t the accepted range is 1 to 2^63. A size within it may still be too
    // large to allocate, which shows when the handle arrives and the channel is created.
    if (size == 0 || size > (std::numeric_limits<std::size_t>::max() >> 1) + 1) {
      (void)request.result_tx.send(subscribe_error(SubscribeError::Kind::Internal, "Invalid buffer size"));
      co_return;
    }
    std::vector<runtime::oneshot::Sender<SubscribeResult>> waiters;
    waiters.push_back(std::move(request.result_tx));
    // The answer is held back until on_subscriber_handles starts the task. Only this change of
    // state sends a request to the service; further subscribers just join the waiters.
    descriptor.subscription = Pending{size, std::move(waiters)};
    RemoteDataTrackOutput output = remote_output::SfuUpdateSubscription{request.sid, true};
    co_await send_output(std::move(output));
  } else if (auto* pending = std::get_if<Pending>(&descriptor.subscription)) {
    pending->waiters.push_back(std::move(request.result_tx));
  } else {
    auto& active = std::get<Active>(descriptor.subscription);
    (void)request.result_tx.send(SubscribeResult::success(active.frames.subscribe()));
  }
}

runtime::Task<void> RemoteDataTrackManager::on_unsubscribe(const DataTrackSid& sid) {
  auto it = publications_.find(sid);
  // The publication may have been removed while the request was queued, so this is no error.
  if (it == publications_.end()) co_return;
  auto* active = std::get_if<Active>(&it->second.subscription);
  if (!active) {
    VX_WARN(kTarget, "Unexpected state");
    co_return;
  }
  // Copied because `active` points into the variant that the next line overwrites.
  const Handle handle = active->handle;
  // Destroys the Active state and with it the manager's packet sender and its join handle. The
  // task that sent this request ends by itself and is not waited for.
  it->second.subscription = Unsubscribed{};
  subscriber_handles_.erase(handle);
  RemoteDataTrackOutput output = remote_output::SfuUpdateSubscription{sid, false};
  co_await send_output(std::move(output));
}

// Turns pending subscriptions into active ones. Each entry stands alone: one that names an unknown
// or unsubscribed track is logged and the rest still apply.
void RemoteDataTrackManager::on_subscriber_handles(std::unordered_map<Handle, DataTrackSid> mapping) {
  for (auto& [handle, sid] : mapping) {
    auto it = publications_.find(sid);
    if (it == publications_.end()) {
      VX_WARN(kTarget, "Unknown track: " + sid.text());
      continue;
    }
    auto& descriptor = it->second;
    if (std::holds_alternative<Unsubscribed>(descriptor.subscription)) {
      VX_WARN(kTarget, "No subscription for " + sid.text());
      continue;
    }
    // The subscription is running already, so its task, buffer and subscribers are kept and only
    // the handle changes.
    if (auto* active = std::get_if<Active>(&descriptor.subscription)) {
      subscriber_handles_.erase(active->handle);
      active->handle = handle;
      subscriber_handles_.insert_or_assign(handle, sid);
      continue;
    }
    // Moved out because the waiters are still needed after the state has been replaced, on the
    // failing path as well as at the end.
    auto pending = std::move(std::get<Pending>(descriptor.subscription));
    std::optional<std::pair<runtime::broadcast::Sender<DataTrackFrame>, FrameReceiver>> broadcast;
    try {
      broadcast.emplace(runtime::broadcast::channel<DataTrackFrame>(static_cast<std::size_t>(pending.buffer_size)));
    } catch (const std::exception&) {
      // A frame buffer this size cannot be made: the subscription ends before it starts.
      for (auto& waiter : pending.waiters) {
        (void)waiter.send(subscribe_error(SubscribeError::Kind::Internal, "Invalid buffer size"));
      }
      descriptor.subscription = Unsubscribed{};
      continue;
    }
    auto frames = std::move(broadcast->first);
    // The receiver that came with the channel belongs to no waiter, so it is let go; each waiter
    // gets its own below.
    broadcast.reset();
    // The subscribers' receivers exist before the task starts, so that it never sees none.
    std::vector<FrameReceiver> receivers;
    // Receivers and waiters match by index: with three waiters, receivers 0 to 2 go to waiters 0
    // to 2 in the last loop.
    for (std::size_t i = 0; i < pending.waiters.size(); ++i) receivers.push_back(frames.subscribe());
    auto [packet_tx, packet_rx] = runtime::mpsc::channel<DataTrackPacket>(kPacketChannelCapacity);
    // A track that is not encrypted gets no provider, even when the manager has one.
    auto decryption = descriptor.info->uses_e2ee ? decryption_ : nullptr;
    // `frames` is copied here and moved into the Active state below: the task sends on its copy,
    // and the manager uses the other to add later subscribers.
    RemoteTrackTaskInputs inputs{descriptor.info,   descriptor.publisher_identity, descriptor.pipeline_options,
                                 decryption,        descriptor.published.subscribe(), frames,
                                 std::move(packet_rx), *input_tx_};
    auto task = runtime::spawn(remote_track_task(std::move(inputs)));
    descriptor.subscription = Active{handle, std::move(packet_tx), std::move(frames), std::move(task)};
    subscriber_handles_.insert_or_assign(handle, sid);
    // Answered last, when the state and the handle entry are in place. The result of send is
    // ignored because a waiter may have given up; if all of them have, the task finds no
    // subscribers left and asks to be unsubscribed.
    for (std::size_t i = 0; i < pending.waiters.size(); ++i) {
      (void)pending.waiters[i].send(SubscribeResult::success(std::move(receivers[i])));
    }
  }
}

void RemoteDataTrackManager::set_pipeline_options(const DataTrackSid& sid, RemoteDataTrackPipelineOptions options) {
  auto it = publications_.find(sid);
  if (it == publications_.end()) {
    VX_WARN(kTarget, "Unknown track " + sid.text() + ", cannot set pipeline options");
    return;
  }
  // The cell belongs to the publication, not to the subscription. Options set before anyone
  // subscribes are therefore used when the task starts, and they outlast an unsubscribe and a
  // change of SID.
  it->second.pipeline_options->store(options.max_partial_frames);
}

// Finds the task in two steps, handle to SID and SID to publication. A packet that fails at any
// step is logged and dropped, and the manager goes on.
void RemoteDataTrackManager::on_packet(const SharedBytes& bytes) {
  auto packet = deserialize(bytes);
  if (!packet) {
    VX_ERROR(kTarget, "Failed to deserialize packet: " + packet.error().text());
    return;
  }
  const Handle handle = packet.value().header.track_handle;
  auto mapped = subscriber_handles_.find(handle);
  if (mapped == subscriber_handles_.end()) {
    VX_WARN(kTarget, "Unknown subscriber handle " + handle.text());
    return;
  }
  auto it = publications_.find(mapped->second);
  if (it == publications_.end()) {
    VX_WARN(kTarget, "Missing descriptor for track " + mapped->second.text());
    return;
  }
  auto* active = std::get_if<Active>(&it->second.subscription);
  if (!active) {
    VX_WARN(kTarget, "Received packet for track " + mapped->second.text() + " without subscription");
    return;
  }
  // Offered without waiting, so that one slow track cannot hold up the manager. When 16 packets
  // are already waiting, the next is lost, and the frame it belongs to cannot be completed.
  if (auto refused = active->packets.try_send(std::move(packet).value())) {
    VX_DEBUG(kTarget, "Cannot send packet to track pipeline: " + std::string(refused->message()));
  }
}

runtime::Task<void> RemoteDataTrackManager::on_resend() {
  std::vector<DataTrackSid> subscribed;
  for (const auto& [sid, descriptor] : publications_) {
    // Pending subscriptions count too, since their first request may still be unanswered. No state
    // changes here, so active tasks keep running.
    if (!std::holds_alternative<Unsubscribed>(descriptor.subscription)) subscribed.push_back(sid);
  }
  for (auto& sid : subscribed) {
    RemoteDataTrackOutput output = remote_output::SfuUpdateSubscription{sid, true};
    co_await send_output(std::move(output));
  }
}

runtime::Task<void> RemoteDataTrackManager::on_shutdown() {
  // The table is emptied into a local first, so the members hold no publications while the tasks
  // are awaited below.
  auto publications = std::exchange(publications_, {});
  for (auto& [sid, descriptor] : publications) {
    // Must come before the join: a task whose flag is still true goes on waiting for packets, and
    // the join would wait with it.
    descriptor.published.send_replace(false);
    // An active subscription's task is waited for; the subscribers still waiting learn that it ends.
    runtime::JoinHandle<void>* task = std::visit(
        runtime::Overloaded{
            [](Unsubscribed&) -> runtime::JoinHandle<void>* { return nullptr; },
            [](Pending& pending) -> runtime::JoinHandle<void>* {
              for (auto& waiter : pending.waiters) {
                (void)waiter.send(subscribe_error(SubscribeError::Kind::Disconnected));
              }
              return nullptr;
            },
            [](Active& active) { return &active.task; },
        },
        descriptor.subscription);
    if (task) (void)co_await task->join();
  }
  publications.clear();
  subscriber_handles_.clear();
  decryption_.reset();
  // Gives up the manager's own input sender. Once the other strong senders are gone as well, the
  // weak senders in the application's tracks can no longer be upgraded and subscribe() reports
  // Disconnected.
  input_tx_.reset();
}

}  // namespace velmora::data_track
