// A data channel of the public API over a channel of the SCTP transport. The transport channel is
// made once the association's roles are known; until then the channel is connecting. Every observer
// call runs on the signalling thread, and state() already shows the state an observer is told of.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "lumeric/api/data_channel.h"
#include "lumeric/base/thread.h"
#include "lumeric/transport/sctp_transport.h"

namespace lumeric {

class DataChannelImpl : public DataChannelInterface {
 public:
  DataChannelImpl(Thread* signaling_thread, std::string label, const DataChannelInit& init);
  ~DataChannelImpl() override;

  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override;
  std::string label() const override { return label_; }
  bool reliable() const override { return !init_.maxRetransmits && !init_.maxRetransmitTime; }
  bool ordered() const override { return init_.ordered; }
  std::optional<int> maxRetransmitTime() const override { return init_.maxRetransmitTime; }
  std::optional<int> maxRetransmits() const override { return init_.maxRetransmits; }
  std::string protocol() const override { return init_.protocol; }
  bool negotiated() const override { return init_.negotiated; }
  int id() const override;
  DataState state() const override;
  RTCError error() const override { return RTCError::OK(); }
  uint64_t buffered_amount() const override;
  void Close() override;
  bool Send(const DataBuffer& buffer) override;

  // Signalling thread only.
  void Bind(std::shared_ptr<transport::DataChannel> channel);
  bool bound() const;
  // The connection closed or its transport is gone: the channel ends.
  void Terminate();
  transport::DataChannelInit TransportInit() const;

 private:
  void OnTransportState(transport::DataChannelState state);
  void SetState(DataState state);
  void Deliver(const DataBuffer& buffer);

  Thread* const signaling_;
  const std::string label_;
  const DataChannelInit init_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  mutable std::mutex mutex_;
  std::shared_ptr<transport::DataChannel> channel_;
  DataState state_ = kConnecting;
  DataChannelObserver* observer_ = nullptr;
  // Messages that arrived before an observer was registered.
  std::deque<DataBuffer> early_;
};

}  // namespace lumeric
