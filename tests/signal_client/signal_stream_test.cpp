// The signalling stream over an in-memory connection: time limits of the connect, request order and the
// end of the stream after a failed send, the close behind queued requests, and the read task's decoding
// and its bound on the messages that wait for their reader.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_transport.h"
#include "paused.h"
#include "runtime/log_capture.h"
#include "runtime/task.h"
#include "signal_client/signal_stream.h"

namespace velmora_api {
namespace {

namespace sr = velmora_protocol::signal_request;
namespace sresp = velmora_protocol::signal_response;
using velmora::runtime::Task;
using velmora_test::FakeConnector;
using velmora_test::ms_since;
using velmora_test::mute;
using velmora_test::run_paused;

constexpr const char* kStreamTarget = "velmora_api::signal_client::signal_stream";

Url url(std::string_view text) { return *Url::parse(text); }

// The service closes the connection a second from now.
void close_from_server_later(std::shared_ptr<velmora_test::FakeConnection> conn) {
  velmora::runtime::spawn_detached([](std::shared_ptr<velmora_test::FakeConnection> c) -> Task<void> {
    co_await velmora::runtime::sleep(std::chrono::seconds(1));
    c->close_from_server();
  }(std::move(conn)));
}

// A stream on the fake service, which accepts.
Task<std::pair<std::unique_ptr<SignalStream>, MessageReceiver>> open_stream(std::shared_ptr<FakeConnector> connector) {
  CO_LET(opened, SignalStream::connect(url("ws://h/rtc"), "tok", std::chrono::seconds(5), connector));
  co_return std::move(opened.value());
}

Task<SignalResult> send_on(const SignalStream* stream, sr::Message message) {
  velmora_protocol::SignalRequest request{std::move(message)};
  CO_LET(result, stream->send(std::move(request)));
  co_return result;
}

TEST(SignalStream, TransportErrorsMapToSignalErrors) {
  const std::vector<std::pair<TransportError, std::string>> cases = {
      {TransportError::timeout(), "Timeout(\"transport timed out\")"},
      {TransportError::connection("refused"), "Connection(\"refused\")"},
      {TransportError::http(404), "Handshake { status: 404 }"},
      {TransportError::http(1200), "Handshake { status: 502 }"},
      {TransportError::http(99), "Handshake { status: 502 }"},
      {TransportError::closed(), "Closed"},
      {TransportError::other("bad header value"), "Connection(\"bad header value\")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(signal_error_from(in).debug_string(), want) << in.fmt_debug();
}

TEST(SignalStream, ConnectTimeLimitAndEarlyErrors) {
  velmora::log::ScopedCapture log;
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    // An attempt that never answers ends at the limit; the connector was given the limit in milliseconds.
    connector->plans.push_back({std::nullopt, true, std::nullopt});
    const auto start = velmora::runtime::Instant::now();
    CO_LET(slow, SignalStream::connect(url("ws://u:p@h/rtc?access=secret#f"), "tok", std::chrono::milliseconds(1500),
                                       connector));
    EXPECT_EQ(ms_since(start), 1500);
    EXPECT_EQ(slow.error().debug_string(), "Timeout(\"signal connection timed out\")");
    EXPECT_EQ(connector->calls.at(0).timeout_ms, 1500u);
    EXPECT_EQ(connector->calls.at(0).url, "ws://u:p@h/rtc?access=secret#f");
    EXPECT_EQ(connector->calls.at(0).headers, (HeaderList{{"Authorization", "Bearer tok"}}));

    // With no time at all, an attempt that fails without waiting still reports its own error.
    connector->plans.push_back({TransportError::other("bad header value"), false, std::nullopt});
    CO_LET(early, SignalStream::connect(url("ws://h/rtc"), "tok", std::chrono::seconds(0), connector));
    EXPECT_EQ(early.error().debug_string(), "Connection(\"bad header value\")");

    // A token that cannot be a header value never reaches the connector.
    CO_LET(bad, SignalStream::connect(url("ws://h/rtc"), "a\nb", std::chrono::seconds(5), connector));
    EXPECT_EQ(bad.error().kind(), SignalError::Kind::TokenFormat);
    EXPECT_EQ(connector->calls.size(), 2u);
  });
  // The URL is logged without its credentials, query and fragment.
  EXPECT_EQ(log.sink().matching(kStreamTarget, "connecting to ws://h/rtc").size(), 3u);
  EXPECT_TRUE(log.sink().matching(kStreamTarget, "secret").empty());
}

TEST(SignalStream, OneSendAtATimeInOrderAndAFailedSendEndsTheStream) {
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    CO_LET(opened, SignalStream::connect(url("ws://h/rtc"), "tok", std::chrono::seconds(5), connector));
    auto stream = std::move(opened.value().first);
    auto& conn = *connector->connections.at(0);
    conn.send_delay = std::chrono::seconds(1);
    // Three senders at once: each WebSocket send starts after the previous one has finished.
    velmora::runtime::JoinSet<SignalResult> senders;
    const SignalStream* s = stream.get();
    for (const char* sid : {"TR_1", "TR_2", "TR_3"}) {
      senders.spawn(send_on(s, mute(sid)));
      co_await velmora::runtime::sleep(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 3; ++i) {
      auto r = co_await senders.join_next();
      EXPECT_TRUE(r && r->ok() && r->value().ok());
    }
    EXPECT_EQ(conn.sent, (std::vector<Bytes>{velmora_test::request_bytes(mute("TR_1")),
                                             velmora_test::request_bytes(mute("TR_2")),
                                             velmora_test::request_bytes(mute("TR_3"))}));
    EXPECT_EQ(conn.sent_at.at(1) - conn.sent_at.at(0), std::chrono::seconds(1));
    EXPECT_EQ(conn.sent_at.at(2) - conn.sent_at.at(1), std::chrono::seconds(1));

    // The failing request gets the mapped error; the stream is then over for every later request.
    conn.send_delay = {};
    conn.fail_next_send = TransportError::closed();
    CO_LET(failed, send_on(stream.get(), mute("TR_4")));
    EXPECT_EQ(failed.error().kind(), SignalError::Kind::Closed);
    CO_LET(later, send_on(stream.get(), mute("TR_5")));
    EXPECT_EQ(later.error().to_string(), "failed to send message to the server");
    EXPECT_TRUE(conn.closed);
    CO_DO(SignalStream::close(std::move(stream), true));
  });
}

TEST(SignalStream, CloseGoesOutBehindQueuedRequests) {
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    CO_LET(opened, open_stream(connector));
    auto stream = std::move(opened.first);
    auto messages = std::move(opened.second);
    auto& conn = *connector->connections.at(0);
    conn.send_delay = std::chrono::seconds(1);
    const SignalStream* s = stream.get();
    for (const char* sid : {"TR_1", "TR_2"}) {
      // The requesters give up at once; their requests still go out.
      velmora::runtime::spawn_detached([](const SignalStream* st, sr::Message m) -> Task<void> {
        Task<SignalResult> sending = send_on(st, std::move(m));
        (void)co_await velmora::runtime::timeout(std::chrono::milliseconds(1), std::move(sending));
      }(s, mute(sid)));
    }
    co_await velmora::runtime::sleep(std::chrono::milliseconds(1));
    CO_DO(SignalStream::close(std::move(stream), true));
    EXPECT_EQ(conn.sent.size(), 2u);
    EXPECT_TRUE(conn.closed);
    // The read task has ended too: the message channel is over.
    auto end = co_await messages.recv();
    EXPECT_FALSE(end.has_value());
  });
}

TEST(SignalStream, WithoutAReaderTheStreamLastsUntilTheServiceCloses) {
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    CO_LET(opened, open_stream(connector));
    auto stream = std::move(opened.first);
    { auto gone = std::move(opened.second); }  // the opener gave up and dropped its receiver
    auto& conn = *connector->connections.at(0);
    conn.push(sresp::Pong{1});
    co_await velmora::runtime::sleep(std::chrono::seconds(10));
    EXPECT_FALSE(conn.closed);  // messages are read and dropped; the WebSocket stays open
    close_from_server_later(connector->connections.at(0));
    // Without a close frame of ours, close returns once the service has ended the connection.
    CO_DO(SignalStream::close(std::move(stream), false));
    EXPECT_TRUE(conn.closed);
  });
}

TEST(SignalReadTask, DecodesEachMessageAndEndsWithTheConnection) {
  velmora::log::ScopedCapture log;
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    CO_LET(opened, open_stream(connector));
    auto stream = std::move(opened.first);
    auto messages = std::move(opened.second);
    auto& conn = *connector->connections.at(0);
    conn.push_raw({0x00});                    // invalid tag
    conn.push_raw({});                        // no kind: nothing
    conn.push_raw({0x3A, 0x00});              // field 7 only: skipped
    conn.push_raw({0x92, 0x01, 0x01, 0x05});  // Pong (18) as LengthDelimited
    velmora_protocol::SessionDescription offer;
    offer.type = "offer";
    offer.sdp = "v=0";
    Bytes offer_then_answer = velmora_test::response_bytes(sresp::Offer{offer});
    Bytes answer = velmora_test::response_bytes(sresp::Answer{offer});
    offer_then_answer.insert(offer_then_answer.end(), answer.begin(), answer.end());
    conn.push_raw(offer_then_answer);
    conn.push_error(TransportError::connection("reset by peer"));
    auto first = co_await messages.recv();
    EXPECT_TRUE(first && std::holds_alternative<sresp::Answer>(**first));
    auto end = co_await messages.recv();
    EXPECT_FALSE(end.has_value());
    // The read task told the write task to close the WebSocket; later requests find the stream over.
    CO_LET(late, send_on(stream.get(), mute("TR_1")));
    EXPECT_EQ(late.error().kind(), SignalError::Kind::SendError);
    EXPECT_TRUE(conn.closed);
    CO_DO(SignalStream::close(std::move(stream), true));
  });
  auto errors = log.sink().matching(kStreamTarget, "");
  std::vector<std::string> lines;
  for (const auto& r : errors) {
    if (r.level == velmora::log::Level::Error) lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "failed to decode SignalResponse: DecodeError { description: \"invalid tag value: 0\", stack: [] }");
  EXPECT_EQ(lines[1],
            "failed to decode SignalResponse: DecodeError { description: \"invalid wire type: LengthDelimited "
            "(expected Varint)\", stack: [(\"SignalResponse\", \"message\")] }");
  EXPECT_EQ(lines[2], "websocket recv error: Connection(\"reset by peer\")");
}

TEST(SignalReadTask, MessagesWaitingForTheirReaderAreBounded) {
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    CO_LET(opened, open_stream(connector));
    auto stream = std::move(opened.first);
    auto messages = std::move(opened.second);
    auto& conn = *connector->connections.at(0);
    velmora_protocol::SessionDescription offer;
    offer.type = "offer";
    offer.sdp = std::string(512 * 1024, 'v');
    constexpr std::size_t kSent = 64;  // 32 MiB, four times the limit
    for (std::size_t i = 0; i < kSent; ++i) {
      offer.id = static_cast<std::uint32_t>(i);
      conn.push(sresp::Offer{offer});
    }
    co_await velmora::runtime::sleep(std::chrono::seconds(10));
    // Nothing read: the read task waits with the rest still on the connection.
    const std::size_t waiting = messages.len();
    EXPECT_GE(waiting, 1u);
    EXPECT_LE(waiting, kMessagesInFlightLimit / (512 * 1024));
    // A reader that hands the counts on (as the session does with the records of a participant
    // update) holds them until the holders go: nothing more comes meanwhile.
    std::vector<std::shared_ptr<const void>> holders;
    for (std::size_t i = 0; i < waiting; ++i) {
      auto next = co_await messages.recv();
      auto* got = next && *next ? std::get_if<sresp::Offer>(&**next) : nullptr;
      EXPECT_TRUE(got != nullptr && got->value.id == i) << i;
      if (got == nullptr) co_return;
      holders.push_back(next->hand_on_count());
    }
    co_await velmora::runtime::sleep(std::chrono::seconds(10));
    EXPECT_EQ(messages.len(), 0u);
    holders.clear();
    // Reading lets the rest through, all of them in order.
    for (std::size_t i = waiting; i < kSent; ++i) {
      auto next = co_await messages.recv();
      auto* got = next && *next ? std::get_if<sresp::Offer>(&**next) : nullptr;
      EXPECT_TRUE(got != nullptr && got->value.id == i) << i;
      if (got == nullptr) break;
    }
    // A close does not wait for a reader: messages that come after are no longer held back.
    for (std::size_t i = 0; i < kSent; ++i) conn.push(sresp::Offer{offer});
    close_from_server_later(connector->connections.at(0));
    CO_DO(SignalStream::close(std::move(stream), true));
    EXPECT_TRUE(conn.closed);
  });
}

}  // namespace
}  // namespace velmora_api
