// 1 KiB data-track frames from one of our clients to another through the local room service: the
// latency of one frame at a time (median, p95) and the frames per second arriving when the publisher
// pushes as fast as its track takes them.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness_client.h"
#include "percentile.h"
#include "runtime/oneshot.h"
#include "two_clients.h"

namespace velmora::bench {
namespace {

// Must stay at 16 or more: make_frame writes 16 bytes of number and time at the front.
constexpr std::size_t kFrameSize = 1024;

// A 1 KiB frame carrying its number and the time it was made.
data_track::DataTrackFrame make_frame(uint64_t number) {
  // The rest of the frame is filled with the low byte of its number, so frame 257 is filled with
  // 1.
  std::vector<uint8_t> bytes(kFrameSize, static_cast<uint8_t>(number));
  const int64_t now = SteadyClock::now().time_since_epoch().count();
  // Number and time are copied in the machine's own byte order, which works because sender and
  // receiver are the same process. For the same reason the two can compare steady clock readings.
  std::memcpy(bytes.data(), &number, 8);
  std::memcpy(bytes.data() + 8, &now, 8);
  return data_track::DataTrackFrame{data_track::SharedBytes(std::move(bytes)), std::nullopt};
}
struct Stamp {
  uint64_t number = 0;
  int64_t made_ns = 0;
};
// A frame too short for a stamp gives number 0, which matches no latency round, as those start at
// 1.
Stamp read_stamp(const data_track::DataTrackFrame& frame) {
  Stamp s;
  if (frame.payload.size() < 16) return s;
  std::memcpy(&s.number, frame.payload.data(), 8);
  std::memcpy(&s.made_ns, frame.payload.data() + 8, 8);
  return s;
}

// `frames` includes those of a wrong size, and `lagged` adds up what the receiver reported as
// missed. `last` keeps its zero value when nothing arrives.
struct Counts {
  uint64_t frames = 0, lagged = 0, bad_size = 0;
  SteadyClock::time_point last{};
};

// Counts frames until none came for 1 s.
runtime::Task<void> count_frames(data_track::FrameReceiver& frames, Counts& counts) {
  for (;;) {
    // The timeout is the normal way out: the end of the burst is not announced, so a silent second
    // is taken for it.
    auto receiving = co_await runtime::timeout(1s, frames.recv());
    if (!receiving.ok()) co_return;
    if (auto* frame = std::get_if<data_track::DataTrackFrame>(&receiving.value())) {
      ++counts.frames;
      if (frame->payload.size() != kFrameSize) ++counts.bad_size;
      counts.last = SteadyClock::now();
    } else {
      // A lag report only says how many frames were passed over, and receiving goes on after it;
      // any other error ends the count.
      const auto& error = std::get<runtime::broadcast::RecvError>(receiving.value());
      if (error.kind != runtime::broadcast::RecvError::Kind::Lagged) co_return;
      counts.lagged += error.missed;
    }
  }
}

runtime::Task<int> run(e2e::RoomService& service, int latency_rounds, int burst_frames) {
  Joined alice, bob;
  int status = 1;
  if (co_await join_both(service, alice, bob, "data-track-bench")) {
    // The publish request carries the sending half of this channel, and the outcome comes back on
    // the receiving half.
    auto [result_tx, result_rx] = runtime::oneshot::channel<data_track::PublishResult>();
    data_track::DataTrackOptions options;
    options.name = "bench";
    (void)alice.data().local_data_tracks().handle_input(
        data_track::local_input::PublishRequest{options, std::move(result_tx)});
    auto publishing = co_await runtime::timeout(10s, result_rx.recv());
    std::optional<data_track::LocalDataTrack> track;
    // Three things must hold: the wait did not time out, an answer was given, and that answer is a
    // success.
    if (publishing.ok() && publishing.value() && publishing.value()->ok()) track.emplace(publishing.value()->value());
    const bool seen = co_await wait_for([&] { return !bob.listener->all<room::room_event::DataTrackPublished>().empty(); }, 10s);
    std::optional<data_track::FrameReceiver> frames;
    if (track && seen) {
      // Alice publishes a single track in this room, so the first event is the one wanted.
      auto remote = bob.listener->all<room::room_event::DataTrackPublished>().front().track;
      data_track::DataTrackSubscribeOptions subscribe;
      subscribe.buffer_size = 1024;
      auto subscribing = co_await runtime::timeout(10s, remote->subscribe(subscribe));
      if (subscribing.ok() && subscribing.value().ok()) frames.emplace(std::move(subscribing.value().value()));
    }
    // `frames` is filled only at the last step, so this one test covers a failed publish, an event
    // bob never saw and a failed subscription.
    if (!frames) {
      std::fprintf(stderr, "the track was not published or not subscribed\n");
    } else {
      // The subscription takes a moment at the service: the first frames may be missed.
      bool flowing = false;
      // At most 40 tries of 250 ms, about ten seconds. These frames carry number 0, so any that
      // arrive late are ignored by the rounds below, which count from 1.
      for (int attempt = 0; attempt < 40 && !flowing; ++attempt) {
        (void)track->try_push(make_frame(0));
        auto receiving = co_await runtime::timeout(250ms, frames->recv());
        flowing = receiving.ok() && std::holds_alternative<data_track::DataTrackFrame>(receiving.value());
      }
      if (!flowing) std::fprintf(stderr, "no frame arrived\n");
      if (flowing) {
        // One frame at a time: made, pushed, received; a round with no frame within 500 ms lost it.
        const auto latency = co_await run_rounds<double>(
            latency_rounds, false, [&](int i) -> runtime::Task<std::optional<double>> {
              (void)track->try_push(make_frame(static_cast<uint64_t>(i)));
              // Lag reports and late frames are skipped, and each skip starts a new wait of 500
              // ms, so a round can last longer than that.
              for (;;) {
                auto receiving = co_await runtime::timeout(500ms, frames->recv());
                if (!receiving.ok()) co_return std::nullopt;
                auto* frame = std::get_if<data_track::DataTrackFrame>(&receiving.value());
                if (!frame) continue;
                const Stamp stamp = read_stamp(*frame);
                if (stamp.number != static_cast<uint64_t>(i)) continue;  // a late one of an earlier round
                // Both values are nanosecond counts of the steady clock: a difference of 250,000
                // gives 250 us.
                co_return static_cast<double>(SteadyClock::now().time_since_epoch().count() - stamp.made_ns) /
                    1e3;
              }
            });
        // Lost rounds have no entry here, so they show in the printed count but do not raise the
        // percentiles.
        const std::vector<double>& latencies_us = latency.measured;
        std::printf(
            "latency of one 1 KiB frame (%d rounds, %d lost): median %.0f us, p95 %.0f us, max %.0f us\n",
            latency_rounds, latency.failed, Percentile(latencies_us, 0.5), Percentile(latencies_us, 0.95),
            Percentile(latencies_us, 1.0));

        // As fast as the track takes them (`push` waits while 16 frames wait to go out).
        Counts counts;
        // The counter starts before the first push and is now the only reader of `frames`, the
        // latency rounds being over.
        auto counting = runtime::spawn(count_frames(*frames, counts));
        const auto start = SteadyClock::now();
        for (int i = 0; i < burst_frames; ++i) {
          // The numbers go on after those of the latency rounds: with 2000 rounds the burst starts
          // at 2001.
          auto pushing = track->push(make_frame(static_cast<uint64_t>(latency_rounds + 1 + i)));
          if (!co_await std::move(pushing)) break;
        }
        // Taken before the join, which returns only after the counter's silent second.
        const auto pushed = SteadyClock::now();
        (void)co_await counting.join();
        // The receiving time runs from the first push to the last arrival, so the silent second is
        // not in it. 50,000 frames in 2 s would be 25,000 frames/s, or 204.8 Mbit/s.
        const double send_s = seconds_since(start, pushed), recv_s = seconds_since(start, counts.last);
        std::printf("burst of %d 1 KiB frames: pushed at %.0f frames/s; received %" PRIu64
                    " (%.1f %%) at %.0f frames/s (%.1f Mbit/s), %" PRIu64 " missed by the subscriber%s\n",
                    burst_frames, burst_frames / send_s, counts.frames,
                    100.0 * static_cast<double>(counts.frames) / burst_frames,
                    static_cast<double>(counts.frames) / recv_s,
                    static_cast<double>(counts.frames) * kFrameSize * 8 / recv_s / 1e6, counts.lagged,
                    counts.bad_size ? ", SOME OF A WRONG SIZE" : "");
        // Lost frames alone do not fail the bench; a frame of a wrong size or a run without a
        // single latency figure does.
        status = counts.bad_size || latencies_us.empty() ? 1 : 0;
      }
    }
  }
  co_await close(alice);
  co_await close(bob);
  co_return status;
}

}  // namespace
}  // namespace velmora::bench

// Takes the number of latency rounds and then the number of frames in the burst.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 50000;
  return velmora::bench::run_bench(
      [&](velmora::e2e::RoomService& service) { return velmora::bench::run(service, rounds, burst); });
}
