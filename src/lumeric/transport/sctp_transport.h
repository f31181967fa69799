// SCTP over DTLS with usrsctp (AF_CONN, one stack per process) and data channels with the in-band
// open protocol (DCEP) or negotiated stream ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumeric {
class Thread;
}  // namespace lumeric

namespace lumeric::transport {

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> max_retransmit_time;  // ms
  std::optional<int> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  int id = -1;  // -1: chosen by the transport (even for the DTLS client, odd for the server)
};

enum class DataChannelState { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };

// Channel callbacks run on the network thread, one at a time.
struct DataChannelCallbacks {
  // The channel's state() already shows the new state.
  std::function<void(DataChannelState)> on_state;
  // The view is valid during the call only; empty messages are delivered too.
  std::function<void(const uint8_t* data, size_t size, bool binary)> on_message;
  // `sent` bytes have just left the send buffer. Every accepted message's bytes are reported
  // exactly once in total, also when the message left at once.
  std::function<void(uint64_t sent)> on_buffered_amount_change;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual void SetCallbacks(DataChannelCallbacks callbacks) = 0;
  virtual const std::string& label() const = 0;
  virtual const std::string& protocol() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<int> max_retransmit_time() const = 0;
  virtual std::optional<int> max_retransmits() const = 0;
  virtual bool negotiated() const = 0;
  // -1 until a stream id is assigned.
  virtual int id() const = 0;
  virtual DataChannelState state() const = 0;
  // Bytes accepted by Send and not yet reported as sent.
  virtual uint64_t buffered_amount() const = 0;
  // False when not open, larger than the maximum message size, or the send buffer is full (the
  // channel stays open then).
  virtual bool Send(const uint8_t* data, size_t size, bool binary) = 0;
  // Closing, then Closed once the stream is reset.
  virtual void Close() = 0;
};

struct SctpCallbacks {
  // Sends one SCTP packet over DTLS (DtlsTransport::SendData).
  std::function<bool(const uint8_t* data, size_t size)> send;
  // A channel the remote opened in band; its callbacks can be set inside this call.
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  // The association is up (true) or gone (false).
  std::function<void(bool up)> on_association;
};

class SctpTransport {
 public:
  // The send buffer limit for one association; Send refuses messages beyond it.
  static constexpr uint64_t kSendBufferSize = 16 * 1024 * 1024;
  // What we announce as our "a=max-message-size", and the largest message we take.
  static constexpr size_t kDefaultMaxMessageSize = 262144;

  virtual ~SctpTransport() = default;
  // `dtls_client` decides the stream id parity of channels we open. Input, sending and callbacks run
  // on `network_thread`; the methods may be called from any thread (Start and Close wait for the
  // network thread; a message Send accepts leaves from there). Null without a thread.
  static std::shared_ptr<SctpTransport> Create(Thread* network_thread, bool dtls_client,
                                               SctpCallbacks callbacks);

  // Connects once DTLS is up. Ports from "a=sctp-port" (5000 by default); `remote_max_message_size`
  // from the remote "a=max-message-size" (0 there means no limit; absent means 65536).
  virtual bool Start(uint16_t local_port, uint16_t remote_port, size_t remote_max_message_size) = 0;
  // An SCTP packet decrypted by DTLS.
  virtual void HandlePacket(const uint8_t* data, size_t size) = 0;
  // Channels may be created before Start; they open when the association is up. A channel made on an
  // open association may report Open before SetCallbacks is called: read state() after setting them.
  virtual std::shared_ptr<DataChannel> CreateChannel(const std::string& label,
                                                     const DataChannelInit& init) = 0;
  virtual size_t max_message_size() const = 0;
  // Closes every channel and the association; no callback runs after Close returns.
  virtual void Close() = 0;
};

}  // namespace lumeric::transport
