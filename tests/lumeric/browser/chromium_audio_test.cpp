// Chromium sends us a 440 Hz tone over Opus (and over G.722, PCMU and PCMA): the audio device's 10 ms
// pulls (480 frames, 2 channels, 48 kHz) carry it, its spectral peak within 10 Hz of 440 Hz, and the
// remote track's sink gets it too, and our receiver reports reach Chromium;
// through a relay that loses 5 % of the packets and delays them by 50 ms, the output has no silent
// gap longer than 60 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "chromium_link.h"
#include "description_steps.h"
#include "peak_frequency.h"
#include "udp_relay.h"
#include "with_chromium.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using velmora::e2e::has_text;
using testing::PeakFrequency;
using testing::RecordingPeer;
using testing::UdpRelay;
namespace json = boost::json;

// An audio device that plays into memory: once playout starts, a thread of its own pulls 10 ms every
// 10 ms and keeps the left channel.
class MemoryAudioDevice : public AudioDeviceModule {
 public:
  // The pump thread works on this object through its captured this, so it has to be joined before
  // the members go. Destroying a std::thread that is still joinable would also end the program.
  ~MemoryAudioDevice() override { StopPlayout(); }
  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    *layer = kDummyAudio;
    return 0;
  }
  // The pump holds the same mutex for a whole pull, so a call here waits for a running pull to
  // end. After a null transport is set, later ticks skip the pull and record nothing.
  int32_t RegisterAudioCallback(AudioTransport* transport) override {
    std::lock_guard lock(mutex_);
    transport_ = transport;
    return 0;
  }
  // The comma expression sets the flag and then yields 0, the success code; the other one-line
  // setters below work the same way.
  int32_t Init() override { return initialized_ = true, 0; }
  int32_t Terminate() override { return initialized_ = false, 0; }
  bool Initialized() const override { return initialized_; }
  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override {
    name[0] = guid[0] = 0;
    return 0;
  }
  // This device only plays: starting or setting up the recording side answers -1, and the queries
  // about it report that nothing is available.
  int32_t RecordingDeviceName(uint16_t, char[kAdmMaxDeviceNameSize], char[kAdmMaxGuidSize]) override { return -1; }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return -1; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return -1; }
  int32_t PlayoutIsAvailable(bool* a) override { return *a = true, 0; }
  int32_t InitPlayout() override { return playout_initialized_ = true, 0; }
  bool PlayoutIsInitialized() const override { return playout_initialized_; }
  int32_t RecordingIsAvailable(bool* a) override { return *a = false, 0; }
  int32_t InitRecording() override { return -1; }
  bool RecordingIsInitialized() const override { return false; }
  // The exchange lets just one caller start the pump. A second start while playing returns 0 at
  // once; assigning a new thread over a running one would end the program.
  int32_t StartPlayout() override {
    if (playing_.exchange(true)) return 0;
    pump_ = std::thread([this] {
      // Each deadline is 10 ms after the previous deadline, not after the moment of waking, so
      // lateness does not add up: a pull that runs 3 ms late is followed by the next one 7 ms
      // later. After a longer stall the missed pulls follow back to back.
      auto next = std::chrono::steady_clock::now();
      int16_t buffer[480 * 2];
      while (playing_) {
        next += 10ms;
        std::this_thread::sleep_until(next);
        size_t out = 0;
        int64_t elapsed = 0, ntp = 0;
        // The lock is taken after the sleep, so TakeLeft, pulls and RegisterAudioCallback wait at
        // most for one pull and not for a whole 10 ms tick.
        std::lock_guard lock(mutex_);
        if (!transport_) continue;
        // The 4 is bytes per frame, two channels of 16-bit samples; 480 frames at 48 kHz are 10 ms
        // and fill the 960 entries of the buffer.
        transport_->NeedMorePlayData(480, 4, 2, 48000, buffer, out, &elapsed, &ntp);
        ++pulls_;
        // Samples are interleaved left, right, so the even indices are the left channel; a full
        // pull of 480 frames adds 480 samples.
        for (size_t i = 0; i < out; ++i) left_.push_back(buffer[2 * i]);
      }
    });
    return 0;
  }
  int32_t StopPlayout() override {
    // The flag is cleared before the join, since the pump leaves its loop only when it sees
    // playing_ false; the wait is about one tick. A repeated stop finds the flag already false and
    // does nothing. A caller must not hold mutex_ here, because the pump may need it to finish its
    // last pull.
    if (playing_.exchange(false) && pump_.joinable()) pump_.join();
    return 0;
  }
  bool Playing() const override { return playing_; }
  int32_t StartRecording() override { return -1; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return -1; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool* a) override { return *a = false, 0; }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override { return *a = false, 0; }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* a) override { return *a = false, 0; }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* a) override { return *a = false, 0; }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool* a) const override { return *a = true, 0; }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool* e) const override { return *e = true, 0; }
  int32_t StereoRecordingIsAvailable(bool* a) const override { return *a = false, 0; }
  int32_t SetStereoRecording(bool) override { return -1; }
  int32_t StereoRecording(bool* e) const override { return *e = false, 0; }
  int32_t PlayoutDelay(uint16_t* d) const override { return *d = 0, 0; }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  // The swap empties the recording under the lock, so each call returns just the samples since the
  // one before. The tests use this to throw away a stretch they do not want to judge.
  std::vector<int16_t> TakeLeft() {
    std::lock_guard lock(mutex_);
    std::vector<int16_t> out;
    out.swap(left_);
    return out;
  }
  // This total runs from the first pull on and is not reset by TakeLeft.
  uint64_t pulls() {
    std::lock_guard lock(mutex_);
    return pulls_;
  }

 private:
  // Guards transport_, left_ and pulls_, which the pump thread and the test thread share. The
  // flags below are atomic instead, so they can be read without it.
  std::mutex mutex_;
  AudioTransport* transport_ = nullptr;
  std::vector<int16_t> left_;
  uint64_t pulls_ = 0;
  std::atomic<bool> initialized_{false}, playout_initialized_{false}, playing_{false};
  std::thread pump_;
};

// Counts only blocks in the exact expected format, 10 ms of 16-bit stereo at 48 kHz; a block in
// another format leaves the count alone and so shows up as missing. The count is atomic so that a
// test can read it while blocks still arrive.
struct CountingAudioSink : AudioTrackSinkInterface {
  void OnData(const void*, int bits, int rate, size_t channels, size_t frames) override {
    if (bits == 16 && rate == 48000 && channels == 2 && frames == 480) ++calls;
  }
  std::atomic<int> calls{0};
};

// The longest run, in ms, of 1 ms blocks that are all near silence, from the first sound on.
int LongestSilenceMs(const std::vector<int16_t>& s) {
  // Quiet before the first sample of 500 or more is not counted as a gap. If there is no such
  // sample the result is 0, so a caller needs a separate check that there was sound at all.
  size_t start = 0;
  while (start < s.size() && std::abs(s[start]) < 500) ++start;
  int run = 0, longest = 0;
  // At 48 kHz, 48 samples are 1 ms. A shorter rest at the end is left out: 100 samples give two
  // blocks, and the last 4 are ignored.
  for (size_t b = start; b + 48 <= s.size(); b += 48) {
    int peak = 0;
    // The peak of a block is used because single samples of a tone pass through zero. A 1 ms
    // stretch of 440 Hz covers almost half a period, so even one centred on a zero crossing
    // reaches about 98 % of the amplitude.
    for (size_t i = b; i < b + 48; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    // One louder block ends a run: block peaks of 200, 100, 900 and 50 give runs of 1, 2, 0 and 1,
    // and the longest is 2 ms.
    run = peak < 300 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class ChromiumAudioTest : public velmora::e2e::WithChromium<::testing::TestWithParam<const char*>> {
 protected:
  // The sink is the last member declared and so the first destroyed; it must leave the track while
  // both still exist. The null checks cover a Connect that stopped before it had set track or
  // ours.
  void TearDown() override {
    if (track) track->RemoveSink(&sink);
    if (ours && ours->pc) ours->pc->Close();
  }

  // Chromium offers and ours answers. A failed assertion here leaves only this function, which is
  // why the tests wrap the call in ASSERT_NO_FATAL_FAILURE. The default codec serves the test that
  // has no parameter to pass.
  void Connect(const char* mime = "audio/opus") {
    ours = std::make_unique<RecordingPeer>(device);
    h->call("add_transceiver", {{"pc", "chromium"}, {"source", "oscillator"}, {"oscillator", {{"frequency", 440}}},
                                {"codecs", json::array{mime}}});
    auto offer = h->call("set_local_description", {{"pc", "chromium"}});
    RTCError applied = testing::ApplyDescription(*ours->pc, SdpType::kOffer, std::string(offer.at("sdp").as_string()), false);
    ASSERT_TRUE(applied.ok()) << applied.message();
    auto transceivers = ours->pc->GetTransceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    // The cast gives null for a track that is not audio, and the next assertion catches that.
    track = scoped_refptr<AudioTrackInterface>(dynamic_cast<AudioTrackInterface*>(transceivers[0]->receiver()->track().get()));
    ASSERT_TRUE(track);
    // The sink is attached before the answer goes out, so it is in place before any audio can
    // arrive.
    track->AddSink(&sink);
    std::string error;
    ASSERT_TRUE(testing::AnswerChromium(*ours, *h, "chromium", &error)) << error;
    // Chromium's connection is the only one; its state events are taken whatever their peer connection.
    const bool connected = velmora::e2e::wait_connected_with_chromium(
        *h, "", 20s,
        [&] {
          Trickle();
          return true;
        },
        [&] { return ours->state() == RecordingPeer::PcState::kConnected; });
    if (!connected) FAIL() << "not connected";
  }

  void Trickle() {
    if (!relay) {
      TrickleWithChromium(*ours, *h, "chromium");
      return;
    }
    // Candidates of both directions go through the relay; one passed on unchanged could give the
    // two sides a direct path without the loss and the delay.
    TrickleWithChromium(*ours, *h, "chromium", [this](const std::string& l) { return relay->CandidateFromB(l); }, [this](const std::string& l) { return relay->CandidateFromA(l); });
  }

  // Members are destroyed in reverse order, so the relay and the device outlast the peer that uses
  // them.
  std::unique_ptr<UdpRelay> relay;
  scoped_refptr<MemoryAudioDevice> device = make_ref_counted<MemoryAudioDevice>();
  std::unique_ptr<RecordingPeer> ours;
  scoped_refptr<AudioTrackInterface> track;
  CountingAudioSink sink;
};

TEST_P(ChromiumAudioTest, TheToneArrivesInTheDevicePulls) {
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
  std::this_thread::sleep_for(4s);
  const std::vector<int16_t> left = device->TakeLeft();
  // Four seconds are 192,000 samples; asking for 144,000 leaves a second for a slow start. It also
  // keeps the unsigned subtraction of 48,000 below from wrapping.
  ASSERT_GE(left.size(), 3u * 48000) << "the device was not pulled";
  EXPECT_GE(device->pulls(), 300u);
  const double peak = PeakFrequency(left, left.size() - 48000);
  std::printf("%s: peak at %.0f Hz; longest silence %d ms; sink calls %d\n", GetParam(), peak, LongestSilenceMs(left),
              sink.calls.load());
  EXPECT_NEAR(peak, 440, 10);
  // At 10 ms a block, 200 calls are 2 s of sound out of the 4 s waited.
  EXPECT_GT(sink.calls.load(), 200);
  // Chromium learns of our reception from our receiver reports.
  bool reported = false;
  std::string codec;
  const json::value stats = h->call("get_stats", {{"pc", "chromium"}});
  for (const auto& v : stats.as_array()) {
    const auto& o = v.as_object();
    if (has_text(o, "type", "remote-inbound-rtp") && has_text(o, "kind", "audio")) reported = true;
    if (has_text(o, "type", "codec") && o.contains("mimeType")) codec = std::string(o.at("mimeType").as_string());
  }
  EXPECT_TRUE(reported) << "no receiver report of ours reached Chromium";
  EXPECT_EQ(codec, GetParam());
  // Disabled, the track is neither heard nor handed on.
  track->set_enabled(false);
  // Blocks already under way when the track was disabled get 100 ms to drain; the call count and
  // the recording are then taken afresh, so that what follows was produced while disabled.
  std::this_thread::sleep_for(100ms);
  const int calls = sink.calls.load();
  device->TakeLeft();
  std::this_thread::sleep_for(500ms);
  const std::vector<int16_t> muted = device->TakeLeft();
  EXPECT_EQ(sink.calls.load(), calls);
  EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](int16_t v) { return v == 0; }));
}

TEST_F(ChromiumAudioTest, LossIsConcealedWithoutSilentGaps) {
  // The relay has to exist before Connect, because Trickle decides by this pointer whether
  // candidates are passed through it.
  relay = std::make_unique<UdpRelay>(UdpRelay::Options{.loss = 0.05, .delay = 50ms, .seed = 5});
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::this_thread::sleep_for(1s);
  device->TakeLeft();  // the start, before the first packets
  std::this_thread::sleep_for(8s);
  const std::vector<int16_t> left = device->TakeLeft();
  ASSERT_GE(left.size(), 7u * 48000);
  const int silence = LongestSilenceMs(left);
  const double peak = PeakFrequency(left, left.size() - 48000);
  std::printf("peak at %.0f Hz; longest silence %d ms; dropped by the relay %llu\n", peak, silence,
              static_cast<unsigned long long>(relay->dropped()));
  // Without this check a relay that dropped nothing would let the gap check pass without any
  // concealment. With 20 ms packets, 9 s are 450 packets, of which 5 % is about 22.
  EXPECT_GT(relay->dropped(), 10u);
  EXPECT_LE(silence, 60);
  EXPECT_NEAR(peak, 440, 10);
}

// Skipping the six characters of "audio/" turns "audio/G722" into "G722"; a slash is not allowed
// in a test name.
INSTANTIATE_TEST_SUITE_P(Codecs, ChromiumAudioTest,
                         ::testing::Values("audio/opus", "audio/G722", "audio/PCMU", "audio/PCMA"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 6); });

}  // namespace
}  // namespace lumeric
