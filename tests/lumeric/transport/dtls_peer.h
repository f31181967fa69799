// A DTLS transport with its own certificate and a record of what it reported, for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lumeric/transport/dtls_transport.h"
#include "peer_link.h"

namespace lumeric::transport {

// The callbacks capture `this`, so a peer has to stay at one address while its transport can call
// back.
class DtlsPeer {
 public:
  explicit DtlsPeer(DtlsTransport::SendFn send) : certificate(Certificate::Generate()) {
    DtlsCallbacks callbacks;
    callbacks.on_state = [this](DtlsState s) { waiter.Update([&] { states.push_back(s); }); };
    callbacks.on_data = [this](const uint8_t* data, size_t size) {
      std::function<void(const uint8_t*, size_t)> sink;
      // The sink is copied under the lock but called after it is released, so it may use this
      // waiter itself without a deadlock.
      waiter.Update([&] {
        sink = data_sink;
        if (!sink) data_.emplace_back(data, data + size);
      });
      if (sink) sink(data, size);
    };
    transport = DtlsTransport::Create(TestNetworkThread(), certificate, std::move(send), std::move(callbacks));
  }

  // Looks only at the latest state. A state that was passed through and left is missed here;
  // EverConnected searches the whole history.
  bool WaitState(DtlsState s, std::chrono::milliseconds timeout) {
    return waiter.Wait(timeout, [&] { return !states.empty() && states.back() == s; });
  }
  // Matches one whole delivery, not a part of one, and finds nothing for data that went to a sink.
  bool WaitData(const std::vector<uint8_t>& bytes, std::chrono::milliseconds timeout) {
    return waiter.Wait(timeout, [&] {
      for (const auto& d : data_) {
        if (d == bytes) return true;
      }
      return false;
    });
  }
  bool EverConnected() {
    std::lock_guard lock(waiter.mutex());
    for (DtlsState s : states) {
      if (s == DtlsState::kConnected) return true;
    }
    return false;
  }

  Waiter waiter;
  // Takes the decrypted data instead of the record when set (under the waiter's lock).
  std::function<void(const uint8_t*, size_t)> data_sink;
  std::vector<DtlsState> states;
  std::shared_ptr<Certificate> certificate;
  std::unique_ptr<DtlsTransport> transport;

 private:
  std::vector<std::vector<uint8_t>> data_;
};

}  // namespace lumeric::transport
