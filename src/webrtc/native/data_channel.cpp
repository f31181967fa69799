/*
 * Connects a native data channel to callbacks that can be swapped at run time. wrap_native creates
 * one set of slots and gives a share to the handle and another to the observer it registers; from
 * then on an event goes from the glue through the observer into its slot, while sends and queries
 * go from the handle straight to the glue channel. The observer holds the slots but not the
 * channel, so registering it creates no ownership cycle.
 */
#include "webrtc/native/data_channel.h"

#include "lumeric/base/fatal.h"
#include "runtime/callback_slot.h"
#include "webrtc/glue/data_channel.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {
namespace {

// The bound follows the last value of DataChannelState: a state added there needs a new bound here
// and a name in debug_name, or the number 4 would end the process.
DataChannelState to_state(int32_t n) {
  if (n < 0 || n > 3) lumeric::Fatal("unknown data channel state");
  return static_cast<DataChannelState>(n);
}

}  // namespace

// One slot per kind of event, so a running message callback may set the state callback without
// waiting on its own lock.
struct DataChannel::Callbacks {
  runtime::CallbackSlot<DataChannelState> state;
  runtime::CallbackSlot<const DataBuffer&> message;
  runtime::CallbackSlot<uint64_t> buffered_amount;
};

namespace {

// The box the glue observer owns: passes the native events into the shared slots.
class DataChannelObserverWrapper : public velmora_ffi::DataChannelObserverWrapper {
 public:
  explicit DataChannelObserverWrapper(std::shared_ptr<DataChannel::Callbacks> callbacks)
      : callbacks_(std::move(callbacks)) {}
  // Each event holds its own share of the slots: a callback may let the channel's last handle go,
  // which destroys this box while the event is still being delivered.
  // The state is converted (and an unknown one is fatal) only when a callback is set.
  void on_state_change(int32_t state) override {
    auto c = callbacks_;
    c->state.with([&](const auto& callback) { callback(to_state(state)); });
  }
  void on_message(std::span<const uint8_t> data, bool binary) override {
    auto c = callbacks_;
    c->message.call(DataBuffer{data, binary});
  }
  void on_buffered_amount_change(uint64_t sent) override {
    auto c = callbacks_;
    c->buffered_amount.call(sent);
  }

 private:
  std::shared_ptr<DataChannel::Callbacks> callbacks_;
};

}  // namespace

std::string_view debug_name(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return "Connecting";
    case DataChannelState::Open: return "Open";
    case DataChannelState::Closing: return "Closing";
    case DataChannelState::Closed: return "Closed";
  }
  return "Closed";
}

std::string DataChannelError::to_string() const {
  return kind_ == Kind::Send ? "failed to send data, dc not open? send buffer is full ?" : "only utf8 strings can be sent";
}

// Send carries a default Utf8Error that is left out of the text; for Utf8 the error writes itself
// into the same sink, so the nested part keeps the sink's layout.
velmora_protocol::FmtResult DataChannelError::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  if (kind_ == Kind::Send) return text::write(sink, "Send");
  return text::TupleWriter(sink, "Utf8").value([&](velmora_protocol::TextSink& s) { return utf8_.fmt_debug(s); }).finish();
}

std::string DataChannelError::debug_string() const { return debug_text::compact(*this); }

DataChannel DataChannel::wrap_native(std::shared_ptr<velmora_ffi::DataChannel> channel) {
  if (!channel) lumeric::Fatal("empty DataChannel handle");
  // Each wrap makes new slots. Wrapping the same glue channel again replaces the observer, so
  // callbacks set through the earlier handle get no more events; copy the handle to share its
  // slots.
  auto callbacks = std::make_shared<Callbacks>();
  DataChannel handle(callbacks, channel);
  channel->register_observer(std::make_unique<DataChannelObserverWrapper>(callbacks));
  return handle;
}

const velmora_ffi::DataChannel& DataChannel::channel() const {
  if (!channel_) lumeric::Fatal("empty DataChannel handle");
  return *channel_;
}

std::string DataChannel::label() const { return lossy_utf8(channel().label()); }
int32_t DataChannel::id() const { return channel().id(); }
DataChannelState DataChannel::state() const { return to_state(channel().state()); }
uint64_t DataChannel::buffered_amount() const { return channel().buffered_amount(); }

runtime::Outcome<void, DataChannelError> DataChannel::send(const DataBuffer& buffer) const {
  using R = runtime::Outcome<void, DataChannelError>;
  // The glue answers with a bare bool, so a channel that is not open and a full send buffer give
  // the same error.
  return channel().send(buffer.data, buffer.binary) ? R::success() : R::failure(DataChannelError::send());
}

void DataChannel::on_state_change(StateCallback callback) const { callbacks_->state.set(std::move(callback)); }
void DataChannel::on_message(MessageCallback callback) const { callbacks_->message.set(std::move(callback)); }
void DataChannel::on_buffered_amount_change(BufferedAmountCallback callback) const {
  callbacks_->buffered_amount.set(std::move(callback));
}

WeakDataChannel DataChannel::downgrade() const { return WeakDataChannel(callbacks_, channel_); }

std::optional<DataChannel> WeakDataChannel::upgrade() const {
  auto channel = channel_.lock();
  auto callbacks = callbacks_.lock();
  // Both locks are needed: an event being delivered holds the slots alone, so they can outlive the
  // channel. Once both succeed, the two local shares keep the objects alive until the handle takes
  // them over.
  if (!channel || !callbacks) return std::nullopt;
  return DataChannel(std::move(callbacks), std::move(channel));
}

std::string DataChannel::debug_string() const {
  return debug_text::Struct("DataChannel")
      .field("id", std::to_string(id()))
      .field("label", debug_text::quoted(label()))
      .field("state", std::string(debug_name(state())))
      .finish();
}

}  // namespace velmora::webrtc
