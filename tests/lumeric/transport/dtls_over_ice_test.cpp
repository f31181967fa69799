/*
 * Runs DTLS, and then SCTP data channels, over a real ICE connection between two agents on
 * loopback, and checks what the stack writes to the log. Outgoing data passes from SCTP to DTLS to
 * ICE through send callbacks, and incoming packets climb back through sinks set on each layer. The
 * tests exchange fingerprints, wait for ICE, start the DTLS server before the client, and start
 * SCTP only once both DTLS ends are connected. Teardown is ordered by destructors, so an assertion
 * that returns early still stops the callbacks before their targets are destroyed.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "channel_probe.h"
#include "dtls_peer.h"
#include "memory_link.h"
#include "lumeric/base/logging.h"
#include "lumeric/transport/sctp_transport.h"
#include "lumeric/transport/packet_demux.h"
#include "peer_link.h"

extern const bool kInLoopbackNamespace;

namespace lumeric::transport {
namespace {

using namespace std::chrono_literals;

// ICE connects two agents on 127.0.0.1, then DTLS runs over the selected pair, with the packets
// sorted by their first byte as on a bundled transport.
struct DtlsOverIce {
  // Declared first and so destroyed last, because both peers send through it.
  IcePair ice;
  DtlsPeer client{[this](const uint8_t* d, size_t n) { return ice.a.transport->Send(d, n); }};
  DtlsPeer server{[this](const uint8_t* d, size_t n) { return ice.b.transport->Send(d, n); }};

  DtlsOverIce() {
    ice.a.packet_sink = [this](const uint8_t* d, size_t n) {
      if (ClassifyPacket(d, n) == PacketKind::kDtls) client.transport->HandlePacket(d, n);
    };
    ice.b.packet_sink = [this](const uint8_t* d, size_t n) {
      if (ClassifyPacket(d, n) == PacketKind::kDtls) server.transport->HandlePacket(d, n);
    };
  }
  // Closing ICE here, before any member is destroyed, keeps its packet sinks from calling into a
  // DTLS peer that is already gone.
  ~DtlsOverIce() {
    ice.a.transport->Close();
    ice.b.transport->Close();
  }
};

TEST(DtlsOverIceTest, HandshakeChecksFingerprintsBothWays) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  // The second pass gives the client its own fingerprint: well formed, so it is accepted, but not
  // that of the server's certificate.
  for (const bool wrong : {false, true}) {
    DtlsOverIce link;
    ASSERT_TRUE(link.server.transport->SetRemoteFingerprint(
        "sha-256", link.client.certificate->fingerprint_sha256()));
    ASSERT_TRUE(link.client.transport->SetRemoteFingerprint(
        "sha-256", wrong ? link.client.certificate->fingerprint_sha256()
                         : link.server.certificate->fingerprint_sha256()));
    link.ice.Start();
    ASSERT_TRUE(link.ice.WaitConnected(10s));
    // The server starts first so that it is ready when the client's hello arrives.
    ASSERT_TRUE(link.server.transport->Start(DtlsRole::kServer));
    ASSERT_TRUE(link.client.transport->Start(DtlsRole::kClient));
    if (wrong) {
      EXPECT_TRUE(link.client.WaitState(DtlsState::kFailed, 10s));
      // The server was given the right fingerprint, yet it must not report connected either, since
      // the client gives up before the handshake is complete.
      EXPECT_FALSE(link.server.EverConnected());
      continue;
    }
    ASSERT_TRUE(link.client.WaitState(DtlsState::kConnected, 10s));
    ASSERT_TRUE(link.server.WaitState(DtlsState::kConnected, 10s));
    // What one side encrypts with, the other must decrypt with, so the client's sending key equals
    // the server's receiving key.
    EXPECT_EQ(link.client.transport->srtp_keys().send_key,
              link.server.transport->srtp_keys().recv_key);
    const std::vector<uint8_t> hello = {9, 8, 7};
    ASSERT_TRUE(link.client.transport->SendData(hello.data(), hello.size()));
    EXPECT_TRUE(link.server.WaitData(hello, 5s));
  }
}

// Closes DTLS, then SCTP: no packet reaches an SCTP transport that is gone.
struct StopInOrder {
  DtlsOverIce& link;
  // References to the caller's pointers, read only on destruction, so they may be null or assigned
  // later. An SCTP transport the test has closed itself is closed a second time here, which Close
  // has to tolerate.
  std::shared_ptr<SctpTransport>& a;
  std::shared_ptr<SctpTransport>& b;
  ~StopInOrder() {
    link.client.transport->Close();
    link.server.transport->Close();
    if (a) a->Close();
    if (b) b->Close();
  }
};

// The whole stack a data section uses: SCTP over DTLS over ICE on 127.0.0.1.
TEST(DtlsOverIceTest, DataChannelsCrossTheWholeStack) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  DtlsOverIce link;
  Waiter waiter;
  std::vector<std::shared_ptr<ChannelProbe>> remote;
  // Both ends share `remote`, but only `a` opens channels in this test, so the probes in it all
  // belong to `b`. The callbacks hold references to the test's locals and a plain DTLS pointer, so
  // the transport must be closed before those go.
  auto make_sctp = [&](bool client, DtlsTransport* dtls) {
    SctpCallbacks callbacks;
    callbacks.send = [dtls](const uint8_t* d, size_t n) { return dtls->SendData(d, n); };
    callbacks.on_data_channel = [&](std::shared_ptr<DataChannel> channel) {
      auto probe = std::make_shared<ChannelProbe>(channel);
      waiter.Update([&] { remote.push_back(probe); });
    };
    return SctpTransport::Create(TestNetworkThread(), client, std::move(callbacks));
  };
  auto a = make_sctp(true, link.client.transport.get());
  auto b = make_sctp(false, link.server.transport.get());
  // However the test ends, DTLS stops handing data to the SCTP transports before they go.
  StopInOrder stop{link, a, b};
  // Set before the handshake, because a DtlsPeer without a sink keeps decrypted data in its own
  // record and SCTP would never see it.
  link.client.data_sink = [&](const uint8_t* d, size_t n) { a->HandlePacket(d, n); };
  link.server.data_sink = [&](const uint8_t* d, size_t n) { b->HandlePacket(d, n); };
  DataChannelInit lossy;
  lossy.ordered = false;
  lossy.max_retransmits = 0;
  // Both channels are created before there is an association, and are expected to open once SCTP
  // has started.
  ChannelProbe reliable(a->CreateChannel("_reliable", {}));
  ChannelProbe unreliable(a->CreateChannel("_lossy", lossy));

  ASSERT_TRUE(link.server.transport->SetRemoteFingerprint(
      "sha-256", link.client.certificate->fingerprint_sha256()));
  ASSERT_TRUE(link.client.transport->SetRemoteFingerprint(
      "sha-256", link.server.certificate->fingerprint_sha256()));
  link.ice.Start();
  ASSERT_TRUE(link.ice.WaitConnected(10s));
  ASSERT_TRUE(link.server.transport->Start(DtlsRole::kServer));
  ASSERT_TRUE(link.client.transport->Start(DtlsRole::kClient));
  ASSERT_TRUE(link.client.WaitState(DtlsState::kConnected, 10s));
  ASSERT_TRUE(link.server.WaitState(DtlsState::kConnected, 10s));
  // SCTP packets travel as DTLS application data, so both ends wait until both DTLS transports are
  // connected. The two ports are the same at each end, so they need no swapping.
  ASSERT_TRUE(b->Start(5000, 5000, 262144));
  ASSERT_TRUE(a->Start(5000, 5000, 262144));
  ASSERT_TRUE(reliable.WaitState(DataChannelState::kOpen));
  ASSERT_TRUE(unreliable.WaitState(DataChannelState::kOpen));
  ASSERT_TRUE(waiter.Wait(10s, [&] { return remote.size() == 2; }));
  std::shared_ptr<ChannelProbe> far_reliable;
  // The far channels may be announced in either order, so the label picks the one to use.
  for (auto& p : remote) {
    if (p->channel->label() == "_reliable") far_reliable = p;
  }
  ASSERT_TRUE(far_reliable);

  const auto from_a = SessionMessages(1);
  const auto from_b = SessionMessages(2);
  // Both directions are sent before either is awaited, so the two flows can overlap on one
  // association.
  for (const auto& m : from_a) ASSERT_TRUE(reliable.channel->Send(m.bytes.data(), m.bytes.size(), m.binary));
  for (const auto& m : from_b) {
    ASSERT_TRUE(far_reliable->channel->Send(m.bytes.data(), m.bytes.size(), m.binary));
  }
  ASSERT_TRUE(far_reliable->WaitMessages(from_a.size()));
  ASSERT_TRUE(reliable.WaitMessages(from_b.size()));
  EXPECT_EQ(far_reliable->Messages(), from_a);
  EXPECT_EQ(reliable.Messages(), from_b);
  // Each sender's count must come to exactly the bytes it sent, so a missed or repeated report
  // fails.
  ASSERT_TRUE(reliable.WaitReported(TotalBytes(from_a)));
  EXPECT_EQ(reliable.Reported(), TotalBytes(from_a));
  ASSERT_TRUE(far_reliable->WaitReported(TotalBytes(from_b)));
  EXPECT_EQ(far_reliable->Reported(), TotalBytes(from_b));

  reliable.channel->Close();
  EXPECT_TRUE(reliable.WaitState(DataChannelState::kClosed));
  // Only the near end was closed; the far end has to follow by itself.
  EXPECT_TRUE(far_reliable->WaitState(DataChannelState::kClosed));
  a->Close();
  b->Close();
  // This channel was never closed directly. The state is read without waiting, so closing the
  // transport must have settled its channels by the time it returned.
  EXPECT_EQ(unreliable.channel->state(), DataChannelState::kClosed);
}

}  // namespace
}  // namespace lumeric::transport

namespace lumeric::transport {
namespace {

// Keeps every line with its severity and whether the network thread wrote it.
class RecordingSink : public LogSink {
 public:
  struct Line {
    std::string text;
    LoggingSeverity severity;
    bool on_network_thread;
  };
  // A line that arrives without a severity is recorded as LS_INFO.
  void OnLogMessage(const std::string& message) override { OnLogMessage(message, LS_INFO); }
  // Lines can come from the network thread while the test reads them, hence the lock. The thread
  // check has to happen here, as the line is delivered, because it cannot be worked out later.
  void OnLogMessage(const std::string& message, LoggingSeverity severity) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({message, severity, TaskQueueBase::Current() == TestNetworkThread()});
  }
  // The first line containing `text`, if any.
  std::optional<Line> Find(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.text.find(text) != std::string::npos) return l;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// A sink at verbose hears ICE, DTLS and SCTP through the library's log, with their severities, from
// the network thread they run on.
TEST(TransportLogTest, IceDtlsAndSctpLinesReachAVerboseSink) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  RecordingSink sink;
  LogMessage::AddLogToStream(&sink, LS_VERBOSE);
  // Declared after the sink, so the sink is taken off the log before it is destroyed, on an early
  // return too.
  struct Remove {
    LogSink* sink;
    ~Remove() { LogMessage::RemoveLogToStream(sink); }
  } remove{&sink};
  {
    // The block ends before the log is examined because the "SCTP transport closed" line is
    // written only when its destructors close the transports.
    DtlsOverIce link;
    std::shared_ptr<SctpTransport> a, b;
    SctpCallbacks to_client;
    to_client.send = [&](const uint8_t* d, size_t n) { return link.client.transport->SendData(d, n); };
    SctpCallbacks to_server;
    to_server.send = [&](const uint8_t* d, size_t n) { return link.server.transport->SendData(d, n); };
    a = SctpTransport::Create(TestNetworkThread(), true, std::move(to_client));
    b = SctpTransport::Create(TestNetworkThread(), false, std::move(to_server));
    // Declared after `a` and `b`, so it closes them while the pointers still exist.
    StopInOrder stop{link, a, b};
    link.client.data_sink = [&](const uint8_t* d, size_t n) { a->HandlePacket(d, n); };
    link.server.data_sink = [&](const uint8_t* d, size_t n) { b->HandlePacket(d, n); };
    ChannelProbe channel(a->CreateChannel("_reliable", {}));
    ASSERT_TRUE(link.server.transport->SetRemoteFingerprint("sha-256", link.client.certificate->fingerprint_sha256()));
    ASSERT_TRUE(link.client.transport->SetRemoteFingerprint("sha-256", link.server.certificate->fingerprint_sha256()));
    link.ice.Start();
    ASSERT_TRUE(link.ice.WaitConnected(10s));
    ASSERT_TRUE(link.server.transport->Start(DtlsRole::kServer));
    ASSERT_TRUE(link.client.transport->Start(DtlsRole::kClient));
    ASSERT_TRUE(link.client.WaitState(DtlsState::kConnected, 10s));
    ASSERT_TRUE(link.server.WaitState(DtlsState::kConnected, 10s));
    ASSERT_TRUE(b->Start(5000, 5000, 262144));
    ASSERT_TRUE(a->Start(5000, 5000, 262144));
    // An open channel means the association is up, so that line is in the log before teardown
    // begins.
    ASSERT_TRUE(channel.WaitState(DataChannelState::kOpen));
  }
  {
    // A certificate that does not match the signalled fingerprint: warnings.
    MemoryLink wire;
    DtlsPeer client([&](const uint8_t* d, size_t n) { return wire.Send(0, d, n); });
    DtlsPeer server([&](const uint8_t* d, size_t n) { return wire.Send(1, d, n); });
    wire.SetReceiver(0, [&](const uint8_t* d, size_t n) { client.transport->HandlePacket(d, n); });
    wire.SetReceiver(1, [&](const uint8_t* d, size_t n) { server.transport->HandlePacket(d, n); });
    // The client is told to expect its own fingerprint and so must reject the server's
    // certificate, while the server gets the right one. That puts the mismatch on the client.
    ASSERT_TRUE(client.transport->SetRemoteFingerprint("sha-256", client.certificate->fingerprint_sha256()));
    ASSERT_TRUE(server.transport->SetRemoteFingerprint("sha-256", client.certificate->fingerprint_sha256()));
    ASSERT_TRUE(server.transport->Start(DtlsRole::kServer));
    ASSERT_TRUE(client.transport->Start(DtlsRole::kClient));
    EXPECT_TRUE(client.WaitState(DtlsState::kFailed, 10s));
    // The link stops first, so it no longer delivers into the transports while they close.
    wire.Stop();
    client.transport->Close();
    server.transport->Close();
  }
  // Each text is a fragment to look for, not a whole line. The state lines change severity with
  // the outcome: connected is LS_INFO, failed is LS_WARNING.
  const struct {
    const char* text;
    LoggingSeverity severity;
  } expected[] = {
      {"ICE agent created, controlling", LS_VERBOSE},
      {"ICE local candidate: candidate:", LS_VERBOSE},
      {"ICE state: connected", LS_INFO},
      {"ICE selected pair 127.0.0.1:", LS_INFO},
      {"DTLS handshake starts as client", LS_VERBOSE},
      {"DTLS state: connected", LS_INFO},
      {"SCTP connecting, ports 5000 -> 5000", LS_VERBOSE},
      {"SCTP association up", LS_INFO},
      {"SCTP transport closed", LS_VERBOSE},
      {"DTLS: the peer's certificate does not match its fingerprint", LS_WARNING},
      {"DTLS state: failed", LS_WARNING},
  };
  for (const auto& e : expected) {
    auto line = sink.Find(e.text);
    // Has to be an ASSERT, since the checks below read the line that was found.
    ASSERT_TRUE(line) << e.text;
    EXPECT_EQ(line->severity, e.severity) << line->text;
    EXPECT_TRUE(line->on_network_thread) << line->text;
    // The log hands over each line with its newline still attached.
    EXPECT_EQ(line->text.back(), '\n');
  }
}

}  // namespace
}  // namespace lumeric::transport
