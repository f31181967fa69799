/*
 * Connects one native data channel to the callback set of the room-logic half. Events go from
 * lumeric to the `NativeDataChannelObserver`, which forwards them to the wrapper it owns; until
 * `register_observer` is called nothing is forwarded. The lock covers replacing and dropping the
 * observer, while sending and the getters use only the fixed channel pointer.
 */
#include "webrtc/glue/data_channel.h"

#include "lumeric/base/logging.h"
#include "webrtc/glue/runtime.h"

namespace velmora_ffi {

void NativeDataChannelObserver::OnStateChange() { wrapper_->on_state_change(channel_->state()); }

void NativeDataChannelObserver::OnMessage(const lumeric::DataBuffer& buffer) {
  wrapper_->on_message(std::span<const uint8_t>(buffer.data.data(), buffer.data.size()), buffer.binary);
}

void NativeDataChannelObserver::OnBufferedAmountChange(uint64_t sent_data_size) {
  wrapper_->on_buffered_amount_change(sent_data_size);
}

DataChannel::DataChannel(std::shared_ptr<RtcRuntime> runtime,
                         lumeric::scoped_refptr<lumeric::DataChannelInterface> channel)
    : runtime_(std::move(runtime)), channel_(std::move(channel)) {
  LUM_LOG(LS_VERBOSE) << "DataChannel::DataChannel()";
}

DataChannel::~DataChannel() {
  LUM_LOG(LS_VERBOSE) << "DataChannel::~DataChannel()";
  velmora::runtime::BlockingLock lock(lock_);
  // lumeric holds a plain pointer to the observer, so it is unregistered before being destroyed.
  channel_->UnregisterObserver();
  observer_.reset();
}

void DataChannel::register_observer(std::unique_ptr<DataChannelObserverWrapper> wrapper) {
  velmora::runtime::BlockingLock lock(lock_);
  channel_->UnregisterObserver();
  // The observer keeps `this` as a raw pointer, which holds because this object owns it and is
  // neither copied nor moved.
  auto observer = std::make_unique<NativeDataChannelObserver>(std::move(wrapper), this);
  observer_ = std::move(observer);
  channel_->RegisterObserver(observer_.get());
}

bool DataChannel::send(std::span<const uint8_t> data, bool binary) const {
  return channel_->Send(lumeric::DataBuffer(std::vector<uint8_t>(data.begin(), data.end()), binary));
}

lumeric::DataChannelInit to_native_data_channel_init(const DataChannelInit& init) {
  lumeric::DataChannelInit out;
  out.ordered = init.ordered;
  // An unflagged limit is left at the native default, so a 0 in the bridge record is not taken for
  // a real limit.
  if (init.has_max_retransmit_time) out.maxRetransmitTime = init.max_retransmit_time;
  if (init.has_max_retransmits) out.maxRetransmits = init.max_retransmits;
  out.protocol = init.protocol;
  out.negotiated = init.negotiated;
  out.id = init.id;
  return out;
}

}  // namespace velmora_ffi
