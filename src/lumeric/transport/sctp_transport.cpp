#include "lumeric/transport/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lumeric/base/logging.h"
#include "lumeric/base/thread.h"
#include "lumeric/transport/dcep.h"

namespace lumeric::transport {
namespace {

constexpr uint16_t kStreams = 1024;
constexpr int kSocketSendBuffer = 1024 * 1024;
constexpr int kSocketReceiveBuffer = 1024 * 1024;
constexpr uint32_t kSendThreshold = 256 * 1024;
constexpr uint32_t kSctpMtu = 1200;
// The largest message taken is the one we announce; a longer one is dropped, piece by piece as it
// arrives, with a warning, and the channel goes on.
constexpr size_t kMaxReceiveMessage = SctpTransport::kDefaultMaxMessageSize;

// Payload protocol identifiers of data channels.
enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,
  kPpidBinary = 53,
  kPpidStringPartial = 54,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

class UsrsctpTransport;

// The usrsctp stack is one per process; transports find themselves by id in the callbacks, so that
// a callback that arrives after a transport is gone finds nothing.
struct Registry {
  std::mutex mutex;
  std::map<uintptr_t, std::weak_ptr<UsrsctpTransport>> transports;
  uintptr_t next_id = 1;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // lives for the process, like the stack
  return *registry;
}

std::shared_ptr<UsrsctpTransport> Find(void* id) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.transports.find(reinterpret_cast<uintptr_t>(id));
  return it == r.transports.end() ? nullptr : it->second.lock();
}

int OnSctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t);

// The stack runs while a transport uses it: the first transport starts it (its four threads, and its
// raw sockets where the process may open them), the close of the last one ends it, and the next
// transport starts it afresh.
struct Stack {
  std::mutex mutex;
  int users = 0;
  bool running = false;
};

Stack& GetStack() {
  static Stack* stack = new Stack;  // lives for the process: a transport may close during exit
  return *stack;
}

void AcquireStack() {
  Stack& s = GetStack();
  std::lock_guard lock(s.mutex);
  ++s.users;
  if (s.running) return;
  usrsctp_init(0, &OnSctpOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
  // Data channels run over DTLS: no blackholing, no ASCONF.
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  s.running = true;
}

// Not on one of the stack's own threads: ending the stack joins them.
void ReleaseStack() {
  Stack& s = GetStack();
  std::lock_guard lock(s.mutex);
  if (--s.users > 0 || !s.running) return;
  // A socket just closed is freed by the stack's timer a moment later; until then the stack refuses
  // to end. One that never ends keeps running for the next transport.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (usrsctp_finish() == 0) {
      s.running = false;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LUM_LOG(LS_WARNING) << "SCTP: the stack did not end";
}

// Set while one of the stack's threads runs a callback of ours (it may hold the last share of a
// transport, whose close then must not end the stack in line).
thread_local int in_stack_callback = 0;

struct StackCallback {
  StackCallback() { ++in_stack_callback; }
  ~StackCallback() { --in_stack_callback; }
  StackCallback(const StackCallback&) = delete;
  StackCallback& operator=(const StackCallback&) = delete;
};

class ChannelImpl;

struct OutgoingMessage {
  std::shared_ptr<ChannelImpl> channel;  // null for control messages
  uint16_t sid = 0;
  uint32_t ppid = 0;
  bool ordered = true;
  std::optional<int> max_retransmits;
  std::optional<int> max_retransmit_time;
  std::vector<uint8_t> bytes;
  size_t accounted = 0;  // bytes counted in the channel's buffered amount
};

class ChannelImpl final : public DataChannel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(std::weak_ptr<UsrsctpTransport> transport, std::string label,
              const DataChannelInit& init)
      : transport_(std::move(transport)),
        label_(std::move(label)),
        protocol_(init.protocol),
        ordered_(init.ordered),
        max_retransmit_time_(init.max_retransmit_time),
        max_retransmits_(init.max_retransmits),
        negotiated_(init.negotiated),
        id_(init.id) {}

  // Once this returns, no earlier callback is still running (unless called from one).
  void SetCallbacks(DataChannelCallbacks callbacks) override {
    std::lock_guard lock(callback_mutex_);
    callbacks_ = std::move(callbacks);
  }
  const std::string& label() const override { return label_; }
  const std::string& protocol() const override { return protocol_; }
  bool ordered() const override { return ordered_; }
  std::optional<int> max_retransmit_time() const override { return max_retransmit_time_; }
  std::optional<int> max_retransmits() const override { return max_retransmits_; }
  bool negotiated() const override { return negotiated_; }
  int id() const override { return id_.load(); }
  DataChannelState state() const override { return state_.load(); }
  uint64_t buffered_amount() const override { return buffered_.load(); }
  bool Send(const uint8_t* data, size_t size, bool binary) override;
  void Close() override;

  // Runs `fn` with the callbacks, holding them in place meanwhile.
  template <typename Fn>
  void WithCallbacks(Fn&& fn) {
    std::lock_guard lock(callback_mutex_);
    fn(callbacks_);
  }

  std::weak_ptr<UsrsctpTransport> transport_;
  const std::string label_;
  const std::string protocol_;
  const bool ordered_;
  const std::optional<int> max_retransmit_time_;
  const std::optional<int> max_retransmits_;
  const bool negotiated_;
  std::atomic<int> id_;
  std::atomic<DataChannelState> state_{DataChannelState::kConnecting};
  std::atomic<uint64_t> buffered_{0};
  // Guarded by the transport's mutex.
  bool acked_ = false;          // the peer answered our open message (or no open protocol)
  bool close_requested_ = false;
  bool reset_sent_ = false;
  bool outgoing_reset_ = false;
  bool incoming_reset_ = false;
  size_t queued_ = 0;           // messages of this channel not yet handed to SCTP

 private:
  std::recursive_mutex callback_mutex_;
  DataChannelCallbacks callbacks_;
};

class UsrsctpTransport final : public SctpTransport,
                               public std::enable_shared_from_this<UsrsctpTransport> {
 public:
  UsrsctpTransport(Thread* network, bool dtls_client, SctpCallbacks callbacks)
      : network_(network), dtls_client_(dtls_client), callbacks_(std::move(callbacks)) {}

  ~UsrsctpTransport() override { Close(); }

  void Register() {
    AcquireStack();
    Registry& r = GetRegistry();
    std::lock_guard lock(r.mutex);
    id_ = r.next_id++;
    r.transports[id_] = weak_from_this();
  }

  bool Start(uint16_t local_port, uint16_t remote_port, size_t remote_max_message_size) override {
    return network_->BlockingCall([&] { return StartOnNetwork(local_port, remote_port, remote_max_message_size); });
  }

  bool StartOnNetwork(uint16_t local_port, uint16_t remote_port, size_t remote_max_message_size) {
    LUM_DCHECK_RUN_ON(network_);
    {
      std::lock_guard lock(mutex_);
      if (started_ || closed_) return false;
      started_ = true;
      // The remote's limit is what we may send; "0" means none, and our send buffer bounds it.
      max_message_size_ = remote_max_message_size == 0
                              ? static_cast<size_t>(kSendBufferSize)
                              : std::min<size_t>(remote_max_message_size, kSendBufferSize);
    }
    void* addr = reinterpret_cast<void*>(id_);
    usrsctp_register_address(addr);
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &OnSctpReceive, &OnSctpSendSpace,
                             kSendThreshold, addr);
    if (socket_ == nullptr) {
      LUM_LOG_ERRNO(LS_WARNING) << "SCTP: usrsctp_socket failed";
      return false;
    }
    if (!ConfigureSocket()) return false;
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(local_port);
    local.sconn_addr = addr;
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
      LUM_LOG_ERRNO(LS_WARNING) << "SCTP: usrsctp_bind failed";
      return false;
    }
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(remote_port);
    remote.sconn_addr = addr;
    const int rc = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    if (rc < 0 && errno != EINPROGRESS) {
      LUM_LOG_ERRNO(LS_WARNING) << "SCTP: usrsctp_connect failed";
      return false;
    }
    LUM_LOG(LS_VERBOSE) << "SCTP connecting, ports " << local_port << " -> " << remote_port;
    // Packets that came before the connect are delivered only now: an early INIT would be
    // answered with an abort otherwise.
    std::vector<std::vector<uint8_t>> held;
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
      held.swap(held_);
    }
    for (auto& packet : held) PostInput(std::move(packet));
    return true;
  }

  void HandlePacket(const uint8_t* data, size_t size) override {
    std::vector<uint8_t> packet(data, data + size);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (!connected_) {
        if (held_.size() < 64) held_.push_back(std::move(packet));
        return;
      }
    }
    PostInput(std::move(packet));
  }

  std::shared_ptr<DataChannel> CreateChannel(const std::string& label,
                                             const DataChannelInit& init) override {
    if (label.size() > 65535 || init.protocol.size() > 65535) return nullptr;
    if (init.max_retransmits && init.max_retransmit_time) return nullptr;
    if ((init.max_retransmits && *init.max_retransmits < 0) ||
        (init.max_retransmit_time && *init.max_retransmit_time < 0)) {
      return nullptr;
    }
    std::shared_ptr<ChannelImpl> channel;
    {
      std::lock_guard lock(mutex_);
      channel = CreateChannelLocked(label, init);
      if (channel == nullptr || !association_up_) return channel;
    }
    RequestFlush();  // the open message
    return channel;
  }

  std::shared_ptr<ChannelImpl> CreateChannelLocked(const std::string& label,
                                                   const DataChannelInit& init) {
    DataChannelInit effective = init;
    if (closed_) return nullptr;
    if (init.negotiated || init.id >= 0) {
      if (init.id < 0 || init.id >= kStreams || channels_.count(static_cast<uint16_t>(init.id))) {
        return nullptr;
      }
    } else {
      const int id = FreeIdLocked();
      if (id < 0) return nullptr;
      effective.id = id;
    }
    auto channel = std::make_shared<ChannelImpl>(weak_from_this(), label, effective);
    channel->acked_ = init.negotiated;
    channels_[static_cast<uint16_t>(effective.id)] = channel;
    if (association_up_) OpenChannelLocked(channel);
    return channel;
  }

  size_t max_message_size() const override {
    std::lock_guard lock(mutex_);
    return max_message_size_;
  }

  void Close() override {
    const bool from_stack = in_stack_callback > 0;
    network_->BlockingCall([&] { CloseOnNetwork(from_stack); });
  }

  void CloseOnNetwork(bool from_stack = false) {
    LUM_DCHECK_RUN_ON(network_);
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      for (auto& [sid, channel] : channels_) channels.push_back(channel);
      channels_.clear();
      outgoing_.clear();
    }
    // Input is delivered on this thread only, and tasks queued here see the transport closed: none
    // is inside usrsctp_conninput while the socket goes (that would free the association twice).
    {
      // No Flush is inside usrsctp after this lock is taken (it checks closed_ first).
      std::lock_guard send_lock(send_mutex_);
      usrsctp_deregister_address(reinterpret_cast<void*>(id_));
      if (socket_ != nullptr) {
        usrsctp_close(socket_);  // aborts the association (linger 0)
        socket_ = nullptr;
      }
    }
    {
      Registry& r = GetRegistry();
      std::lock_guard lock(r.mutex);
      r.transports.erase(id_);
    }
    // Channels end here, before Close returns, so that nothing runs after it.
    for (auto& channel : channels) {
      EndChannel(channel);
    }
    if (from_stack) {
      network_->PostTask([] { ReleaseStack(); });
    } else {
      ReleaseStack();
    }
    LUM_LOG(LS_VERBOSE) << "SCTP transport closed";
  }

  // Called by channels.
  bool SendMessage(const std::shared_ptr<ChannelImpl>& channel, const uint8_t* data, size_t size,
                   bool binary) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || channel->state_ != DataChannelState::kOpen || channel->close_requested_) {
        return false;
      }
      if (size > max_message_size_) return false;
      if (buffered_total_ + size > kSendBufferSize) return false;
      OutgoingMessage m;
      m.channel = channel;
      m.sid = static_cast<uint16_t>(channel->id_.load());
      m.ppid = size == 0 ? (binary ? kPpidBinaryEmpty : kPpidStringEmpty)
                         : (binary ? kPpidBinary : kPpidString);
      // Until the peer acknowledges the open message, data stays in order behind it.
      m.ordered = channel->ordered_ || !channel->acked_;
      m.max_retransmits = channel->max_retransmits_;
      m.max_retransmit_time = channel->max_retransmit_time_;
      if (size == 0) {
        m.bytes.assign(1, 0);  // an empty message travels as one byte with the "empty" PPID
      } else {
        m.bytes.assign(data, data + size);
      }
      m.accounted = size;
      channel->buffered_ += size;
      ++channel->queued_;
      buffered_total_ += size;
      outgoing_.push_back(std::move(m));
    }
    RequestFlush();
    return true;
  }

  void CloseChannel(const std::shared_ptr<ChannelImpl>& channel) {
    bool report_closing = false;
    bool closed_now = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      const DataChannelState s = channel->state_.load();
      if (s == DataChannelState::kClosing || s == DataChannelState::kClosed) return;
      channel->close_requested_ = true;
      if (s == DataChannelState::kConnecting && !association_up_) {
        // Never opened: nothing to reset on the wire.
        channel->state_ = DataChannelState::kClosed;
        channels_.erase(static_cast<uint16_t>(channel->id_.load()));
        closed_now = true;
      } else {
        channel->state_ = DataChannelState::kClosing;
        report_closing = true;
      }
    }
    if (report_closing) PostState(channel, DataChannelState::kClosing);
    if (closed_now) PostState(channel, DataChannelState::kClosed);
    RequestFlush();  // resets the stream once the channel's queued messages are out
  }

  static int OnSctpReceive(struct socket*, union sctp_sockstore, void* data, size_t length,
                           struct sctp_rcvinfo info, int flags, void* ulp_info) {
    const StackCallback callback;
    auto self = Find(ulp_info);
    if (self != nullptr && data != nullptr) {
      std::vector<uint8_t> bytes(static_cast<uint8_t*>(data),
                                 static_cast<uint8_t*>(data) + length);
      // Handled by a task of the network thread: usrsctp holds its locks here, and may call from
      // its timer thread.
      self->Post([bytes = std::move(bytes), info, flags](UsrsctpTransport& t) { t.OnReceived(bytes, info, flags); });
    }
    free(data);
    return 1;
  }

  static int OnSctpSendSpace(struct socket*, uint32_t, void* ulp_info) {
    const StackCallback callback;
    auto self = Find(ulp_info);
    if (self != nullptr) self->RequestFlush(true);
    return 0;
  }

  bool Output(const void* buffer, size_t length) {
    if (!callbacks_.send) return false;
    return callbacks_.send(static_cast<const uint8_t*>(buffer), length);
  }

 private:
  bool SetOption(int level, int name, const void* value, socklen_t size, const char* what) {
    if (usrsctp_setsockopt(socket_, level, name, value, size) < 0) {
      LUM_LOG_ERRNO(LS_WARNING) << "SCTP: setsockopt " << what << " failed";
      return false;
    }
    return true;
  }

  bool ConfigureSocket() {
    if (usrsctp_set_non_blocking(socket_, 1) < 0) return false;
    linger l{1, 0};  // close aborts at once
    bool ok = SetOption(SOL_SOCKET, SO_LINGER, &l, sizeof(l), "SO_LINGER");
    ok = ok && SetOption(SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof(int), "SO_SNDBUF");
    ok = ok && SetOption(SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer, sizeof(int), "SO_RCVBUF");
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
    ok = ok && SetOption(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset),
                         "SCTP_ENABLE_STREAM_RESET");
    const int on = 1;
    ok = ok && SetOption(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on), "SCTP_NODELAY");
    ok = ok && SetOption(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on), "SCTP_RECVRCVINFO");
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    ok = ok && SetOption(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init), "SCTP_INITMSG");
    sctp_paddrparams params{};
    params.spp_assoc_id = SCTP_FUTURE_ASSOC;
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpMtu;
    ok = ok && SetOption(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params),
                         "SCTP_PEER_ADDR_PARAMS");
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                          SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
      sctp_event event{};
      event.se_assoc_id = SCTP_ALL_ASSOC;
      event.se_type = type;
      event.se_on = 1;
      ok = ok && SetOption(IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event), "SCTP_EVENT");
    }
    return ok;
  }

  // Runs `fn` as a task of the network thread unless the transport is closed (or gone) by then.
  void Post(std::function<void(UsrsctpTransport&)> fn) {
    network_->PostTask([weak = weak_from_this(), fn = std::move(fn)] {
      auto self = weak.lock();
      if (self == nullptr) return;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) return;
      }
      fn(*self);
    });
  }

  // Input always arrives through a task, never inside a usrsctp callback (the output callback may
  // be the caller, in memory links).
  void PostInput(std::vector<uint8_t> packet) {
    Post([packet = std::move(packet)](UsrsctpTransport& self) {
      usrsctp_conninput(reinterpret_cast<void*>(self.id_), packet.data(), packet.size(), 0);
    });
  }

  // Sending happens on the network thread: one flush is queued for any number of requests made
  // before it runs. From a task of the network thread (not inside usrsctp) it runs at once.
  void RequestFlush(bool from_usrsctp = false) {
    if (!from_usrsctp && TaskQueueBase::Current() == network_) {
      Flush();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (closed_ || flush_queued_) return;
      flush_queued_ = true;
    }
    Post([](UsrsctpTransport& self) { self.Flush(); });
  }

  // Runs `fn` with the channel's callbacks on the network thread.
  void PostToChannel(const std::shared_ptr<ChannelImpl>& channel,
                     std::function<void(const DataChannelCallbacks&)> fn) {
    Post([channel, fn = std::move(fn)](UsrsctpTransport&) { channel->WithCallbacks(fn); });
  }

  void PostState(const std::shared_ptr<ChannelImpl>& channel, DataChannelState s) {
    PostToChannel(channel, [s](const DataChannelCallbacks& cbs) {
      if (cbs.on_state) cbs.on_state(s);
    });
  }

  int FreeIdLocked() const {
    for (int id = dtls_client_ ? 0 : 1; id < kStreams; id += 2) {
      if (!channels_.count(static_cast<uint16_t>(id))) return id;
    }
    return -1;
  }

  void OpenChannelLocked(const std::shared_ptr<ChannelImpl>& channel) {
    if (channel->state_ != DataChannelState::kConnecting || channel->close_requested_) return;
    if (!channel->negotiated_) {
      OutgoingMessage m;
      m.sid = static_cast<uint16_t>(channel->id_.load());
      m.ppid = kPpidDcep;
      DataChannelInit init;
      init.ordered = channel->ordered_;
      init.max_retransmit_time = channel->max_retransmit_time_;
      init.max_retransmits = channel->max_retransmits_;
      init.protocol = channel->protocol_;
      m.bytes = EncodeDcepOpen(channel->label_, init);
      outgoing_.push_back(std::move(m));
    }
    channel->state_ = DataChannelState::kOpen;
    PostState(channel, DataChannelState::kOpen);
  }

  // Hands queued messages to SCTP while it takes them, then resets the streams of closing
  // channels whose messages are all out.
  void Flush() {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard send_lock(send_mutex_);
    {
      std::lock_guard lock(mutex_);
      flush_queued_ = false;
    }
    for (;;) {
      OutgoingMessage done;
      {
        std::lock_guard lock(mutex_);
        if (closed_ || !association_up_ || outgoing_.empty()) break;
        done = std::move(outgoing_.front());
        outgoing_.pop_front();
      }
      const OutgoingMessage* m = &done;
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = m->sid;
      spa.sendv_sndinfo.snd_ppid = htonl(m->ppid);
      spa.sendv_sndinfo.snd_flags = SCTP_EOR | (m->ordered ? 0 : SCTP_UNORDERED);
      if (m->max_retransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(*m->max_retransmits);
      } else if (m->max_retransmit_time) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(*m->max_retransmit_time);
      }
      const ssize_t rc = usrsctp_sendv(socket_, m->bytes.data(), m->bytes.size(), nullptr, 0, &spa,
                                       sizeof(spa), SCTP_SENDV_SPA, 0);
      if (rc < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        // Wait for send space; only Flush (under send_mutex_) takes from the queue's front.
        std::lock_guard lock(mutex_);
        if (!closed_ && !lost_) outgoing_.push_front(std::move(done));
        break;
      }
      if (rc < 0) {
        LUM_LOG_ERRNO(LS_WARNING) << "SCTP: usrsctp_sendv failed";
      }
      {
        std::lock_guard lock(mutex_);
        buffered_total_ -= done.accounted;
        if (done.channel) {
          done.channel->buffered_ -= done.accounted;
          --done.channel->queued_;
        }
      }
      if (done.channel) {
        // The message has left our send buffer (also when SCTP refused it): report its bytes once.
        const uint64_t sent = done.accounted;
        PostToChannel(done.channel, [sent](const DataChannelCallbacks& cbs) {
          if (cbs.on_buffered_amount_change) cbs.on_buffered_amount_change(sent);
        });
      }
    }
    ResetClosingStreams();
  }

  void ResetClosingStreams() {
    std::vector<uint16_t> sids;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !association_up_) return;
      for (auto& [sid, channel] : channels_) {
        if (channel->close_requested_ && !channel->reset_sent_ && channel->queued_ == 0) {
          sids.push_back(sid);
        }
      }
    }
    if (sids.empty()) return;
    std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + sids.size() * sizeof(uint16_t));
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<uint16_t>(sids.size());
    std::memcpy(buffer.data() + sizeof(sctp_reset_streams), sids.data(),
                sids.size() * sizeof(uint16_t));
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                           static_cast<socklen_t>(buffer.size())) < 0) {
      // Another reset is in flight (EALREADY): retried on the next reset event.
      LUM_LOG_ERRNO(LS_VERBOSE) << "SCTP stream reset deferred";
      return;
    }
    std::lock_guard lock(mutex_);
    for (uint16_t sid : sids) {
      auto it = channels_.find(sid);
      if (it != channels_.end()) it->second->reset_sent_ = true;
    }
  }

  void OnReceived(const std::vector<uint8_t>& bytes, const sctp_rcvinfo& info, int flags) {
    LUM_DCHECK_RUN_ON(network_);
    if (flags & MSG_NOTIFICATION) {
      OnNotification(bytes);
      return;
    }
    const uint16_t sid = info.rcv_sid;
    std::vector<uint8_t>& partial = partial_[sid];
    if (partial.size() + bytes.size() > kMaxReceiveMessage) {
      LUM_LOG(LS_WARNING) << "SCTP: dropping a message over " << kMaxReceiveMessage << " bytes on stream " << sid;
      partial.clear();
      partial_dropping_.insert(sid);
    } else if (!partial_dropping_.count(sid)) {
      partial.insert(partial.end(), bytes.begin(), bytes.end());
    }
    if (!(flags & MSG_EOR)) return;
    std::vector<uint8_t> message = std::move(partial);
    partial_.erase(sid);
    if (partial_dropping_.erase(sid)) return;
    OnMessage(sid, ntohl(info.rcv_ppid), message);
  }

  void OnMessage(uint16_t sid, uint32_t ppid, const std::vector<uint8_t>& message) {
    if (ppid == kPpidDcep) {
      OnControl(sid, message);
      return;
    }
    std::shared_ptr<ChannelImpl> channel;
    {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(sid);
      if (it != channels_.end()) channel = it->second;
      if (channel != nullptr) channel->acked_ = true;  // data from the peer implies its ack
    }
    if (channel == nullptr || channel->state_ == DataChannelState::kClosed ||
        channel->state_ == DataChannelState::kConnecting) {
      return;
    }
    bool binary;
    bool empty = false;
    switch (ppid) {
      case kPpidString:
      case kPpidStringPartial:
        binary = false;
        break;
      case kPpidBinary:
      case kPpidBinaryPartial:
        binary = true;
        break;
      case kPpidStringEmpty:
        binary = false;
        empty = true;
        break;
      case kPpidBinaryEmpty:
        binary = true;
        empty = true;
        break;
      default:
        LUM_LOG(LS_VERBOSE) << "SCTP: message with unknown PPID " << ppid;
        return;
    }
    channel->WithCallbacks([&](const DataChannelCallbacks& cbs) {
      if (cbs.on_message) cbs.on_message(message.data(), empty ? 0 : message.size(), binary);
    });
  }

  void OnControl(uint16_t sid, const std::vector<uint8_t>& message) {
    std::optional<DcepMessage> control = ParseDcepMessage(message);
    if (!control) return;
    if (control->kind == DcepMessage::Kind::kAck) {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(sid);
      if (it != channels_.end()) it->second->acked_ = true;
      return;
    }
    DataChannelInit& init = control->init;
    init.id = sid;
    const std::string& label = control->label;
    std::shared_ptr<ChannelImpl> channel;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || channels_.count(sid)) {
        LUM_LOG(LS_WARNING) << "SCTP: open message for stream " << sid << " in use";
        return;
      }
      channel = std::make_shared<ChannelImpl>(weak_from_this(), label, init);
      channel->acked_ = true;
      channel->state_ = DataChannelState::kOpen;
      channels_[sid] = channel;
      OutgoingMessage ack;
      ack.sid = sid;
      ack.ppid = kPpidDcep;
      ack.bytes = EncodeDcepAck();
      outgoing_.push_back(std::move(ack));
    }
    Flush();
    if (callbacks_.on_data_channel) callbacks_.on_data_channel(channel);
  }

  void OnNotification(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < sizeof(sctp_notification::sctp_tlv)) return;
    const auto* n = reinterpret_cast<const sctp_notification*>(bytes.data());
    switch (n->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        if (bytes.size() >= sizeof(sctp_assoc_change)) OnAssocChange(n->sn_assoc_change);
        break;
      case SCTP_STREAM_RESET_EVENT:
        if (bytes.size() >= sizeof(sctp_stream_reset_event)) {
          const auto& e = n->sn_strreset_event;
          const size_t count = (std::min<size_t>(e.strreset_length, bytes.size()) -
                                sizeof(sctp_stream_reset_event)) /
                               sizeof(uint16_t);
          std::vector<uint16_t> sids(count);
          std::memcpy(sids.data(), bytes.data() + sizeof(sctp_stream_reset_event),
                      count * sizeof(uint16_t));
          OnStreamReset(e.strreset_flags, sids);
        }
        break;
      case SCTP_SENDER_DRY_EVENT:
        Flush();
        break;
      case SCTP_SHUTDOWN_EVENT:
        AssociationLost();
        break;
      default:
        break;
    }
  }

  void OnAssocChange(const sctp_assoc_change& change) {
    switch (change.sac_state) {
      case SCTP_COMM_UP: {
        {
          std::lock_guard lock(mutex_);
          if (association_up_) return;
          association_up_ = true;
          for (auto& [sid, channel] : channels_) OpenChannelLocked(channel);
        }
        LUM_LOG(LS_INFO) << "SCTP association up";
        if (callbacks_.on_association) callbacks_.on_association(true);
        Flush();
        break;
      }
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        AssociationLost();
        break;
      default:
        break;
    }
  }

  void AssociationLost() {
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    {
      std::lock_guard lock(mutex_);
      if (lost_) return;
      lost_ = true;
      association_up_ = false;
      for (auto& [sid, channel] : channels_) channels.push_back(channel);
      channels_.clear();
      outgoing_.clear();
      buffered_total_ = 0;
    }
    for (auto& channel : channels) EndChannel(channel);
    if (callbacks_.on_association) callbacks_.on_association(false);
  }

  // Closing (if not yet) then Closed, reported on the calling thread.
  static void EndChannel(const std::shared_ptr<ChannelImpl>& channel) {
    channel->WithCallbacks([&](const DataChannelCallbacks& cbs) {
      const DataChannelState previous = channel->state_.exchange(DataChannelState::kClosed);
      if (previous == DataChannelState::kClosed) return;
      if (previous != DataChannelState::kClosing) {
        channel->state_ = DataChannelState::kClosing;
        if (cbs.on_state) cbs.on_state(DataChannelState::kClosing);
        channel->state_ = DataChannelState::kClosed;
      }
      if (cbs.on_state) cbs.on_state(DataChannelState::kClosed);
    });
  }

  void OnStreamReset(uint16_t flags, const std::vector<uint16_t>& sids) {
    std::vector<std::shared_ptr<ChannelImpl>> closing;
    std::vector<std::shared_ptr<ChannelImpl>> ended;
    {
      std::lock_guard lock(mutex_);
      for (uint16_t sid : sids) {
        auto it = channels_.find(sid);
        if (it == channels_.end()) continue;
        auto channel = it->second;
        if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
          channel->outgoing_reset_ = true;
          channel->incoming_reset_ = true;
        } else {
          if (flags & SCTP_STREAM_RESET_INCOMING_SSN) channel->incoming_reset_ = true;
          if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) channel->outgoing_reset_ = true;
        }
        if (channel->incoming_reset_ && !channel->close_requested_) {
          // The peer closed: close our side too.
          channel->close_requested_ = true;
          if (channel->state_.exchange(DataChannelState::kClosing) != DataChannelState::kClosing) {
            closing.push_back(channel);
          }
        }
        if (channel->incoming_reset_ && channel->outgoing_reset_) {
          channels_.erase(it);
          ended.push_back(channel);
        }
      }
    }
    for (auto& channel : closing) {
      channel->WithCallbacks([](const DataChannelCallbacks& cbs) {
        if (cbs.on_state) cbs.on_state(DataChannelState::kClosing);
      });
    }
    for (auto& channel : ended) EndChannel(channel);
    Flush();  // sends our resets (and any deferred ones)
  }

  Thread* const network_;
  const bool dtls_client_;
  const SctpCallbacks callbacks_;
  uintptr_t id_ = 0;
  struct socket* socket_ = nullptr;

  mutable std::mutex mutex_;
  std::mutex send_mutex_;  // serialises Flush; never taken inside a usrsctp callback
  bool flush_queued_ = false;
  bool started_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool association_up_ = false;
  bool lost_ = false;
  size_t max_message_size_ = 65536;
  uint64_t buffered_total_ = 0;
  std::vector<std::vector<uint8_t>> held_;
  std::map<uint16_t, std::shared_ptr<ChannelImpl>> channels_;
  std::deque<OutgoingMessage> outgoing_;
  // Network-thread state: messages arriving in pieces.
  std::map<uint16_t, std::vector<uint8_t>> partial_;
  std::set<uint16_t> partial_dropping_;
};

int OnSctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  const StackCallback callback;
  auto self = Find(addr);
  if (self == nullptr) return -1;
  return self->Output(buffer, length) ? 0 : -1;
}

bool ChannelImpl::Send(const uint8_t* data, size_t size, bool binary) {
  auto t = transport_.lock();
  return t != nullptr && t->SendMessage(shared_from_this(), data, size, binary);
}

void ChannelImpl::Close() {
  if (auto t = transport_.lock()) {
    t->CloseChannel(shared_from_this());
    return;
  }
  state_ = DataChannelState::kClosed;
}

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::Create(Thread* network_thread, bool dtls_client,
                                                     SctpCallbacks callbacks) {
  if (network_thread == nullptr) return nullptr;
  auto transport = std::make_shared<UsrsctpTransport>(network_thread, dtls_client, std::move(callbacks));
  transport->Register();
  return transport;
}

}  // namespace lumeric::transport
