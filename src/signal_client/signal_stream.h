// One open signalling WebSocket with its two tasks: the write task turns requests into binary messages
// one at a time, the read task decodes every binary message as one `SignalResponse` and hands the message
// on through a channel whose end tells its reader that the stream is over; the messages waiting there
// and further on are bounded (kMessagesInFlightLimit).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "signal_client/signal_error.h"
#include "signal_client/transport/transport_error.h"
#include "signal_client/transport/url.h"
#include "signal_client/transport/websocket.h"

namespace velmora_api {

// How much of the service's decoded messages may wait for their reader (the session, and for the
// records of a participant update the room) at one time: the message's bytes, the memory its records
// set aside and the record itself. Past it the read task
// reads the socket again only once its reader has let go of enough (a message is always taken when
// none waits), so a service that sends faster than the session handles is held back by the
// connection's own flow control, not by the client's memory.
inline constexpr std::size_t kMessagesInFlightLimit = 8 * 1024 * 1024;

class MessagesInFlight;

// One decoded message of the service, as one owned unit. While it exists it counts against its
// stream's kMessagesInFlightLimit (one made from a bare pointer counts against nothing).
class SignalMessage {
 public:
  SignalMessage() = default;
  SignalMessage(std::unique_ptr<velmora_protocol::signal_response::Message> message)  // NOLINT: implicit
      : message_(std::move(message)) {}
  SignalMessage(std::unique_ptr<velmora_protocol::signal_response::Message> message,
                std::shared_ptr<MessagesInFlight> in_flight, std::size_t weight)
      : message_(std::move(message)), in_flight_(std::move(in_flight)), weight_(weight) {}
  SignalMessage(SignalMessage&& other) noexcept = default;
  SignalMessage& operator=(SignalMessage&& other) noexcept;
  ~SignalMessage();

  velmora_protocol::signal_response::Message& operator*() const { return *message_; }
  velmora_protocol::signal_response::Message* operator->() const { return message_.get(); }
  velmora_protocol::signal_response::Message* get() const { return message_.get(); }
  explicit operator bool() const { return message_ != nullptr; }
  // Moves what the message counts against its stream's bound to the returned holder, released when
  // the holder's last copy goes: an event made of the message's records carries it on to whoever
  // handles them, so that they too wait within the bound. None for a message that counts nothing.
  std::shared_ptr<const void> hand_on_count();

 private:
  void release();
  std::unique_ptr<velmora_protocol::signal_response::Message> message_;
  std::shared_ptr<MessagesInFlight> in_flight_;
  std::size_t weight_ = 0;
};
using MessageReceiver = velmora::runtime::mpsc::UnboundedReceiver<SignalMessage>;

using SignalResult = velmora::runtime::Outcome<void, SignalError>;

// The item of a stream's internal request channel.
struct StreamCommand {
  struct Request {
    velmora_protocol::SignalRequest request;
    velmora::runtime::oneshot::Sender<SignalResult> reply;
  };
  struct Close {};
  std::variant<Request, Close> value;
};

// Transport errors as the signal client reports them.
SignalError signal_error_from(const TransportError& error);

class SignalStream;
using StreamConnectResult =
    velmora::runtime::Outcome<std::pair<std::unique_ptr<SignalStream>, MessageReceiver>, SignalError>;

class SignalStream {
 public:
  // Opens the WebSocket on `url` (the complete signalling URL) with the token's authorization header,
  // within `connect_timeout`. `connector` null: the process-wide one.
  static velmora::runtime::Task<StreamConnectResult> connect(
      Url url, std::string token, std::chrono::nanoseconds connect_timeout,
      std::shared_ptr<WebSocketConnector> connector = nullptr);

  // Hands the request to the write task and waits for the outcome of its WebSocket send. SendError when
  // the write task has ended or went away without answering.
  velmora::runtime::Task<SignalResult> send(velmora_protocol::SignalRequest request) const;

  // Ends the stream: with `send_close` the write task closes the WebSocket after what is already queued;
  // without, the stream is waited for until the connection ends by itself. Either way both tasks have
  // ended when this returns. Dropping a stream without closing it leaves both tasks running.
  static velmora::runtime::Task<void> close(std::unique_ptr<SignalStream> stream, bool send_close);

  SignalStream(velmora::runtime::mpsc::Sender<StreamCommand> command_tx, velmora::runtime::JoinHandle<void> read_task,
               velmora::runtime::JoinHandle<void> write_task, std::shared_ptr<MessagesInFlight> in_flight)
      : command_tx_(std::move(command_tx)),
        read_task_(std::move(read_task)),
        write_task_(std::move(write_task)),
        in_flight_(std::move(in_flight)) {}

 private:
  velmora::runtime::mpsc::Sender<StreamCommand> command_tx_;
  velmora::runtime::JoinHandle<void> read_task_;
  velmora::runtime::JoinHandle<void> write_task_;
  // Closed by `close`: a read task held back by messages nobody reads any more goes on to its end.
  std::shared_ptr<MessagesInFlight> in_flight_;
};

// The message a broken invariant of the signal client's tasks fails with.
inline constexpr std::string_view kTasksShouldNotPanic = "Tasks should not panic";

}  // namespace velmora_api
