// Data channels over SCTP. Observers are called on the signalling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/rtc_error.h"
#include "lumeric/api/rtp_parameters.h"
#include "lumeric/base/ref_count.h"

namespace lumeric {

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmitTime;  // ms
  std::optional<int> maxRetransmits;
  std::string protocol;
  // With `negotiated`, both sides create the channel with the same `id` and no open message is sent.
  bool negotiated = false;
  int id = -1;  // -1: assigned by the library
  std::optional<Priority> priority;
};

struct DataBuffer {
  DataBuffer() = default;
  DataBuffer(std::vector<uint8_t> bytes, bool is_binary) : data(std::move(bytes)), binary(is_binary) {}
  explicit DataBuffer(const std::string& text) : data(text.begin(), text.end()), binary(false) {}
  size_t size() const { return data.size(); }
  std::vector<uint8_t> data;
  bool binary = false;
};

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  // `state()` already holds the new state.
  virtual void OnStateChange() = 0;
  // The buffer is valid only during the call. Empty messages are delivered too.
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  // `sent_data_size` bytes have just left the send buffer. Every accepted message is reported once,
  // also one that left at once.
  virtual void OnBufferedAmountChange(uint64_t sent_data_size) { (void)sent_data_size; }
  virtual bool IsOkToCallOnTheNetworkThread() { return false; }
};

class DataChannelInterface : public RefCountInterface {
 public:
  enum DataState { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };
  static const char* DataStateString(DataState state);

  // One observer at a time.
  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;

  virtual std::string label() const = 0;
  virtual bool reliable() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<int> maxRetransmitTime() const = 0;
  virtual std::optional<int> maxRetransmits() const = 0;
  virtual std::string protocol() const = 0;
  virtual bool negotiated() const = 0;
  // -1 until the SCTP stream is assigned.
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual RTCError error() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  virtual void Close() = 0;
  // False when the channel is not open or the message does not fit the send buffer; the channel stays
  // open either way.
  virtual bool Send(const DataBuffer& buffer) = 0;
};

}  // namespace lumeric
