// The call client: the calls this participant waits on, completed by the callee's acknowledgement and
// answer (packets, or a version 2 response stream); and the call itself, bounded by its time-outs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "data/data_stream/readers.h"
#include "room/rpc/rpc_error.h"
#include "runtime/oneshot.h"
#include "runtime/thread_safety.h"

namespace velmora::room::rpc {

class RpcClient {
 public:
  void handle_ack(std::string request_id);
  // A compressed payload (raw deflate) is inflated; one that does not inflate fails the call with 1500.
  void handle_response(std::string request_id, std::optional<std::string> payload, std::optional<vp::RpcError> error,
                       std::optional<data_stream::Bytes> compressed_payload = std::nullopt);
  static runtime::Task<void> handle_v2_response_stream(std::shared_ptr<RpcClient> client,
                                                       data_stream::TextStreamReader reader);

  // Making calls is the application's part: before its request goes out, a call registers its
  // request id here and keeps the receiving ends; the acknowledgement and the answer complete them.
  struct PendingCall {
    runtime::oneshot::Receiver<bool> ack;
    runtime::oneshot::Receiver<RpcResult> response;
  };
  PendingCall register_call(const std::string& request_id);
  // Takes a call's entries out (a caller that gave up); later answers for it are logged as unexpected.
  void forget_call(const std::string& request_id);

  // Whether a call waits for the answer of this request id.
  bool awaits_response(const std::string& request_id) const;
  std::size_t pending_acks() const;
  std::size_t pending_responses() const;

 private:
  void complete_response(const std::string& request_id, RpcResult outcome, const char* unexpected_log);

  // The waiting calls, by request id: registered and forgotten by the application's calls, completed by
  // the room task's acknowledgements and answers (and the answer streams' tasks). One lock per map,
  // never both at once.
  mutable runtime::BlockingMutex acks_mutex_;
  std::unordered_map<std::string, runtime::oneshot::Sender<bool>> pending_acks_ VX_GUARDED_BY(acks_mutex_);
  mutable runtime::BlockingMutex responses_mutex_;
  std::unordered_map<std::string, runtime::oneshot::Sender<RpcResult>> pending_responses_
      VX_GUARDED_BY(responses_mutex_);
};

}  // namespace velmora::room::rpc
