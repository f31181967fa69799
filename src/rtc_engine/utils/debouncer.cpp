#include "rtc_engine/utils/debouncer.h"

#include "runtime/select.h"

namespace velmora::rtc_engine::utils {
namespace {

runtime::Task<void> debounce_task(runtime::Duration quiet, Debouncer::Job job,
                                  runtime::oneshot::Receiver<std::monostate> cancel,
                                  runtime::mpsc::UnboundedReceiver<std::monostate> pokes) {
  auto deadline = runtime::Instant::now() + quiet;
  bool pokes_open = true;
  for (;;) {
    enum : std::size_t { kCancelled, kPoked, kQuiet };
    auto r = co_await runtime::select(cancel.recv(), runtime::branch_if(pokes_open, pokes.recv()),
                                      runtime::sleep_until(deadline));
    switch (r.index()) {
      case kCancelled:
        co_return;  // cancelled, or the debouncer went without firing
      case kPoked:
        if (r.template get<kPoked>()) {
          deadline = runtime::Instant::now() + quiet;
        } else {
          pokes_open = false;
        }
        break;
      case kQuiet:
        // The quiet period is over: a call from now on is refused, so that its caller makes a new
        // debouncer. A poke taken while the job runs would be read by nobody, and the request lost.
        pokes.close();
        co_await job();
        co_return;
    }
  }
}

}  // namespace

Debouncer::Debouncer(runtime::Duration quiet_period, Job job) {
  auto [cancel_tx, cancel_rx] = runtime::oneshot::channel<std::monostate>();
  auto [poke_tx, poke_rx] = runtime::mpsc::unbounded_channel<std::monostate>();
  cancel_.emplace(std::move(cancel_tx));
  poke_.emplace(std::move(poke_tx));
  runtime::spawn_detached(debounce_task(quiet_period, std::move(job), std::move(cancel_rx), std::move(poke_rx)));
}

Debouncer::~Debouncer() {
  if (cancel_) (void)cancel_->send(std::monostate{});
  poke_.reset();
}

bool Debouncer::call() { return poke_ && !poke_->send(std::monostate{}); }

}  // namespace velmora::rtc_engine::utils
