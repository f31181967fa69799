// The send side of congestion control for one bundle transport: every outgoing RTP packet passes
// through it. It numbers packets with transport-wide sequence numbers, paces them onto the wire
// (retransmissions first), learns from transport-wide feedback, receiver reports and the receiver's estimate (REMB), and tells the
// senders the bitrate they may use.
//
// All calls and callbacks run on the network thread given to the constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lumeric/rtp/packet_to_send.h"
#include "lumeric/rtp/rtcp.h"

namespace lumeric {

class TaskQueueBase;

struct TargetRate {
  int64_t target_bps = 0;       // what all video senders together may use
  double fraction_lost = 0.0;   // 0..1, the last reported
  int64_t rtt_ms = 0;
};

class SendSideCongestionController {
 public:
  // `send` puts one packet on the wire (protects it and hands it to the transport); it returns false
  // when the transport could not take it.
  using SendFunction = std::function<bool(std::vector<uint8_t> packet, const SentPacketInfo& info)>;
  using TargetObserver = std::function<void(const TargetRate& rate)>;

  static std::unique_ptr<SendSideCongestionController> Create(TaskQueueBase* network_thread,
                                                              SendFunction send);
  virtual ~SendSideCongestionController() = default;

  // The start value comes from x-google-start-bitrate (or a default); max is the sum of the active
  // encodings' max_bitrate (0: no cap).
  virtual void SetBitrates(int64_t start_bps, int64_t min_bps, int64_t max_bps) = 0;
  virtual void SetTargetObserver(TargetObserver observer) = 0;
  virtual void EnqueuePackets(std::vector<PacketToSend> packets) = 0;
  virtual void OnTransportFeedback(const TransportFeedback& feedback) = 0;
  // Report blocks of the media SSRCs (not of retransmission streams); the loss taken from them is
  // over all the media they speak of, each block weighted by the packets its SSRC sent since the
  // previous block.
  virtual void OnReportBlocks(const std::vector<ReportBlock>& blocks, int64_t rtt_ms) = 0;
  // The receiver's own estimate of the path (REMB), an upper bound of the target. A receiver that
  // sends no transport-wide feedback leaves the delay-based estimate nothing to go on: its estimate
  // then stands in for it, and the loss-based estimate grows up to it.
  virtual void OnReceiverEstimate(int64_t bps) = 0;
  virtual TargetRate current_target() const = 0;
  // Drops what is queued and stops pacing; later calls are ignored.
  virtual void Stop() = 0;
};

}  // namespace lumeric
