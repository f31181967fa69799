// The receive side of a peer connection's media: RTP from the transport (SRTP already removed) goes to
// the receive stream of its SSRC; packets of an SSRC not signalled find their receiver by the mid
// header extension (a retransmission by its payload type or the repaired-rid extension), which then
// makes a stream for it; with simulcast only the layer of the receiver's picked rid gets one (its
// retransmissions by repaired-rid), the other layers' SSRCs are ignored. Every packet with a transport-wide sequence number is fed back to the sender
// for its bandwidth estimate, every 50 ms. The peer's sender reports go to their streams, whose
// receiver reports then let the peer measure the round trip.
//
// The RTP handler runs on the transport's receiving thread; feedback is sent from the network thread;
// the other calls may come from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumeric/base/thread.h"
#include "lumeric/media/audio_mixer.h"
#include "lumeric/media/video_receive_stream.h"
#include "lumeric/pc/transport_controller.h"

namespace lumeric {

struct VideoReceiverSetup {
  std::string mid;
  // The streams the remote description signals: media SSRC -> retransmission SSRC (none: unknown).
  std::map<uint32_t, std::optional<uint32_t>> ssrcs;
  VideoReceiveStreamConfig stream;  // remote_ssrc and rtx_ssrc are set per stream
  int mid_extension_id = 0;
  int rid_extension_id = 0;
  int repaired_rid_extension_id = 0;
  int transport_sequence_extension_id = 0;
  // With simulcast the layer shown (by rid); packets of the other layers are not decoded. Empty:
  // whatever rid a packet names.
  std::string picked_rid;
};

struct AudioReceiverSetup {
  std::string mid;
  std::vector<uint32_t> ssrcs;  // signalled; empty: the first SSRC with the mid
  int payload_type = 111;       // Opus
  std::map<int, std::string> other_payload_types;  // G722, PCMU, PCMA where negotiated
  bool nack = false;
  uint32_t local_ssrc = 1;      // the sender SSRC of the stream's RTCP
  AudioMixer::Output output;
  int mid_extension_id = 0;
  int transport_sequence_extension_id = 0;
};

class MediaReceiveController : public std::enable_shared_from_this<MediaReceiveController> {
 public:
  // Registers itself with the transport for incoming RTP.
  static std::shared_ptr<MediaReceiveController> Create(Thread* network, TransportController* transport);
  ~MediaReceiveController();

  // Sets up (or sets up again) the receiver of a mid; streams that stay the same are kept.
  void SetVideoReceiver(VideoReceiverSetup setup);
  void RemoveReceiver(const std::string& mid);
  // Audio streams are played through the mixer (none: audio is dropped).
  void SetAudioMixer(std::shared_ptr<AudioMixer> mixer);
  void SetAudioReceiver(AudioReceiverSetup setup);
  // For the audio streams of `mid`, now and later.
  void SetAudioFrameTransformer(const std::string& mid, scoped_refptr<FrameTransformerInterface> transformer);
  std::vector<AudioReceiveStream::Stats> AudioStatsOf(const std::string& mid) const;
  void SetFrameTransformer(const std::string& mid, scoped_refptr<FrameTransformerInterface> transformer);
  // Whether the video streams of `mid`, now and later, decode (something consumes their frames). Until
  // told, they do.
  void SetVideoDecoding(const std::string& mid, bool decoding);
  // Unprotected RTP from the peer, with its arrival (µs, monotonic).
  void OnRtp(std::vector<uint8_t> packet, int64_t arrival_us);
  // Unprotected RTCP from the peer: its sender reports reach their streams.
  void OnRtcp(const std::vector<uint8_t>& packet, int64_t arrival_us);
  // The streams of a mid, for statistics.
  std::vector<VideoReceiveStream::Stats> StatsOf(const std::string& mid) const;
  void Stop();

 private:
  struct Receiver {
    VideoReceiverSetup setup;
    std::vector<std::shared_ptr<VideoReceiveStream>> streams;
    scoped_refptr<FrameTransformerInterface> transformer;
  };
  MediaReceiveController(Thread* network, TransportController* transport);
  void Start();
  std::shared_ptr<VideoReceiveStream> MakeStream(Receiver& r, uint32_t ssrc, std::optional<uint32_t> rtx);
  std::shared_ptr<VideoReceiveStream> Route(const ParsedRtpPacket& packet);
  void ScheduleFeedback();
  void SendFeedback();

  Thread* const network_;
  TransportController* const transport_;
  mutable std::mutex mutex_;
  std::map<std::string, Receiver> receivers_;
  std::map<uint32_t, std::shared_ptr<VideoReceiveStream>> by_ssrc_;  // media and retransmission SSRCs
  struct AudioReceiver {
    AudioReceiverSetup setup;
    std::vector<std::shared_ptr<AudioReceiveStream>> streams;
    scoped_refptr<FrameTransformerInterface> transformer;
  };
  std::shared_ptr<AudioReceiveStream> MakeAudioStream(AudioReceiver& r, uint32_t ssrc);
  void DropAudio(AudioReceiver& r);
  std::shared_ptr<AudioMixer> mixer_;
  std::map<std::string, AudioReceiver> audio_receivers_;
  std::map<uint32_t, std::shared_ptr<AudioReceiveStream>> audio_by_ssrc_;
  std::map<std::string, bool> decoding_;  // by mid, as last told
  std::set<uint32_t> unknown_ssrcs_;  // seen without a way to route them
  bool stopped_ = false;
  // Transport-wide feedback.
  int transport_sequence_id_ = 0;
  SequenceUnwrapper twcc_unwrapper_;
  std::map<int64_t, int64_t> arrivals_;  // unwrapped transport sequence -> arrival µs
  std::optional<int64_t> next_feedback_seq_;
  uint8_t feedback_count_ = 0;
  uint32_t media_ssrc_for_feedback_ = 0;
  uint32_t local_ssrc_ = 1;
};

}  // namespace lumeric
