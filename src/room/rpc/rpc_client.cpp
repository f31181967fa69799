/*
 * Pairs incoming acknowledgements and answers with the calls waiting for them, through two maps of
 * one-shot senders keyed by request id. A call registers before its request goes out and keeps the
 * receiving ends; an acknowledgement completes the first, a response packet or response stream the
 * second, and neither waits for the other. Completing a call takes its sender out of the map, so a
 * repeated answer finds nothing and is logged instead of delivered. The mutexes are held for map
 * access and sending, not while a stream is read or a payload inflated.
 */
#include "room/rpc/rpc_client.h"

#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::room::rpc {

namespace {

constexpr const char* kClientTarget = "velmora::room::rpc::client";
// A compressed answer inflates to at most this much.
constexpr uint64_t kMaxInflatedAnswer = 64ull * 1024 * 1024;


}  // namespace

void RpcClient::handle_ack(std::string request_id) {
  runtime::BlockingLock lock(acks_mutex_);
  auto it = pending_acks_.find(request_id);
  if (it == pending_acks_.end()) {
    VX_ERROR(kClientTarget, "Ack received for unexpected RPC request: " + request_id);
    return;
  }
  // The entry goes before the send, so one registration is acknowledged at most once. The result
  // of send is ignored: a caller that no longer listens changes nothing here.
  auto sender = std::move(it->second);
  pending_acks_.erase(it);
  (void)sender.send(true);
}

// Common end of the packet and stream paths. A null unexpected_log keeps a missing entry silent,
// for a caller that has already logged its own failure.
void RpcClient::complete_response(const std::string& request_id, RpcResult outcome, const char* unexpected_log) {
  runtime::BlockingLock lock(responses_mutex_);
  auto it = pending_responses_.find(request_id);
  if (it == pending_responses_.end()) {
    if (unexpected_log) VX_ERROR(kClientTarget, std::string(unexpected_log) + request_id);
    return;
  }
  auto sender = std::move(it->second);
  pending_responses_.erase(it);
  (void)sender.send(std::move(outcome));
}

void RpcClient::handle_response(std::string request_id, std::optional<std::string> payload,
                                std::optional<vp::RpcError> error, std::optional<data_stream::Bytes> compressed) {
  {
    // Checked first so that an unexpected answer costs no inflating. The lock is released before
    // that work and the call can be forgotten meanwhile, which is why complete_response looks the
    // id up again.
    runtime::BlockingLock lock(responses_mutex_);
    if (!pending_responses_.count(request_id)) {
      VX_ERROR(kClientTarget, "Response received for unexpected RPC request: " + request_id);
      return;
    }
  }
  // An error wins over a payload, and a payload over a compressed one. With none of the three, the
  // call succeeds with an empty text.
  RpcResult outcome = RpcResult::success("");
  if (error) {
    // The callee's error is cut to the local limits too: an ASCII message of 300 bytes reaches the
    // caller as its first 256.
    outcome = RpcResult::failure(RpcError::truncated(error->code, std::move(error->message), std::move(error->data)));
  } else if (payload) {
    outcome = RpcResult::success(std::move(*payload));
  } else if (compressed) {
    auto inflated = data_stream::inflate_deflate_raw(*compressed, kMaxInflatedAnswer);
    if (inflated.ok()) {
      const auto& b = inflated.value();
      outcome = RpcResult::success(std::string(b.begin(), b.end()));
    } else {
      outcome = RpcResult::failure(RpcError::built_in(
          kApplicationError, "Failed to inflate compressed response payload: " + inflated.error().to_string()));
    }
  }
  complete_response(request_id, std::move(outcome), "Response received for unexpected RPC request: ");
}

runtime::Task<void> RpcClient::handle_v2_response_stream(std::shared_ptr<RpcClient> client,
                                                         data_stream::TextStreamReader reader) {
  // Taken before the reader is moved into read_all. A missing id and an empty one are treated
  // alike, as neither can be matched to a call.
  const auto attrs = reader.info().attributes();
  auto it = attrs.find(kAttrRequestId);
  const std::string request_id = it == attrs.end() ? "" : it->second;
  if (request_id.empty()) {
    VX_ERROR(kClientTarget, "RPC v2 response stream missing request_id attribute");
    co_return;
  }
  // An answer no call waits for is not read at all.
  if (!client->awaits_response(request_id)) {
    VX_ERROR(kClientTarget, "Response stream received for unexpected RPC request: " + request_id);
    co_return;
  }
  auto text = co_await data_stream::TextStreamReader::read_all(std::move(reader));
  if (text.ok()) {
    // The call may have been forgotten while the stream was read; the text is then dropped and
    // logged.
    client->complete_response(request_id, RpcResult::success(std::move(text).value()),
                              "Response stream received for unexpected RPC request: ");
    co_return;
  }
  VX_ERROR(kClientTarget, "Failed to read RPC v2 response stream: " + text.error().debug());
  auto error = RpcError::built_in(kApplicationError, "Failed to read response stream: " + text.error().to_string());
  // Fails the waiting call at once instead of leaving it to its time-out.
  client->complete_response(request_id, RpcResult::failure(std::move(error)), nullptr);
}

bool RpcClient::awaits_response(const std::string& request_id) const {
  runtime::BlockingLock lock(responses_mutex_);
  return pending_responses_.count(request_id) != 0;
}

std::size_t RpcClient::pending_acks() const {
  runtime::BlockingLock lock(acks_mutex_);
  return pending_acks_.size();
}
std::size_t RpcClient::pending_responses() const {
  runtime::BlockingLock lock(responses_mutex_);
  return pending_responses_.size();
}

RpcClient::PendingCall RpcClient::register_call(const std::string& request_id) {
  auto ack_channel = runtime::oneshot::channel<bool>();
  auto response_channel = runtime::oneshot::channel<RpcResult>();
  {
    runtime::BlockingLock lock(acks_mutex_);
    // Registering an id that is still waiting replaces its sender, and the earlier call can then
    // no longer be completed. Ids must therefore be unique among waiting calls.
    pending_acks_.insert_or_assign(request_id, std::move(ack_channel.first));
  }
  {
    runtime::BlockingLock lock(responses_mutex_);
    pending_responses_.insert_or_assign(request_id, std::move(response_channel.first));
  }
  return PendingCall{std::move(ack_channel.second), std::move(response_channel.second)};
}

// An absent id is no error, so this also suits a call that was acknowledged but never answered.
void RpcClient::forget_call(const std::string& request_id) {
  {
    runtime::BlockingLock lock(acks_mutex_);
    pending_acks_.erase(request_id);
  }
  runtime::BlockingLock lock(responses_mutex_);
  pending_responses_.erase(request_id);
}

}  // namespace velmora::room::rpc
