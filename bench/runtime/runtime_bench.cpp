// Cost of the runtime layer beside raw Asio, in one run:
//   - messages per second through the unbounded channel from one task to another, beside posting each
//     message to the receiving strand;
//   - spawn + await of a task, beside co_spawn on a fresh strand awaited with use_awaitable.
// Usage: runtime_bench [threads] [messages] [spawns]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace asio = boost::asio;
namespace rt = velmora::runtime;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A pool of `threads` running one io_context, as the raw baseline.
struct Pool {
  // The guard is taken before the workers start: with nothing posted yet, run() would otherwise
  // return at once and leave the pool without threads.
  explicit Pool(std::size_t threads) : guard(ctx.get_executor()) {
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([this] { ctx.run(); });
  }
  // Dropping the guard lets run() return once no work is left. The joins must come before the
  // members go, since destroying a joinable std::thread terminates the process.
  ~Pool() {
    guard.reset();
    for (auto& w : workers) w.join();
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
};

// Returns the seconds from the first post until the consumer strand has handled message n.
// Starting and joining the pool's threads falls outside the measured time.
double raw_channel(std::size_t threads, long n) {
  Pool pool(threads);
  auto consumer = asio::make_strand(pool.ctx);
  auto producer = asio::make_strand(pool.ctx);
  std::promise<void> done;
  long received = 0;
  auto start = Clock::now();
  asio::post(producer, [&] {
    for (long i = 0; i < n; ++i) {
      // `i` is captured by value because the loop moves on before the handler runs. `received`
      // needs no atomic: only handlers on the consumer strand touch it, and a strand never runs
      // two at once.
      asio::post(consumer, [&, i] {
        received += (i >= 0);
        if (received == n) done.set_value();
      });
    }
  });
  done.get_future().wait();
  return seconds_since(start);
}

double our_channel(rt::Runtime& runtime, long n) {
  // `n` is passed as a parameter, so it is copied into the coroutine frame; a capture would live
  // in the temporary lambda object instead. The inner tasks take their channel ends the same way.
  return runtime.block_on([](long n) -> rt::Task<double> {
    auto [tx, rx] = rt::mpsc::unbounded_channel<long>();
    auto start = Clock::now();
    auto consumer = rt::spawn([](rt::mpsc::Receiver<long> rx) -> rt::Task<long> {
      long received = 0;
      for (;;) {
        auto v = co_await rx.recv();
        // An empty result is the only way out of this loop; the consumer is not told how many
        // messages to expect.
        if (!v) break;
        ++received;
      }
      co_return received;
    }(std::move(rx)));
    auto producer = rt::spawn([](rt::mpsc::UnboundedSender<long> tx, long n) -> rt::Task<void> {
      for (long i = 0; i < n; ++i) tx.send(i);
      co_return;
    }(std::move(tx), n));
    co_await producer.join();
    auto got = co_await consumer.join();
    // A lost or repeated message would make the time meaningless, so the count is checked before a
    // result is returned.
    if (got.value() != n) std::abort();
    co_return seconds_since(start);
  }(n));
}

// Both spawn measurements run this same trivial body, so the difference between them lies in
// spawning and awaiting.
asio::awaitable<int> work(int i) { co_return i; }

double raw_spawn(std::size_t threads, long n) {
  Pool pool(threads);
  std::promise<double> done;
  asio::co_spawn(
      asio::make_strand(pool.ctx),
      [](asio::io_context& ctx, long n, std::promise<double>& done) -> asio::awaitable<void> {
        auto start = Clock::now();
        long sum = 0;
        for (long i = 0; i < n; ++i) {
          auto t = work(1);
          // Each child is awaited before the next is spawned, so this measures the round trip of
          // one task at a time, not parallel throughput.
          sum += co_await asio::co_spawn(asio::make_strand(ctx), std::move(t), asio::use_awaitable);
        }
        // Each child returns 1, so n completed children must add up to n.
        if (sum != n) std::abort();
        done.set_value(seconds_since(start));
      }(pool.ctx, n, done),
      asio::detached);
  return done.get_future().get();
}

double our_spawn(rt::Runtime& runtime, long n) {
  return runtime.block_on([](long n) -> rt::Task<double> {
    // The awaiting loop is itself a spawned task, as in the raw case (a strand of the shared pool).
    auto driver = rt::spawn([](long n) -> rt::Task<double> {
      auto start = Clock::now();
      long sum = 0;
      for (long i = 0; i < n; ++i) {
        auto h = rt::spawn(work(1));
        auto r = co_await h.join();
        sum += r.value();
      }
      if (sum != n) std::abort();
      co_return seconds_since(start);
    }(n));
    auto r = co_await driver.join();
    co_return r.value();
  }(n));
}

// Keeps the shortest time, as the round least disturbed by other load on the machine.
template <class F>
double best_of(int rounds, F f) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  long messages = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1'000'000;
  long spawns = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 200'000;
  auto built = rt::Runtime::Builder::multi_thread().worker_threads(threads).build();
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error.c_str());
    return 1;
  }
  auto& runtime = *built.runtime;
  const int rounds = 5;

  // The raw functions build a new pool in each round, while the other two reuse the one runtime;
  // both have `threads` workers.
  double raw_c = best_of(rounds, [&] { return raw_channel(threads, messages); });
  double our_c = best_of(rounds, [&] { return our_channel(runtime, messages); });
  double raw_s = best_of(rounds, [&] { return raw_spawn(threads, spawns); });
  double our_s = best_of(rounds, [&] { return our_spawn(runtime, spawns); });

  std::printf("worker threads: %zu (best of %d rounds)\n", threads, rounds);
  std::printf("channel, raw asio (post to a strand): %10.0f messages/s\n", messages / raw_c);
  // The ratio compares times, so above 1 means slower than raw: 0.2 s against 0.1 s prints 2.00x
  // beside half the messages per second.
  std::printf("channel, unbounded mpsc:              %10.0f messages/s  (time %.2fx raw)\n", messages / our_c,
              our_c / raw_c);
  // Seconds per round become microseconds per spawn: 0.4 s over 200000 spawns prints 2.00.
  std::printf("spawn+await, raw asio (co_spawn):     %10.2f us each\n", raw_s / spawns * 1e6);
  std::printf("spawn+await, runtime spawn + join:    %10.2f us each  (time %.2fx raw)\n", our_s / spawns * 1e6,
              our_s / raw_s);
  return 0;
}
