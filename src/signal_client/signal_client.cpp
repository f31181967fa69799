#include "signal_client/signal_client.h"

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "signal_client/auth.h"
#include "signal_client/join_or_fail.h"
#include "signal_client/region_url_provider.h"
#include "signal_client/signal_url.h"
#include "signal_client/transport/proxy.h"

// Throughout: an operation that takes arguments is created in a statement of its own and then awaited,
// because g++ 12 may destroy the argument temporaries of a co_await expression twice.

namespace velmora_api {
namespace {

namespace rt = velmora::runtime;
namespace sr = velmora_protocol::signal_request;
namespace sresp = velmora_protocol::signal_response;
using velmora::runtime::Task;

constexpr const char* kTarget = "velmora_api::signal_client";
constexpr auto kJoinWait = std::chrono::seconds(5);
constexpr auto kValidationLimit = std::chrono::seconds(3);

// Whether a kind of request still goes out while the connection is being resumed. Every kind is named:
// a kind added to the request without an entry here does not compile.
template <class Kind>
struct PassThrough;
template <bool V>
struct Flag : std::bool_constant<V> {};
// clang-format off
template <> struct PassThrough<std::monostate> : Flag<false> {};  // no kind: never sent
template <> struct PassThrough<sr::Offer> : Flag<true> {};
template <> struct PassThrough<sr::Answer> : Flag<true> {};
template <> struct PassThrough<sr::Trickle> : Flag<true> {};
template <> struct PassThrough<sr::AddTrack> : Flag<false> {};
template <> struct PassThrough<sr::Mute> : Flag<false> {};
template <> struct PassThrough<sr::Subscription> : Flag<false> {};
template <> struct PassThrough<sr::TrackSettings> : Flag<false> {};
template <> struct PassThrough<sr::Leave> : Flag<true> {};
template <> struct PassThrough<sr::UpdateLayers> : Flag<false> {};
template <> struct PassThrough<sr::SubscriptionPermission> : Flag<false> {};
template <> struct PassThrough<sr::SyncState> : Flag<true> {};
template <> struct PassThrough<sr::OptionChoice> : Flag<true> {};
template <> struct PassThrough<sr::Ping> : Flag<false> {};
template <> struct PassThrough<sr::UpdateMetadata> : Flag<false> {};
template <> struct PassThrough<sr::PingRequest> : Flag<false> {};
template <> struct PassThrough<sr::UpdateAudioTrack> : Flag<false> {};
template <> struct PassThrough<sr::UpdateVideoTrack> : Flag<false> {};
template <> struct PassThrough<sr::PublishDataTrack> : Flag<false> {};
template <> struct PassThrough<sr::UnpublishDataTrack> : Flag<false> {};
template <> struct PassThrough<sr::UpdateDataSubscription> : Flag<false> {};
template <> struct PassThrough<sr::StoreDataBlob> : Flag<false> {};
template <> struct PassThrough<sr::GetDataBlob> : Flag<false> {};
// clang-format on

const char* path_label(bool v1) { return v1 ? "v1" : "v0"; }

Task<void> queue_request(SignalInner& inner, sr::Message request) {
  auto queue = co_await inner.queue.lock();
  queue->push_back(std::move(request));
}

Task<void> flush(SignalInner& inner) {
  auto queue = co_await inner.queue.lock();
  if (queue->empty()) co_return;
  auto stream = co_await inner.stream.read();
  if (!*stream) co_return;
  std::vector<sr::Message> pending = std::move(*queue);
  queue->clear();
  for (sr::Message& request : pending) {
    velmora_protocol::SignalRequest wrapped{std::move(request)};
    Task<SignalResult> sending = (*stream)->send(std::move(wrapped));
    SignalResult sent = co_await std::move(sending);
    if (!sent.ok()) VX_ERROR(kTarget, "failed to send queued signal: " + sent.error().to_string());
  }
  queue.unlock();
  stream.unlock();
}

Task<void> send_request(SignalInner& inner, sr::Message request) {
  const bool pass_through = is_pass_through(request);
  const bool reconnecting = inner.reconnecting.load();
  if (reconnecting && !pass_through) {
    Task<void> queueing = queue_request(inner, std::move(request));
    co_await std::move(queueing);
    co_return;
  }
  if (!reconnecting) co_await flush(inner);
  bool hold_back = false;
  {
    auto stream = co_await inner.stream.read();
    if (!*stream) {
      if (pass_through) {
        VX_WARN(kTarget, "dropping pass-through signal \xE2\x80\x94 no stream available");
      } else {
        hold_back = true;
      }
    } else {
      velmora_protocol::SignalRequest copy{request};
      Task<SignalResult> sending = (*stream)->send(std::move(copy));
      SignalResult sent = co_await std::move(sending);
      if (!sent.ok() && sent.error().kind() == SignalError::Kind::SendError) {
        if (pass_through) {
          VX_WARN(kTarget, "dropping pass-through signal \xE2\x80\x94 send failed");
        } else {
          hold_back = true;
        }
      }
      // Any other failure loses the request without a log line.
    }
  }
  // Appended only after the read side is released: a writer queued on the stream between a flush (which
  // holds the queue) and this append could otherwise make the two wait on each other.
  if (hold_back) {
    Task<void> queueing = queue_request(inner, std::move(request));
    co_await std::move(queueing);
  }
}

Task<void> close_inner_stream(SignalInner& inner, bool send_close) {
  auto slot = co_await inner.stream.write();
  std::unique_ptr<SignalStream> stream = std::move(*slot);
  if (stream) {
    Task<void> closing = SignalStream::close(std::move(stream), send_close);
    co_await std::move(closing);
  }
}

// Waits for the first message of the given kind within `limit`, dropping every other kind; a Leave
// ends the wait when `leave_ends` is set.
template <class Kind>
struct FirstOf {
  std::optional<Kind> kind;
  std::optional<velmora_protocol::LeaveRequest> leave;
  std::optional<SignalError> error;
};

template <class Kind>
Task<FirstOf<Kind>> wait_first(MessageReceiver& messages, std::chrono::nanoseconds limit, bool leave_ends,
                               std::string_view type_name) {
  const rt::Instant deadline = rt::Instant::now() + limit;
  FirstOf<Kind> out;
  for (;;) {
    // The receiver is looked at before the deadline: a message already waiting is taken.
    Task<std::optional<SignalMessage>> next = messages.recv();
    rt::TimeoutResult<std::optional<SignalMessage>> got = co_await rt::timeout_at(deadline, std::move(next));
    if (!got.ok()) {
      out.error = SignalError::timeout("failed to receive " + std::string(type_name));
      co_return out;
    }
    if (!got.value()) {
      out.error = SignalError::timeout("connection closed before message received");
      co_return out;
    }
    sresp::Message& message = **got.value();
    if (auto* k = std::get_if<Kind>(&message)) {
      out.kind = std::move(*k);
      co_return out;
    }
    if (auto* leave = std::get_if<sresp::Leave>(&message); leave && leave_ends) {
      out.leave = std::move(leave->value);
      co_return out;
    }
  }
}

// The message branch of the ping task keeps what it received even when another branch wins the race.
Task<void> recv_into(MessageReceiver& messages, std::optional<std::optional<SignalMessage>>& slot) {
  std::optional<SignalMessage> got = co_await messages.recv();
  slot.emplace(std::move(got));
}
Task<void> tick_into(rt::Interval* interval, bool& ticked) {
  (void)co_await interval->tick();
  ticked = true;
}

}  // namespace

bool is_pass_through(const sr::Message& request) {
  return std::visit([](const auto& kind) { return PassThrough<std::decay_t<decltype(kind)>>::value; }, request);
}

std::string SignalInner::token() const {
  velmora::runtime::BlockingLock lock(token_mutex_);
  return token_;
}

void SignalInner::set_token(std::string token) {
  velmora::runtime::BlockingLock lock(token_mutex_);
  token_ = std::move(token);
}

Url build_validate_url(const Url& signal_url) {
  Url url = signal_url;
  url.set_scheme(url.scheme() == "wss" ? "https" : "http");
  if (!url.has_opaque_path()) append_path_segment(url, "validate");
  return url;
}

Task<ValidationResult> validate_connection(Url signal_url, std::string token, std::shared_ptr<HttpRequester> http) {
  const Url url = build_validate_url(signal_url);
  if (!http) http = process_http_requester();
  Task<HttpResult> request = http->get(url.href(), auth_headers(token));
  rt::TimeoutResult<HttpResult> timed = co_await rt::timeout(kValidationLimit, std::move(request));
  if (!timed.ok() || !timed.value().ok()) co_return std::nullopt;
  const HttpResponse& response = timed.value().value();
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 502;
  const std::string body = reply_body_text(response.body);
  if (status >= 400 && status <= 499) co_return SignalError::client(status, body);
  if (status >= 500 && status <= 599) co_return SignalError::server(status, body);
  co_return std::nullopt;
}

Task<SignalClient::AttemptResult> SignalClient::try_connect(std::string url, std::string token, SignalOptions options,
                                                            std::optional<velmora_protocol::SessionDescription> offer,
                                                            SignalTransport transport) {
  const bool v1 = options.single_pc_mode;
  SignalUrlResult first = build_signal_url(url, options, v1, false, std::nullopt, "", offer ? &*offer : nullptr);
  if (!first.ok()) co_return AttemptResult::failure(first.error());
  const Url first_url = first.value();

  bool v1_in_use = v1;
  Task<StreamConnectResult> connecting =
      SignalStream::connect(first_url, token, options.connect_timeout, transport.connector);
  StreamConnectResult opened = co_await std::move(connecting);
  if (opened.ok()) {
    VX_DEBUG(kTarget, std::string("signal connection successful: path=") + path_label(v1) +
                          ", single_pc_mode=" + (v1 ? "true" : "false"));
  } else {
    const SignalError e = opened.error();
    VX_WARN(kTarget, std::string("signal connection failed on ") + path_label(v1) + " path: " + e.debug_string());
    if (e.kind() == SignalError::Kind::TokenFormat) co_return AttemptResult::failure(e);
    if (!(v1 && e.kind() == SignalError::Kind::Handshake && e.status() == 404)) {
      Task<ValidationResult> validating = validate_connection(first_url, token, transport.http);
      ValidationResult validated = co_await std::move(validating);
      co_return AttemptResult::failure(validated ? *validated : e);
    }
    // The service has no v1 path: join on v0, without the offer.
    SignalUrlResult fallback = build_signal_url(url, options, false, false, std::nullopt, "", nullptr);
    if (!fallback.ok()) co_return AttemptResult::failure(fallback.error());
    const Url v0_url = fallback.value();
    VX_WARN(kTarget, "v1 path not found (404), falling back to v0 path");
    Task<StreamConnectResult> reconnecting = SignalStream::connect(v0_url, token, options.connect_timeout, transport.connector);
    opened = co_await std::move(reconnecting);
    if (!opened.ok()) {
      const SignalError f = opened.error();
      VX_ERROR(kTarget, "v0 fallback also failed: " + f.debug_string());
      if (f.kind() == SignalError::Kind::TokenFormat) co_return AttemptResult::failure(f);
      Task<ValidationResult> validating = validate_connection(v0_url, token, transport.http);
      ValidationResult validated = co_await std::move(validating);
      co_return AttemptResult::failure(validated ? *validated : f);
    }
    v1_in_use = false;
  }

  // The 5 s start when the stream is open; on failure the stream is dropped without a close.
  auto [stream, messages] = std::move(opened.value());
  FirstOf<sresp::Join> joined =
      co_await wait_first<sresp::Join>(messages, kJoinWait, false, "velmora_protocol::JoinResponse");
  if (joined.error) co_return AttemptResult::failure(*joined.error);
  velmora_protocol::JoinResponse join = std::move(joined.kind->value);
  // The client's own copy leaves the other participants out: it reads only the ping timing and the
  // client's own record, and the list, which grows with the room, goes on to the session alone.
  std::vector<velmora_protocol::ParticipantInfo> others = std::move(join.other_participants);
  join.other_participants.clear();
  auto inner = std::make_shared<SignalInner>(join, std::move(url), std::move(options), std::move(stream),
                                             std::move(token), v1_in_use, std::move(transport));
  join.other_participants = std::move(others);
  co_return AttemptResult::success(Attempt{std::move(join), std::move(inner), std::move(messages)});
}

SignalClient::Connected SignalClient::spawn_ping_task(Attempt attempt) {
  auto events = rt::mpsc::unbounded_channel<SignalEvent>();
  rt::JoinHandle<void> handle = rt::spawn(ping_task(attempt.inner, events.first, std::move(attempt.messages)));
  auto client = std::make_shared<SignalClient>(std::move(attempt.inner), std::move(events.first), std::move(handle));
  return Connected{std::move(client), std::move(attempt.join_response), std::move(events.second)};
}

Task<SignalClient::ConnectResult> SignalClient::connect(std::string url, std::string token, SignalOptions options,
                                                        std::optional<velmora_protocol::SessionDescription> offer,
                                                        SignalTransport transport) {
  Task<AttemptResult> first = try_connect(url, token, options.clone(), offer, transport);
  AttemptResult attempt = co_await std::move(first);
  if (attempt.ok()) co_return ConnectResult::success(spawn_ping_task(std::move(attempt.value())));
  SignalError error = attempt.error();
  if (error.kind() == SignalError::Kind::Handshake && error.status() != 403) {
    VX_ERROR(kTarget, "unexpected signal error: " + error.to_string());
  }
  Task<RegionUrlsResult> fetching = RegionUrlProvider::fetch_region_urls(url, token, transport.http);
  RegionUrlsResult regions = co_await std::move(fetching);
  if (!regions.ok()) {
    VX_WARN(kTarget, "failed to fetch region urls: " + regions.error().to_string() +
                         "; surfacing original connection error");
    co_return ConnectResult::failure(error);
  }
  for (const std::string& region_url : regions.value()) {
    VX_INFO(kTarget, "fallback connection to: " + region_url);
    Task<AttemptResult> trying = try_connect(region_url, token, options.clone(), offer, transport);
    AttemptResult region = co_await std::move(trying);
    if (region.ok()) co_return ConnectResult::success(spawn_ping_task(std::move(region.value())));
    RegionCache::process().remove_url(url, region_url);
    error = region.error();
  }
  co_return ConnectResult::failure(error);
}

Task<void> SignalClient::send(sr::Message request) const {
  Task<void> sending = send_request(*inner_, std::move(request));
  co_await std::move(sending);
}

Task<void> SignalClient::flush_queue() const { co_await flush(*inner_); }

Task<void> SignalClient::close_stream(bool send_close) const { co_await close_inner_stream(*inner_, send_close); }

Task<void> SignalClient::shutdown() {
  co_await close_inner_stream(*inner_, true);
  rt::JoinHandle<void> handle;
  {
    velmora::runtime::BlockingLock lock(handle_mutex_);
    handle = std::move(handle_);
    handle_ = rt::JoinHandle<void>();
  }
  if (handle.valid()) co_await join_or_fail(handle);
}

void SignalClient::replace_handle(rt::JoinHandle<void> handle) {
  velmora::runtime::BlockingLock lock(handle_mutex_);
  handle_ = std::move(handle);  // the previous task is not awaited
}

Task<SignalClient::ReconnectResult> SignalClient::reconnect_stream() {
  SignalInner& inner = *inner_;
  inner.reconnecting.store(true);
  auto slot = co_await inner.stream.write();
  if (std::unique_ptr<SignalStream> old = std::move(*slot)) {
    // Closed with a close frame: waiting for a healthy old stream to end by itself could take forever.
    Task<void> closing = SignalStream::close(std::move(old), true);
    co_await std::move(closing);
  }
  const std::string sid = inner.join_response.participant ? inner.join_response.participant->sid : std::string();
  const std::string token = inner.token();
  auto fail = [&inner](SignalError e) {
    inner.reconnecting.store(false);
    return ReconnectResult::failure(std::move(e));
  };
  SignalUrlResult built =
      build_signal_url(inner.url, inner.options, inner.single_pc_mode, true, std::nullopt, sid, nullptr);
  if (!built.ok()) {
    slot.unlock();
    co_return fail(built.error());
  }
  Task<StreamConnectResult> connecting =
      SignalStream::connect(built.value(), token, inner.options.connect_timeout, inner.transport.connector);
  StreamConnectResult opened = co_await std::move(connecting);
  if (!opened.ok()) {
    slot.unlock();
    co_return fail(opened.error());
  }
  auto [stream, messages] = std::move(opened.value());
  FirstOf<sresp::Reconnect> answered =
      co_await wait_first<sresp::Reconnect>(messages, kJoinWait, true, "velmora_protocol::ReconnectResponse");
  if (!answered.kind) {
    slot.unlock();
    if (answered.leave) {
      co_return fail(SignalError::leave_request(velmora_protocol::reason(*answered.leave),
                                                velmora_protocol::action(*answered.leave)));
    }
    co_return fail(*answered.error);
  }
  *slot = std::move(stream);
  slot.unlock();
  replace_handle(rt::spawn(ping_task(inner_, emitter_, std::move(messages))));
  co_return ReconnectResult::success(std::move(answered.kind->value));
}

Task<void> SignalClient::ping_task(std::shared_ptr<SignalInner> inner, SignalEventSender emitter,
                                   MessageReceiver messages) {
  const std::int32_t interval_s = inner->join_response.ping_interval;
  const std::int32_t timeout_s = inner->join_response.ping_timeout;
  // A period below one second cannot drive the timer: such a join relays without pinging.
  std::optional<rt::Interval> pings;
  if (interval_s >= 1) pings.emplace(std::chrono::seconds(interval_s), rt::MissedTickBehavior::Burst);
  const auto timeout = std::chrono::seconds(std::max(timeout_s, 0));
  rt::Instant deadline = rt::Instant::now() + timeout;
  std::int64_t rtt = 0;

  std::optional<std::optional<SignalMessage>> received;
  bool ticked = false;
  std::string reason;
  for (;;) {
    if (!received && !ticked) {
      enum : std::size_t { kMessage, kTick, kDeadline };
      Task<void> message_branch = recv_into(messages, received);
      rt::Branch<void> tick_branch = rt::branch_if(pings.has_value(), tick_into(pings ? &*pings : nullptr, ticked));
      Task<void> deadline_branch = rt::sleep_until(deadline);
      auto chosen = co_await rt::select(std::move(message_branch), std::move(tick_branch), std::move(deadline_branch));
      if (chosen.index() == kDeadline && !received && !ticked) {
        reason = "ping timeout";
        break;
      }
    }
    if (received) {
      std::optional<SignalMessage> message = std::move(*received);
      received.reset();
      if (!message) {  // the read task has ended
        reason = "stream closed";
        break;
      }
      // Two kinds are read on the way; every message, these too, goes on to the session.
      std::visit(
          rt::Overloaded{
              [&](const sresp::PongResp& pong) {
                // Wrapping arithmetic: the service's timestamp is not trusted to keep the difference
                // in range.
                rtt = static_cast<std::int64_t>(static_cast<std::uint64_t>(rt::wall_clock_ms()) -
                                                static_cast<std::uint64_t>(pong.value.last_ping_timestamp));
              },
              [&](const sresp::RefreshToken& refresh) { inner->set_token(refresh.value); },
              [](const auto&) {},
          },
          **message);
      deadline = rt::Instant::now() + timeout;
      (void)emitter.send(SignalEvent{SignalEvent::Message{std::move(*message)}});
      continue;
    }
    if (ticked) {
      ticked = false;
      sr::Message ping = sr::PingRequest{velmora_protocol::Ping{rt::wall_clock_ms(), rtt}};
      Task<void> sending = send_request(*inner, std::move(ping));
      co_await std::move(sending);
    }
  }
  (void)emitter.send(SignalEvent{SignalEvent::Close{std::move(reason)}});
  co_await close_inner_stream(*inner, true);
}

}  // namespace velmora_api
