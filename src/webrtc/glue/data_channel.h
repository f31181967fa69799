// The glue of one lumeric data channel and the observer that passes its events to the room-logic
// half's callback set (lumeric calls it on its signalling thread).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lumeric/api/data_channel.h"
#include "webrtc/glue/bridge.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

class RtcRuntime;

// The room-logic half's box (its DataChannelObserverWrapper): receives the three events.
class DataChannelObserverWrapper {
 public:
  virtual ~DataChannelObserverWrapper() = default;
  virtual void on_state_change(int32_t state) = 0;
  // The bytes are valid only during the call.
  virtual void on_message(std::span<const uint8_t> data, bool binary) = 0;
  virtual void on_buffered_amount_change(uint64_t sent_data_size) = 0;
};

class DataChannel;

class NativeDataChannelObserver : public lumeric::DataChannelObserver {
 public:
  NativeDataChannelObserver(std::unique_ptr<DataChannelObserverWrapper> wrapper, DataChannel* channel)
      : wrapper_(std::move(wrapper)), channel_(channel) {}
  void OnStateChange() override;
  void OnMessage(const lumeric::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;
  bool IsOkToCallOnTheNetworkThread() override { return false; }

 private:
  std::unique_ptr<DataChannelObserverWrapper> wrapper_;
  DataChannel* channel_;
};

class DataChannel {
 public:
  DataChannel(std::shared_ptr<RtcRuntime> runtime, lumeric::scoped_refptr<lumeric::DataChannelInterface> channel);
  // Unregisters and destroys the observer, then releases the channel and the runtime.
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Replaces the observer: the old one is unregistered and destroyed first, so at most one is
  // registered at any time.
  void register_observer(std::unique_ptr<DataChannelObserverWrapper> wrapper);

  std::string label() const { return channel_->label(); }
  int32_t id() const { return channel_->id(); }
  int32_t state() const { return static_cast<int32_t>(channel_->state()); }
  uint64_t buffered_amount() const { return channel_->buffered_amount(); }
  // Copies the bytes into a native buffer; false when lumeric refused the message.
  bool send(std::span<const uint8_t> data, bool binary) const;

 private:
  // Fixed at construction.
  const std::shared_ptr<RtcRuntime> runtime_;
  const lumeric::scoped_refptr<lumeric::DataChannelInterface> channel_;
  // The observer: replaced by register_observer (the session), dropped by the destructor.
  velmora::runtime::BlockingMutex lock_;
  std::unique_ptr<NativeDataChannelObserver> observer_ VX_GUARDED_BY(lock_);
};

// The native init from its bridge form: the limits only when flagged; the priority stays unset.
lumeric::DataChannelInit to_native_data_channel_init(const DataChannelInit& init);

}  // namespace velmora_ffi
