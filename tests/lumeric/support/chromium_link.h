// A lumeric peer connection talking to a Chromium one in the browser harness: its observer only
// records, and the caller's thread moves candidates between the two, so that no callback ever waits
// for the other side.
#pragma once

#include <functional>
#include <optional>

#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "factory_threads.h"
#include "harness_client.h"
#include "lumeric/api/peer_connection.h"

namespace lumeric::testing {

struct RecordingPeer : FactoryThreads, PeerConnectionObserver, DataChannelObserver {
  using PcState = PeerConnectionInterface::PeerConnectionState;
  // With an encoder factory, every video sender's encoder comes from it; without, our software encoders.
  explicit RecordingPeer(std::unique_ptr<VideoEncoderFactory> video_encoder_factory = nullptr);
  // With a device, the factory plays remote audio through it.
  explicit RecordingPeer(scoped_refptr<AudioDeviceModule> audio_device);
  RecordingPeer(std::unique_ptr<VideoEncoderFactory> video_encoder_factory,
                scoped_refptr<AudioDeviceModule> audio_device);
  ~RecordingPeer() override;

  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}
  void OnDataChannel(scoped_refptr<DataChannelInterface> channel) override;
  void OnIceCandidate(const IceCandidateInterface* c) override;
  void OnConnectionChange(PcState s) override;
  void OnStandardizedIceConnectionChange(PeerConnectionInterface::IceConnectionState s) override;
  // The observer of the channels passed to Watch.
  void OnStateChange() override {}
  void OnMessage(const DataBuffer& b) override;
  void OnBufferedAmountChange(uint64_t sent) override;

  PcState state();
  void Watch(scoped_refptr<DataChannelInterface> channel);

  scoped_refptr<PeerConnectionFactoryInterface> factory;
  scoped_refptr<PeerConnectionInterface> pc;
  std::mutex mutex;
  std::deque<boost::json::object> candidates;
  std::vector<scoped_refptr<DataChannelInterface>> remote_channels;
  std::vector<scoped_refptr<DataChannelInterface>> channels;
  std::vector<PcState> states;
  // When each ICE and connection state was reached, for timing.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> timeline;
  std::vector<std::string> messages;
  uint64_t sent_reported = 0;
};

// Hands the candidates gathered so far to the other side, both ways. False when one was refused.
// A candidate's line as the far side should see it (a relay in between points it at itself), or none to
// leave the candidate out.
using CandidateRewrite = std::function<std::optional<std::string>(const std::string&)>;
bool TrickleWithChromium(RecordingPeer& ours, velmora::e2e::BrowserHarness& h, const std::string& chromium_pc,
                         const CandidateRewrite& rewrite_ours = {}, const CandidateRewrite& rewrite_chromium = {});

// Ours answers the offer it has applied from Chromium's `chromium_pc`: the answer made, applied as ours
// and handed to Chromium. False, with `*error` set, when a step failed.
bool AnswerChromium(RecordingPeer& ours, velmora::e2e::BrowserHarness& h, const std::string& chromium_pc,
                    std::string* error);

// Trickles until both sides report connected, or the time is up.
bool WaitConnectedWithChromium(RecordingPeer& ours, velmora::e2e::BrowserHarness& h, const std::string& chromium_pc,
                               std::chrono::milliseconds timeout, const CandidateRewrite& rewrite_ours = {},
                               const CandidateRewrite& rewrite_chromium = {});

}  // namespace lumeric::testing
