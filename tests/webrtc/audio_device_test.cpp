// The factory's audio device: the proxy's answers without and with a platform module, what it sends
// to which module, and the synthetic module's 10 ms pulls, run on a task queue whose time the test
// moves by hand.
#include "webrtc/glue/audio_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumeric_log_capture.h"

namespace velmora_ffi {
namespace {

using Adm = lumeric::AudioDeviceModule;
using lumeric::scoped_refptr;

// Task queues that run only when the test moves the clock, in due order; a deleted queue's tasks
// never run. They are the environment's clock too.
class ManualTaskQueues : public lumeric::TaskQueueFactory, public lumeric::Clock {
 public:
  // Both clocks answer the same counter, which starts at 0 and moves only inside Advance, so the
  // times a test sees are exact.
  int64_t TimeInMicroseconds() const override { return now_us; }
  int64_t WallTimeInMicroseconds() const override { return now_us; }

  // A queue is only a handle: its tasks sit in the owner's single map under this id, so tasks of
  // all queues run in one common time order.
  class Queue : public lumeric::TaskQueueBase {
   public:
    Queue(const ManualTaskQueues* owner, int id) : owner_(owner), id_(id) {}
    ~Queue() override { owner_->Drop(id_); }
    // Zero delay still goes through the map, so a posted task does not run inside the post. It
    // waits for the next Advance, and a step of zero is enough to run it.
    void PostTask(std::function<void()> task) override { PostDelayedTask(std::move(task), {}); }
    void PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) override {
      owner_->Add(id_, std::move(task), delay);
    }

   private:
    // A raw pointer that the destructor uses as well, so the factory must outlive every queue it
    // hands out.
    const ManualTaskQueues* owner_;
    const int id_;
  };

  // The interface makes this const, hence the mutable members below. Ids count up from 1 and are
  // not reused, so a queue made after another's deletion cannot take over its tasks.
  std::unique_ptr<lumeric::TaskQueueBase> CreateTaskQueue(std::string_view name, lumeric::TaskQueuePriority) const override {
    names.emplace_back(name);
    live.insert(++last_id);
    return std::make_unique<Queue>(this, last_id);
  }

  // Runs every task due up to now + `step`, each at its own time.
  void Advance(std::chrono::microseconds step) const {
    const int64_t until = now_us + step.count();
    // The first entry is read afresh on each pass, so a task that posts its successor has it run
    // in the same call if it is due by `until`. A 10 ms repeating task therefore runs 100 times in
    // one step of a second.
    while (!tasks.empty() && tasks.begin()->first.first <= until) {
      // The entry leaves the map before its task runs. The task may then post, or delete its own
      // queue and so trigger Drop, without destroying the function being executed.
      auto node = tasks.extract(tasks.begin());
      // The clock moves to the task's due time before the call, so a delay posted from inside the
      // task counts from that time and not from the end of the step.
      now_us = node.key().first;
      node.mapped().second();
    }
    // The full step is taken even when nothing was due or the last task came earlier, so steps add
    // up exactly.
    now_us = until;
  }

  // One entry per queue ever created. Deletion does not shorten it, so its size counts creations
  // while `live` holds the queues that still exist.
  mutable std::vector<std::string> names;
  mutable std::set<int> live;
  mutable int64_t now_us = 0;

 private:
  void Add(int id, std::function<void()> task, std::chrono::microseconds delay) const {
    // Drop takes the id out first, so a post for a queue that is going away is discarded and
    // cannot leave an entry behind.
    if (!live.count(id)) return;
    // The key is due time, then post order. Two tasks posted at time 0 without delay get (0, 1)
    // and (0, 2) and run in that order; without the sequence number their keys would collide and
    // emplace would lose the second.
    tasks.emplace(std::make_pair(now_us + delay.count(), ++sequence), std::make_pair(id, std::move(task)));
  }
  void Drop(int id) const {
    live.erase(id);
    // The map is ordered by time, not by queue, so the whole of it is searched for this id.
    std::erase_if(tasks, [id](const auto& t) { return t.second.first == id; });
  }

  mutable int last_id = 0;
  mutable uint64_t sequence = 0;
  mutable std::map<std::pair<int64_t, uint64_t>, std::pair<int, std::function<void()>>> tasks;
};

// Records each pull and fills the whole buffer it was given.
struct RecordingTransport : lumeric::AudioTransport {
  // One call's arguments as they came in. The `_before` fields hold what the caller had put in the
  // output parameters, which shows whether it resets them for each pull.
  struct Pull {
    size_t frames, bytes_per_frame, channels;
    uint32_t rate;
    void* buffer;
    size_t frames_out_before;
    int64_t elapsed_before, ntp_before;
    int64_t at_us;
  };
  // Without a clock each pull is recorded at time 0.
  explicit RecordingTransport(const ManualTaskQueues* clock = nullptr) : clock(clock) {}
  int32_t NeedMorePlayData(size_t n_samples, size_t n_bytes_per_sample, size_t n_channels, uint32_t samples_per_sec,
                           void* audio_samples, size_t& n_samples_out, int64_t* elapsed_time_ms,
                           int64_t* ntp_time_ms) override {
    // This must come before the writes below, which overwrite the three output values being
    // recorded.
    pulls.push_back({n_samples, n_bytes_per_sample, n_channels, samples_per_sec, audio_samples, n_samples_out,
                     *elapsed_time_ms, *ntp_time_ms, clock ? clock->now_us : 0});
    // Read before the fill, so from the second pull on it shows whether the caller hands back the
    // earlier bytes or a cleared buffer. Only the latest pull's value is kept.
    first_byte_before = *static_cast<uint8_t*>(audio_samples);
    // The byte count per sample already covers all channels: 480 frames of 4 bytes make 1920
    // bytes. Multiplying by the channel count too would write past that.
    std::memset(audio_samples, 0x5a, n_samples * n_bytes_per_sample);
    n_samples_out = n_samples;
    *elapsed_time_ms = *ntp_time_ms = 7;
    return 0;
  }
  const ManualTaskQueues* clock;
  std::vector<Pull> pulls;
  // -1 cannot be a byte, so it means that no pull has come yet.
  int first_byte_before = -1;
};

// A platform module whose answers differ from every default, counting what reaches it. It borrows the
// synthetic module's complete set of operations and overrides the ones the tests look at.
class FakePlatformModule : public SyntheticAudioDevice {
 public:
  // The base gets the environment, but the overrides of Init and RegisterAudioCallback do not call
  // it, so this module starts no task queue and makes no pulls of its own.
  FakePlatformModule(const lumeric::Environment& env, int32_t init_result) : SyntheticAudioDevice(env), init_result_(init_result) {}
  // The comma form used in these overrides does the write or the count first and returns the last
  // operand, here 0 for success.
  int32_t ActiveAudioLayer(AudioLayer* layer) const override { return *layer = kLinuxPulseAudio, 0; }
  int32_t RegisterAudioCallback(lumeric::AudioTransport* t) override { return ++calls["RegisterAudioCallback"], transport = t, 0; }
  int32_t Init() override { return ++calls["Init"], init_result_; }
  // Read at call time, so a test can make termination fail after the proxy has been built.
  int32_t Terminate() override { return ++calls["Terminate"], terminate_result; }
  // Set by the test alone and not by Init or Terminate, so that the proxy's answer can be traced
  // to one module or the other.
  bool Initialized() const override { return initialized; }
  int16_t PlayoutDevices() override { return 3; }
  int16_t RecordingDevices() override { return 2; }
  int32_t PlayoutDeviceName(uint16_t, char name[kAdmMaxDeviceNameSize], char[kAdmMaxGuidSize]) override {
    std::strcpy(name, "speakers");
    return 0;
  }
  // Only index 1 succeeds. The failure is -5 and not -1, so a proxy that replaced the code with
  // its own default would be noticed.
  int32_t SetPlayoutDevice(uint16_t index) override { return index == 1 ? 0 : -5; }
  // This answer and the next are the reverse of the proxy's defaults, which are true for playout
  // and false for recording.
  int32_t PlayoutIsAvailable(bool* a) override { return *a = false, 0; }
  int32_t RecordingIsAvailable(bool* a) override { return *a = true, 0; }
  int32_t InitPlayout() override { return ++calls["InitPlayout"], 0; }
  int32_t StartPlayout() override { return ++calls["StartPlayout"], 0; }
  int32_t StopPlayout() override { return ++calls["StopPlayout"], 0; }
  int32_t InitRecording() override { return ++calls["InitRecording"], 0; }
  int32_t StartRecording() override { return ++calls["StartRecording"], 0; }
  int32_t StopRecording() override { return ++calls["StopRecording"], 0; }
  bool SpeakerIsInitialized() const override { return false; }
  bool BuiltInAECIsAvailable() const override { return true; }
  int32_t SetSpeakerVolume(uint32_t) override { return -7; }
  int32_t SpeakerVolume(uint32_t* v) const override { return *v = 42, 0; }
  int32_t StereoRecording(bool* e) const override { return *e = true, 0; }
  int32_t EnableBuiltInNS(bool) override { return 0; }

  // An operation that was not called has no key, so comparing the whole map also proves what did
  // not arrive. Reading with [] adds a zero entry, so such reads belong after the comparison.
  std::map<std::string, int> calls;
  lumeric::AudioTransport* transport = nullptr;
  int32_t terminate_result = 0;
  bool initialized = false;

 private:
  const int32_t init_result_;
};

class AudioDeviceTest : public ::testing::Test {
 protected:
  AdmProxy::PlatformModuleFactory none() {
    return [](const lumeric::Environment&) { return scoped_refptr<Adm>(); };
  }
  // Each call of the returned factory builds a new module and stores it in `platform`. That extra
  // reference lets a test inspect the module after the proxy has let go of it.
  AdmProxy::PlatformModuleFactory fake(int32_t init_result = 0) {
    return [this, init_result](const lumeric::Environment& e) {
      platform = lumeric::make_ref_counted<FakePlatformModule>(e, init_result);
      return scoped_refptr<Adm>(platform);
    };
  }

  // Declared before `env`, and so destroyed after it, because the environment takes the queue
  // factory as a raw pointer.
  std::shared_ptr<ManualTaskQueues> queues = std::make_shared<ManualTaskQueues>();
  lumeric::Environment env{std::make_shared<lumeric::EmptyFieldTrials>(), queues.get(), queues};
  scoped_refptr<FakePlatformModule> platform;
  velmora::testing::LumericLogCapture log;
};

// Every answer that has a default, without a platform module.
struct Answer {
  const char* operation;
  // Every answer is reduced to an int, so return codes, counts and flags fit in one table.
  std::function<int(Adm&)> call;
  int expected;
};

std::vector<Answer> DefaultAnswers() {
  // Static because the lambdas below use these without capturing them, and run after this function
  // has returned.
  static char name[Adm::kAdmMaxDeviceNameSize], guid[Adm::kAdmMaxGuidSize];
  static uint32_t u;
  static bool b;
  // Flag answers: the flag is first set to the opposite, so that only a real write passes.
  auto flag = [](bool want, auto op) {
    // Captured by value, since the lambda outlives the call to `flag`. For want = true, f starts
    // false; the answer is 1 only if the operation returns 0 and has set f to true.
    return [want, op](Adm& m) {
      bool f = !want;
      return op(m, &f) == 0 && f == want ? 1 : 0;
    };
  };
  // Rows that join two calls answer code * 10 + flag, so the expected 0 needs both to be zero:
  // code 0 with the flag set gives 1, code -1 with it clear gives -10. The rows run in order on
  // one proxy, so earlier rows may change its state.
  return {
      {"PlayoutDevices", [](Adm& m) { return m.PlayoutDevices(); }, 0},
      {"RecordingDevices", [](Adm& m) { return m.RecordingDevices(); }, 0},
      {"PlayoutDeviceName", [](Adm& m) { return m.PlayoutDeviceName(0, name, guid); }, -1},
      {"RecordingDeviceName", [](Adm& m) { return m.RecordingDeviceName(0, name, guid); }, -1},
      {"SetPlayoutDevice(index)", [](Adm& m) { return m.SetPlayoutDevice(uint16_t{2}); }, 0},
      {"SetPlayoutDevice(type)", [](Adm& m) { return m.SetPlayoutDevice(Adm::kDefaultDevice); }, 0},
      {"SetRecordingDevice(index)", [](Adm& m) { return m.SetRecordingDevice(uint16_t{2}); }, 0},
      {"SetRecordingDevice(type)", [](Adm& m) { return m.SetRecordingDevice(Adm::kDefaultCommunicationDevice); }, 0},
      {"InitSpeaker", [](Adm& m) { return m.InitSpeaker(); }, 0},
      {"InitMicrophone", [](Adm& m) { return m.InitMicrophone(); }, 0},
      {"SetStereoPlayout", [](Adm& m) { return m.SetStereoPlayout(true); }, 0},
      {"SetStereoRecording", [](Adm& m) { return m.SetStereoRecording(true); }, 0},
      {"SetObserver", [](Adm& m) { return m.SetObserver(nullptr); }, 0},
      {"SetSpeakerVolume", [](Adm& m) { return m.SetSpeakerVolume(5); }, -1},
      {"SpeakerVolume", [](Adm& m) { return m.SpeakerVolume(&u); }, -1},
      {"MaxSpeakerVolume", [](Adm& m) { return m.MaxSpeakerVolume(&u); }, -1},
      {"MinSpeakerVolume", [](Adm& m) { return m.MinSpeakerVolume(&u); }, -1},
      {"SetMicrophoneVolume", [](Adm& m) { return m.SetMicrophoneVolume(5); }, -1},
      {"MicrophoneVolume", [](Adm& m) { return m.MicrophoneVolume(&u); }, -1},
      {"MaxMicrophoneVolume", [](Adm& m) { return m.MaxMicrophoneVolume(&u); }, -1},
      {"MinMicrophoneVolume", [](Adm& m) { return m.MinMicrophoneVolume(&u); }, -1},
      {"SetSpeakerMute", [](Adm& m) { return m.SetSpeakerMute(true); }, -1},
      {"SpeakerMute", [](Adm& m) { return m.SpeakerMute(&b); }, -1},
      {"SetMicrophoneMute", [](Adm& m) { return m.SetMicrophoneMute(true); }, -1},
      {"MicrophoneMute", [](Adm& m) { return m.MicrophoneMute(&b); }, -1},
      {"EnableBuiltInAEC", [](Adm& m) { return m.EnableBuiltInAEC(true); }, -1},
      {"EnableBuiltInAGC", [](Adm& m) { return m.EnableBuiltInAGC(true); }, -1},
      {"EnableBuiltInNS", [](Adm& m) { return m.EnableBuiltInNS(true); }, -1},
      {"MicrophoneIsInitialized", [](Adm& m) { return int(m.MicrophoneIsInitialized()); }, 0},
      {"BuiltInAECIsAvailable", [](Adm& m) { return int(m.BuiltInAECIsAvailable()); }, 0},
      {"BuiltInAGCIsAvailable", [](Adm& m) { return int(m.BuiltInAGCIsAvailable()); }, 0},
      {"BuiltInNSIsAvailable", [](Adm& m) { return int(m.BuiltInNSIsAvailable()); }, 0},
      {"SpeakerIsInitialized", [](Adm& m) { return int(m.SpeakerIsInitialized()); }, 1},
      {"PlayoutIsAvailable", flag(true, [](Adm& m, bool* f) { return m.PlayoutIsAvailable(f); }), 1},
      {"StereoPlayoutIsAvailable", flag(true, [](Adm& m, bool* f) { return m.StereoPlayoutIsAvailable(f); }), 1},
      {"StereoPlayout", flag(true, [](Adm& m, bool* f) { return m.StereoPlayout(f); }), 1},
      {"RecordingIsAvailable", flag(false, [](Adm& m, bool* f) { return m.RecordingIsAvailable(f); }), 1},
      {"SpeakerVolumeIsAvailable", flag(false, [](Adm& m, bool* f) { return m.SpeakerVolumeIsAvailable(f); }), 1},
      {"MicrophoneVolumeIsAvailable", flag(false, [](Adm& m, bool* f) { return m.MicrophoneVolumeIsAvailable(f); }), 1},
      {"SpeakerMuteIsAvailable", flag(false, [](Adm& m, bool* f) { return m.SpeakerMuteIsAvailable(f); }), 1},
      {"MicrophoneMuteIsAvailable", flag(false, [](Adm& m, bool* f) { return m.MicrophoneMuteIsAvailable(f); }), 1},
      {"StereoRecordingIsAvailable", flag(false, [](Adm& m, bool* f) { return m.StereoRecordingIsAvailable(f); }), 1},
      {"StereoRecording", flag(false, [](Adm& m, bool* f) { return m.StereoRecording(f); }), 1},
      {"ActiveAudioLayer", [](Adm& m) {
         // A failed call answers -100, which keeps an error apart from a layer number.
         Adm::AudioLayer layer = Adm::kLinuxAlsaAudio;
         return m.ActiveAudioLayer(&layer) == 0 ? static_cast<int>(layer) : -100;
       }, 10},
      {"Initialized", [](Adm& m) { return int(m.Initialized()); }, 1},
      {"PlayoutIsInitialized after InitPlayout", [](Adm& m) { return m.InitPlayout() * 10 + int(m.PlayoutIsInitialized()); }, 0},
      {"StartRecording, Recording", [](Adm& m) { return m.StartRecording() * 10 + int(m.Recording()); }, 0},
      {"InitRecording, RecordingIsInitialized", [](Adm& m) { return m.InitRecording() * 10 + int(m.RecordingIsInitialized()); }, 0},
      {"GetPlayoutUnderrunCount", [](Adm& m) { return m.GetPlayoutUnderrunCount(); }, -1},
      {"GetPlayoutDevice", [](Adm& m) { return m.GetPlayoutDevice(); }, -1},
      {"GetRecordingDevice", [](Adm& m) { return m.GetRecordingDevice(); }, -1},
      {"SetAudioDeviceSink", [](Adm& m) { return int(m.SetAudioDeviceSink(nullptr)); }, 1},
  };
}

TEST_F(AudioDeviceTest, WithoutAPlatformModuleEveryQuestionHasItsDefault) {
  struct Missing {
    // A function that makes the factory, so that each case builds its own inside the loop.
    std::function<AdmProxy::PlatformModuleFactory()> make;
    const char* error;
  };
  // The two ways to end up without a platform module: the factory returns none, or the module it
  // returns fails to initialise. Both must give the same answers and differ only in the logged
  // error.
  for (const Missing& m : {Missing{[this] { return none(); }, "AdmProxy: CreateAudioDeviceModule returned nullptr"},
                           Missing{[this] { return fake(-3); }, "AdmProxy: Platform ADM Init() failed with error=-3"}}) {
    // Otherwise the second case would find the first one's error in the log as well.
    log.Clear();
    auto proxy = lumeric::make_ref_counted<AdmProxy>(env, m.make());
    EXPECT_EQ(log.Texts(lumeric::LS_ERROR), std::vector<std::string>{m.error});
    EXPECT_FALSE(proxy->has_platform_module()) << m.error;
    for (const Answer& a : DefaultAnswers()) EXPECT_EQ(a.call(*proxy), a.expected) << a.operation << " / " << m.error;
  }
  // The platform module that failed was released, and was never asked anything after Init.
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->calls, (std::map<std::string, int>{{"Init", 1}}));
}

TEST_F(AudioDeviceTest, ThePlatformModuleAnswersQuestionsButNeverPlaysOrRecords) {
  auto proxy = lumeric::make_ref_counted<AdmProxy>(env, fake());
  ASSERT_TRUE(proxy->has_platform_module());
  EXPECT_EQ(log.Problems(), 0);
  Adm::AudioLayer layer = Adm::kDummyAudio;
  EXPECT_EQ(proxy->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, Adm::kLinuxPulseAudio);
  EXPECT_EQ(proxy->PlayoutDevices(), 3);
  EXPECT_EQ(proxy->RecordingDevices(), 2);
  char name[Adm::kAdmMaxDeviceNameSize] = {}, guid[Adm::kAdmMaxGuidSize] = {};
  EXPECT_EQ(proxy->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(name, "speakers");
  EXPECT_EQ(proxy->SetPlayoutDevice(uint16_t{1}), 0);
  EXPECT_EQ(proxy->SetPlayoutDevice(uint16_t{4}), -5);  // a failure goes back unchanged
  EXPECT_EQ(proxy->SetSpeakerVolume(3), -7);
  uint32_t volume = 0;
  EXPECT_EQ(proxy->SpeakerVolume(&volume), 0);
  EXPECT_EQ(volume, 42u);
  // It starts true, so the false below must have been written, and that false in turn makes the
  // next call's true a real write.
  bool flag = true;
  EXPECT_EQ(proxy->PlayoutIsAvailable(&flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(proxy->RecordingIsAvailable(&flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(proxy->StereoRecording(&flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(proxy->SpeakerIsInitialized());
  EXPECT_TRUE(proxy->BuiltInAECIsAvailable());
  EXPECT_EQ(proxy->EnableBuiltInNS(true), 0);

  // Playout and recording: the synthetic module plays, nothing records, the platform module only
  // hears the stop.
  RecordingTransport transport;
  // The callback goes to both modules. The clock stands still in this test, so the synthetic
  // module reports that it is playing without making a pull.
  EXPECT_EQ(proxy->RegisterAudioCallback(&transport), 0);
  EXPECT_EQ(platform->transport, &transport);
  // This does not reach the platform module, whose one Init came from the proxy's constructor; the
  // count below stays at 1.
  EXPECT_EQ(proxy->Init(), 0);
  EXPECT_EQ(proxy->InitPlayout(), 0);
  EXPECT_FALSE(proxy->PlayoutIsInitialized());
  EXPECT_EQ(proxy->StartPlayout(), 0);
  EXPECT_TRUE(proxy->Playing());
  EXPECT_EQ(proxy->InitRecording(), 0);
  EXPECT_EQ(proxy->StartRecording(), 0);
  EXPECT_FALSE(proxy->Recording());
  EXPECT_FALSE(proxy->RecordingIsInitialized());
  EXPECT_EQ(proxy->StopRecording(), 0);
  uint16_t delay = 77;
  EXPECT_EQ(proxy->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 77);  // not written
  EXPECT_EQ(proxy->StopPlayout(), 0);
  EXPECT_FALSE(proxy->Playing());
  // The missing keys carry the proof: InitPlayout, StartPlayout and the three recording operations
  // did not get through, although the proxy answered 0 to each.
  EXPECT_EQ(platform->calls, (std::map<std::string, int>{{"Init", 1}, {"RegisterAudioCallback", 1}, {"StopPlayout", 1}}));

  // Initialized when either module is; Terminate reaches both and answers the first failure.
  EXPECT_TRUE(proxy->Initialized());
  platform->terminate_result = -9;
  EXPECT_EQ(proxy->Terminate(), -9);
  EXPECT_FALSE(proxy->Initialized());
  // The synthetic module is terminated by now, so the next true can only come from the platform
  // module.
  platform->initialized = true;
  EXPECT_TRUE(proxy->Initialized());
  EXPECT_EQ(platform->calls["Terminate"], 1);
  proxy = nullptr;  // terminates both again
  EXPECT_EQ(platform->calls["Terminate"], 2);
  EXPECT_EQ(log.Texts(lumeric::LS_VERBOSE).back(), "AdmProxy::~AdmProxy()");
}

TEST_F(AudioDeviceTest, TheSyntheticModulePullsTenMillisecondsEveryTenMillisecondsWhilePlaying) {
  auto proxy = lumeric::make_ref_counted<AdmProxy>(env, none());
  EXPECT_EQ(queues->names, std::vector<std::string>{"SyntheticAudioDevice"});
  RecordingTransport transport(queues.get());
  // Neither playing nor a callback, then a callback but not playing, then playing without a callback.
  queues->Advance(std::chrono::milliseconds(100));
  proxy->RegisterAudioCallback(&transport);
  queues->Advance(std::chrono::milliseconds(100));
  // Taken away before playout starts, so that the third 100 ms have the playing flag but no
  // callback.
  proxy->RegisterAudioCallback(nullptr);
  proxy->StartPlayout();
  queues->Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(transport.pulls.empty());

  proxy->RegisterAudioCallback(&transport);
  // The clock stands at 300 ms and that run is already over, so the pulls fall at 310, 320 and so
  // on to 1300 ms. The last counts because Advance includes its end time, which makes 100.
  queues->Advance(std::chrono::seconds(1));
  ASSERT_EQ(transport.pulls.size(), 100u);
  EXPECT_EQ(transport.first_byte_before, 0x5a);  // what the library wrote is kept nowhere else
  for (size_t i = 0; i < transport.pulls.size(); ++i) {
    const auto& p = transport.pulls[i];
    EXPECT_EQ(p.at_us, 310'000 + 10'000 * static_cast<int64_t>(i));
    // 10 ms at 48000 Hz is 480 frames, and two 16-bit channels take 4 bytes a frame.
    EXPECT_EQ(p.frames, 480u);
    EXPECT_EQ(p.bytes_per_frame, 4u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(p.rate, 48000u);
    EXPECT_EQ(p.buffer, transport.pulls[0].buffer);  // one buffer serves every pull
    // The transport left 480, 7 and 7 in these outputs after the pull before, so 0, -1 and -1 show
    // that the module resets them each time.
    EXPECT_EQ(p.frames_out_before, 0u);
    EXPECT_EQ(p.elapsed_before, -1);
    EXPECT_EQ(p.ntp_before, -1);
  }
  // Stopped: no pull from the next run on.
  proxy->StopPlayout();
  queues->Advance(std::chrono::seconds(1));
  EXPECT_EQ(transport.pulls.size(), 100u);
  EXPECT_FALSE(proxy->Playing());
  proxy->StartPlayout();
  // From 2300 ms on, the runs at 2310, 2320, 2330, 2340 and 2350 ms pull: five more.
  queues->Advance(std::chrono::milliseconds(50));
  EXPECT_EQ(transport.pulls.size(), 105u);

  // Terminated, the queue is gone and nothing is pulled; the playing flag stays.
  EXPECT_EQ(proxy->Terminate(), 0);
  EXPECT_TRUE(queues->live.empty());
  EXPECT_FALSE(proxy->Initialized());
  EXPECT_TRUE(proxy->Playing());
  queues->Advance(std::chrono::seconds(1));
  EXPECT_EQ(transport.pulls.size(), 105u);
  // The transport is declared after the proxy and so is destroyed before it; unregistering keeps
  // the proxy from holding a dangling pointer.
  proxy->RegisterAudioCallback(nullptr);
}

TEST_F(AudioDeviceTest, ANewInitResumesThePullsAtOnce) {
  auto device = lumeric::make_ref_counted<SyntheticAudioDevice>(env);
  EXPECT_FALSE(device->Initialized());
  RecordingTransport transport(queues.get());
  device->RegisterAudioCallback(&transport);
  // Playing and the callback are both remembered without a queue, so Init alone is enough to start
  // the pulls.
  device->StartPlayout();
  queues->Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(transport.pulls.empty());  // no queue before Init
  EXPECT_EQ(device->Init(), 0);
  EXPECT_EQ(device->Init(), 0);  // a second Init does nothing
  EXPECT_EQ(queues->names.size(), 1u);
  // Init came at 100 ms and its first run is due at once, so pulls fall at 100, 110 and so on to
  // 190 ms: ten by 195 ms. A first run one period later would give nine.
  queues->Advance(std::chrono::milliseconds(95));
  EXPECT_EQ(transport.pulls.size(), 10u);
  EXPECT_EQ(device->Terminate(), 0);
  EXPECT_EQ(device->Terminate(), 0);
  queues->Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(transport.pulls.size(), 10u);
  EXPECT_EQ(device->Init(), 0);
  EXPECT_EQ(queues->names, (std::vector<std::string>{"SyntheticAudioDevice", "SyntheticAudioDevice"}));
  // A zero step runs only what is due now. The clock is at 295 ms (100 + 95 + 100), and the new
  // queue pulls right there instead of keeping to the old queue's beat, which would have given
  // 300.
  queues->Advance({});
  ASSERT_EQ(transport.pulls.size(), 11u);
  EXPECT_EQ(transport.pulls.back().at_us, 295'000);
  // Destroyed while initialised: the queue goes with it.
  device = nullptr;
  EXPECT_TRUE(queues->live.empty());
}

}  // namespace
}  // namespace velmora_ffi
