/*
 * Peer callbacks append what they see to plain containers under one mutex, and the test's thread
 * later drains or reads them. A connection is built by applying the offer, answering it through
 * AnswerChromium, then repeating TrickleWithChromium inside WaitConnectedWithChromium until the
 * last recorded state is connected. No harness call is made with the mutex held, so callbacks can
 * go on recording while the browser is busy.
 */
#include "chromium_link.h"

#include "chromium_side.h"
#include "description_steps.h"

namespace lumeric::testing {

namespace json = boost::json;
using velmora::e2e::BrowserHarness;

RecordingPeer::RecordingPeer(std::unique_ptr<VideoEncoderFactory> video_encoder_factory)
    : RecordingPeer(std::move(video_encoder_factory), nullptr) {}

RecordingPeer::RecordingPeer(scoped_refptr<AudioDeviceModule> audio_device)
    : RecordingPeer(nullptr, std::move(audio_device)) {}

RecordingPeer::RecordingPeer(std::unique_ptr<VideoEncoderFactory> video_encoder_factory,
                             scoped_refptr<AudioDeviceModule> audio_device) {
  // StartFactory runs the lambda before it returns, so moving the constructor's parameters through
  // references is sound.
  factory = StartFactory([&](PeerConnectionFactoryDependencies& deps) {
    deps.video_encoder_factory = std::move(video_encoder_factory);
    deps.audio_device_module = std::move(audio_device);
  });
  // Callbacks may arrive as soon as the connection has its observer; the mutex and containers are
  // already constructed when this body runs.
  pc = factory->CreatePeerConnectionOrError({}, PeerConnectionDependencies(this)).MoveValue();
}

RecordingPeer::~RecordingPeer() {
  // Watched channels hold a raw pointer to this object, so they are unregistered before their
  // references go. The connection is released here, while the containers its callbacks write to
  // still exist. The factory follows as a member, and the base's threads go last.
  for (auto& ch : channels) ch->UnregisterObserver();
  channels.clear();
  remote_channels.clear();
  pc = nullptr;
}

void RecordingPeer::OnDataChannel(scoped_refptr<DataChannelInterface> channel) {
  std::lock_guard lock(mutex);
  remote_channels.push_back(channel);
}

void RecordingPeer::OnIceCandidate(const IceCandidateInterface* c) {
  std::lock_guard lock(mutex);
  candidates.push_back(
      json::object{{"candidate", c->candidate()}, {"sdpMid", c->sdp_mid()}, {"sdpMLineIndex", c->sdp_mline_index()}});
}

void RecordingPeer::OnConnectionChange(PcState s) {
  std::lock_guard lock(mutex);
  states.push_back(s);
  timeline.emplace_back("connection " + std::to_string(static_cast<int>(s)), std::chrono::steady_clock::now());
}

void RecordingPeer::OnStandardizedIceConnectionChange(PeerConnectionInterface::IceConnectionState s) {
  std::lock_guard lock(mutex);
  timeline.emplace_back("ice " + std::to_string(static_cast<int>(s)), std::chrono::steady_clock::now());
}

void RecordingPeer::OnMessage(const DataBuffer& b) {
  std::lock_guard lock(mutex);
  messages.emplace_back(b.data.begin(), b.data.end());
}

void RecordingPeer::OnBufferedAmountChange(uint64_t sent) {
  std::lock_guard lock(mutex);
  // Each report is an increment, so the field is a running total over all watched channels:
  // reports of 100 and 50 leave 150.
  sent_reported += sent;
}

RecordingPeer::PcState RecordingPeer::state() {
  std::lock_guard lock(mutex);
  // Before the first callback there is no recorded state, which counts as new.
  return states.empty() ? PcState::kNew : states.back();
}

void RecordingPeer::Watch(scoped_refptr<DataChannelInterface> channel) {
  channel->RegisterObserver(this);
  channels.push_back(channel);
}

bool TrickleWithChromium(RecordingPeer& ours, BrowserHarness& h, const std::string& chromium_pc,
                         const CandidateRewrite& rewrite_ours, const CandidateRewrite& rewrite_chromium) {
  std::deque<json::object> batch;
  {
    std::lock_guard lock(ours.mutex);
    // Swapping empties the shared queue in one step; a candidate gathered after this waits for the
    // next call.
    batch.swap(ours.candidates);
  }
  for (auto& c : batch) {
    if (rewrite_ours) {
      auto rewritten = rewrite_ours(std::string(c.at("candidate").as_string()));
      // A candidate left out by the rewrite is gone from the queue, is not offered again and does
      // not count as refused.
      if (!rewritten) continue;
      c["candidate"] = *rewritten;
    }
    h.call("add_ice_candidate", {{"pc", chromium_pc}, {"candidate", c}});
  }
  bool all_taken = true;
  for (auto& c : velmora::e2e::take_chromium_candidates(h, chromium_pc)) {
    if (rewrite_chromium) {
      auto rewritten = rewrite_chromium(c.line);
      if (!rewritten) continue;
      c.line = *rewritten;
    }
    SdpParseError error;
    auto candidate = CreateIceCandidate(c.mid, c.mline_index, c.line, &error);
    if (!candidate) {
      // A line that does not parse makes the result false, but the remaining candidates are still
      // handed over.
      all_taken = false;
      continue;
    }
    ours.pc->AddIceCandidate(std::move(candidate), [&all_taken](RTCError r) { all_taken = all_taken && r.ok(); });
  }
  return all_taken;
}

bool AnswerChromium(RecordingPeer& ours, BrowserHarness& h, const std::string& chromium_pc, std::string* error) {
  const std::string answer = CreateDescription(*ours.pc, false, {}, error);
  // CreateDescription overwrites `*error` even on success, so an older message cannot cause a
  // failure here. The pointer must not be null.
  if (!error->empty()) return false;
  const RTCError applied = ApplyDescription(*ours.pc, SdpType::kAnswer, answer, true);
  if (!applied.ok()) {
    *error = "our answer was not applied: " + std::string(applied.message());
    return false;
  }
  // Chromium gets the answer only after our side has accepted it.
  h.call("set_remote_description", {{"pc", chromium_pc}, {"description", {{"type", "answer"}, {"sdp", answer}}}});
  return true;
}

bool WaitConnectedWithChromium(RecordingPeer& ours, BrowserHarness& h, const std::string& chromium_pc,
                               std::chrono::milliseconds timeout, const CandidateRewrite& rewrite_ours,
                               const CandidateRewrite& rewrite_chromium) {
  return velmora::e2e::wait_connected_with_chromium(
      h, chromium_pc, timeout,
      [&] { return TrickleWithChromium(ours, h, chromium_pc, rewrite_ours, rewrite_chromium); },
      [&] { return ours.state() == RecordingPeer::PcState::kConnected; });
}

}  // namespace lumeric::testing
