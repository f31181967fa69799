// 100 MB from one of our clients to another through the local room service, as a byte stream and as
// raw user packets of the same size on the bare reliable data channel (the engine's publish without
// the stream layer), in turns in one run: the throughput of each and their ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness_client.h"
#include "percentile.h"
#include "two_clients.h"

namespace velmora::bench {
namespace {

namespace ds = data_stream;
namespace vp = velmora_protocol;

// Both paths cut the data at this size, so they send the same number of pieces: 100,000,000 bytes
// make 6,667 chunks, the last one of 10,000 bytes.
constexpr std::size_t kChunk = 15'000;

// The i / 4093 term shifts the values by one every 4093 bytes. With i * 31 alone the bytes would
// repeat every 256, and data displaced by a multiple of 256 would still compare equal.
std::vector<uint8_t> pattern(std::size_t size) {
  std::vector<uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 31 + i / 4093) & 0xff);
  return out;
}

// CPU seconds (user and system) of process `pid`, from /proc; 0 when it cannot be read.
double cpu_seconds(int pid, int* parent = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last ')' of the line.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  long ppid = 0;
  unsigned long long skip = 0, utime = 0, stime = 0;
  fields >> state >> ppid;
  // The state and the parent are fields 3 and 4 of the line; skipping nine more (5 to 13) leads to
  // the user and system times in fields 14 and 15.
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> utime >> stime;
  // Written only after a successful read: a caller that sets its variable to 0 beforehand can tell
  // a process that could not be read.
  if (parent) *parent = static_cast<int>(ppid);
  // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks give 2.5 s, and anything
  // shorter than 10 ms is lost.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
// CPU seconds of this process, and of its children and their children (the room service).
struct Cpu {
  // From cpu_now these are totals since each process began; in a Round they are the difference of
  // two such totals.
  double ours = 0, service = 0;
};
// Takes one snapshot by walking /proc. Both clients live in this process, so `ours` covers alice
// and bob together and cannot be split between them.
Cpu cpu_now() {
  Cpu cpu;
  const int self = getpid();
  cpu.ours = cpu_seconds(self);
  std::vector<std::pair<int, int>> all;  // pid, parent
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      // Entries that are not processes, such as "self" or "meminfo", give 0 here and are passed
      // over.
      const int pid = std::atoi(entry->d_name);
      int parent = 0;
      if (pid > 0 && pid != self) {
        const double seconds = cpu_seconds(pid, &parent);
        // The parent is still 0 when the process ended between the directory listing and the read.
        if (parent > 0) all.emplace_back(pid, parent);
        (void)seconds;
      }
    }
    closedir(dir);
  }
  std::vector<int> ours{self};
  // Each pass adds at least the next generation below the processes already in `ours`, so three
  // passes reach great-grandchildren whatever order /proc lists them in.
  for (int depth = 0; depth < 3; ++depth) {
    for (const auto& [pid, parent] : all) {
      // The second search keeps a process found in an earlier pass from being added, and its time
      // counted, twice.
      if (std::find(ours.begin(), ours.end(), parent) != ours.end() && std::find(ours.begin(), ours.end(), pid) == ours.end()) {
        ours.push_back(pid);
        cpu.service += cpu_seconds(pid);
      }
    }
  }
  return cpu;
}

// The defaults stand for failure: read_stream fills both fields only when it reaches the end of
// the stream.
struct StreamRead {
  bool intact = false;
  SteadyClock::time_point end{};
};

// Bob reads the stream on `topic` to its end, checking every byte.
runtime::Task<void> read_stream(Joined& bob, std::string topic, const std::vector<uint8_t>& sent, StreamRead& out) {
  if (!co_await wait_for([&] { return bob.listener->first_on<room::room_event::ByteStreamOpened>(topic).has_value(); }, 30s)) {
    std::fprintf(stderr, "no stream %s arrived\n", topic.c_str());
    co_return;
  }
  // The reader is reached through this copy of the event, so the copy has to stay in scope for the
  // whole loop.
  auto event = bob.listener->first_on<room::room_event::ByteStreamOpened>(topic);
  ds::ByteStreamReader& reader = *event->reader;
  std::size_t at = 0;
  bool intact = true;
  for (;;) {
    auto reading = reader.read_next();
    auto next = co_await std::move(reading);
    if (!next.ok()) {
      std::fprintf(stderr, "stream %s: %s\n", topic.c_str(), next.error().to_string().c_str());
      co_return;
    }
    // A good result without a chunk is the regular end of the stream; an error has already
    // returned above.
    if (!next.value()) break;
    const auto& chunk = *next.value();
    // The length is compared first, which keeps memcmp inside `sent` when too much arrives. A
    // mismatch is only noted and reading goes on to the end.
    if (at + chunk.size() > sent.size() || std::memcmp(chunk.data(), sent.data() + at, chunk.size()) != 0) intact = false;
    at += chunk.size();
  }
  out.end = SteadyClock::now();
  // The comparison of `at` catches a stream that ended early with every byte right so far.
  out.intact = intact && at == sent.size();
}

// Seconds from the first chunk written to the last one read, 0 on failure.
runtime::Task<double> by_stream(Joined& alice, Joined& bob, const std::vector<uint8_t>& sent, int round) {
  // Bob's listener keeps the events of earlier rounds and first_on gives the oldest match, so each
  // round needs a topic of its own ("bench-1", "bench-2").
  const std::string topic = "bench-" + std::to_string(round);
  ds::StreamInfo info;
  info.stream_id = "stream-" + topic;
  info.topic = topic;
  info.mime_type = "application/octet-stream";
  info.total_length = sent.size();
  info.content_info = ds::ByteContent{"blob.bin"};
  StreamRead read;
  // The reader runs as its own task, so bob takes chunks while alice is still writing. It holds
  // references to `sent` and `read`.
  auto reading = runtime::spawn(read_stream(bob, topic, sent, read));
  // The clock starts ahead of open_stream, so the time to open the stream is part of the figure.
  const auto start = SteadyClock::now();
  auto opening = alice.data().open_stream(info, {"bob"});
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    co_return 0;
  }
  ds::RawStream stream = std::move(opened.value());
  // Each write is awaited before the next chunk is cut; std::min shortens the last chunk to what
  // is left.
  for (std::size_t at = 0; at < sent.size(); at += kChunk) {
    auto writing = stream.write_chunk(ds::Bytes(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                                sent.begin() + static_cast<std::ptrdiff_t>(std::min(sent.size(), at + kChunk))));
    if (!(co_await std::move(writing)).ok()) {
      std::fprintf(stderr, "a chunk was not written\n");
      co_return 0;
    }
  }
  auto closing = stream.close();
  (void)co_await std::move(closing);
  (void)co_await reading.join();
  // This is checked after the join, when the reader is done with `read`. It covers a stream that
  // never arrived, a read error and wrong bytes alike.
  if (!read.intact) {
    std::fprintf(stderr, "stream %s did not arrive intact\n", topic.c_str());
    co_return 0;
  }
  co_return seconds_since(start, read.end);
}

// The same bytes as raw user packets of one chunk each, published one after the other on the
// reliable channel; seconds until bob has received them all, 0 on failure.
runtime::Task<double> by_packets(Joined& alice, Joined& bob, const std::vector<uint8_t>& sent) {
  // The listener's count runs on over all rounds, so this round is measured from where it stands
  // now: in the second round of 100 MB, `before` is 100,000,000 and `want` 200,000,000.
  const uint64_t before = bob.listener->user_bytes.load();
  const auto start = SteadyClock::now();
  for (std::size_t at = 0; at < sent.size(); at += kChunk) {
    vp::UserPacket user;
    user.payload = vp::SharedBytes(std::vector<uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                                        sent.begin() + static_cast<std::ptrdiff_t>(std::min(sent.size(), at + kChunk))));
    user.destination_identities = {"bob"};
    vp::DataPacket packet;
    packet.destination_identities = {"bob"};
    packet.value = vp::data_packet::User{std::move(user)};
    auto publishing = alice.room->session()->rtc_engine.publish_data(
        std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
    if (!(co_await std::move(publishing)).ok()) {
      std::fprintf(stderr, "a packet was not published\n");
      co_return 0;
    }
  }
  const uint64_t want = before + sent.size();
  // Only the number of bytes is checked here, not their content, since the listener does not keep
  // these packets.
  if (!co_await wait_for([&] { return bob.listener->user_bytes.load() >= want; }, 30s)) {
    std::fprintf(stderr, "bob received %llu of %zu bytes\n",
                 static_cast<unsigned long long>(bob.listener->user_bytes.load() - before), sent.size());
    co_return 0;
  }
  // wait_for looks only every 20 ms and may return that much late, so the end is the listener's
  // own time stamp. It holds the raw count of the same clock and needs no conversion.
  const auto end = SteadyClock::time_point(SteadyClock::duration(bob.listener->last_user_ns.load()));
  co_return seconds_since(start, end);
}

// The status starts at 1, so a failed join also gives a failing exit code. Both clients are closed
// on either path; closing one that never joined does nothing.
runtime::Task<int> run(e2e::RoomService& service, std::size_t total, int rounds) {
  Joined alice, bob;
  int status = 1;
  if (co_await join_both(service, alice, bob, "byte-stream-bench")) {
    const std::vector<uint8_t> sent = pattern(total);
    // In turns, the stream then the raw packets, each with the CPU it took.
    struct Round {
      double stream_s = 0, packets_s = 0;
      Cpu stream_cpu, packets_cpu;
    };
    const auto measured =
        co_await run_rounds<Round>(rounds, true, [&](int round) -> runtime::Task<std::optional<Round>> {
          Round r;
          // Three snapshots bound two spans: c1 both ends the stream's share and begins that of
          // the packets.
          const Cpu c0 = cpu_now();
          r.stream_s = co_await by_stream(alice, bob, sent, round);
          const Cpu c1 = cpu_now();
          r.packets_s = co_await by_packets(alice, bob, sent);
          const Cpu c2 = cpu_now();
          r.stream_cpu = Cpu{c1.ours - c0.ours, c1.service - c0.service};
          r.packets_cpu = Cpu{c2.ours - c1.ours, c2.service - c1.service};
          // A time of 0 is how both paths report failure. The empty result ends the run, as
          // run_rounds was told to stop at the first failure, and no summary is printed.
          if (r.stream_s <= 0 || r.packets_s <= 0) co_return std::nullopt;
          const double s = static_cast<double>(total) / r.stream_s / 1e6,
                       p = static_cast<double>(total) / r.packets_s / 1e6;
          std::printf(
              "round %d: byte stream %.1f MB/s (%.2f s), raw packets %.1f MB/s (%.2f s), ratio %.2f\n", round,
              s, r.stream_s, p, r.packets_s, s / p);
          std::fflush(stdout);
          co_return r;
        });
    status = measured.failed ? 1 : 0;
    if (status == 0) {
      std::vector<double> stream_mbs, packet_mbs;
      Cpu stream_cpu, packet_cpu;
      for (const Round& r : measured.measured) {
        stream_mbs.push_back(static_cast<double>(total) / r.stream_s / 1e6);
        packet_mbs.push_back(static_cast<double>(total) / r.packets_s / 1e6);
        stream_cpu.ours += r.stream_cpu.ours;
        stream_cpu.service += r.stream_cpu.service;
        packet_cpu.ours += r.packets_cpu.ours;
        packet_cpu.service += r.packets_cpu.service;
      }
      // Each path gets its own median, so the ratio printed below is that of the medians and can
      // differ from the median of the rounds' ratios.
      const double s = Percentile(stream_mbs, 0.5), p = Percentile(packet_mbs, 0.5);
      std::printf("%zu bytes in %zu-byte chunks, median of %d rounds: byte stream %.1f MB/s, raw packets %.1f MB/s, ratio %.2f\n",
                  total, kChunk, rounds, s, p, s / p);
      // The CPU times are sums over all rounds, so they are divided by the megabytes of all
      // rounds: 1.5 s over three rounds of 100 MB is 5 ms per MB.
      const double mb = static_cast<double>(total) * rounds / 1e6;
      std::printf("CPU per MB: byte stream %.1f ms in the two clients, %.1f ms in the service; raw packets %.1f ms, %.1f ms\n",
                  1e3 * stream_cpu.ours / mb, 1e3 * stream_cpu.service / mb, 1e3 * packet_cpu.ours / mb,
                  1e3 * packet_cpu.service / mb);
    }
  }
  co_await close(alice);
  co_await close(bob);
  co_return status;
}

}  // namespace
}  // namespace velmora::bench

// Takes the bytes per round and then the number of rounds: "10000000 5" runs five rounds of 10 MB.
int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  return velmora::bench::run_bench(
      [&](velmora::e2e::RoomService& service) { return velmora::bench::run(service, total, rounds); });
}
