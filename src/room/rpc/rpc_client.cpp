#include "room/rpc/rpc_client.h"

#include <random>

#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::room::rpc {

namespace {

constexpr const char* kTarget = "velmora::room::rpc::client";
// A compressed answer inflates to at most this much.
constexpr uint64_t kMaxInflatedAnswer = 64ull * 1024 * 1024;

std::string random_request_id() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[rd() & 0x0F];
  }
  out[14] = '4';
  out[19] = hex[8 + (rd() & 3)];
  return out;
}

}  // namespace

void RpcClient::handle_ack(std::string request_id) {
  std::lock_guard lock(acks_mutex_);
  auto it = pending_acks_.find(request_id);
  if (it == pending_acks_.end()) {
    VX_ERROR(kTarget, "Ack received for unexpected RPC request: " + request_id);
    return;
  }
  auto sender = std::move(it->second);
  pending_acks_.erase(it);
  (void)sender.send(true);
}

void RpcClient::complete_response(const std::string& request_id, RpcResult outcome, const char* unexpected_log) {
  std::lock_guard lock(responses_mutex_);
  auto it = pending_responses_.find(request_id);
  if (it == pending_responses_.end()) {
    if (unexpected_log) VX_ERROR(kTarget, std::string(unexpected_log) + request_id);
    return;
  }
  auto sender = std::move(it->second);
  pending_responses_.erase(it);
  (void)sender.send(std::move(outcome));
}

void RpcClient::handle_response(std::string request_id, std::optional<std::string> payload,
                                std::optional<vp::RpcError> error, std::optional<data_stream::Bytes> compressed) {
  {
    std::lock_guard lock(responses_mutex_);
    if (!pending_responses_.count(request_id)) {
      VX_ERROR(kTarget, "Response received for unexpected RPC request: " + request_id);
      return;
    }
  }
  RpcResult outcome = RpcResult::success("");
  if (error) {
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
  const auto attrs = reader.info().attributes();
  auto it = attrs.find(kAttrRequestId);
  const std::string request_id = it == attrs.end() ? "" : it->second;
  if (request_id.empty()) {
    VX_ERROR(kTarget, "RPC v2 response stream missing request_id attribute");
    co_return;
  }
  auto text = co_await data_stream::TextStreamReader::read_all(std::move(reader));
  if (text.ok()) {
    client->complete_response(request_id, RpcResult::success(std::move(text).value()),
                              "Response stream received for unexpected RPC request: ");
    co_return;
  }
  VX_ERROR(kTarget, "Failed to read RPC v2 response stream: " + text.error().debug());
  auto error = RpcError::built_in(kApplicationError, "Failed to read response stream: " + text.error().to_string());
  client->complete_response(request_id, RpcResult::failure(std::move(error)), nullptr);
}

std::size_t RpcClient::pending_acks() const {
  std::lock_guard lock(acks_mutex_);
  return pending_acks_.size();
}
std::size_t RpcClient::pending_responses() const {
  std::lock_guard lock(responses_mutex_);
  return pending_responses_.size();
}

runtime::Task<RpcResult> RpcClient::perform_rpc(std::shared_ptr<RpcClient> client, std::shared_ptr<RpcRoom> room,
                                                PerformRpcParams params) {
  const std::string id = random_request_id();
  auto ack_channel = runtime::oneshot::channel<bool>();
  auto response_channel = runtime::oneshot::channel<RpcResult>();
  {
    std::lock_guard lock(client->acks_mutex_);
    client->pending_acks_.emplace(id, std::move(ack_channel.first));
  }
  {
    std::lock_guard lock(client->responses_mutex_);
    client->pending_responses_.emplace(id, std::move(response_channel.first));
  }
  auto forget = [&]() {
    {
      std::lock_guard lock(client->acks_mutex_);
      client->pending_acks_.erase(id);
    }
    std::lock_guard lock(client->responses_mutex_);
    client->pending_responses_.erase(id);
  };
  const auto started = runtime::Instant::now();

  vp::RpcRequest request;
  request.id = id;
  request.method = std::move(params.method);
  request.payload = std::move(params.payload);
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(params.response_timeout).count();
  request.response_timeout_ms = static_cast<uint32_t>(std::clamp<int64_t>(timeout_ms, 0, UINT32_MAX));
  request.version = kPacketVersion;
  auto packet = rpc_packet(vp::data_packet::RpcRequest{std::move(request)}, std::move(params.destination_identity));
  auto sent = co_await room->publish_rpc_packet(std::move(packet));
  if (!sent.ok()) {
    forget();
    co_return RpcResult::failure(RpcError::built_in(kSendFailed, sent.error()));
  }

  auto acked = co_await runtime::timeout(kAckTimeout, ack_channel.second.recv());
  if (!acked.ok()) {
    // An answer that came before its acknowledgement still counts.
    auto early = response_channel.second.try_recv();
    if (auto* r = std::get_if<RpcResult>(&early)) {
      forget();
      co_return std::move(*r);
    }
    forget();
    co_return RpcResult::failure(RpcError::built_in(kConnectionTimeout));
  }
  const auto spent = runtime::Instant::now().duration_since(started);
  const auto left = params.response_timeout > spent ? params.response_timeout - spent : runtime::Duration::zero();
  auto answer = co_await runtime::timeout(left, response_channel.second.recv());
  if (!answer.ok() || !answer.value()) {
    forget();
    co_return RpcResult::failure(RpcError::built_in(kResponseTimeout));
  }
  co_return std::move(*std::move(answer).value());
}

}  // namespace velmora::room::rpc
