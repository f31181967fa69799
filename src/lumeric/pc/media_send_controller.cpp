#include "lumeric/pc/media_send_controller.h"

#include <algorithm>
#include <limits>

#include "lumeric/base/environment.h"
#include "lumeric/rtp/rtcp.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;

constexpr auto kReportInterval = 1s;
constexpr int64_t kDefaultStartBps = 300'000;
constexpr int64_t kMinBps = 30'000;
// The middle 32 bits of the NTP time of now: the clock of LSR and DLSR in report blocks.
uint32_t CompactNtpNow() { return static_cast<uint32_t>(NtpTimeFromUnixMicros(SystemTimeMicros()) >> 16); }

// The DSCP code points for video by network priority: CS1 below the default, AF42 and AF41 above.
int DscpFor(Priority priority) {
  switch (priority) {
    case Priority::kVeryLow:
      return 8;
    case Priority::kLow:
      return 0;
    case Priority::kMedium:
      return 36;
    case Priority::kHigh:
      return 34;
  }
  return 0;
}

}  // namespace

std::shared_ptr<MediaSendController> MediaSendController::Create(Thread* network, TransportController* transport) {
  std::shared_ptr<MediaSendController> c(new MediaSendController(network, transport));
  c->Start();
  return c;
}

MediaSendController::MediaSendController(Thread* network, TransportController* transport)
    : network_(network), transport_(transport) {}

MediaSendController::~MediaSendController() { Stop(); }

template <class F>
void MediaSendController::OnNetwork(F&& task) {
  std::weak_ptr<MediaSendController> weak = weak_from_this();
  network_->PostTask([weak, task = std::forward<F>(task)]() mutable {
    if (auto self = weak.lock()) {
      if (!self->stopped_) task(*self);
    }
  });
}

void MediaSendController::Start() {
  std::weak_ptr<MediaSendController> weak = weak_from_this();
  transport_->SetRtcpHandler([weak](std::vector<uint8_t> packet) {
    if (auto self = weak.lock()) self->OnRtcp(std::move(packet));
  });
  network_->BlockingCall([this] {
    cc_ = SendSideCongestionController::Create(network_, [this](std::vector<uint8_t> packet, const SentPacketInfo& info) {
      if (!writable_) return false;
      const bool sent = transport_->SendRtp(std::move(packet));
      if (sent) {
        if (auto stream = StreamFor(info.ssrc)) stream->OnPacketSent(info);
      }
      return sent;
    });
    cc_->SetTargetObserver([this](const TargetRate& rate) { ShareTarget(rate); });
    std::weak_ptr<MediaSendController> weak = weak_from_this();
    reports_ = RepeatingTaskHandle::Start(network_, [weak]() -> std::chrono::microseconds {
      if (auto self = weak.lock()) self->SendReports();
      return kReportInterval;
    });
  });
}

void MediaSendController::Stop() {
  // Once only: the last reference may go after the transport did (a task still holding it).
  if (stop_called_.exchange(true)) return;
  transport_->SetRtcpHandler(nullptr);
  network_->BlockingCall([this] {
    if (stopped_) return;
    stopped_ = true;
    reports_.Stop();
    if (cc_) cc_->Stop();
    streams_.clear();
  });
}

VideoSendStream::PacketSink MediaSendController::PacketSinkFor() {
  std::weak_ptr<MediaSendController> weak = weak_from_this();
  return [weak](std::vector<PacketToSend> packets) {
    if (auto self = weak.lock()) {
      self->OnNetwork([packets = std::move(packets)](MediaSendController& c) mutable { c.Enqueue(std::move(packets)); });
    }
  };
}

void MediaSendController::AddStream(std::shared_ptr<VideoSendStream> stream, int64_t start_bitrate_bps) {
  network_->BlockingCall([&] {
    if (stopped_) return;
    streams_.push_back(stream);
    if (start_bitrate_bps > 0) start_bitrate_bps_ = start_bitrate_bps;
    stream->SetSending(writable_);
    ApplyBitrates();
  });
}

void MediaSendController::RemoveStream(const VideoSendStream* stream) {
  network_->BlockingCall([&] {
    std::erase_if(streams_, [stream](const auto& s) { return s.get() == stream; });
    if (!stopped_) ApplyBitrates();
  });
}

void MediaSendController::UpdateBitrateLimits() {
  OnNetwork([](MediaSendController& c) { c.ApplyBitrates(); });
}

void MediaSendController::SetWritable(bool writable) {
  OnNetwork([writable](MediaSendController& c) {
    c.writable_ = writable;
    for (const auto& s : c.streams_) s->SetSending(writable);
  });
}

void MediaSendController::OnRtcp(std::vector<uint8_t> packet) {
  OnNetwork([packet = std::move(packet)](MediaSendController& c) { c.HandleRtcp(packet); });
}

std::shared_ptr<VideoSendStream> MediaSendController::StreamFor(uint32_t ssrc) const {
  for (const auto& s : streams_) {
    if (s->HasSsrc(ssrc)) return s;
  }
  return nullptr;
}

void MediaSendController::Enqueue(std::vector<PacketToSend> packets) {
  LUM_DCHECK_RUN_ON(network_);
  if (!writable_ || packets.empty()) return;
  cc_->EnqueuePackets(std::move(packets));
}

void MediaSendController::ApplyBitrates() {
  LUM_DCHECK_RUN_ON(network_);
  // The cap is the sum of the streams' max_bitrate; one stream without a cap leaves it open.
  int64_t max = 0;
  bool capped = !streams_.empty();
  for (const auto& s : streams_) {
    const int64_t m = s->MaxBitrateBps();
    if (m <= 0) capped = false;
    max += m;
  }
  // One transport carries every stream: it is marked for the most important of them.
  Priority priority = Priority::kVeryLow;
  for (const auto& s : streams_) priority = std::max(priority, s->NetworkPriority());
  const int dscp = DscpFor(streams_.empty() ? Priority::kLow : priority);
  if (dscp != dscp_) {
    dscp_ = dscp;
    transport_->SetDscp(dscp);
  }
  const int64_t start = start_bitrate_bps_ > 0 ? start_bitrate_bps_ : kDefaultStartBps;
  cc_->SetBitrates(capped ? std::min(start, max) : start, kMinBps, capped ? max : 0);
  ShareTarget(cc_->current_target());
}

// Each stream gets a share by its bitrate priority, at most its max_bitrate; what a capped stream
// leaves goes to the others.
void MediaSendController::ShareTarget(const TargetRate& rate) {
  if (streams_.empty()) return;
  struct Entry {
    VideoSendStream* stream;
    double priority;
    int64_t cap;
    int64_t share = 0;
    bool done = false;
  };
  std::vector<Entry> entries;
  for (const auto& s : streams_) entries.push_back({s.get(), std::max(1e-3, s->BitratePriority()), s->MaxBitrateBps()});
  int64_t left = rate.target_bps;
  for (size_t round = 0; round < entries.size() && left > 0; ++round) {
    double weights = 0;
    for (const auto& e : entries) weights += e.done ? 0 : e.priority;
    if (weights <= 0) break;
    int64_t given = 0;
    for (auto& e : entries) {
      if (e.done) continue;
      int64_t add = static_cast<int64_t>(double(left) * e.priority / weights);
      if (e.cap > 0 && e.share + add >= e.cap) {
        add = e.cap - e.share;
        e.done = true;
      }
      e.share += add;
      given += add;
    }
    left -= given;
    if (given == 0) break;
  }
  for (const auto& e : entries) {
    e.stream->SetTargetBitrate(e.share);
    e.stream->SetNetworkConditions(rate.fraction_lost, rate.rtt_ms);
  }
}

void MediaSendController::HandleRtcp(const std::vector<uint8_t>& packet) {
  LUM_DCHECK_RUN_ON(network_);
  const RtcpReceived rtcp = ParseRtcp(packet);
  const int64_t now_ms = TimeMicros() / 1000;
  for (const auto& nack : rtcp.nacks) {
    if (auto s = StreamFor(nack.media_ssrc)) Enqueue(s->OnNack(nack.media_ssrc, nack.sequence_numbers, now_ms, rtt_ms_));
  }
  for (uint32_t ssrc : rtcp.pli_ssrcs) {
    if (auto s = StreamFor(ssrc)) s->OnKeyFrameRequest(ssrc);
  }
  for (const auto& fir : rtcp.firs) {
    // A FIR is sent again with the same sequence number until answered; one request each. Only our
    // SSRCs are remembered.
    auto s = StreamFor(fir.ssrc);
    if (!s) continue;
    auto it = fir_sequence_.find(fir.ssrc);
    if (it != fir_sequence_.end() && it->second == fir.sequence) continue;
    fir_sequence_[fir.ssrc] = fir.sequence;
    s->OnKeyFrameRequest(fir.ssrc);
  }
  if (!rtcp.report_blocks.empty()) {
    std::vector<ReportBlock> ours;
    const uint32_t now = CompactNtpNow();
    for (const auto& b : rtcp.report_blocks) {
      const auto stream = StreamFor(b.source_ssrc);
      if (!stream) continue;
      // The retransmission streams carry few packets; their losses are not the media's.
      bool rtx = false;
      for (const auto& layer : stream->config().layers) rtx = rtx || layer.rtx_ssrc == b.source_ssrc;
      if (!rtx) ours.push_back(b);
      if (b.last_sr != 0) {
        const uint32_t rtt = now - b.last_sr - b.delay_since_last_sr;
        // Units of 1/65536 s; a negative span (clock steps) gives a huge value and is skipped.
        if (rtt < (10u << 16)) rtt_ms_ = std::max<int64_t>(1, int64_t(rtt) * 1000 / 65536);
      }
    }
    if (!ours.empty()) cc_->OnReportBlocks(ours, rtt_ms_);
  }
  for (const auto& fb : rtcp.transport_feedback) cc_->OnTransportFeedback(fb);
  // A receiver's estimate counts when it speaks of one of our streams (or of none in particular).
  for (const auto& remb : rtcp.rembs) {
    bool ours = remb.ssrcs.empty();
    for (uint32_t ssrc : remb.ssrcs) ours = ours || StreamFor(ssrc) != nullptr;
    if (ours) cc_->OnReceiverEstimate(static_cast<int64_t>(std::min<uint64_t>(remb.bitrate_bps, std::numeric_limits<int64_t>::max())));
  }
}

void MediaSendController::SendReports() {
  LUM_DCHECK_RUN_ON(network_);
  if (stopped_ || !writable_) return;
  const int64_t wall = SystemTimeMicros();
  const int64_t now = TimeMicros();
  for (const auto& s : streams_) {
    for (auto& sr : s->BuildSenderReports(wall, now)) transport_->SendRtcp(std::move(sr));
  }
}

}  // namespace lumeric
