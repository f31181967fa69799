// An in-memory signalling service for tests on the paused clock of a current-thread runtime: a WebSocket
// connector whose connections the test drives message by message, and an HTTP requester answering from a
// handler. Everything runs on the test's one thread, so nothing here locks.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "runtime/mpsc.h"
#include "runtime/time.h"
#include "signal_client/transport/http.h"
#include "signal_client/transport/websocket.h"

namespace velmora_test {

namespace rt = velmora::runtime;
using velmora_api::Bytes;
using velmora_api::ConnectResult;
using velmora_api::HeaderList;
using velmora_api::HttpResult;
using velmora_api::ReceiveResult;
using velmora_api::SendResult;
using velmora_api::TransportError;

// One WebSocket message of the service.
inline Bytes response_bytes(velmora_protocol::signal_response::Message message) {
  velmora_protocol::SignalResponse response{std::move(message)};
  return velmora_protocol::encode_to_vec(response);
}
inline Bytes request_bytes(velmora_protocol::signal_request::Message message) {
  velmora_protocol::SignalRequest request{std::move(message)};
  return velmora_protocol::encode_to_vec(request);
}
// The field number of a request's kind (16 for a ping request).
inline std::uint64_t request_field(const Bytes& bytes) {
  velmora_protocol::DecodeInput in(bytes.data(), bytes.size());
  std::uint64_t key = 0;
  if (!velmora_protocol::decode_varint(in, key).ok()) return 0;
  return key >> 3;
}
// The ping request's timestamp and rtt.
inline velmora_protocol::Ping ping_of(const Bytes& bytes) {
  velmora_protocol::DecodeInput in(bytes.data(), bytes.size());
  std::uint64_t v = 0;
  (void)velmora_protocol::decode_varint(in, v);  // key
  (void)velmora_protocol::decode_varint(in, v);  // length
  velmora_protocol::Ping ping;
  while (!in.empty()) {
    std::uint64_t key = 0, value = 0;
    (void)velmora_protocol::decode_varint(in, key);
    (void)velmora_protocol::decode_varint(in, value);
    if ((key >> 3) == 1) ping.timestamp = static_cast<std::int64_t>(value);
    if ((key >> 3) == 2) ping.rtt = static_cast<std::int64_t>(value);
  }
  return ping;
}

class FakeConnection final : public velmora_api::WebSocketConnection {
 public:
  FakeConnection() {
    auto in = rt::mpsc::unbounded_channel<ReceiveResult>();
    to_client_.emplace(std::move(in.first));
    incoming_.emplace(std::move(in.second));
  }

  // What the service does.
  void push(velmora_protocol::signal_response::Message message) { push_raw(response_bytes(std::move(message))); }
  void push_raw(Bytes bytes) { (void)to_client_->send(ReceiveResult::success(std::move(bytes))); }
  void push_error(TransportError error) { (void)to_client_->send(ReceiveResult::failure(std::move(error))); }
  void close_from_server() { to_client_.reset(); }

  // What the client sent, in order, with the instants.
  std::vector<Bytes> sent;
  std::vector<rt::Instant> sent_at;
  bool closed = false;
  // The next send fails with this error (and the connection counts as broken).
  std::optional<TransportError> fail_next_send;
  // A service that answers our close frame at once (false: a silent one).
  bool answers_close = true;
  // Every send takes this long before it is done (a slow socket).
  rt::Duration send_delay{0};

  velmora::runtime::Task<SendResult> send(Bytes bytes) override {
    if (fail_next_send) {
      auto e = *fail_next_send;
      fail_next_send.reset();
      co_return SendResult::failure(e);
    }
    if (send_delay.count() > 0) co_await rt::sleep(send_delay);
    if (closed) co_return SendResult::failure(TransportError::connection("closed"));
    sent.push_back(std::move(bytes));
    sent_at.push_back(rt::Instant::now());
    co_return SendResult::success();
  }
  velmora::runtime::Task<ReceiveResult> receive() override {
    std::optional<ReceiveResult> next = co_await incoming_->recv();
    if (!next) co_return ReceiveResult::success(std::nullopt);
    co_return std::move(*next);
  }
  velmora::runtime::Task<void> close() override {
    closed = true;
    if (answers_close) close_from_server();
    co_return;
  }

 private:
  std::optional<rt::mpsc::UnboundedSender<ReceiveResult>> to_client_;
  std::optional<rt::mpsc::UnboundedReceiver<ReceiveResult>> incoming_;
};

// Each connect takes the next plan: accept (a new FakeConnection), fail, or never answer.
class FakeConnector final : public velmora_api::WebSocketConnector {
 public:
  struct Plan {
    std::optional<TransportError> error;
    bool hang = false;
    // Accepted connections get the JoinResponse at once unless this is unset.
    std::optional<velmora_protocol::signal_response::Message> greeting;
  };
  struct Call {
    std::string url;
    HeaderList headers;
    std::uint64_t timeout_ms;
  };

  std::deque<Plan> plans;
  std::vector<Call> calls;
  std::vector<std::shared_ptr<FakeConnection>> connections;

  velmora::runtime::Task<ConnectResult> connect(std::string url, HeaderList headers,
                                                std::uint64_t timeout_ms) override {
    calls.push_back({url, headers, timeout_ms});
    Plan plan;
    if (!plans.empty()) {
      plan = std::move(plans.front());
      plans.pop_front();
    }
    if (plan.hang) co_await rt::sleep(std::chrono::hours(1000));
    if (plan.error) co_return ConnectResult::failure(*plan.error);
    auto c = std::make_shared<FakeConnection>();
    if (plan.greeting) c->push(std::move(*plan.greeting));
    connections.push_back(c);
    co_return ConnectResult::success(c);
  }
};

class FakeHttp final : public velmora_api::HttpRequester {
 public:
  struct Answer {
    std::optional<velmora_api::HttpResponse> response;
    std::optional<TransportError> error;
    std::optional<rt::Duration> delay;  // answered after this long (on the paused clock)
  };
  std::function<Answer(const std::string& url)> handler;
  std::vector<std::pair<std::string, HeaderList>> calls;

  static Answer respond(std::uint16_t status, std::string body, HeaderList headers = {}) {
    velmora_api::HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body.assign(body.begin(), body.end());
    return Answer{std::move(r), std::nullopt, std::nullopt};
  }
  static Answer never() { return Answer{std::nullopt, std::nullopt, std::chrono::hours(1000)}; }

  velmora::runtime::Task<HttpResult> request(velmora_api::HttpMethod, std::string url, HeaderList headers,
                                             std::optional<std::vector<std::uint8_t>>) override {
    calls.emplace_back(url, headers);
    Answer a = handler ? handler(url) : respond(200, "");
    if (a.delay) co_await rt::sleep(*a.delay);
    if (a.error) co_return HttpResult::failure(*a.error);
    co_return HttpResult::success(std::move(*a.response));
  }
};

// A JoinResponse with the given keep-alive settings and a participant sid.
inline velmora_protocol::signal_response::Message join_message(std::int32_t ping_interval = 10,
                                                               std::int32_t ping_timeout = 20) {
  velmora_protocol::JoinResponse join;
  join.ping_interval = ping_interval;
  join.ping_timeout = ping_timeout;
  join.participant.emplace();
  join.participant->sid = "PA_me";
  join.room.emplace();
  join.room->name = "the room";
  return velmora_protocol::signal_response::Join{std::move(join)};
}
// A request that mutes the track `sid`.
inline velmora_protocol::signal_request::Message mute(std::string sid) {
  return velmora_protocol::signal_request::Mute{velmora_protocol::MuteTrackRequest{std::move(sid), true}};
}

}  // namespace velmora_test
