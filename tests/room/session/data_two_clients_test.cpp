// Two of our rooms in one room of the local room service: data streams and calls between them.
// Real time, real sockets on 127.0.0.1 inside a loopback-only network namespace.
#include <gtest/gtest.h>

#include <malloc.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "room/session/room.h"
#include "room/session/room_data.h"
#include "room/session/room_session.h"
#include "room_service_client.h"
#include "runtime/log_capture.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/native_video_source.h"
#include "../../rtc_engine/wait_until.h"
#include "../support/room_event_log.h"

namespace velmora::room {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using velmora::e2e::RoomService;
namespace ds = data_stream;
namespace vp = velmora_protocol;

// Keeps the room's events as they come.
struct Listener : testing::RoomEventLog {
  // Joins the names of the events logged so far, each followed by a space, while holding the log's
  // mutex. The tests put it into failure messages, to show what did arrive when an expected event
  // did not.
  std::string names() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& e : events) out += std::string(e.name()) + " ";
    return out;
  }
  // Returns a copy of the first logged event of type T whose topic matches, or nothing. T must
  // have a `topic` member. Since the log keeps earlier events, a test that waits for a new stream
  // has to give it a topic not used before in that test.
  template <class T>
  std::optional<T> first_on(const std::string& topic) {
    for (auto& e : all<T>()) {
      if (e.topic == topic) return e;
    }
    return std::nullopt;
  }
};

// Checks the condition every 50 ms for at most `limit`. The condition is variadic because commas
// inside template arguments or brace lists would otherwise split it into several macro arguments.
// Most tests check the outcome again afterwards with an expectation that carries a message.
#define WAIT_FOR(limit, ...) WAIT_UNTIL_EVERY(50ms, limit, __VA_ARGS__)

using testing::run_real_time;

// Letters a to z over and over.
std::string text_of_size(std::size_t size) {
  // A given size yields a prefix of one fixed sequence: 28 gives a to z followed by "ab". Sender
  // and checker can therefore build the expected text independently from its size alone.
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Byte i is the low eight bits of i * 31 + i / 4093. The first term alone would repeat every 256
// bytes; the second shifts the sequence by one every 4093 bytes, so that pieces lost or swapped
// show up in a comparison. For example, byte 9 is 279 & 255 = 23, byte 4092 is 132 and byte 4093
// is 164.
ds::Bytes pattern(std::size_t size) {
  ds::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 31 + i / 4093) & 0xff);
  return out;
}

// Fixture whose tests share one running service, each in a room name of its own, so that
// participants of one test do not meet those of another. The helpers are coroutines that take
// `Joined&`: the object must outlive the awaited task, which holds because the tests keep it in
// their own coroutine frame and await each helper.
class DataBetweenTwoClients : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite, not before each test. A derived fixture inherits
  // this pair, so its suite starts a service of its own in the same static pointer after the
  // previous suite has reset it.
  static void SetUpTestSuite() { service_ = RoomService::start(); }
  static void TearDownTestSuite() { service_.reset(); }

  // One participant: its room, empty until joined, and the listener that collects its events. The
  // listener exists before the room because joining needs it, and it stays after the room is
  // reset, so that events can still be read then.
  struct Joined {
    std::optional<Room> room;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    // Dereferences the room without a check: call it only once `room` is known to hold a value,
    // and not after it has been reset.
    RoomData& data() { return *room->session()->data; }
  };
  // The names are taken by value, so that the coroutine frame owns them while joining is
  // suspended; `joined` is a reference and has to stay in place until the task is done.
  static Task<void> join(Joined& joined, std::string room_name, std::string identity, std::optional<uint64_t> stream_limit) {
    RoomOptions options;
    // Assigned even when it is nullopt, so whatever RoomOptions starts with is replaced by "no
    // limit given".
    options.incoming_stream_limit = stream_limit;
    // Callers look at `joined.room` afterwards to learn whether there is a room to work with.
    joined.room = co_await testing::join_room(service_->url(), service_->token(room_name, identity), options,
                                              joined.listener);
  }
  static Task<void> close(Joined& joined) {
    // Without a room this does nothing, so a test can close both participants at its end whether
    // joining succeeded, failed, or the room was already closed and reset on the way.
    if (!joined.room) co_return;
    auto closing = joined.room->session()->close(vp::DisconnectReason::ClientInitiated);
    (void)co_await std::move(closing);
  }
  // Both in `room_name`, each seeing the other.
  static Task<bool> join_both(Joined& a, Joined& b, const std::string& room_name,
                             std::optional<uint64_t> b_stream_limit) {
    // (A RoomOptions parameter of a coroutine is freed twice by this compiler: the limit goes alone.)
    co_await join(a, room_name, "alice", std::nullopt);
    // Only bob can be given a limit on incoming streams; alice joins without one.
    co_await join(b, room_name, "bob", b_stream_limit);
    if (!a.room || !b.room) co_return false;
    // The second client to join and the first learn of each other at different moments, so both
    // participant lists are awaited before anything is addressed by identity.
    WAIT_FOR(10s, a.room->session()->remote_participant_by_identity("bob").has_value() &&
                      b.room->session()->remote_participant_by_identity("alice").has_value());
    if (!a.room->session()->remote_participant_by_identity("bob").has_value()) co_return false;
    // Packets sent before the receiver's data channel is open are lost on the way: each side sends
    // probes until the other has one.
    const bool a_to_b = co_await probe(a, b), b_to_a = co_await probe(b, a);
    // Both probes have been awaited by now, also when the first one failed, so a connection that
    // works in neither direction is reported for each of them.
    co_return a_to_b && b_to_a;
  }
  // Sends a small text stream, waits 250 ms and looks for it at the receiver, up to 40 times,
  // which makes at least 10 s. The results of the sends are ignored, since early ones are expected
  // to get lost. Streams with the topic "probe" stay in the receiver's log, so tests must not use
  // that topic themselves.
  static Task<bool> probe(Joined& from, Joined& to) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      // No destination is named, so the probe is not tied to one identity and the same code serves
      // both directions.
      ds::TextStreamOptions options;
      options.topic = "probe";
      auto sending = from.data().send_text("ready", options);
      (void)co_await std::move(sending);
      co_await runtime::sleep(250ms);
      if (to.listener->first_on<room_event::TextStreamOpened>("probe")) co_return true;
    }
    ADD_FAILURE() << "no probe arrived";
    co_return false;
  }

  // A call to bob's `method` as a caller makes one: its entries registered at `from`'s call client
  // first, then the request, a version 1 packet or a version 2 request stream with the call's
  // attributes (no timeout: a version 2 request without that attribute).
  static Task<std::optional<rpc::RpcClient::PendingCall>> start_call(Joined& from, std::string id, uint32_t version,
                                                                     std::string method, std::string payload,
                                                                     std::optional<uint32_t> timeout_ms) {
    // Registration has to come before sending: an answer that arrives while the client has no
    // entry for its id completes nothing and is only logged as unexpected, as the timeout test
    // below shows at its end.
    auto pending = from.data().rpc_client()->register_call(id);
    bool sent = false;
    // The two forms carry the same data differently. The packet has a field for each value; the
    // stream has the payload as its text and everything else as string attributes.
    if (version == rpc::kPacketVersion) {
      vp::RpcRequest request;
      request.id = id;
      request.method = method;
      request.payload = payload;
      // The packet's field is not optional here, so a missing timeout would go out as 0. The
      // version 1 calls in these tests all give one.
      request.response_timeout_ms = timeout_ms.value_or(0);
      request.version = version;
      auto publishing = from.data().publish_packet(rpc::rpc_packet(vp::data_packet::RpcRequest{request}, "bob"));
      sent = (co_await std::move(publishing)).ok();
    } else {
      // Numbers travel as decimal text in the attributes: a timeout of 2500 becomes "2500". The
      // stream is addressed to bob alone, as the packet is.
      ds::TextStreamOptions options;
      options.topic = rpc::kRequestTopic;
      options.destination_identities.push_back("bob");
      options.attributes[rpc::kAttrRequestId] = id;
      options.attributes[rpc::kAttrMethod] = method;
      options.attributes[rpc::kAttrVersion] = std::to_string(version);
      // Left out altogether when there is no timeout, rather than sent as 0, so that the callee
      // has to fall back on its own default.
      if (timeout_ms) options.attributes[rpc::kAttrResponseTimeoutMs] = std::to_string(*timeout_ms);
      auto sending = from.data().send_text(payload, options);
      sent = (co_await std::move(sending)).ok();
    }
    if (!sent) {
      ADD_FAILURE() << id << ": request not sent";
      // The entries made above would otherwise stay behind and disturb the pending counts that the
      // tests compare at their end.
      from.data().rpc_client()->forget_call(id);
      co_return std::nullopt;
    }
    co_return std::move(pending);
  }
  // The call's acknowledgement, then its answer, each within 5 s.
  static Task<std::optional<rpc::RpcResult>> answer_of(rpc::RpcClient::PendingCall& pending, std::string what) {
    // Two layers have to be checked: the outer result says whether anything came within the time,
    // the inner optional whether a value was delivered. A missing acknowledgement is recorded as a
    // failure but does not end the function; the answer is still awaited, so a call may take up to
    // 10 s here.
    auto acked = co_await runtime::timeout(5s, pending.ack.recv());
    EXPECT_TRUE(acked.ok() && acked.value().has_value()) << what << ": no acknowledgement";
    auto answered = co_await runtime::timeout(5s, pending.response.recv());
    // Nothing is returned only when no answer came. An answer that carries an error code is a
    // result like any other and goes back to the caller, who checks its code.
    if (!answered.ok() || !answered.value()) {
      ADD_FAILURE() << what << ": no answer";
      co_return std::nullopt;
    }
    co_return std::move(*answered.value());
  }

  static ds::StreamInfo byte_stream(std::string topic, uint64_t total) {
    ds::StreamInfo info;
    // Must come before the next statement, which moves `topic` away. The id follows from the
    // topic, "files" giving "bytes-files", so two streams open in one test need different topics.
    info.stream_id = "bytes-" + topic;
    info.topic = std::move(topic);
    info.mime_type = "application/octet-stream";
    // This is the announced length, independent of what is written later. One test relies on that
    // and announces 200,000 bytes without writing any; another announces 50,000 and stops at
    // 10,000.
    info.total_length = total;
    info.content_info = ds::ByteContent{"blob.bin"};
    return info;
  }

  // Static because the test bodies are lambdas without captures and the helpers are static too:
  // all of them reach the service through the class.
  static std::unique_ptr<RoomService> service_;
};
std::unique_ptr<RoomService> DataBetweenTwoClients::service_;

TEST_F(DataBetweenTwoClients, ATenMegabyteByteStreamArrivesIntactWithItsProgress) {
  // The lambda captures nothing. A coroutine lambda keeps its captures in the closure object, not
  // in its frame, so captures would depend on that object outliving every suspension.
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    const bool both = co_await join_both(alice, bob, "bytes", std::nullopt);
    // Expectations followed by an `if` are used throughout, because the ASSERT macros of
    // GoogleTest contain a plain `return`, which a coroutine does not allow. This way control also
    // reaches the closing of both rooms at the end.
    EXPECT_TRUE(both);
    if (both) {
      const std::size_t total = 10'000'000, chunk = 15'000;
      const ds::Bytes sent = pattern(total);
      auto opening = alice.data().open_stream(byte_stream("files", total), {"bob"});
      auto opened = co_await std::move(opening);
      EXPECT_TRUE(opened.ok());
      if (opened.ok()) {
        ds::RawStream stream = std::move(opened.value());
        bool written = true;
        // 10,000,000 bytes in steps of 15,000 make 667 writes: 666 full ones for 9,990,000 bytes
        // and a last one of 10,000, which std::min cuts to size. The first failed write ends the
        // loop.
        for (std::size_t at = 0; at < total && written; at += chunk) {
          auto writing = stream.write_chunk(ds::Bytes(sent.begin() + at, sent.begin() + std::min(total, at + chunk)));
          written = (co_await std::move(writing)).ok();
        }
        EXPECT_TRUE(written);
        // The stream is written and closed in full before bob reads any of it, so up to 10,000,000
        // bytes may wait at his reader. The test with crafted streams expects a bound of
        // 16,777,216 unread bytes; a much larger total here would meet it.
        auto closing = stream.close();
        EXPECT_TRUE((co_await std::move(closing)).ok());

        WAIT_FOR(10s, bob.listener->first_on<room_event::ByteStreamOpened>("files").has_value());
        auto event = bob.listener->first_on<room_event::ByteStreamOpened>("files");
        EXPECT_TRUE(event.has_value());
        if (event) {
          EXPECT_EQ(event->participant_identity.value, "alice");
          // A reference into `event`, which therefore has to stay alive until the last check on
          // the progress below.
          ds::ByteStreamReader& reader = *event->reader;
          ds::Bytes got;
          std::vector<uint64_t> progress;
          // Each read has three outcomes: an error, which is reported and ends the loop; an empty
          // optional, which is the regular end of the stream; or the next piece, which is appended
          // in the order of arrival.
          for (;;) {
            auto reading = reader.read_next();
            auto next = co_await std::move(reading);
            if (!next.ok()) {
              ADD_FAILURE() << next.error().to_string();
              break;
            }
            if (!next.value()) break;
            got.insert(got.end(), next.value()->begin(), next.value()->end());
            // The count is sampled after each piece, giving one entry per successful read for the
            // checks below.
            progress.push_back(reader.progress().borrow().bytes_received);
          }
          EXPECT_EQ(got.size(), sent.size());
          // Compared through a plain bool, so a mismatch does not print ten million bytes twice.
          EXPECT_TRUE(got == sent);
          // Equal neighbours are accepted: the count may stand still between two reads, but it may
          // not fall.
          EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
          // At least two pieces: a reader that handed over the whole stream in one go would say
          // nothing about progress on the way.
          EXPECT_GT(progress.size(), 1u);
          EXPECT_EQ(reader.progress().borrow().bytes_received, total);
          EXPECT_EQ(reader.progress().borrow().total_length, std::optional<uint64_t>(total));
        }
      }
    }
    // Outside the `if`, so that whoever did join leaves the room even when the other one did not.
    co_await close(alice);
    co_await close(bob);
  });
}

TEST_F(DataBetweenTwoClients, TextStreamsReadBackEqualPlainAndCompressed) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    const bool both = co_await join_both(alice, bob, "texts", std::nullopt);
    EXPECT_TRUE(both);
    if (both) {
      // Characters of 2, 3 and 4 bytes, so that 15,000-byte chunks would cut through some of them.
      std::string text;
      while (text.size() < 40'000) text += "é€😀a";
      // Both cases send the same text and differ only in `compress`. Each has its own topic
      // because first_on returns the earliest match, which for a shared topic would be the first
      // case's stream again.
      struct Case {
        std::string topic;
        bool compress;
      };
      for (const Case& c : {Case{"plain", false}, Case{"compressed", true}}) {
        ds::TextStreamOptions options;
        options.topic = c.topic;
        options.compress = c.compress;
        auto sending = alice.data().send_text(text, options);
        auto sent = co_await std::move(sending);
        EXPECT_TRUE(sent.ok()) << c.topic;
        WAIT_FOR(10s, bob.listener->first_on<room_event::TextStreamOpened>(c.topic).has_value());
        auto event = bob.listener->first_on<room_event::TextStreamOpened>(c.topic);
        EXPECT_TRUE(event.has_value()) << c.topic << ": " << bob.listener->names();
        // The missing stream has been reported; the other case can still run.
        if (!event) continue;
        // read_all takes the reader by move, so the stream of this event can be read only once.
        auto reading = ds::TextStreamReader::read_all(std::move(*event->reader));
        auto read = co_await std::move(reading);
        EXPECT_TRUE(read.ok()) << c.topic << ": " << (read.ok() ? "" : read.error().to_string());
        if (read.ok()) {
          // On failure this prints the length received instead of two texts of some 40,000 bytes.
          EXPECT_TRUE(read.value() == text) << c.topic << ": " << read.value().size();
        }
      }
    }
    co_await close(alice);
    co_await close(bob);
  });
}

TEST_F(DataBetweenTwoClients, AStreamWhoseSenderLeavesEndsWithTheSenderLeftErrorAndOneOverTheLimitIsRefused) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    // The limit lies between the two streams of this test: 200,000 announced bytes exceed it,
    // 50,000 do not, so the second stream can fail only for another reason. The refused stream
    // comes first because alice is gone after the second part.
    const bool both = co_await join_both(alice, bob, "leaving", 100'000);
    EXPECT_TRUE(both);
    if (both) {
      // Over bob's limit: the stream opens and reading it fails.
      auto opening_big = alice.data().open_stream(byte_stream("big", 200'000), {"bob"});
      // No chunk is written to this stream, so bob's refusal rests on the announced length alone.
      // The sending end stays in `big` meanwhile, and alice is still in the room, so the error
      // cannot come from a sender that left.
      auto big = co_await std::move(opening_big);
      EXPECT_TRUE(big.ok());
      WAIT_FOR(10s, bob.listener->first_on<room_event::ByteStreamOpened>("big").has_value());
      if (auto event = bob.listener->first_on<room_event::ByteStreamOpened>("big")) {
        auto reading = ds::ByteStreamReader::read_all(std::move(*event->reader));
        auto read = co_await std::move(reading);
        EXPECT_FALSE(read.ok());
        if (!read.ok()) {
          EXPECT_EQ(read.error().kind(), ds::StreamError::Kind::PayloadTooLarge) << read.error().to_string();
        }
      } else {
        ADD_FAILURE() << "no stream over the limit";
      }

      // Half a stream, then alice leaves.
      auto opening = alice.data().open_stream(byte_stream("half", 50'000), {"bob"});
      auto opened = co_await std::move(opening);
      EXPECT_TRUE(opened.ok());
      if (opened.ok()) {
        // Writes 10,000 of the announced 50,000 bytes and does not close the stream, so it is
        // incomplete when its sender disappears.
        auto writing = opened.value().write_chunk(pattern(10'000));
        EXPECT_TRUE((co_await std::move(writing)).ok());
        // Bob must have the stream before alice goes; otherwise there might be no reader left to
        // report how the stream ended.
        WAIT_FOR(10s, bob.listener->first_on<room_event::ByteStreamOpened>("half").has_value());
        auto event = bob.listener->first_on<room_event::ByteStreamOpened>("half");
        EXPECT_TRUE(event.has_value());
        co_await close(alice);
        // With the room reset, the close(alice) at the end of the test returns at once.
        alice.room.reset();
        if (event) {
          auto reading = ds::ByteStreamReader::read_all(std::move(*event->reader));
          auto read = co_await std::move(reading);
          EXPECT_FALSE(read.ok());
          if (!read.ok()) {
            EXPECT_EQ(read.error().kind(), ds::StreamError::Kind::AbnormalEnd) << read.error().to_string();
            // Besides the kind, the message has to name the sender who left, so that a log entry
            // tells whose stream broke off.
            EXPECT_NE(read.error().text().find("alice"), std::string::npos) << read.error().text();
          }
        }
      }
    }
    co_await close(alice);
    co_await close(bob);
  });
}

TEST_F(DataBetweenTwoClients, CallsAreAnsweredWithTheAnswerOrTheirErrorCodes) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    const bool both = co_await join_both(alice, bob, "calls", std::nullopt);
    EXPECT_TRUE(both);
    if (both) {
      // Puts the caller's identity in front of the payload, so the answer "alice:hello" to "hello"
      // proves that both reached the handler.
      bob.data().rpc_server()->register_method("echo", [](rpc::RpcInvocation call) -> Task<rpc::RpcResult> {
        co_return rpc::RpcResult::success(call.caller_identity + ":" + call.payload);
      });
      // An error of the handler's own, with a code outside the library's constants. Code and
      // message are compared at the caller; the third field is not.
      bob.data().rpc_server()->register_method("fail", [](rpc::RpcInvocation) -> Task<rpc::RpcResult> {
        co_return rpc::RpcResult::failure(rpc::RpcError{2001, "no luck", std::string("details")});
      });
      // Answers as long as the payload asks.
      bob.data().rpc_server()->register_method("sized", [](rpc::RpcInvocation call) -> Task<rpc::RpcResult> {
        // std::stoul throws on text that is not a number, so the payload for this method has to be
        // a decimal size.
        co_return rpc::RpcResult::success(text_of_size(std::stoul(call.payload)));
      });
      // `answer` decides what is checked: when it is set the call must succeed with exactly that
      // text, and code and message are unused; when it is empty the call must fail with that code
      // and message.
      struct Case {
        uint32_t version;
        std::string method;
        std::string payload;
        std::optional<std::string> answer;
        uint32_t code;
        std::string message;
      };
      const std::vector<Case> cases = {
          {1, "echo", "hello", "alice:hello", 0, ""},
          {1, "nobody", "hello", std::nullopt, rpc::kMethodNotSupported, "Method not supported at destination"},
          {1, "fail", "hello", std::nullopt, 2001, "no luck"},
          // Version 1 answers are held to 15360 bytes; version 2 answers travel as streams of any length.
          {1, "sized", "15360", text_of_size(15360), 0, ""},
          {1, "sized", "15361", std::nullopt, rpc::kResponsePayloadTooLarge, "Response payload too large"},
          {2, "sized", "40000", text_of_size(40000), 0, ""},
      };
      int n = 0;
      for (const auto& c : cases) {
        const std::string what = "v" + std::to_string(c.version) + " " + c.method + " " + c.payload;
        // Calls are registered and matched by id, so each case gets a fresh one, from "call-1" to
        // "call-6".
        const std::string id = "call-" + std::to_string(++n);
        const std::optional<uint32_t> timeout_ms = 5000;
        auto calling = start_call(alice, id, c.version, c.method, c.payload, timeout_ms);
        auto pending = co_await std::move(calling);
        // start_call has already reported the failure and removed its entries, so the next case
        // can go on undisturbed.
        if (!pending) continue;
        auto waiting = answer_of(*pending, what);
        auto answered = co_await std::move(waiting);
        if (!answered) continue;
        const rpc::RpcResult& result = *answered;
        if (c.answer) {
          EXPECT_TRUE(result.ok()) << what << ": " << (result.ok() ? "" : result.error().message);
          if (result.ok()) {
            EXPECT_EQ(result.value().size(), c.answer->size()) << what;
            EXPECT_TRUE(result.value() == *c.answer) << what;
          }
        } else {
          EXPECT_FALSE(result.ok()) << what;
          if (!result.ok()) {
            EXPECT_EQ(result.error().code, c.code) << what << ": " << result.error().message;
            EXPECT_EQ(result.error().message, c.message) << what;
          }
        }
      }
      // A callee that answers with the compressed form (raw deflate): alice's call gets the text.
      {
        const std::string text = text_of_size(12000);
        // No request goes out here. Registering the id is enough for alice's client to accept an
        // acknowledgement and an answer, which are then published by hand from bob's side, past
        // his call server and its handlers.
        auto pending = alice.data().rpc_client()->register_call("call-compressed");
        vp::RpcAck ack;
        ack.request_id = "call-compressed";
        vp::RpcResponse response;
        response.request_id = "call-compressed";
        // Selects the compressed alternative of the answer's value; the expected text of 12,000
        // letters is what alice must see after inflating it.
        response.value = vp::rpc_response::CompressedPayload{ds::compress_deflate_raw(text).value()};
        // Acknowledgement first, then answer, the order in which answer_of waits for them. Both
        // must carry the id registered above, or alice's client could not match them to the call.
        auto acking = bob.data().publish_packet(rpc::rpc_packet(vp::data_packet::RpcAck{ack}, "alice"));
        EXPECT_TRUE((co_await std::move(acking)).ok());
        auto answering = bob.data().publish_packet(rpc::rpc_packet(vp::data_packet::RpcResponse{response}, "alice"));
        EXPECT_TRUE((co_await std::move(answering)).ok());
        auto waiting = answer_of(pending, "compressed answer");
        auto answered = co_await std::move(waiting);
        if (answered) {
          EXPECT_TRUE(answered->ok()) << (answered->ok() ? "" : answered->error().message);
          if (answered->ok()) {
            EXPECT_TRUE(answered->value() == text) << answered->value().size() << " bytes";
          }
        }
      }
      // Calls that succeeded, calls that failed and the hand-made one must all have left the
      // client's tables. An entry that remained would mean that some way of ending a call does not
      // clean up.
      EXPECT_EQ(alice.data().rpc_client()->pending_acks(), 0u);
      EXPECT_EQ(alice.data().rpc_client()->pending_responses(), 0u);
    }
    co_await close(alice);
    co_await close(bob);
  });
}

// What the handler that never answers by itself saw, and what lets it answer at last.
struct Held {
  // Guards `timeout`, which the handler writes while the test polls it through seen(). `release`
  // needs no lock, as only the handler receives from it.
  std::mutex mutex;
  std::optional<runtime::Duration> timeout;
  runtime::oneshot::Receiver<bool> release;
  // Takes over the receiving end. A mutex makes the object neither copyable nor movable, so it is
  // created in place behind a shared_ptr.
  explicit Held(runtime::oneshot::Receiver<bool> r) : release(std::move(r)) {}
  // Returns a copy made under the lock; it is empty until the handler has started, which the test
  // uses as its sign that the call arrived.
  std::optional<runtime::Duration> seen() {
    std::lock_guard lock(mutex);
    return timeout;
  }
};
// A free coroutine with parameters by value: its frame owns a share of `held` and the whole call
// for as long as it is suspended. The lambda that the test registers only forwards to it and is no
// coroutine itself.
Task<rpc::RpcResult> held_handler(std::shared_ptr<Held> held, rpc::RpcInvocation call) {
  {
    // The inner scope ends the lock before the wait. Held across the suspension, it would block
    // seen() in the test and might be released on a different thread than the one that took it.
    std::lock_guard lock(held->mutex);
    held->timeout = call.response_timeout;
  }
  (void)co_await held->release.recv();
  // The answer is the same whatever the wait returned; the released value serves only as a signal.
  co_return rpc::RpcResult::success("late");
}

TEST_F(DataBetweenTwoClients, TheHandlerSeesTheCallersTimeoutAndACallNotAnsweredStaysPendingUntilForgotten) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    const bool both = co_await join_both(alice, bob, "timeouts", std::nullopt);
    EXPECT_TRUE(both);
    if (both) {
      // Answers with the caller's timeout as its handler received it, in milliseconds.
      bob.data().rpc_server()->register_method("timeout", [](rpc::RpcInvocation call) -> Task<rpc::RpcResult> {
        // Converted to whole milliseconds, so a caller's 1234 comes back as the text "1234" and
        // can be compared directly with `seen`.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(call.response_timeout).count();
        co_return rpc::RpcResult::success(std::to_string(ms));
      });
      struct Case {
        uint32_t version;
        std::optional<uint32_t> timeout_ms;  // none: a version 2 request without the attribute
        std::string seen;
      };
      // The first two timeouts must reach the handler unchanged, one in each version. The third
      // request carries none, and the handler is then expected to see 15,000 ms.
      const std::vector<Case> cases = {{1, 1234, "1234"}, {2, 2500, "2500"}, {2, std::nullopt, "15000"}};
      int n = 0;
      for (const auto& c : cases) {
        const std::string what = "v" + std::to_string(c.version) + " timeout " + c.seen;
        const std::string id = "timeout-" + std::to_string(++n), method = "timeout", payload = "";
        auto calling = start_call(alice, id, c.version, method, payload, c.timeout_ms);
        auto pending = co_await std::move(calling);
        if (!pending) continue;
        auto waiting = answer_of(*pending, what);
        auto answered = co_await std::move(waiting);
        if (!answered) continue;
        EXPECT_TRUE(answered->ok()) << what;
        if (answered->ok()) {
          EXPECT_EQ(answered->value(), c.seen) << what;
        }
      }

      // A handler that has not answered when the caller's timeout has long passed: the call is still
      // pending at the caller, with no error made up for it, until the caller forgets it.
      log::ScopedCapture capture(log::Level::Error);
      // The test keeps the sending end until after forget_call, which is what makes the handler's
      // answer late.
      auto [release_tx, release_rx] = runtime::oneshot::channel<bool>();
      auto held = std::make_shared<Held>(std::move(release_rx));
      // The registered lambda holds its own share of `held`, so the state lives at least as long
      // as the method stays registered.
      bob.data().rpc_server()->register_method(
          "held", [held](rpc::RpcInvocation call) { return held_handler(held, std::move(call)); });
      const std::string id = "held-1", method = "held", payload = "";
      const std::optional<uint32_t> timeout_ms = 500;
      auto calling = start_call(alice, id, 1, method, payload, timeout_ms);
      auto pending = co_await std::move(calling);
      EXPECT_TRUE(pending.has_value());
      if (pending) {
        // The acknowledgement is independent of the handler's answer: it must arrive although the
        // handler is still waiting.
        auto acked = co_await runtime::timeout(5s, pending->ack.recv());
        EXPECT_TRUE(acked.ok() && acked.value().has_value()) << "no acknowledgement";
        WAIT_FOR(5s, held->seen().has_value());
        EXPECT_EQ(held->seen(), std::optional<runtime::Duration>(500ms));
        // Starts only after the handler was seen running, and lasts four times the call's 500 ms,
        // so the timeout has passed on any reckoning.
        co_await runtime::sleep(2s);
        // try_recv does not wait and gives either a value or an error. `Empty` means that no
        // answer has come but the sending end still exists, hence a live call; any value, or
        // `Closed`, would mean that the call had ended.
        auto waiting = pending->response.try_recv();
        auto* still = std::get_if<runtime::oneshot::TryRecvError>(&waiting);
        EXPECT_TRUE(still && *still == runtime::oneshot::TryRecvError::Empty) << "the call ended";
        // The acknowledgement has removed its own entry, while the entry for the answer is still
        // there.
        EXPECT_EQ(alice.data().rpc_client()->pending_responses(), 1u);
        EXPECT_EQ(alice.data().rpc_client()->pending_acks(), 0u);

        // Has to happen before the handler is released: otherwise the answer would complete the
        // call normally and there would be no unexpected response to look for.
        alice.data().rpc_client()->forget_call(id);
        EXPECT_EQ(alice.data().rpc_client()->pending_responses(), 0u);
        // Forgetting drops the sending end, so a caller still waiting on the answer learns that
        // none will come: `Closed` instead of `Empty`.
        auto after = pending->response.try_recv();
        auto* closed = std::get_if<runtime::oneshot::TryRecvError>(&after);
        EXPECT_TRUE(closed && *closed == runtime::oneshot::TryRecvError::Closed);
      }
      // Its late answer reaches alice and finds no call to complete.
      (void)release_tx.send(true);
      // Queries the capture anew on each call, since the wait below evaluates it repeatedly. The
      // text includes the id, so other calls cannot match.
      const auto late = [&] {
        return capture.sink().matching("velmora::room::rpc::client", "Response received for unexpected RPC request: held-1");
      };
      WAIT_FOR(5s, !late().empty());
      EXPECT_EQ(late().size(), 1u);
      EXPECT_EQ(alice.data().rpc_client()->pending_responses(), 0u);
    }
    co_await close(alice);
    co_await close(bob);
  });
}

TEST_F(DataBetweenTwoClients, ADataTrackIsSeenSubscribedCarriesFramesIntactAndEndsWhenUnpublished) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    const bool both = co_await join_both(alice, bob, "tracks", std::nullopt);
    EXPECT_TRUE(both);
    if (both) {
      // Publishing is answered later through this channel; the result of handle_input says only
      // whether the request was taken.
      auto [result_tx, result_rx] = runtime::oneshot::channel<data_track::PublishResult>();
      data_track::DataTrackOptions options;
      options.name = "telemetry";
      EXPECT_TRUE(alice.data()
                      .local_data_tracks()
                      .handle_input(data_track::local_input::PublishRequest{options, std::move(result_tx)})
                      .ok());
      auto publishing = co_await runtime::timeout(10s, result_rx.recv());
      std::optional<data_track::LocalDataTrack> track;
      // The track is set only if an answer came in time, the channel delivered it, and it is a
      // confirmation and not a refusal.
      if (publishing.ok() && publishing.value() && publishing.value()->ok()) track.emplace(publishing.value()->value());
      EXPECT_TRUE(track.has_value()) << "not published";

      WAIT_FOR(10s, !bob.listener->all<room_event::DataTrackPublished>().empty());
      auto seen = bob.listener->all<room_event::DataTrackPublished>();
      EXPECT_EQ(seen.size(), 1u);
      if (track && !seen.empty()) {
        auto remote = seen.front().track;
        EXPECT_EQ(remote->info().name, "telemetry");
        EXPECT_EQ(remote->publisher_identity(), "alice");
        auto subscribing = co_await runtime::timeout(10s, remote->subscribe(data_track::DataTrackSubscribeOptions{}));
        EXPECT_TRUE(subscribing.ok() && subscribing.value().ok()) << "not subscribed";
        if (subscribing.ok() && subscribing.value().ok()) {
          data_track::FrameReceiver frames = std::move(subscribing.value().value());
          // One at a time: a frame still waiting to go out is displaced by a newer one.
          for (std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{15'988}, std::size_t{16'000},
                                   std::size_t{65'536}}) {
            // All payloads are prefixes of the same sequence, so a frame is told apart by its size
            // first and then by its content.
            const ds::Bytes payload = pattern(size);
            bool got = false;
            // The subscription may take a moment at the service: the first frames can be missed.
            for (int attempt = 0; attempt < 20 && !got; ++attempt) {
              (void)track->try_push(data_track::DataTrackFrame{data_track::SharedBytes(payload), std::nullopt});
              // Each attempt pushes the frame again and waits 500 ms, so one size gets up to 10 s.
              auto receiving = co_await runtime::timeout(500ms, frames.recv());
              // Nothing arrived in time: push the same frame again.
              if (!receiving.ok()) continue;
              auto* frame = std::get_if<data_track::DataTrackFrame>(&receiving.value());
              // The receiver gave something other than a frame, so further pushes are pointless;
              // `got` stays false and the check after the loop reports the size.
              if (!frame) break;
              const auto& bytes = frame->payload;
              EXPECT_EQ(bytes.size(), size);
              EXPECT_TRUE(ds::Bytes(bytes.begin(), bytes.end()) == payload) << size;
              got = true;
            }
            EXPECT_TRUE(got) << "no frame of " << size << " bytes";
          }
          // The publisher withdraws the track by its own handle, not by the sid that the service
          // assigned.
          EXPECT_TRUE(alice.data()
                          .local_data_tracks()
                          .handle_input(data_track::local_input::UnpublishRequest{track->info().pub_handle})
                          .ok());
          // The end is checked in two places: as an event in bob's log, and on the track object he
          // already holds, which must change its state too.
          WAIT_FOR(10s, !bob.listener->all<room_event::DataTrackUnpublished>().empty());
          EXPECT_FALSE(bob.listener->all<room_event::DataTrackUnpublished>().empty());
          WAIT_FOR(10s, !remote->is_published());
          EXPECT_FALSE(remote->is_published());
        }
      }
    }
    co_await close(alice);
    co_await close(bob);
  });
}

// What /proc tells of this process's memory: resident bytes now ("VmRSS") or at the peak since the
// last reset ("VmHWM"); -1 when it cannot be read.
long long status_bytes(const std::string& key) {
  // A line looks like "VmRSS:     2048 kB". The colon is part of the comparison, so a key does not
  // match a longer name that begins with it. std::stoll skips the blanks and stops at the unit;
  // 2048 kB gives 2,097,152 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}
// The peak starts again from what is resident now.
void reset_peak() {
  // The temporary stream is destroyed at the end of the statement, which flushes the write, so the
  // reset has taken place before the next measurement. Linux takes the value 5 as the request to
  // set the peak back to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A participant that keeps none of the rules of data streams sends crafted packets, each attack a
// few hundred kilobytes that a careless client would inflate or hold by the hundreds of megabytes, to
// a room joined with the program's options whose listener keeps every event (every reader kept, none
// read, until the next attack). At its peak the process holds at most 64 MiB more than once joined
// and publishing, each attack meets its bound with its log line, the call sent after it is
// acknowledged, and the desktop track goes on being decoded by the service's media peer.
TEST_F(DataBetweenTwoClients, CraftedStreamsCostBoundedMemoryAndThePublishingGoesOn) {
  // Blocks of a mebibyte or more are mapped and unmapped on their own, so that what is resident is
  // what is held (glibc's threshold would otherwise grow with the blocks freed, and keep them).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  run_real_time([]() -> Task<void> {
    Joined me;
    co_await join(me, "hostile", "desktop", std::nullopt);
    if (!me.room) co_return;
    // Makes one served method available: a request stream for it is handled differently from one
    // for a method nobody serves, and the cases below cover both.
    me.data().rpc_server()->register_method("echo", [](rpc::RpcInvocation call) -> Task<rpc::RpcResult> {
      co_return rpc::RpcResult::success(call.payload);
    });
    TrackPublishOptions options;
    options.video_codec = VideoCodec::H264;
    options.video_encoding = VideoEncoding{3'000'000, 20.0};
    options.source = TrackSource::ScreenShare;
    options.simulcast = false;
    auto source = webrtc::NativeVideoSource::create(webrtc::VideoResolution{320, 240}, true, true);
    auto publishing = me.room->local_participant().publish_track(
        LocalVideoTrack::create_video_track("dide-vovezo", source), options);
    auto published = co_await std::move(publishing);
    if (!published.ok()) {
      ADD_FAILURE() << published.error().to_string();
      co_await close(me);
      co_return;
    }
    // Asks the service how many frames of the desktop track it has decoded. As long as it has no
    // video statistics the answer is -1, so the comparisons below stay false instead of failing on
    // a null value.
    auto frames_decoded = [] {
      const auto stats = service_->control("stats", {{"participant", "desktop"}});
      const auto& video = stats.at("video");
      return video.is_null() ? -1LL : video.at("framesDecoded").to_number<long long>();
    };
    WAIT_FOR(20s, frames_decoded() > 10);
    // The baseline is taken once frames are flowing, so that what joining, capturing and encoding
    // need is not counted against the attacks.
    const long long joined = status_bytes("VmRSS");
    std::printf("joined and publishing: %lld MiB resident\n", joined >> 20);

    struct Case {
      const char* name;
      boost::json::object args;
      const char* log_line;  // what the bound says, when it says something
    };
    const std::vector<Case> cases = {
        {"a call request for a method nobody serves, never ended", {{"kind", "rpc_request"}}, nullptr},
        {"a call request for a served method, never ended",
         {{"kind", "rpc_request"}, {"method", "echo"}},
         "Failed to read RPC v2 request stream"},
        {"inline content of 255 MB", {{"kind", "inline"}}, "a packet inflates to more than 16777216 bytes"},
        {"compressed chunks of 900 MB for a reader kept unread",
         {{"kind", "unread_chunks"}},
         "its reader left more than 16777216 bytes unread"},
        {"1000 streams never ended, from 10 senders",
         {{"kind", "open_streams"}, {"senders", 10}},
         "256 streams are open"},
    };
    // Opened once for all cases, so its records accumulate. That works because each expected line
    // is a different text: a record from an earlier case cannot satisfy a later one.
    log::ScopedCapture capture(log::Level::Warn);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Only printed. The limit is measured against `joined`, so memory that one attack left
      // behind counts in the following ones too.
      const long long before = status_bytes("VmRSS");
      // Done right before the attack, so that VmHWM afterwards is the peak of this case alone and
      // not that of an earlier one.
      reset_peak();
      boost::json::object args = c.args;
      args["participant"] = "desktop";
      const auto answer = service_->control("hostile", args);
      // The attack has been handled once its bound has spoken (a call's reading goes on after the
      // acknowledgement).
      if (c.log_line) {
        // Looks for the expected text as a part of any record's message, on a fresh copy of the
        // records each time, since the wait calls it repeatedly.
        auto logged = [&] {
          const auto records = capture.sink().records();
          return std::any_of(records.begin(), records.end(), [&](const log::Record& r) {
            return r.message.find(c.log_line) != std::string::npos;
          });
        };
        WAIT_FOR(10s, logged());
      }
      // Read while the listener still keeps all readers of this attack, so what they hold unread
      // is included in both figures.
      const long long peak = status_bytes("VmHWM"), held = status_bytes("VmRSS");
      std::printf(
          "%s: %lld bytes in %lld packets, handled in %lld ms; from %lld MiB resident, peak %lld, then "
          "%lld\n",
          c.name, answer.at("bytes").to_number<long long>(), answer.at("packets").to_number<long long>(),
          answer.at("ms").to_number<long long>(), before >> 20, peak >> 20, held >> 20);
      EXPECT_TRUE(answer.at("acked").as_bool()) << "the call sent after it was not acknowledged";
      // 64 << 20 is 67,108,864 bytes above the baseline.
      EXPECT_LE(peak - joined, 64LL << 20) << "peak " << (peak >> 20) << " MiB";
      // The count is sampled after the attack, so the frames awaited next were decoded since then
      // and are not left over from before.
      const long long frames = frames_decoded();
      WAIT_FOR(10s, frames_decoded() > frames + 10);
      EXPECT_EQ(me.room->session()->info().connection_state, ConnectionState::Connected);
      // The readers kept so far are let go.
      std::lock_guard lock(me.listener->mutex);
      // Dropping the events drops the readers they hold, so that the next attack starts without
      // them. It is done under the listener's mutex because events can still come in.
      me.listener->events.clear();
    }
    co_await close(me);
  });
}

// ---------------------------------------------------------------------------------------------------
// Data tracks through the service's refusals and a client's recoveries.

class DataTracksThroughRecoveries : public DataBetweenTwoClients {
 protected:
  // The manager's answer to a publication of `name`; none when it gave none within 10 s.
  static Task<std::optional<data_track::PublishResult>> publish_track(Joined& joined, std::string name) {
    auto [result_tx, result_rx] = runtime::oneshot::channel<data_track::PublishResult>();
    data_track::DataTrackOptions options;
    options.name = std::move(name);
    // Nothing is returned when the request is not even taken or no answer comes. A refusal by the
    // service is an answer, a PublishResult holding an error, so callers can tell the two apart.
    if (!joined.data()
             .local_data_tracks()
             .handle_input(data_track::local_input::PublishRequest{options, std::move(result_tx)})
             .ok())
      co_return std::nullopt;
    auto answered = co_await runtime::timeout(10s, result_rx.recv());
    if (!answered.ok() || !answered.value()) co_return std::nullopt;
    co_return std::move(*answered.value());
  }
  static Task<std::optional<data_track::FrameReceiver>> subscribe_to(
      std::shared_ptr<data_track::RemoteDataTrack> track) {
    // Takes the track by shared_ptr, which keeps it alive during the wait. A timeout and a refused
    // subscription both end as an empty result.
    auto subscribing =
        co_await runtime::timeout(10s, track->subscribe(data_track::DataTrackSubscribeOptions{}));
    if (!subscribing.ok() || !subscribing.value().ok()) co_return std::nullopt;
    co_return std::move(subscribing.value().value());
  }
  // Pushes 1 KiB frames filled with `marker` until one arrives (the service may take a moment to
  // forward a new subscription); false after 10 s.
  static Task<bool> frames_flow(const data_track::LocalDataTrack& track, data_track::FrameReceiver& frames,
                                uint8_t marker) {
    // Every byte is the marker. The tests use 1 before a recovery and 2 after it, so a frame still
    // under way from before cannot pass for a new one.
    const ds::Bytes payload(1024, marker);
    for (int attempt = 0; attempt < 40; ++attempt) {
      (void)track.try_push(data_track::DataTrackFrame{data_track::SharedBytes(payload), std::nullopt});
      // One deadline for each push: frames that do not match are dropped without extending it, and
      // when it passes the frame is pushed again. 40 rounds of 250 ms make the 10 s.
      const auto until = runtime::Instant::now() + 250ms;
      while (runtime::Instant::now() < until) {
        auto receiving = co_await runtime::timeout_at(until, frames.recv());
        if (!receiving.ok()) break;
        auto* frame = std::get_if<data_track::DataTrackFrame>(&receiving.value());
        if (frame && ds::Bytes(frame->payload.begin(), frame->payload.end()) == payload) co_return true;
      }
    }
    co_return false;
  }
  // The remote track that the events of `joined` announced with `sid`.
  static std::shared_ptr<data_track::RemoteDataTrack> announced(Joined& joined, const std::string& sid) {
    // Compares with the sid that the track has now, not with one stored in the event. Returns null
    // when no announced track matches, which lets callers poll it.
    for (const auto& e : joined.listener->all<room_event::DataTrackPublished>()) {
      if (e.track->info().current_sid().text() == sid) return e.track;
    }
    return nullptr;
  }
  // Alice and bob in `room`, alice's track "telemetry" announced to bob, who subscribes, and one frame
  // through; `flowing` says whether all of it happened.
  struct Flowing {
    // Filled step by step; when a step fails the later members stay empty, so look at `flowing`
    // before using any of them.
    std::optional<data_track::LocalDataTrack> track;
    // The sid at the time of publishing, kept as a copy because the track itself gets a new one
    // when it is republished.
    std::string sid;
    std::shared_ptr<data_track::RemoteDataTrack> remote;
    std::optional<data_track::FrameReceiver> frames;
    bool flowing = false;
  };
  static Task<Flowing> start_flowing(Joined& alice, Joined& bob, std::string room) {
    Flowing f;
    const bool both = co_await join_both(alice, bob, std::move(room), std::nullopt);
    EXPECT_TRUE(both);
    if (both) {
      auto published = co_await publish_track(alice, "telemetry");
      // Only a confirmed publication gives a track; no answer and a refusal both leave it empty.
      if (published && published->ok()) f.track.emplace(published->value());
    }
    EXPECT_TRUE(f.track.has_value()) << "not published";
    if (!f.track) co_return f;
    f.sid = f.track->info().current_sid().text();
    WAIT_FOR(10s, announced(bob, f.sid) != nullptr);
    f.remote = announced(bob, f.sid);
    if (f.remote) f.frames = co_await subscribe_to(f.remote);
    // The short circuit matters: without a subscription `frames` is empty and must not be
    // dereferenced.
    f.flowing = f.frames && co_await frames_flow(*f.track, *f.frames, 1);
    EXPECT_TRUE(f.flowing) << "no frame before the recovery";
    co_return f;
  }
  // Counts under the log's mutex. The log is never cleared in these tests, so the number covers
  // the whole test: a second reconnection is awaited as 2, not as 1.
  static std::size_t count_of(Joined& joined, std::string_view name) {
    std::lock_guard lock(joined.listener->mutex);
    return static_cast<std::size_t>(std::count_if(joined.listener->events.begin(),
                                                  joined.listener->events.end(),
                                                  [&](const RoomEvent& e) { return e.name() == name; }));
  }
};

TEST_F(DataTracksThroughRecoveries, APublicationTheServiceRefusesGivesTheKindOfItsReason) {
  run_real_time([]() -> Task<void> {
    Joined alice;
    co_await join(alice, "refusals", "alice", std::nullopt);
    if (!alice.room) co_return;
    // Waited for in full, so that the name is taken at the service before the second request goes
    // out.
    auto first = co_await publish_track(alice, "telemetry");
    EXPECT_TRUE(first && first->ok()) << "the first publication was not confirmed";
    // The service already has a data track of that name from this participant.
    auto second = co_await publish_track(alice, "telemetry");
    // The refusal has to come back as an answer; a request that merely went unanswered would fail
    // here.
    EXPECT_TRUE(second.has_value()) << "no answer to the second publication";
    if (second) {
      EXPECT_FALSE(second->ok());
      if (!second->ok()) {
        EXPECT_EQ(second->error().kind, data_track::PublishError::Kind::DuplicateName)
            << second->error().debug();
      }
    }
    co_await close(alice);
  });
}

TEST_F(DataTracksThroughRecoveries, AResumptionListsTheTrackInTheSyncStateAndAFullRestartRepublishesIt) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    Flowing started = co_await start_flowing(alice, bob, "recoveries");
    // A reference to the one local track used through both recoveries: the test checks that this
    // object, not a replacement, carries the new sid.
    auto& track = started.track;
    const std::string first_sid = started.sid;

    if (started.flowing) {
      // A resumption: the sync state names the track with its handle and sid.
      service_->control("drop", {{"participant", "alice"}});
      WAIT_FOR(20s, count_of(alice, "Reconnected") == 1);
      EXPECT_EQ(count_of(alice, "Reconnected"), 1u) << alice.listener->names();
      // Asks the service what it received from alice, so the check covers what was really sent and
      // not only the client's own view.
      const auto answer = service_->control("sync_state", {{"participant", "alice"}});
      const auto& state = answer.at("sync_state");
      EXPECT_TRUE(state.is_object()) << "no sync state at the service";
      if (state.is_object()) {
        const auto& listed = state.at("publish_data_tracks").as_array();
        EXPECT_EQ(listed.size(), 1u);
        // Guards the access to the first element, since the expectation above does not stop the
        // test.
        if (listed.size() == 1) {
          const auto& info = listed[0].at("info");
          // The sid is still the first one: a resumption keeps the publication, in contrast to the
          // restart below.
          EXPECT_EQ(info.at("sid").as_string(), first_sid);
          EXPECT_EQ(info.at("pub_handle").to_number<int64_t>(), track->info().pub_handle.value());
          EXPECT_EQ(info.at("name").as_string(), "telemetry");
        }
      }

      // A full restart: the service forgot alice, who joins afresh and publishes the track again
      // under its handle; the same local track gets the new sid and bob receives its frames again.
      service_->control("resumption", {{"mode", "refuse"}});
      // Resumption is already refused at this point. In the opposite order alice might resume as
      // before and keep her sid.
      service_->control("drop", {{"participant", "alice"}});
      // The changed sid is the sign that the track was republished; it is read from the same local
      // track object.
      WAIT_FOR(20s, track->info().current_sid().text() != first_sid);
      // The service is shared by the suite, so its normal behaviour is restored as soon as the
      // restart has got past the refusal.
      service_->control("resumption", {{"mode", "accept"}});
      const std::string second_sid = track->info().current_sid().text();
      EXPECT_NE(second_sid, first_sid) << "not republished: " << alice.listener->names();
      // One reconnection from the resumption and one from the restart.
      WAIT_FOR(10s, count_of(alice, "Reconnected") == 2);
      EXPECT_EQ(count_of(alice, "Reconnected"), 2u) << alice.listener->names();
      if (second_sid != first_sid) {
        // For bob the republished track is a new announcement with a new sid and a track object of
        // its own, so he has to subscribe to it again.
        WAIT_FOR(10s, announced(bob, second_sid) != nullptr);
        auto second_remote = announced(bob, second_sid);
        EXPECT_TRUE(second_remote != nullptr) << "bob did not see the track again: " << bob.listener->names();
        std::optional<data_track::FrameReceiver> second_frames;
        if (second_remote) {
          EXPECT_EQ(second_remote->publisher_identity(), "alice");
          // The handle is the publisher's and survives the restart, while the sid is assigned
          // anew.
          EXPECT_EQ(second_remote->info().pub_handle, track->info().pub_handle);
          second_frames = co_await subscribe_to(second_remote);
        }
        EXPECT_TRUE(second_frames.has_value()) << "not subscribed again";
        if (second_frames) {
          EXPECT_TRUE(co_await frames_flow(*track, *second_frames, 2)) << "no frame after the restart";
        }
      }
    }
    co_await close(alice);
    co_await close(bob);
  });
}

TEST_F(DataTracksThroughRecoveries, ASubscriberThatRestartsFullyGetsTheFramesOfItsSubscriptionAgain) {
  run_real_time([]() -> Task<void> {
    Joined alice, bob;
    Flowing started = co_await start_flowing(alice, bob, "subscriber-restart");
    auto& track = started.track;
    auto& remote = started.remote;
    // The receiver from before the restart. Unlike the previous test, nothing here subscribes
    // again: the same receiver must start to deliver frames once more.
    auto& frames = started.frames;

    if (started.flowing) {
      // The service forgets bob, who joins afresh and asks for his subscription again.
      service_->control("resumption", {{"mode", "refuse"}});
      service_->control("drop", {{"participant", "bob"}});
      // The refusal stays in force until bob has reconnected, so this reconnection is a fresh join
      // and not a resumption.
      WAIT_FOR(20s, count_of(bob, "Reconnected") == 1);
      service_->control("resumption", {{"mode", "accept"}});
      EXPECT_EQ(count_of(bob, "Reconnected"), 1u) << bob.listener->names();
      // Alice did not leave, so the track object bob held before his restart must still count as
      // published.
      EXPECT_TRUE(remote->is_published());
      // Marker 2 was not used before the restart, so a match proves that a frame pushed after it
      // came through the old receiver.
      EXPECT_TRUE(co_await frames_flow(*track, *frames, 2))
          << "no frame after the restart: " << bob.listener->names();
    }
    co_await close(alice);
    co_await close(bob);
  });
}

}  // namespace
}  // namespace velmora::room
