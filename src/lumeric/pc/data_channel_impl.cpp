/*
 * Backs a public data channel with a transport channel that may be bound later, and moves
 * transport events to the signalling thread before the observer sees them. Bind installs callbacks
 * that post tasks there; state changes go through OnTransportState and SetState, messages through
 * Deliver, which queues them while there is no observer. The mutex guards the bound channel, the
 * state, the observer and the queue. It is released before the observer is called, so a callback
 * can call back into this object.
 */
#include "lumeric/pc/data_channel_impl.h"

namespace lumeric {

DataChannelImpl::DataChannelImpl(Thread* signaling_thread, std::string label, const DataChannelInit& init)
    : signaling_(signaling_thread), label_(std::move(label)), init_(init) {}

DataChannelImpl::~DataChannelImpl() {
  std::shared_ptr<transport::DataChannel> channel;
  // Serialise with callbacks already posted to the signalling thread: after this they see no owner.
  signaling_->BlockingCall([&] {
    // Posted tasks check this token on the same thread, so the reset cannot fall between a task's
    // check and its body.
    alive_.reset();
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
  });
  // The callbacks are cleared before Close so that closing does not report back to an object being
  // destroyed.
  if (channel) {
    channel->SetCallbacks({});
    channel->Close();
  }
}

void DataChannelImpl::RegisterObserver(DataChannelObserver* observer) {
  signaling_->BlockingCall([&] {
    std::deque<DataBuffer> early;
    {
      std::lock_guard lock(mutex_);
      observer_ = observer;
      // The queue is taken under the lock but delivered after it, since Deliver locks the same
      // mutex. New messages are also delivered on this thread, so none can overtake the queued
      // ones. With a null observer, Deliver puts them back in the queue.
      early.swap(early_);
    }
    for (const auto& b : early) Deliver(b);
  });
}

void DataChannelImpl::UnregisterObserver() {
  // Running on the signalling thread waits for an observer call in progress there, so a caller on
  // another thread can destroy the observer once this returns. Later messages are queued for the
  // next observer.
  signaling_->BlockingCall([&] {
    std::lock_guard lock(mutex_);
    observer_ = nullptr;
  });
}

int DataChannelImpl::id() const {
  std::lock_guard lock(mutex_);
  if (channel_) return channel_->id();
  // Before binding, only a negotiated channel knows its id; otherwise -1 stands for not assigned
  // yet.
  return init_.negotiated ? init_.id : -1;
}

DataChannelInterface::DataState DataChannelImpl::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint64_t DataChannelImpl::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return channel_ ? channel_->buffered_amount() : 0;
}

void DataChannelImpl::Close() {
  signaling_->BlockingCall([&] {
    std::shared_ptr<transport::DataChannel> channel;
    {
      std::lock_guard lock(mutex_);
      if (state_ == kClosing || state_ == kClosed) return;
      channel = channel_;
    }
    if (channel) {
      // Only closing is reported here; closed follows when the transport channel reports it. An
      // unbound channel has nobody to report it, so the other branch goes through both states at
      // once.
      SetState(kClosing);
      channel->Close();
    } else {
      SetState(kClosing);
      SetState(kClosed);
    }
  });
}

bool DataChannelImpl::Send(const DataBuffer& buffer) {
  std::shared_ptr<transport::DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (state_ != kOpen || !channel_) return false;
    // The copied pointer keeps the channel alive while it sends without the lock, even if
    // Terminate releases it meanwhile.
    channel = channel_;
  }
  return channel->Send(buffer.data.data(), buffer.data.size(), buffer.binary);
}

void DataChannelImpl::Bind(std::shared_ptr<transport::DataChannel> channel) {
  std::weak_ptr<int> alive = alive_;
  auto post = [this, alive](std::function<void()> task) {
    signaling_->PostTask([alive, task = std::move(task)] {
      if (alive.lock()) task();
    });
  };
  transport::DataChannelCallbacks callbacks;
  callbacks.on_state = [this, post](transport::DataChannelState s) { post([this, s] { OnTransportState(s); }); };
  callbacks.on_message = [this, post](const uint8_t* data, size_t size, bool binary) {
    // The bytes are copied because the task runs later, when the transport's pointer may no longer
    // be valid.
    DataBuffer buffer(std::vector<uint8_t>(data, data + size), binary);
    post([this, buffer = std::move(buffer)] { Deliver(buffer); });
  };
  callbacks.on_buffered_amount_change = [this, post](uint64_t sent) {
    post([this, sent] {
      DataChannelObserver* observer;
      {
        std::lock_guard lock(mutex_);
        observer = observer_;
      }
      if (observer) observer->OnBufferedAmountChange(sent);
    });
  };
  // Callbacks go in before the state is read, so a change between the two steps is not missed.
  channel->SetCallbacks(std::move(callbacks));
  transport::DataChannelState now = channel->state();
  {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
  }
  // By now channel_ is set, so an observer told of open can send at once. Connecting is the
  // initial value of state_ and needs no report.
  if (now != transport::DataChannelState::kConnecting) OnTransportState(now);
}

bool DataChannelImpl::bound() const {
  std::lock_guard lock(mutex_);
  return channel_ != nullptr;
}

void DataChannelImpl::Terminate() {
  std::shared_ptr<transport::DataChannel> channel;
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
    if (state_ == kClosed) return;
    // An observer already told of closing hears only closed; from open it hears closing, then
    // closed.
    closing = state_ == kClosing;
  }
  if (channel) channel->SetCallbacks({});
  if (!closing) SetState(kClosing);
  SetState(kClosed);
}

transport::DataChannelInit DataChannelImpl::TransportInit() const {
  transport::DataChannelInit t;
  t.ordered = init_.ordered;
  t.max_retransmit_time = init_.maxRetransmitTime;
  t.max_retransmits = init_.maxRetransmits;
  t.protocol = init_.protocol;
  t.negotiated = init_.negotiated;
  t.id = init_.id;
  return t;
}

void DataChannelImpl::OnTransportState(transport::DataChannelState s) {
  LUM_DCHECK_RUN_ON(signaling_);
  // The cast relies on both enums giving the same number to the same state, so a change to one
  // must be made in the other.
  auto next = static_cast<DataState>(static_cast<int>(s));
  // Not through the virtual state(): this task may run while the last reference goes on another
  // thread (the destructor then waits for it), when the object's vtable is already being replaced.
  DataState current;
  {
    std::lock_guard lock(mutex_);
    current = state_;
  }
  if (next == current || current == kClosed) return;
  // Report every step: a channel that closes straight from open still passes through closing.
  if (next == kClosed && current != kClosing) SetState(kClosing);
  SetState(next);
}

void DataChannelImpl::SetState(DataState state) {
  LUM_DCHECK_RUN_ON(signaling_);
  DataChannelObserver* observer;
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    observer = observer_;
  }
  if (observer) observer->OnStateChange();
}

void DataChannelImpl::Deliver(const DataBuffer& buffer) {
  LUM_DCHECK_RUN_ON(signaling_);
  DataChannelObserver* observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    if (!observer) {
      early_.push_back(buffer);
      return;
    }
  }
  observer->OnMessage(buffer);
}

}  // namespace lumeric
