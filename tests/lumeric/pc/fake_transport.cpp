/*
 * Stands in for the network layer by keeping everything in memory. FakeTransport writes what
 * negotiation passes to it into a shared log, under the log's mutex, and hands out FakeDataChannel
 * objects that the log also holds. A test then drives those channels, and their callbacks run
 * synchronously on the calling thread. Nothing advances by itself: a channel stays connecting
 * until Open is called, and its buffered bytes stay queued until Drain.
 */
#include "fake_transport.h"

#include "lumeric/base/crypto_random.h"

namespace lumeric::testing {

void FakeDataChannel::SetCallbacks(transport::DataChannelCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  callbacks_ = std::move(callbacks);
}

// Returns a copy so that the lock is released before a callback runs. A callback may then call
// SetCallbacks without deadlocking on the non-recursive mutex.
transport::DataChannelCallbacks FakeDataChannel::Callbacks() {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

bool FakeDataChannel::Send(const uint8_t* data, size_t size, bool binary) {
  // A message is taken whole or refused whole, and filling the buffer exactly is allowed: with
  // capacity 10 and 4 bytes queued, 6 more fit and 7 do not. A refusal changes neither the state
  // nor the count.
  if (state_ != transport::DataChannelState::kOpen || buffered_ + size > capacity) return false;
  sent.emplace_back(std::string(reinterpret_cast<const char*>(data), size), binary);
  buffered_ += size;
  return true;
}

// Both transitions are reported before this returns. The callbacks are fetched anew for the second
// one, so a change made during the first takes effect.
void FakeDataChannel::Close() {
  state_ = transport::DataChannelState::kClosing;
  if (auto cb = Callbacks().on_state) cb(state_);
  state_ = transport::DataChannelState::kClosed;
  if (auto cb = Callbacks().on_state) cb(state_);
}

void FakeDataChannel::Open(int id) {
  id_ = id;
  state_ = transport::DataChannelState::kOpen;
  if (auto cb = Callbacks().on_state) cb(state_);
}

void FakeDataChannel::Receive(const std::string& text, bool binary) {
  if (auto cb = Callbacks().on_message) cb(reinterpret_cast<const uint8_t*>(text.data()), text.size(), binary);
}

void FakeDataChannel::Drain() {
  // The count is saved and cleared before the callback, so a listener that reads buffered_amount
  // or sends again sees an empty buffer.
  uint64_t sent_bytes = buffered_;
  buffered_ = 0;
  if (auto cb = Callbacks().on_buffered_amount_change) cb(sent_bytes);
}

void FakeTransport::SetObserver(TransportObserver observer) {
  std::lock_guard lock(log_->mutex);
  log_->observer = std::move(observer);
}

sdp::Fingerprint FakeTransport::local_fingerprint() const {
  return {"sha-256", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"};
}

void FakeTransport::SetIceConfig(const transport::IceConfig& config) {
  std::lock_guard lock(log_->mutex);
  log_->ice_config = config;
}

transport::IceCredentials FakeTransport::LocalCredentials(bool restart) {
  // Credentials are made on first use and then stay the same until a restart is asked for, so
  // repeated calls agree with each other.
  if (restart || current_.ufrag.empty()) current_ = {CreateRandomIceString(4), CreateRandomIceString(24)};
  return current_;
}

RTCError FakeTransport::ApplyLocalCredentials(const transport::IceCredentials& credentials, bool) {
  // Only the pair last returned by LocalCredentials is accepted. A description whose ufrag or pwd
  // was edited fails here and leaves no entry in the log.
  if (credentials.ufrag != current_.ufrag || credentials.pwd != current_.pwd) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION, "Changed ICE credentials are not supported.");
  }
  std::lock_guard lock(log_->mutex);
  log_->local_credentials.push_back(credentials);
  return RTCError::OK();
}

RTCError FakeTransport::ApplyRemoteCredentials(const transport::IceCredentials& credentials) {
  std::lock_guard lock(log_->mutex);
  log_->remote_credentials.push_back(credentials);
  return RTCError::OK();
}

bool FakeTransport::AddRemoteCandidate(const std::string& candidate) {
  std::lock_guard lock(log_->mutex);
  // The text is stored unparsed and in arrival order, duplicates included.
  log_->remote_candidates.push_back(candidate);
  return true;
}

RTCError FakeTransport::StartDtls(bool client, const sdp::Fingerprint& remote) {
  std::lock_guard lock(log_->mutex);
  log_->dtls_client = client;
  log_->remote_fingerprint = remote;
  return RTCError::OK();
}

RTCError FakeTransport::StartSctp(bool, uint16_t, uint16_t, size_t remote_max_message_size) {
  std::lock_guard lock(log_->mutex);
  log_->remote_max_message_size = remote_max_message_size;
  return RTCError::OK();
}

std::shared_ptr<transport::DataChannel> FakeTransport::CreateDataChannel(const std::string& label,
                                                                         const transport::DataChannelInit& init) {
  auto ch = std::make_shared<FakeDataChannel>(label, init);
  std::lock_guard lock(log_->mutex);
  log_->channels.push_back(ch);
  return ch;
}

void FakeTransport::Close() {
  std::lock_guard lock(log_->mutex);
  log_->closed = true;
  // Dropping the callbacks also releases whatever they captured, although the log itself may live
  // on in the test.
  log_->observer = {};
}

}  // namespace lumeric::testing
