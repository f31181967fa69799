// The call server: answers calls addressed to the local participant, from version 1 request packets and
// from version 2 request streams, with the methods of its registry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "data/data_stream/readers.h"
#include "room/rpc/rpc_error.h"
#include "runtime/thread_safety.h"

namespace velmora::room::rpc {

struct RpcInvocation {
  std::string request_id;
  std::string caller_identity;
  std::string payload;
  runtime::Duration response_timeout{};
};

// Called with the invocation; its result is the answer text or an error for the caller.
using MethodHandler = std::function<runtime::Task<RpcResult>(RpcInvocation)>;

// The fields of a received version 1 request.
struct V1Request {
  std::string caller_identity;
  std::string request_id;
  std::string method;
  std::string payload;
  runtime::Duration response_timeout{};
  uint32_t version = 0;
};

class RpcServer {
 public:
  void register_method(const std::string& method, MethodHandler handler);
  void unregister_method(const std::string& method);
  std::shared_ptr<const MethodHandler> method_handler(const std::string& method) const;

  // Runs the method's handler in a task of its own: its answer, 1400 when no handler is registered,
  // 1500 when the handler's task failed or was cancelled.
  runtime::Task<RpcResult> invoke_handler(std::string request_id, std::string caller_identity, std::string method,
                                          std::string payload, runtime::Duration response_timeout);

  // Task bodies, one per request.
  static runtime::Task<void> handle_v1_request(std::shared_ptr<RpcServer> server, std::shared_ptr<RpcRoom> room,
                                               V1Request request);
  static runtime::Task<void> handle_v2_request_stream(std::shared_ptr<RpcServer> server,
                                                      std::shared_ptr<RpcRoom> room,
                                                      data_stream::TextStreamReader reader,
                                                      std::string caller_identity);

  static runtime::Task<RoomResult<void>> publish_ack(RpcRoom& room, std::string caller_identity,
                                                     std::string request_id);
  // Exactly one of `payload` and `error`.
  static runtime::Task<RoomResult<void>> publish_response(RpcRoom& room, std::string caller_identity,
                                                          std::string request_id, std::optional<std::string> payload,
                                                          std::optional<vp::RpcError> error);

 private:
  // The methods, by name: registered and unregistered by the application, looked up by the request
  // tasks.
  mutable runtime::BlockingMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const MethodHandler>> handlers_ VX_GUARDED_BY(mutex_);
};

}  // namespace velmora::room::rpc
