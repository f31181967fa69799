// A transport that records what negotiation asks of it and lets a test play the network's part.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumeric/pc/transport_controller.h"

namespace lumeric::testing {

// A data channel with two sides: the overrides are what the peer connection calls, while Open,
// Receive and Drain let the test act as the network. The mutex covers only the callbacks; the id,
// state, byte count and sent list are accessed without it.
class FakeDataChannel : public transport::DataChannel {
 public:
  FakeDataChannel(std::string label, transport::DataChannelInit init) : label_(std::move(label)), init_(std::move(init)) {}
  void SetCallbacks(transport::DataChannelCallbacks callbacks) override;
  const std::string& label() const override { return label_; }
  const std::string& protocol() const override { return init_.protocol; }
  bool ordered() const override { return init_.ordered; }
  std::optional<int> max_retransmit_time() const override { return init_.max_retransmit_time; }
  std::optional<int> max_retransmits() const override { return init_.max_retransmits; }
  bool negotiated() const override { return init_.negotiated; }
  int id() const override { return id_; }
  transport::DataChannelState state() const override { return state_; }
  uint64_t buffered_amount() const override { return buffered_; }
  bool Send(const uint8_t* data, size_t size, bool binary) override;
  void Close() override;

  // The network's side.
  void Open(int id);
  void Receive(const std::string& text, bool binary);
  void Drain();  // everything queued leaves the send buffer

  // Accepted messages in order, each with its binary flag. Drain does not remove them, so tests
  // can still inspect them afterwards.
  std::vector<std::pair<std::string, bool>> sent;
  // Limit in bytes on what may be queued at once, 1,048,576 by default. A test can lower it at any
  // point to make Send fail.
  size_t capacity = 1 << 20;

 private:
  transport::DataChannelCallbacks Callbacks();
  std::string label_;
  transport::DataChannelInit init_;
  std::mutex mutex_;
  transport::DataChannelCallbacks callbacks_;
  // Stays -1 until Open assigns the real id, even when init_ describes a negotiated channel.
  int id_ = -1;
  transport::DataChannelState state_ = transport::DataChannelState::kConnecting;
  uint64_t buffered_ = 0;
};

// Shared by the test and the transport, so it stays readable after the transport is gone. Single
// values hold the latest call, while the vectors keep the whole history in call order.
struct FakeTransportLog {
  std::mutex mutex;
  TransportObserver observer;
  transport::IceConfig ice_config;
  std::vector<transport::IceCredentials> local_credentials;
  std::vector<transport::IceCredentials> remote_credentials;
  std::vector<std::string> remote_candidates;
  // This and the next two stay empty until StartDtls or StartSctp is called, which lets a test
  // tell "never started" from "started with false or 0".
  std::optional<bool> dtls_client;
  std::optional<sdp::Fingerprint> remote_fingerprint;
  std::optional<size_t> remote_max_message_size;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  bool closed = false;
};

// Answers success to whatever it is asked, except for local credentials it did not issue itself.
// It starts no real handshake and reports no progress on its own.
class FakeTransport : public TransportController {
 public:
  explicit FakeTransport(std::shared_ptr<FakeTransportLog> log) : log_(std::move(log)) {}
  void SetObserver(TransportObserver observer) override;
  sdp::Fingerprint local_fingerprint() const override;
  void SetIceConfig(const transport::IceConfig& config) override;
  transport::IceCredentials LocalCredentials(bool restart) override;
  RTCError ApplyLocalCredentials(const transport::IceCredentials& credentials, bool controlling) override;
  RTCError ApplyRemoteCredentials(const transport::IceCredentials& credentials) override;
  bool AddRemoteCandidate(const std::string& candidate) override;
  RTCError StartDtls(bool client, const sdp::Fingerprint& remote) override;
  RTCError StartSctp(bool dtls_client, uint16_t local_port, uint16_t remote_port,
                     size_t remote_max_message_size) override;
  std::shared_ptr<transport::DataChannel> CreateDataChannel(const std::string& label,
                                                            const transport::DataChannelInit& init) override;
  void Close() override;

 private:
  std::shared_ptr<FakeTransportLog> log_;
  // The pair issued last. It is kept outside the log and is not guarded by the log's mutex.
  transport::IceCredentials current_;
};

}  // namespace lumeric::testing
