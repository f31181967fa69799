// Data channels of a peer connection. Events arrive on lumeric's signalling thread and go straight to
// the callback of their slot, which runs under that slot's lock: a callback must be short and must
// not set its own slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/text/text_sink.h"
#include "runtime/outcome.h"
#include "webrtc/native/utf8.h"

namespace velmora_ffi {
class DataChannel;
}

namespace velmora::webrtc {

struct DataChannelInit {
  bool ordered = true;
  std::optional<int32_t> max_retransmit_time;  // ms
  std::optional<int32_t> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  int32_t id = -1;
};

enum class DataChannelState : uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
std::string_view debug_name(DataChannelState state);

// A message: on receipt a view valid only during the callback; on sending borrowed for the call.
struct DataBuffer {
  std::span<const uint8_t> data;
  bool binary = true;
};

class DataChannelError {
 public:
  enum class Kind : uint8_t { Send, Utf8 };
  static DataChannelError send() { return DataChannelError(Kind::Send, {}); }
  // A text message that is not UTF-8, with where it stops being so.
  static DataChannelError utf8(Utf8Error error) { return DataChannelError(Kind::Utf8, error); }
  Kind kind() const { return kind_; }
  const Utf8Error& utf8_error() const { return utf8_; }  // Utf8
  // "failed to send data, dc not open? send buffer is full ?" / "only utf8 strings can be sent"
  std::string to_string() const;
  // Send / Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) }), in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;
  bool operator==(const DataChannelError&) const = default;

 private:
  DataChannelError(Kind kind, Utf8Error error) : kind_(kind), utf8_(error) {}
  Kind kind_;
  Utf8Error utf8_;
};

class WeakDataChannel;

class DataChannel {
 public:
  using StateCallback = std::function<void(DataChannelState)>;
  using MessageCallback = std::function<void(const DataBuffer&)>;
  using BufferedAmountCallback = std::function<void(uint64_t)>;

  // Wraps a glue channel and registers the channel's observer (replacing one registered before).
  static DataChannel wrap_native(std::shared_ptr<velmora_ffi::DataChannel> channel);

  // The label a remote peer chose is converted lossily when it is not UTF-8.
  std::string label() const;
  int32_t id() const;
  DataChannelState state() const;
  uint64_t buffered_amount() const;
  // Copies the bytes once; a refusal (not open, send buffer full) is DataChannelError::Send. No retry.
  runtime::Outcome<void, DataChannelError> send(const DataBuffer& buffer) const;

  // Each replaces the slot's callback; clones of the handle share the slots. An event that comes
  // while a slot is empty is dropped and never replayed.
  void on_state_change(StateCallback callback) const;
  void on_message(MessageCallback callback) const;
  void on_buffered_amount_change(BufferedAmountCallback callback) const;

  // DataChannel { id: 1, label: "_reliable", state: Open }
  std::string debug_string() const;

  // A handle that does not keep the channel alive, for a callback of the channel's own slots (one
  // holding the channel itself would keep it, and the native runtime, alive for good).
  WeakDataChannel downgrade() const;

  struct Callbacks;

 private:
  friend class WeakDataChannel;
  DataChannel(std::shared_ptr<Callbacks> callbacks, std::shared_ptr<velmora_ffi::DataChannel> channel)
      : callbacks_(std::move(callbacks)), channel_(std::move(channel)) {}
  const velmora_ffi::DataChannel& channel() const;

  std::shared_ptr<Callbacks> callbacks_;
  std::shared_ptr<velmora_ffi::DataChannel> channel_;
};

class WeakDataChannel {
 public:
  // The channel while some other handle still holds it, else none.
  std::optional<DataChannel> upgrade() const;

 private:
  friend class DataChannel;
  WeakDataChannel(std::weak_ptr<DataChannel::Callbacks> callbacks, std::weak_ptr<velmora_ffi::DataChannel> channel)
      : callbacks_(std::move(callbacks)), channel_(std::move(channel)) {}

  std::weak_ptr<DataChannel::Callbacks> callbacks_;
  std::weak_ptr<velmora_ffi::DataChannel> channel_;
};

}  // namespace velmora::webrtc
