/*
 * Passes received RTP and RTCP packets to audio and video receive streams, which it makes from
 * signalled setups or when an unsignalled SSRC first shows up. Start installs handlers on the
 * transport; OnRtp records transport sequence numbers and finds the stream by SSRC, and
 * SendFeedback periodically reports the recorded arrivals. One mutex guards the receivers, the
 * SSRC maps and the arrivals. Packets are handed to streams, and video streams stopped, after it
 * is released. Stop is final: later packets and setups are ignored.
 */
#include "lumeric/pc/media_receive_controller.h"

#include <algorithm>

#include "lumeric/base/logging.h"
#include "lumeric/rtp/rtcp_feedback.h"

namespace lumeric {
namespace {

constexpr auto kFeedbackInterval = std::chrono::milliseconds(50);
// Bounds the arrivals waiting for feedback; past it, OnRtp drops those with the lowest sequence
// numbers.
constexpr size_t kMaxArrivals = 5000;

// Tells whether running streams can stay under a new setup. Decoders are compared by position, so
// the same list in another order counts as a change and the streams are rebuilt.
bool SameStreamSetup(const VideoReceiveStreamConfig& a, const VideoReceiveStreamConfig& b) {
  if (a.decoders.size() != b.decoders.size()) return false;
  for (size_t i = 0; i < a.decoders.size(); ++i) {
    if (a.decoders[i].payload_type != b.decoders[i].payload_type || !(a.decoders[i].format == b.decoders[i].format))
      return false;
  }
  return a.rtx_payload_types == b.rtx_payload_types && a.nack == b.nack && a.pli == b.pli && a.fir == b.fir &&
         a.playout_delay_extension_id == b.playout_delay_extension_id &&
         a.dependency_descriptor_extension_id == b.dependency_descriptor_extension_id && a.renderer == b.renderer;
}

// Keeps `transformer` for the (video or audio) receiver of `mid`, whose later streams get it, and hands
// it to the streams it has, outside the lock.
template <class Receivers>
void SetTransformerOf(std::mutex& mutex, Receivers& receivers, const std::string& mid,
                      const scoped_refptr<FrameTransformerInterface>& transformer) {
  // The operand of decltype is not evaluated, so this neither touches the map outside the lock nor
  // adds an entry.
  decltype(receivers[mid].streams) streams;
  {
    std::lock_guard lock(mutex);
    // Indexing creates the receiver when the mid is new, so a transformer set before the setup
    // arrives is kept for the streams made later.
    auto& r = receivers[mid];
    r.transformer = transformer;
    streams = r.streams;
  }
  for (auto& s : streams) s->SetFrameTransformer(transformer);
}

}  // namespace

std::shared_ptr<MediaReceiveController> MediaReceiveController::Create(Thread* network, TransportController* transport) {
  std::shared_ptr<MediaReceiveController> c(new MediaReceiveController(network, transport));
  // Start is separate from the constructor because weak_from_this only works once a shared_ptr
  // owns the object.
  c->Start();
  return c;
}

MediaReceiveController::MediaReceiveController(Thread* network, TransportController* transport)
    : network_(network), transport_(transport) {}

MediaReceiveController::~MediaReceiveController() { Stop(); }

void MediaReceiveController::Start() {
  // The handlers hold a weak pointer, so the transport does not keep the controller alive; a
  // successful lock keeps it alive for the length of one call.
  std::weak_ptr<MediaReceiveController> weak = weak_from_this();
  transport_->SetRtpHandler([weak](std::vector<uint8_t> packet, int64_t arrival_us) {
    if (auto c = weak.lock()) c->OnRtp(std::move(packet), arrival_us);
  });
  transport_->SetReceiverRtcpHandler([weak](std::vector<uint8_t> packet) {
    if (auto c = weak.lock()) c->OnRtcp(packet, TimeMicros());
  });
  ScheduleFeedback();
}

// Every 50 ms on the network thread, until the controller stops or is gone.
void MediaReceiveController::ScheduleFeedback() {
  std::weak_ptr<MediaReceiveController> weak = weak_from_this();
  network_->PostDelayedTask(
      [weak] {
        // The strong reference lasts for this run only. Capturing one in the task instead would
        // let the rescheduling keep the controller alive until Stop.
        auto c = weak.lock();
        if (!c) return;
        {
          std::lock_guard lock(c->mutex_);
          if (c->stopped_) return;
        }
        c->SendFeedback();
        c->ScheduleFeedback();
      },
      std::chrono::duration_cast<std::chrono::microseconds>(kFeedbackInterval));
}

void MediaReceiveController::Stop() {
  std::vector<std::shared_ptr<VideoReceiveStream>> streams;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set under the same lock that clears the maps, so a packet or setup that gets the lock
    // afterwards cannot create streams again.
    stopped_ = true;
    for (auto& [mid, r] : receivers_)
      for (auto& s : r.streams) streams.push_back(s);
    receivers_.clear();
    by_ssrc_.clear();
    for (auto& [mid, a] : audio_receivers_) DropAudio(a);
    audio_receivers_.clear();
    audio_by_ssrc_.clear();
  }
  // Done without the lock because a handler in progress takes the same mutex; holding it here
  // would deadlock if the transport waits for that handler.
  transport_->SetRtpHandler(nullptr);
  transport_->SetReceiverRtcpHandler(nullptr);
  for (auto& s : streams) s->Stop();
}

// Makes a video stream and enters it under its media SSRC and, if known, its retransmission SSRC,
// so Route finds it by either. The caller must hold mutex_.
std::shared_ptr<VideoReceiveStream> MediaReceiveController::MakeStream(Receiver& r, uint32_t ssrc,
                                                                       std::optional<uint32_t> rtx) {
  VideoReceiveStreamConfig config = r.setup.stream;
  config.remote_ssrc = ssrc;
  config.rtx_ssrc = rtx;
  // A decoding choice made through SetVideoDecoding before this stream existed is applied here.
  if (auto d = decoding_.find(r.setup.mid); d != decoding_.end()) config.decode = d->second;
  auto stream = VideoReceiveStream::Create(std::move(config));
  if (r.transformer) stream->SetFrameTransformer(r.transformer);
  r.streams.push_back(stream);
  by_ssrc_[ssrc] = stream;
  if (rtx) by_ssrc_[*rtx] = stream;
  // The first video SSRC stays the media SSRC named in transport feedback, even when more streams
  // are made.
  if (!media_ssrc_for_feedback_) media_ssrc_for_feedback_ = ssrc;
  local_ssrc_ = r.setup.stream.local_ssrc;
  return stream;
}

// Replaces the setup of one video receiver while keeping the streams it does not affect. With
// streams 11 and 12 running and an otherwise equal setup that signals only 11, stream 11 goes on
// and 12 is dropped; a signalled 13 is then made new.
void MediaReceiveController::SetVideoReceiver(VideoReceiverSetup setup) {
  std::vector<std::shared_ptr<VideoReceiveStream>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // A setup without the extension leaves the id of an earlier one in place, as one id serves all
    // receivers of the transport.
    if (setup.transport_sequence_extension_id) transport_sequence_id_ = setup.transport_sequence_extension_id;
    Receiver& r = receivers_[setup.mid];
    const bool same = !r.streams.empty() && SameStreamSetup(r.setup.stream, setup.stream) &&
                      r.setup.picked_rid == setup.picked_rid;
    std::vector<std::shared_ptr<VideoReceiveStream>> keep;
    for (auto& s : r.streams) {
      const uint32_t ssrc = s->config().remote_ssrc;
      // A stream stays when nothing of it changed and the remote still signals it (or signals nothing).
      const bool signalled = setup.ssrcs.empty() || setup.ssrcs.count(ssrc);
      if (same && signalled) {
        keep.push_back(s);
      } else {
        dropped.push_back(s);
      }
    }
    for (auto& s : dropped) {
      // The search is by stream and not by SSRC, because one stream can be entered under both its
      // media and its retransmission SSRC.
      for (auto it = by_ssrc_.begin(); it != by_ssrc_.end();) it = it->second == s ? by_ssrc_.erase(it) : std::next(it);
    }
    r.streams = std::move(keep);
    r.setup = std::move(setup);
    for (const auto& [ssrc, rtx] : r.setup.ssrcs) {
      // A kept stream is not made again, but it may learn its retransmission SSRC now: for 100
      // with 101, packets of 101 then go to the stream of 100.
      if (by_ssrc_.count(ssrc)) {
        if (rtx) {
          by_ssrc_[*rtx] = by_ssrc_[ssrc];
          by_ssrc_[ssrc]->SetRtxSsrc(*rtx);
        }
        continue;
      }
      MakeStream(r, ssrc, rtx);
    }
    // An SSRC refused under the old setup may belong to the new one, so each gets another chance.
    unknown_ssrcs_.clear();
  }
  for (auto& s : dropped) s->Stop();
}

void MediaReceiveController::SetAudioMixer(std::shared_ptr<AudioMixer> mixer) {
  // MakeAudioStream adds a stream to the mixer set at that time, so streams made before this call
  // are not added to the new one.
  std::lock_guard lock(mutex_);
  mixer_ = std::move(mixer);
}

std::shared_ptr<AudioReceiveStream> MediaReceiveController::MakeAudioStream(AudioReceiver& r, uint32_t ssrc) {
  AudioReceiveStream::Config config;
  config.remote_ssrc = ssrc;
  config.payload_type = r.setup.payload_type;
  config.other_payload_types = r.setup.other_payload_types;
  config.local_ssrc = r.setup.local_ssrc;
  config.nack = r.setup.nack;
  // The stream's callback holds this plain pointer, so the transport must outlive the audio
  // streams.
  TransportController* transport = transport_;
  config.send_rtcp = [transport](std::vector<uint8_t> packet) { transport->SendRtcp(std::move(packet)); };
  auto stream = std::make_shared<AudioReceiveStream>(std::move(config));
  if (r.transformer) stream->SetFrameTransformer(r.transformer);
  r.streams.push_back(stream);
  audio_by_ssrc_[ssrc] = stream;
  if (mixer_) mixer_->AddSource(stream, r.setup.output);
  return stream;
}

// Takes the streams out of the mixer and the SSRC map before they are released, and leaves the
// receiver's own entry to the caller, who must hold mutex_.
void MediaReceiveController::DropAudio(AudioReceiver& r) {
  for (auto& s : r.streams) {
    if (mixer_) mixer_->RemoveSource(s.get());
    audio_by_ssrc_.erase(s->config().remote_ssrc);
    s->Stop();
  }
  r.streams.clear();
}

void MediaReceiveController::SetAudioReceiver(AudioReceiverSetup setup) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (setup.transport_sequence_extension_id) transport_sequence_id_ = setup.transport_sequence_extension_id;
  AudioReceiver& r = audio_receivers_[setup.mid];
  // Streams stay when the payload type is the same and the remote still signals them.
  std::vector<std::shared_ptr<AudioReceiveStream>> keep;
  for (auto& s : r.streams) {
    const bool signalled = setup.ssrcs.empty() ||
                           std::find(setup.ssrcs.begin(), setup.ssrcs.end(), s->config().remote_ssrc) != setup.ssrcs.end();
    // These values went into the stream's config when it was made, so a change in any of them
    // means a new stream.
    const auto& c = s->config();
    if (signalled && c.payload_type == setup.payload_type && c.other_payload_types == setup.other_payload_types &&
        c.nack == setup.nack && c.local_ssrc == setup.local_ssrc) {
      keep.push_back(s);
    } else {
      if (mixer_) mixer_->RemoveSource(s.get());
      audio_by_ssrc_.erase(s->config().remote_ssrc);
      s->Stop();
    }
  }
  r.streams = std::move(keep);
  r.setup = std::move(setup);
  for (uint32_t ssrc : r.setup.ssrcs) {
    // The lookup skips kept streams and also makes an SSRC listed twice yield one stream.
    if (!audio_by_ssrc_.count(ssrc)) MakeAudioStream(r, ssrc);
  }
  unknown_ssrcs_.clear();
}

std::vector<AudioReceiveStream::Stats> MediaReceiveController::AudioStatsOf(const std::string& mid) const {
  std::lock_guard lock(mutex_);
  std::vector<AudioReceiveStream::Stats> out;
  auto it = audio_receivers_.find(mid);
  if (it != audio_receivers_.end())
    for (const auto& s : it->second.streams) out.push_back(s->GetStats());
  return out;
}

void MediaReceiveController::RemoveReceiver(const std::string& mid) {
  std::vector<std::shared_ptr<VideoReceiveStream>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (auto a = audio_receivers_.find(mid); a != audio_receivers_.end()) {
      DropAudio(a->second);
      audio_receivers_.erase(a);
    }
    auto it = receivers_.find(mid);
    // A mid with only an audio receiver is finished here; the rest concerns video.
    if (it == receivers_.end()) return;
    dropped = it->second.streams;
    receivers_.erase(it);
    for (auto& s : dropped) {
      for (auto b = by_ssrc_.begin(); b != by_ssrc_.end();) b = b->second == s ? by_ssrc_.erase(b) : std::next(b);
    }
  }
  for (auto& s : dropped) s->Stop();
}

void MediaReceiveController::SetFrameTransformer(const std::string& mid,
                                                 scoped_refptr<FrameTransformerInterface> transformer) {
  SetTransformerOf(mutex_, receivers_, mid, transformer);
}

void MediaReceiveController::SetAudioFrameTransformer(const std::string& mid,
                                                      scoped_refptr<FrameTransformerInterface> transformer) {
  SetTransformerOf(mutex_, audio_receivers_, mid, transformer);
}

// Finds the video stream for a packet, making one if its mid and rid allow it; null means the
// packet is dropped. The caller must hold mutex_. The ways out differ: returning null leaves the
// SSRC open, so its next packet is tried again, while leaving the loop records it as unknown and
// later packets are refused at once.
std::shared_ptr<VideoReceiveStream> MediaReceiveController::Route(const ParsedRtpPacket& packet) {
  const uint32_t ssrc = packet.header.ssrc;
  if (auto it = by_ssrc_.find(ssrc); it != by_ssrc_.end()) return it->second;
  if (unknown_ssrcs_.count(ssrc)) return nullptr;
  // Not signalled: the mid tells the receiver.
  for (auto& [mid, r] : receivers_) {
    // An extension id of 0 means the receiver has no mid extension, so it takes no unsignalled
    // SSRC.
    const RtpExtensionValue* m = r.setup.mid_extension_id ? packet.Find(r.setup.mid_extension_id) : nullptr;
    if (!m || std::string(m->value.begin(), m->value.end()) != mid) continue;
    const RtpExtensionValue* repaired_rid =
        r.setup.repaired_rid_extension_id ? packet.Find(r.setup.repaired_rid_extension_id) : nullptr;
    // Either sign marks a retransmission: a payload type set up for it, or the repaired rid
    // extension.
    const bool repair = r.setup.stream.rtx_payload_types.count(packet.header.payload_type) || repaired_rid;
    if (!r.setup.picked_rid.empty()) {
      const RtpExtensionValue* rid = repair ? repaired_rid : r.setup.rid_extension_id ? packet.Find(r.setup.rid_extension_id) : nullptr;
      // A packet that does not name its layer waits for one that does.
      if (!rid) return nullptr;
      // With "h" picked, a packet with rid "l" ends the search and its SSRC is remembered as
      // unwanted.
      if (std::string(rid->value.begin(), rid->value.end()) != r.setup.picked_rid) break;  // another layer
      if (repair) {
        if (r.streams.empty()) return nullptr;  // the media comes first
        auto& stream = r.streams.back();
        stream->SetRtxSsrc(ssrc);
        by_ssrc_[ssrc] = stream;
        return stream;
      }
      // The new stream is entered under this SSRC, so later packets match at the top even without
      // a mid or rid.
      return MakeStream(r, ssrc, std::nullopt);
    }
    if (repair) {
      // The retransmissions of the receiver's one stream without one.
      for (auto& s : r.streams) {
        if (s->config().rtx_ssrc) continue;
        s->SetRtxSsrc(ssrc);
        by_ssrc_[ssrc] = s;
        return s;
      }
      return nullptr;  // none yet: the media comes first
    }
    if (!r.setup.ssrcs.empty() && !r.streams.empty()) break;  // the signalled ones only
    return MakeStream(r, ssrc, std::nullopt);
  }
  unknown_ssrcs_.insert(ssrc);
  // Keeps the set to 100 entries; an SSRC pushed out is simply searched for again.
  if (unknown_ssrcs_.size() > 100) unknown_ssrcs_.erase(unknown_ssrcs_.begin());
  return nullptr;
}

void MediaReceiveController::OnRtp(std::vector<uint8_t> bytes, int64_t arrival_us) {
  std::optional<ParsedRtpPacket> packet = ParseRtpPacket(bytes);
  if (!packet) return;
  std::shared_ptr<VideoReceiveStream> stream;
  {
    // A unique_lock, because the audio path below releases it early to deliver its packet.
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    // Arrivals are recorded before routing, so packets that no stream takes still count as
    // received in the feedback.
    if (transport_sequence_id_) {
      if (const RtpExtensionValue* e = packet->Find(transport_sequence_id_); e && e->value.size() == 2) {
        // The two bytes are in network order: 0x12, 0x34 give 0x1234. Unwrapping widens the number
        // so that its order survives the step from 65535 to 0.
        const int64_t seq = twcc_unwrapper_.Unwrap(static_cast<uint16_t>(e->value[0] << 8 | e->value[1]));
        // Numbers below the next one to report are already covered by a sent message and come too
        // late.
        if (!next_feedback_seq_ || seq >= *next_feedback_seq_) {
          arrivals_.emplace(seq, arrival_us);
          while (arrivals_.size() > kMaxArrivals) arrivals_.erase(arrivals_.begin());
        }
      }
    }
    auto audio = audio_by_ssrc_.find(packet->header.ssrc);
    std::shared_ptr<AudioReceiveStream> audio_stream;
    if (audio != audio_by_ssrc_.end()) {
      audio_stream = audio->second;
    } else if (!by_ssrc_.count(packet->header.ssrc)) {
      // An audio SSRC not signalled: the first one with an audio receiver's mid.
      for (auto& [mid, r] : audio_receivers_) {
        const RtpExtensionValue* m = r.setup.mid_extension_id ? packet->Find(r.setup.mid_extension_id) : nullptr;
        // Requiring an empty receiver stops a second unsignalled SSRC with the same mid from
        // adding another stream.
        if (m && std::string(m->value.begin(), m->value.end()) == mid && r.streams.empty()) {
          audio_stream = MakeAudioStream(r, packet->header.ssrc);
          break;
        }
      }
    }
    if (audio_stream) {
      lock.unlock();
      audio_stream->OnRtpPacket(*packet);
      return;
    }
    // Route may create streams and change the maps, so it runs under the lock; the returned
    // pointer keeps the stream alive for the delivery after it.
    stream = Route(*packet);
  }
  if (stream) stream->OnRtpPacket(std::move(*packet), arrival_us);
}

void MediaReceiveController::OnRtcp(const std::vector<uint8_t>& packet, int64_t arrival_us) {
  std::vector<std::pair<std::shared_ptr<VideoReceiveStream>, uint32_t>> reports;
  std::vector<std::pair<std::shared_ptr<AudioReceiveStream>, uint32_t>> audio_reports;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    for (const SenderReportSeen& sr : ReadSenderReports(packet)) {
      auto it = by_ssrc_.find(sr.ssrc);
      // The map also holds retransmission SSRCs; their sender reports are passed over, since only
      // those of the media SSRC concern the stream.
      if (it != by_ssrc_.end() && it->second->config().remote_ssrc == sr.ssrc) reports.emplace_back(it->second, sr.ntp_middle);
      if (auto a = audio_by_ssrc_.find(sr.ssrc); a != audio_by_ssrc_.end()) audio_reports.emplace_back(a->second, sr.ntp_middle);
    }
  }
  for (auto& [stream, ntp] : reports) stream->OnSenderReport(ntp, arrival_us);
  for (auto& [stream, ntp] : audio_reports) stream->OnSenderReport(ntp, arrival_us);
}

// Turns recorded arrivals into transport feedback messages. With nothing reported before and
// arrivals 10, 11 and 13, the input starts at 10 and holds three times with an empty entry for 12;
// if the message covers all four, the next report starts at 14 and the arrivals up to 13 are
// erased. Messages are collected under the lock and sent after it.
void MediaReceiveController::SendFeedback() {
  std::vector<std::vector<uint8_t>> messages;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || arrivals_.empty()) return;
    // From the first not yet reported (a gap before the first arrival is reported as lost).
    int64_t base = arrivals_.begin()->first;
    if (next_feedback_seq_ && *next_feedback_seq_ < base && base - *next_feedback_seq_ < 100) base = *next_feedback_seq_;
    while (!arrivals_.empty()) {
      base = std::max(base, next_feedback_seq_.value_or(base));
      auto first = arrivals_.lower_bound(base);
      if (first == arrivals_.end()) break;
      base = first->first;  // a message starts with a received packet
      TransportFeedbackInput in;
      in.sender_ssrc = local_ssrc_;
      in.media_ssrc = media_ssrc_for_feedback_;
      // The message carries the low 16 bits only: unwrapped 65537 goes out as 1.
      in.base_sequence = static_cast<uint16_t>(base);
      in.feedback_count = feedback_count_;
      const int64_t last = arrivals_.rbegin()->first;
      for (int64_t s = base; s <= last && in.arrivals_us.size() < 0xFFFF; ++s) {
        auto it = arrivals_.find(s);
        in.arrivals_us.push_back(it == arrivals_.end() ? std::nullopt : std::optional<int64_t>(it->second));
      }
      size_t covered = 0;
      std::vector<uint8_t> message = BuildTransportFeedback(in, &covered);
      // Without progress the loop would build the same message again and never end.
      if (covered == 0) break;
      ++feedback_count_;
      messages.push_back(std::move(message));
      // A message may cover fewer numbers than it was offered; the next round goes on from the
      // first one left out.
      next_feedback_seq_ = base + static_cast<int64_t>(covered);
      arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(*next_feedback_seq_));
      // One run sends at most four messages; what is left waits for the next run.
      if (messages.size() >= 4) break;
    }
  }
  for (auto& m : messages) transport_->SendRtcp(std::move(m));
}

void MediaReceiveController::SetVideoDecoding(const std::string& mid, bool decoding) {
  // Under the lock, so that streams made meanwhile and changes from several threads keep their order
  // (the stream only queues the change).
  std::lock_guard lock(mutex_);
  // Stored by mid even when no receiver exists yet, for MakeStream to apply later.
  decoding_[mid] = decoding;
  if (auto r = receivers_.find(mid); r != receivers_.end())
    for (auto& s : r->second.streams) s->SetDecoding(decoding);
}

std::vector<VideoReceiveStream::Stats> MediaReceiveController::StatsOf(const std::string& mid) const {
  std::vector<std::shared_ptr<VideoReceiveStream>> streams;
  {
    std::lock_guard lock(mutex_);
    auto it = receivers_.find(mid);
    // Copying the pointers lets the streams gather their stats without holding up packets that
    // need the mutex.
    if (it != receivers_.end()) streams = it->second.streams;
  }
  std::vector<VideoReceiveStream::Stats> out;
  for (auto& s : streams) out.push_back(s->GetStats());
  return out;
}

}  // namespace lumeric
