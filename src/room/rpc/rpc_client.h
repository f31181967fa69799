// The call client: the calls this participant waits on, completed by the callee's acknowledgement and
// answer (packets, or a version 2 response stream); and the call itself, bounded by its time-outs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "data/data_stream/readers.h"
#include "room/rpc/rpc_error.h"
#include "runtime/oneshot.h"

namespace velmora::room::rpc {

// The callee must acknowledge a call within this time.
inline constexpr runtime::Duration kAckTimeout = std::chrono::milliseconds(7000);

struct PerformRpcParams {
  std::string destination_identity;
  std::string method;
  std::string payload;
  runtime::Duration response_timeout = kDefaultResponseTimeout;
};

class RpcClient {
 public:
  void handle_ack(std::string request_id);
  // A compressed payload (raw deflate) is inflated; one that does not inflate fails the call with 1500.
  void handle_response(std::string request_id, std::optional<std::string> payload, std::optional<vp::RpcError> error,
                       std::optional<data_stream::Bytes> compressed_payload = std::nullopt);
  static runtime::Task<void> handle_v2_response_stream(std::shared_ptr<RpcClient> client,
                                                       data_stream::TextStreamReader reader);

  // Sends a version 1 request and waits: 1501 without an acknowledgement within kAckTimeout, 1502
  // without an answer within the response timeout, 1505 when the request could not be sent.
  static runtime::Task<RpcResult> perform_rpc(std::shared_ptr<RpcClient> client, std::shared_ptr<RpcRoom> room,
                                              PerformRpcParams params);

  std::size_t pending_acks() const;
  std::size_t pending_responses() const;

 private:
  void complete_response(const std::string& request_id, RpcResult outcome, const char* unexpected_log);

  mutable std::mutex acks_mutex_;
  std::unordered_map<std::string, runtime::oneshot::Sender<bool>> pending_acks_;
  mutable std::mutex responses_mutex_;
  std::unordered_map<std::string, runtime::oneshot::Sender<RpcResult>> pending_responses_;
};

}  // namespace velmora::room::rpc
