// The factory's audio device on the real clock: the synthetic module pulls about 100 times a second
// while playing with a callback registered, and never otherwise; and a 440 Hz tone that Chromium
// sends over Opus reaches the remote track through those pulls, its spectral peak within 10 Hz.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "chromium_fixture.h"
#include "lumeric/base/environment.h"
#include "webrtc/glue/audio_device.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "peak_frequency.h"

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using lumeric::testing::PeakFrequency;
using testing::has_text;
namespace json = boost::json;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct CountingTransport : lumeric::AudioTransport {
  int32_t NeedMorePlayData(size_t n_samples, size_t, size_t, uint32_t, void*, size_t& n_samples_out, int64_t*,
                           int64_t*) override {
    n_samples_out = n_samples;
    if (thread_name() != "SyntheticAudioD") ++elsewhere;
    ++pulls;
    if (busy_for.count() > 0) std::this_thread::sleep_for(busy_for);
    return 0;
  }
  // How long each pull keeps the module's queue busy.
  std::chrono::microseconds busy_for{0};
  std::atomic<int> pulls{0};
  std::atomic<int> elsewhere{0};
};

// Plays for 2 s and answers the pulls counted in that time, which must be those of a 10 ms device:
// 200, one either way at the window's edges (and a little slack for the sleep's own lateness).
int PullsOverTwoSecondsOfPlay(velmora_ffi::AdmProxy& proxy, const CountingTransport& transport) {
  const int before = transport.pulls.load();
  proxy.StartPlayout();
  std::this_thread::sleep_for(2s);
  proxy.StopPlayout();
  const int pulls = transport.pulls.load() - before;
  std::printf("%d pulls in 2 s\n", pulls);
  EXPECT_GE(pulls, 190);
  EXPECT_LE(pulls, 210);
  return transport.pulls.load();
}

TEST(AudioPlayoutTest, PullsAHundredTimesASecondOnlyWhilePlayingWithACallback) {
  const lumeric::Environment env = lumeric::CreateEnvironment();
  auto proxy = lumeric::make_ref_counted<velmora_ffi::AdmProxy>(env);
  CountingTransport transport;
  // Playing without a callback, then a callback without playing: nothing.
  proxy->StartPlayout();
  std::this_thread::sleep_for(200ms);
  proxy->StopPlayout();
  proxy->RegisterAudioCallback(&transport);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(transport.pulls.load(), 0);

  const int pulls = PullsOverTwoSecondsOfPlay(*proxy, transport);
  EXPECT_EQ(transport.elsewhere.load(), 0);  // each on the module's own queue
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(transport.pulls.load(), pulls);
  proxy->RegisterAudioCallback(nullptr);
}

// Pulls keep to their 10 ms beat when each one takes time (here 4 ms, as a callback that mixes, or a
// loaded machine waking the queue late, would): a second still holds 100 pulls, not 100 / 1.4.
TEST(AudioPlayoutTest, KeepsAHundredPullsASecondWhenEachPullIsSlow) {
  const lumeric::Environment env = lumeric::CreateEnvironment();
  auto proxy = lumeric::make_ref_counted<velmora_ffi::AdmProxy>(env);
  CountingTransport transport;
  transport.busy_for = 4ms;
  proxy->RegisterAudioCallback(&transport);
  // 200 due; pulls 10 ms after the last with 4 ms of work each would make 143.
  PullsOverTwoSecondsOfPlay(*proxy, transport);
  proxy->RegisterAudioCallback(nullptr);
}

// Keeps the left channel of what the remote track hands on, and on which thread it came.
struct ToneSink : lumeric::AudioTrackSinkInterface {
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    std::lock_guard lock(mutex);
    ++calls;
    if (thread_name() != "SyntheticAudioD") ++elsewhere;
    if (bits != 16 || rate != 48000 || channels != 2 || frames != 480) {
      ++other_shapes;
      return;
    }
    const auto* s = static_cast<const int16_t*>(data);
    for (size_t i = 0; i < frames; ++i) left.push_back(s[2 * i]);
  }
  std::mutex mutex;
  std::vector<int16_t> left;
  int calls = 0, elsewhere = 0, other_shapes = 0;
};

using ChromiumToneTest = testing::ChromiumTest;

TEST_F(ChromiumToneTest, ChromiumsToneArrivesInTheSyntheticPulls) {
  h->call("add_transceiver", {{"pc", "chromium"}, {"source", "oscillator"}, {"oscillator", {{"frequency", 440}}},
                              {"codecs", json::array{"audio/opus"}}});
  auto offer = h->call("set_local_description", {{"pc", "chromium"}});
  auto remote = SessionDescription::parse(std::string(offer.at("sdp").as_string()), SdpType::Offer);
  ASSERT_TRUE(remote.ok()) << remote.error().to_string();
  ASSERT_TRUE(wait(ours.pc.set_remote_description(std::move(remote).value())).ok());
  auto transceivers = ours.pc.transceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  auto track = transceivers[0].receiver().track();
  ASSERT_TRUE(track && track->is_audio());
  auto* audio = dynamic_cast<lumeric::AudioTrackInterface*>(track->audio()->glue()->native().get());
  ASSERT_TRUE(audio);
  ToneSink sink;
  audio->AddSink(&sink);
  auto answer = wait(ours.pc.create_answer({}));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  const std::string answer_sdp = answer.value().to_string();
  ASSERT_TRUE(wait(ours.pc.set_local_description(std::move(answer).value())).ok());
  h->call("set_remote_description", {{"pc", "chromium"}, {"description", {{"type", "answer"}, {"sdp", answer_sdp}}}});
  wait_connected();

  std::this_thread::sleep_for(4s);
  audio->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  ASSERT_GE(sink.left.size(), 3u * 48000) << sink.calls << " pulls reached the track";
  const double peak = PeakFrequency(sink.left, sink.left.size() - 48000);
  std::printf("%d pulls reached the track; peak at %.0f Hz\n", sink.calls, peak);
  EXPECT_NEAR(peak, 440, 10);
  EXPECT_EQ(sink.elsewhere, 0);
  EXPECT_EQ(sink.other_shapes, 0);
  ours.pc.close();
}

}  // namespace
}  // namespace velmora::webrtc
