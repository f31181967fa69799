/*
 * Answers calls: acknowledges the request, checks its version, runs the registered handler and
 * sends the outcome to the caller. A version 1 request arrives whole and is answered with a
 * packet; a version 2 request is read from a text stream and its successful answer leaves as a
 * stream, while its errors still go as packets. Both paths meet in invoke_handler, which runs the
 * handler in a spawned task so that its failure becomes an error answer. The request tasks share
 * the method registry, whose mutex is held for the map access and not while a handler runs.
 */
#include "room/rpc/rpc_server.h"

#include "runtime/log.h"
#include "runtime/task.h"

// (Coroutines here pass named, moved arguments: GCC 12 mis-moves braced temporaries passed to a
// coroutine from inside another one.)

namespace velmora::room::rpc {

namespace {

constexpr const char* kTarget = "velmora::room::rpc::server";
using PublishResult = RoomResult<void>;

// Owning the handler for the whole await keeps the function object and its captures alive even if
// the method is unregistered while it runs.
runtime::Task<RpcResult> handler_task(RpcInvocation invocation, std::shared_ptr<const MethodHandler> handler) {
  auto result = co_await (*handler)(std::move(invocation));
  // Released before the result is handed over, so this task no longer holds the handler's captures
  // when the joining side resumes.
  handler.reset();
  co_return result;
}

using TextOutcome = runtime::Outcome<std::string, data_stream::StreamError>;

// The request text, or the first error; a text longer than kMaxRequestBytes is PayloadTooLarge as
// soon as it is, and its reader is let go then.
runtime::Task<TextOutcome> read_bounded(data_stream::TextStreamReader reader) {
  // A declared length over the limit is refused before anything is read. The loop counts all the
  // same, because the length is optional and only a declaration.
  if (reader.info().total_length && *reader.info().total_length > kMaxRequestBytes) {
    co_return TextOutcome::failure(data_stream::StreamError(data_stream::StreamError::Kind::PayloadTooLarge));
  }
  std::string text;
  for (;;) {
    auto next = co_await reader.read_next();
    if (!next) co_return TextOutcome::failure(next.error());
    // A successful read without a chunk marks the end of the stream.
    if (!next.value()) co_return TextOutcome::success(std::move(text));
    // Tested before appending, so the text never grows past 15360 bytes: with 15000 held, a chunk
    // of 360 is taken and one of 361 ends the read.
    if (text.size() + next.value()->size() > kMaxRequestBytes) {
      co_return TextOutcome::failure(
          data_stream::StreamError(data_stream::StreamError::Kind::PayloadTooLarge));
    }
    text += *next.value();
  }
}

// The request text read within its bounds of size and time.
runtime::Task<TextOutcome> read_request(data_stream::TextStreamReader reader) {
  // The limit covers the whole text, not each chunk, so a slow trickle does not extend it. The
  // outer outcome says whether the time sufficed, the inner one whether reading succeeded.
  auto read = co_await runtime::timeout(kRequestReadLimit, read_bounded(std::move(reader)));
  if (!read.ok()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kRequestReadLimit).count();
    co_return TextOutcome::failure(data_stream::StreamError::abnormal_end("request not complete within " +
                                                                          std::to_string(seconds) + " s"));
  }
  co_return std::move(read).value();
}

// Sends an error as a response packet, for version 2 calls as well. A null failure_log leaves a
// failed publish unlogged. The room is taken by reference, so the awaiting caller must keep it
// alive until this completes.
runtime::Task<void> send_error(RpcRoom& room, std::string caller, std::string request_id, RpcError error,
                               const char* failure_log) {
  std::optional<std::string> no_payload;
  std::optional<vp::RpcError> proto = error.to_proto();
  auto sent = co_await RpcServer::publish_response(room, std::move(caller), std::move(request_id),
                                                   std::move(no_payload), std::move(proto));
  if (!sent.ok() && failure_log) VX_ERROR(kTarget, std::string(failure_log) + sent.error().debug_string());
}

}  // namespace

void RpcServer::register_method(const std::string& method, MethodHandler handler) {
  runtime::BlockingLock lock(mutex_);
  // Registering a name again replaces its handler; calls already running finish with the one they
  // hold.
  handlers_[method] = std::make_shared<const MethodHandler>(std::move(handler));
}

void RpcServer::unregister_method(const std::string& method) {
  runtime::BlockingLock lock(mutex_);
  handlers_.erase(method);
}

// Returns shared ownership, so the handler can run outside the lock and outlast its removal from
// the map. Null means no such method.
std::shared_ptr<const MethodHandler> RpcServer::method_handler(const std::string& method) const {
  runtime::BlockingLock lock(mutex_);
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : it->second;
}

runtime::Task<RpcResult> RpcServer::invoke_handler(std::string request_id, std::string caller_identity,
                                                   std::string method, std::string payload,
                                                   runtime::Duration response_timeout) {
  // The version 2 path has looked the method up already, but it can be unregistered while the
  // request text is read, so this lookup decides.
  auto handler = method_handler(method);
  if (!handler) co_return RpcResult::failure(RpcError::built_in(kMethodNotSupported));
  RpcInvocation invocation{std::move(request_id), std::move(caller_identity), std::move(payload), response_timeout};
  auto task = runtime::spawn(handler_task(std::move(invocation), std::move(handler)));
  auto joined = co_await task.join();
  // This is a failure of the task itself; an error the handler returns passes through unchanged
  // below. The detail stays in the log, and the caller gets only the fixed message of 1500.
  if (!joined.ok()) {
    VX_ERROR(kTarget, "RPC method handler returned an error: " + joined.error().to_string());
    co_return RpcResult::failure(RpcError::built_in(kApplicationError));
  }
  co_return std::move(joined).value();
}

runtime::Task<PublishResult> RpcServer::publish_ack(RpcRoom& room, std::string caller_identity,
                                                    std::string request_id) {
  vp::RpcAck ack;
  ack.request_id = std::move(request_id);
  auto packet = rpc_packet(vp::data_packet::RpcAck{std::move(ack)}, std::move(caller_identity));
  co_return co_await room.publish_rpc_packet(std::move(packet));
}

runtime::Task<PublishResult> RpcServer::publish_response(RpcRoom& room, std::string caller_identity,
                                                         std::string request_id, std::optional<std::string> payload,
                                                         std::optional<vp::RpcError> error) {
  vp::RpcResponse response;
  response.request_id = std::move(request_id);
  // An error takes precedence if both are given, and with neither the answer is an empty payload.
  if (error) response.value = vp::rpc_response::Error{std::move(*error)};
  else response.value = vp::rpc_response::Payload{std::move(payload).value_or("")};
  auto packet = rpc_packet(vp::data_packet::RpcResponse{std::move(response)}, std::move(caller_identity));
  co_return co_await room.publish_rpc_packet(std::move(packet));
}

runtime::Task<void> RpcServer::handle_v1_request(std::shared_ptr<RpcServer> server, std::shared_ptr<RpcRoom> room,
                                                 V1Request request) {
  // Sent before the handler runs, so the caller need not wait for the answer to learn that the
  // request arrived. A failure is only logged and the call goes on. The identity and id are still
  // needed for the answer, so they are not moved here.
  auto acked = co_await publish_ack(*room, request.caller_identity, request.request_id);
  if (!acked.ok()) VX_ERROR(kTarget, "Failed to publish RPC ACK: " + acked.error().debug_string());

  std::optional<std::string> payload;
  std::optional<vp::RpcError> error;
  // An unsupported version never reaches the handler, but it is still acknowledged and answered.
  if (request.version != kPacketVersion) {
    error = RpcError::built_in(kUnsupportedVersion).to_proto();
  } else {
    auto result = co_await server->invoke_handler(request.request_id, request.caller_identity, request.method,
                                                  std::move(request.payload), request.response_timeout);
    // The size limit applies to successful answers, in bytes: 15360 is sent as it is, 15361 is
    // replaced by error 1504.
    if (!result.ok()) error = result.error().to_proto();
    else if (result.value().size() > kMaxPayloadBytes) error = RpcError::built_in(kResponsePayloadTooLarge).to_proto();
    else payload = std::move(result).value();
  }
  auto sent = co_await publish_response(*room, std::move(request.caller_identity), std::move(request.request_id),
                                        std::move(payload), std::move(error));
  if (!sent.ok()) VX_ERROR(kTarget, "Failed to publish RPC response: " + sent.error().debug_string());
}

runtime::Task<void> RpcServer::handle_v2_request_stream(std::shared_ptr<RpcServer> server,
                                                        std::shared_ptr<RpcRoom> room,
                                                        data_stream::TextStreamReader reader,
                                                        std::string caller_identity) {
  // Read before the reader is moved away; the refusals below need nothing but these attributes.
  const auto attrs = StreamRequestAttributes::read(reader.info().attributes());
  auto acked = co_await publish_ack(*room, caller_identity, attrs.request_id);
  if (!acked.ok()) VX_ERROR(kTarget, "Failed to publish RPC ACK: " + acked.error().debug_string());

  // A refused request gives up its reader in a block of its own, so the unread stream is not held
  // while the error is being published.
  if (attrs.version != kStreamVersion) {
    { auto unread = std::move(reader); }
    auto error = RpcError::built_in(kUnsupportedVersion);
    co_await send_error(*room, caller_identity, attrs.request_id, std::move(error), nullptr);
    co_return;
  }
  // The method is looked up before the request is read: a call nobody serves is answered at once and
  // its text never read.
  if (!server->method_handler(attrs.method)) {
    { auto unread = std::move(reader); }
    auto error = RpcError::built_in(kMethodNotSupported);
    co_await send_error(*room, caller_identity, attrs.request_id, std::move(error),
                        "Failed to publish RPC error response: ");
    co_return;
  }
  // The handler starts only once the whole text is here; there is no partial delivery.
  auto text = co_await read_request(std::move(reader));
  if (!text.ok()) {
    VX_ERROR(kTarget, "Failed to read RPC v2 request stream: " + text.error().debug());
    auto error = RpcError::built_in(kApplicationError, "Failed to read request stream: " + text.error().to_string());
    // No failure log is passed, as the read failure has been logged above.
    co_await send_error(*room, caller_identity, attrs.request_id, std::move(error), nullptr);
    co_return;
  }
  auto result = co_await server->invoke_handler(attrs.request_id, caller_identity, attrs.method,
                                                std::move(text).value(), attrs.response_timeout);
  if (!result.ok()) {
    RpcError error = result.error();
    co_await send_error(*room, caller_identity, attrs.request_id, std::move(error),
                        "Failed to publish RPC error response: ");
    co_return;
  }
  data_stream::TextStreamOptions options;
  options.topic = kResponseTopic;
  // The client finds the waiting call by this attribute; an answer stream without it is dropped
  // there.
  options.attributes[kAttrRequestId] = attrs.request_id;
  options.destination_identities.push_back(caller_identity);
  std::string answer = std::move(result).value();
  // The 15360-byte limit on version 1 answers is not applied on this path.
  auto sent = co_await room->outgoing_streams().send_text(std::move(answer), std::move(options));
  if (!sent.ok()) {
    VX_ERROR(kTarget, "Failed to send RPC v2 response stream: " + sent.error().debug());
    // A failed stream is followed by an error packet with 1505, which completes the same waiting
    // entry on the client, so the caller need not run into its time-out.
    auto error = RpcError::built_in(kSendFailed, sent.error().to_string());
    co_await send_error(*room, caller_identity, attrs.request_id, std::move(error), nullptr);
  }
}

}  // namespace velmora::room::rpc
