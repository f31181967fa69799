// The send side of a peer connection's media: every video send stream's packets pass the congestion
// controller on their way to the transport (SRTP, then the wire); RTCP from the peer comes back here
// and is answered (NACK with RTX from the stream's history, PLI and FIR with a key frame) or handed to
// the congestion controller (report blocks, transport-wide feedback); sender reports leave every
// second; the controller's target bitrate is shared among the streams.
//
// Streams and RTCP are handled on the network thread; the other calls may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lumeric/base/thread.h"
#include "lumeric/cc/send_side_congestion_controller.h"
#include "lumeric/media/video_send_stream.h"
#include "lumeric/pc/transport_controller.h"

namespace lumeric {

class MediaSendController : public std::enable_shared_from_this<MediaSendController> {
 public:
  // Registers itself with the transport for incoming RTCP.
  static std::shared_ptr<MediaSendController> Create(Thread* network, TransportController* transport);
  ~MediaSendController();

  // The packet function for a stream: it holds the controller weakly.
  VideoSendStream::PacketSink PacketSinkFor();
  void AddStream(std::shared_ptr<VideoSendStream> stream, int64_t start_bitrate_bps);
  void RemoveStream(const VideoSendStream* stream);
  // The streams' max_bitrate changed: the controller's cap follows.
  void UpdateBitrateLimits();
  // Whether the transport carries media (DTLS-SRTP keys are in place).
  void SetWritable(bool writable);
  // Unprotected RTCP from the peer.
  void OnRtcp(std::vector<uint8_t> packet);
  // Ends sender reports and pacing; nothing is sent afterwards.
  void Stop();

 private:
  MediaSendController(Thread* network, TransportController* transport);
  void Start();
  // On the network thread.
  void HandleRtcp(const std::vector<uint8_t>& packet);
  void Enqueue(std::vector<PacketToSend> packets);
  void ShareTarget(const TargetRate& rate);
  void ApplyBitrates();
  void SendReports();
  std::shared_ptr<VideoSendStream> StreamFor(uint32_t ssrc) const;
  template <class F>
  void OnNetwork(F&& task);

  Thread* const network_;
  TransportController* const transport_;
  // Network thread only.
  std::unique_ptr<SendSideCongestionController> cc_;
  std::vector<std::shared_ptr<VideoSendStream>> streams_;
  RepeatingTaskHandle reports_;
  int64_t start_bitrate_bps_ = 0;
  int64_t rtt_ms_ = 100;
  std::map<uint32_t, uint8_t> fir_sequence_;  // the last FIR sequence number per SSRC
  bool stopped_ = false;
  bool writable_ = false;
  std::atomic<bool> stop_called_{false};
  int dscp_ = -1;  // none set yet
};

}  // namespace lumeric
