// The signalling client of one RTC session: connects (v1 join with the offer, the v0 fallback, the
// validation request, the region fallback), sends every request (held back while the engine resumes the
// connection), keeps the link alive with pings and relays what the service sends as `SignalEvent`s.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "runtime/mpsc.h"
#include "runtime/mutex.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"
#include "signal_client/signal_error.h"
#include "signal_client/signal_options.h"
#include "signal_client/signal_stream.h"
#include "signal_client/transport/http.h"
#include "signal_client/transport/url.h"
#include "signal_client/transport/websocket.h"

namespace velmora_api {

// What the client hands to the session: one received message, or the end of the stream with its reason
// ("ping timeout", "stream closed").
struct SignalEvent {
  struct Message {
    SignalMessage message;
  };
  struct Close {
    std::string reason;
  };
  std::variant<Message, Close> value;
};
using SignalEventSender = velmora::runtime::mpsc::UnboundedSender<SignalEvent>;
using SignalEventReceiver = velmora::runtime::mpsc::UnboundedReceiver<SignalEvent>;

// The network beneath the client; null members take the process-wide connector and requester.
struct SignalTransport {
  std::shared_ptr<WebSocketConnector> connector;
  std::shared_ptr<HttpRequester> http;
};

// Whether a request still goes out while the connection is being resumed.
bool is_pass_through(const velmora_protocol::signal_request::Message& request);

// The state the client, its ping task and the engine's resumption share.
struct SignalInner {
  SignalInner(velmora_protocol::JoinResponse join, std::string url, SignalOptions options,
              std::unique_ptr<SignalStream> stream, std::string token, bool single_pc_mode, SignalTransport transport)
      : join_response(std::move(join)),
        url(std::move(url)),
        options(std::move(options)),
        single_pc_mode(single_pc_mode),
        transport(std::move(transport)),
        stream(std::move(stream)),
        token_(std::move(token)) {}

  // Fixed at construction (the successful attempt's).
  const velmora_protocol::JoinResponse join_response;  // without its other participants
  const std::string url;  // the URL the successful attempt was given, not the built WebSocket URL
  const SignalOptions options;
  const bool single_pc_mode;  // false after the fallback from the v1 path
  const SignalTransport transport;
  // The stream (replaced by the resumption and closed by close_stream under the write lock; read by
  // every send) and the held-back requests (the senders and flush): the runtime's async locks, held
  // across the sends, so the compiler does not check them.
  velmora::runtime::RwLock<std::unique_ptr<SignalStream>> stream;
  velmora::runtime::Mutex<std::vector<velmora_protocol::signal_request::Message>> queue;
  std::atomic<bool> reconnecting{false};  // written only by the engine's resumption

  std::string token() const;
  void set_token(std::string token);

 private:
  // The access token: replaced by the engine on the service's refresh, read by the resumption and the
  // room.
  mutable velmora::runtime::BlockingMutex token_mutex_;
  std::string token_ VX_GUARDED_BY(token_mutex_);
};

using ValidationResult = std::optional<SignalError>;

// The signal URL turned into its validation URL: wss -> https (anything else -> http), the segment
// "validate" appended, query and fragment kept.
Url build_validate_url(const Url& signal_url);
// A GET of the validation URL within 3 s: Client or Server for a 4xx or 5xx answer, nothing otherwise.
velmora::runtime::Task<ValidationResult> validate_connection(Url signal_url, std::string token,
                                                             std::shared_ptr<HttpRequester> http = nullptr);

class SignalClient {
 public:
  struct Attempt {
    velmora_protocol::JoinResponse join_response;
    std::shared_ptr<SignalInner> inner;
    MessageReceiver messages;
  };
  using AttemptResult = velmora::runtime::Outcome<Attempt, SignalError>;

  struct Connected {
    std::shared_ptr<SignalClient> client;
    velmora_protocol::JoinResponse join_response;
    SignalEventReceiver events;
  };
  using ConnectResult = velmora::runtime::Outcome<Connected, SignalError>;
  using ReconnectResult = velmora::runtime::Outcome<velmora_protocol::ReconnectResponse, SignalError>;

  // One attempt on `url`, then on each region URL of a hosted-service host; starts the ping task.
  static velmora::runtime::Task<ConnectResult> connect(std::string url, std::string token, SignalOptions options,
                                                       std::optional<velmora_protocol::SessionDescription> publisher_offer,
                                                       SignalTransport transport = {});
  // One attempt on one URL: the join URL, the v0 fallback after a 404 on the v1 path, the validation
  // request after a failure, and the 5 s wait for the JoinResponse.
  static velmora::runtime::Task<AttemptResult> try_connect(std::string url, std::string token, SignalOptions options,
                                                           std::optional<velmora_protocol::SessionDescription> publisher_offer,
                                                           SignalTransport transport = {});

  // Sends, holds back or drops the request; failures never reach the caller.
  velmora::runtime::Task<void> send(velmora_protocol::signal_request::Message request) const;
  // Sends every held-back request, oldest first.
  velmora::runtime::Task<void> flush_queue() const;
  // Takes the stream out and closes it, holding the stream's write lock throughout.
  velmora::runtime::Task<void> close_stream(bool send_close) const;
  // Closes the stream and waits for the ping task to end; a second call returns at once.
  velmora::runtime::Task<void> shutdown();
  // The resumption's new stream: reconnect URL, connect, and the 5 s wait for the ReconnectResponse under
  // the stream's write lock; the stream is stored and a new ping task started only on success.
  velmora::runtime::Task<ReconnectResult> reconnect_stream();

  std::string token() const { return inner_->token(); }
  std::string clone_text_field() const { return inner_->url; }
  const std::shared_ptr<SignalInner>& inner() const { return inner_; }
  const SignalEventSender& emitter() const { return emitter_; }

  // The ping task of a stream; started by connect and by the resumption.
  static velmora::runtime::Task<void> ping_task(std::shared_ptr<SignalInner> inner, SignalEventSender emitter,
                                                MessageReceiver messages);

  SignalClient(std::shared_ptr<SignalInner> inner, SignalEventSender emitter,
               velmora::runtime::JoinHandle<void> handle)
      : inner_(std::move(inner)), emitter_(std::move(emitter)), handle_(std::move(handle)) {}

 private:
  static Connected spawn_ping_task(Attempt attempt);
  void replace_handle(velmora::runtime::JoinHandle<void> handle);

  const std::shared_ptr<SignalInner> inner_;
  const SignalEventSender emitter_;
  // The ping task's handle: replaced by the resumption, taken by shutdown.
  velmora::runtime::BlockingMutex handle_mutex_;
  velmora::runtime::JoinHandle<void> handle_ VX_GUARDED_BY(handle_mutex_);
};

}  // namespace velmora_api
