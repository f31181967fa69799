/*
 * Drives the desktop capture through a scripted backend and compares the ordered log of backend
 * calls, so that results, call order and releases are all pinned. A test puts scripted answers
 * into a state it shares with the backend, creates a capture, calls acquire with a converter, then
 * reads the log, the live object count and the error. The set-up tests follow the path from the
 * factory to a duplication; the acquire tests follow one frame from AcquireNextFrame to
 * ReleaseFrame. Answers for set-up must be in place before create, while those for a frame can be
 * added between acquisitions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/capture/desktop_capture.h"
#include "platform/capture/scripted_backend.h"

namespace velmora::platform {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using State = ScriptedBackend::State;
using Log = std::vector<std::string>;

// Expected when the factory, adapter, output or duplication call reports success but yields no
// object: there is no platform code to pass on.
CaptureError no_code() { return CaptureError{std::nullopt, {}}; }
CaptureError invalid(const char* message) { return CaptureError::invalid_arg(message); }

// The fixture and the backend share ownership of the state, so the script and the log stay within
// reach after the backend has been moved into the capture.
struct Fixture {
  std::shared_ptr<State> state = std::make_shared<State>();
  CaptureResult<DesktopCapture> create() { return DesktopCapture::create(std::make_unique<ScriptedBackend>(state)); }
  // The log lines written since `mark`.
  Log since(size_t mark) const { return Log(state->log.begin() + static_cast<long>(mark), state->log.end()); }
};

// Order matters here. IDXGIOutput1 is needed only for the duplication and goes right after it,
// while the output, adapter and factory are held until the duplication's description has been
// accepted, then released in reverse order of creation.
const Log kSetUp = {
    "CreateDXGIFactory1",
    "EnumAdapters1(0)",
    "EnumOutputs(adapter0, 0)",
    "GetDesc(output0.0)",
    "D3D11CreateDevice(adapter0)",
    "QueryInterface(output0.0, IDXGIOutput1)",
    "DuplicateOutput(output1, device)",
    "Release(output1)",
    "GetDesc(duplication)",
    "Release(output0.0)",
    "Release(adapter0)",
    "Release(factory)",
};

// Of everything set-up creates, three objects stay alive: device, context and duplication.
// release() must free them in exactly that order.
TEST(DesktopCaptureSetUp, SuccessKeepsDeviceContextAndDuplicationOnly) {
  Fixture f;
  auto capture = f.create();
  ASSERT_TRUE(capture.ok());
  EXPECT_THAT(f.state->log, ElementsAreArray(kSetUp));
  EXPECT_EQ(f.state->live_objects, 3);
  const size_t mark = f.state->log.size();
  capture.value().release();
  EXPECT_THAT(f.since(mark), ElementsAre("Release(device)", "Release(context)", "Release(duplication)"));
}

// The first adapter has no outputs and is released before the next one is requested. On the
// second, output 0 is detached and output 1 lies at 1920,0, so the attached output 2 at 0,0 is
// taken as primary, and the device is created on its adapter.
TEST(DesktopCaptureSetUp, PrimaryOutputOnALaterAdapter) {
  Fixture f;
  f.state->script.adapters = {{}, {OutputDesc{false, 0, 0}, OutputDesc{true, 1920, 0}, OutputDesc{true, 0, 0}}};
  auto capture = f.create();
  ASSERT_TRUE(capture.ok());
  const Log expected = {
      "CreateDXGIFactory1",
      "EnumAdapters1(0)",
      "EnumOutputs(adapter0, 0)",
      "Release(adapter0)",
      "EnumAdapters1(1)",
      "EnumOutputs(adapter1, 0)",
      "GetDesc(output1.0)",  // detached
      "Release(output1.0)",
      "EnumOutputs(adapter1, 1)",
      "GetDesc(output1.1)",  // at 1920,0
      "Release(output1.1)",
      "EnumOutputs(adapter1, 2)",
      "GetDesc(output1.2)",
      "D3D11CreateDevice(adapter1)",
  };
  // Compares only the 14 calls up to device creation, since the search for the output is what
  // differs from the plain set-up sequence.
  EXPECT_THAT(Log(f.state->log.begin(), f.state->log.begin() + 14), ElementsAreArray(expected));
}

// Each row breaks one step of an otherwise successful set-up. The error must match in full, no
// object may stay alive, and last_call names the last log entry that is not a release.
TEST(DesktopCaptureSetUp, EveryFailureReleasesWhatWasCreated) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend::Script&)> script;
    CaptureError error;
    const char* last_call;
  };
  // A step failing with this HRESULT. The text travels with it, so the rows also prove that the
  // platform's message reaches the caller.
  const auto fail = [](uint32_t hr) { return ScriptedBackend::ObjectStep{CaptureError::code(hr, "platform text")}; };
  // A step that reports success but hands back a null object. Set-up has to test the object as
  // well as the error, and the resulting error depends on the step: no code for the factory,
  // kPointer for IDXGIOutput1.
  const ScriptedBackend::ObjectStep null_object{std::nullopt, true};
  // The "device fails" row returns an error together with a device and a context (both flags
  // true), so it passes only if these are released in spite of the error. With no adapters the
  // search stops at index 0; with one adapter whose only output is detached it goes on to index 1
  // before giving up. The rotation rows fail after the duplication exists, so that has to be
  // released too.
  const Case cases[] = {
      {"factory fails", [&](auto& s) { s.create_factory.push_back(fail(0x80004005)); },
       CaptureError::code(0x80004005, "platform text"), "CreateDXGIFactory1"},
      {"factory missing", [&](auto& s) { s.create_factory.push_back(null_object); }, no_code(), "CreateDXGIFactory1"},
      {"adapter fails", [&](auto& s) { s.enum_adapters.push_back(fail(0x887A0001)); },
       CaptureError::code(0x887A0001, "platform text"), "EnumAdapters1(0)"},
      {"adapter missing", [&](auto& s) { s.enum_adapters.push_back(null_object); }, no_code(), "EnumAdapters1(0)"},
      {"output fails", [&](auto& s) { s.enum_outputs.push_back(fail(0x887A0001)); },
       CaptureError::code(0x887A0001, "platform text"), "EnumOutputs(adapter0, 0)"},
      {"output missing", [&](auto& s) { s.enum_outputs.push_back(null_object); }, no_code(), "EnumOutputs(adapter0, 0)"},
      {"output description fails", [&](auto& s) { s.output_desc.push_back(CaptureError::code(0x80004005)); },
       CaptureError::code(0x80004005), "GetDesc(output0.0)"},
      {"no adapters", [&](auto& s) { s.adapters.clear(); }, invalid("No primary desktop output"), "EnumAdapters1(0)"},
      {"only a detached output", [&](auto& s) { s.adapters = {{OutputDesc{false, 0, 0}}}; },
       invalid("No primary desktop output"), "EnumAdapters1(1)"},
      {"device fails",
       [&](auto& s) { s.create_device.push_back({CaptureError::code(0x887A0004), true, true}); },
       CaptureError::code(0x887A0004), "D3D11CreateDevice(adapter0)"},
      {"device missing", [&](auto& s) { s.create_device.push_back({std::nullopt, false, true}); },
       invalid("Missing D3D11 device"), "D3D11CreateDevice(adapter0)"},
      {"context missing", [&](auto& s) { s.create_device.push_back({std::nullopt, true, false}); },
       invalid("Missing D3D11 context"), "D3D11CreateDevice(adapter0)"},
      {"output1 query fails", [&](auto& s) { s.query_output1.push_back(fail(0x80004002)); },
       CaptureError::code(0x80004002, "platform text"), "QueryInterface(output0.0, IDXGIOutput1)"},
      {"output1 missing", [&](auto& s) { s.query_output1.push_back(null_object); },
       CaptureError::code(hresult::kPointer), "QueryInterface(output0.0, IDXGIOutput1)"},
      {"duplication fails", [&](auto& s) { s.duplicate_output.push_back(fail(0x887A0022)); },
       CaptureError::code(0x887A0022, "platform text"), "DuplicateOutput(output1, device)"},
      {"duplication missing", [&](auto& s) { s.duplicate_output.push_back(null_object); }, no_code(),
       "DuplicateOutput(output1, device)"},
      {"rotated by 90 degrees", [&](auto& s) { s.rotation.push_back(CaptureResult<uint32_t>::success(2)); },
       invalid("Rotated output requires an existing fallback"), "GetDesc(duplication)"},
      {"unspecified rotation", [&](auto& s) { s.rotation.push_back(CaptureResult<uint32_t>::success(0)); },
       invalid("Rotated output requires an existing fallback"), "GetDesc(duplication)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Must come before create, because set-up uses up these answers while it runs.
    c.script(f.state->script);
    auto capture = f.create();
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), c.error);
    EXPECT_EQ(f.state->live_objects, 0);
    // Nothing is tried after the failing call; only releases follow it.
    const auto last = std::find(f.state->log.rbegin(), f.state->log.rend(), std::string(c.last_call));
    // The search runs from the back, so it finds the last occurrence. The loop then walks from the
    // end of the log down to it; rfind with position 0 matches only at the start of a string, so
    // it returns 0 just for entries that begin with "Release(".
    ASSERT_NE(last, f.state->log.rend());
    for (auto it = f.state->log.rbegin(); it != last; ++it) EXPECT_EQ(it->rfind("Release(", 0), 0u) << *it;
  }
}

// Records what the converter saw.
struct Converter {
  // The tests look at dimensions, pitch and byte count here, not at pixel values.
  std::vector<MappedImage> images;
  // Read on every call, so a test can let one frame pass and make the next conversion fail.
  std::optional<CaptureError> answer;  // the converter's failure, if any
  // The returned function captures this, so the Converter must outlive each acquire that uses it.
  // The image is recorded before the answer is chosen, so a failing conversion is recorded as
  // well.
  FrameConverter fn() {
    return [this](const MappedImage& image) {
      images.push_back(image);
      return answer ? CaptureStatus::failure(*answer) : CaptureStatus::success();
    };
  }
};

// The image is copied because a staging texture is the kind the CPU can map for reading. The
// resource is dropped as soon as its texture interface is known, and the frame goes back to the
// duplication last, after the unmap and the texture's release.
const Log kFirstFrame = {
    "AcquireNextFrame(duplication, 0)",
    "QueryInterface(resource, ID3D11Texture2D)",
    "Release(resource)",
    "GetDesc(texture)",
    "CreateTexture2D(device, 64x32)",
    "CopyResource(context, staging1, texture)",
    "Map(context, staging1)",
    "Unmap(context, staging1)",
    "Release(texture)",
    "ReleaseFrame(duplication)",
};

TEST(DesktopCaptureAcquire, NewFrameThenReuseOfTheStagingTexture) {
  Fixture f;
  // Two default steps deliver two frames. With the list used up, the third acquire below meets an
  // idle desktop.
  f.state->script.acquire = {{}, {}};
  // A failure to give the frame back must neither turn the acquired frame into an error nor
  // invalidate the capture.
  f.state->script.release_frame = {CaptureError::code(0x887A0001)};  // ignored
  auto capture = f.create();
  ASSERT_TRUE(capture.ok());
  Converter conv;
  size_t mark = f.state->log.size();
  auto first = capture.value().acquire(conv.fn());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), Acquired::NewFrame);
  EXPECT_THAT(f.since(mark), ElementsAreArray(kFirstFrame));
  ASSERT_EQ(conv.images.size(), 1u);
  EXPECT_EQ(conv.images[0].width, 64u);
  EXPECT_EQ(conv.images[0].height, 32u);
  // 64 pixels of 4 bytes make a pitch of 256, and 32 such rows make 8192 bytes.
  EXPECT_EQ(conv.images[0].row_pitch, 256u);
  EXPECT_EQ(conv.images[0].bytes.size(), 256u * 32);

  mark = f.state->log.size();
  ASSERT_TRUE(capture.value().acquire(conv.fn()).ok());
  const Log second = f.since(mark);
  // The size has not changed, so the log is the first one without the CreateTexture2D entry: 9
  // calls instead of 10.
  EXPECT_EQ(std::count(second.begin(), second.end(), "CreateTexture2D(device, 64x32)"), 0);
  EXPECT_EQ(second.size(), kFirstFrame.size() - 1);
  EXPECT_FALSE(capture.value().invalidated());

  // An idle desktop: no frame, nothing else called.
  mark = f.state->log.size();
  // An idle desktop is a success carrying NoFrame, so ok() alone does not tell a caller that there
  // is an image.
  auto idle = capture.value().acquire(conv.fn());
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle.value(), Acquired::NoFrame);
  EXPECT_THAT(f.since(mark), ElementsAre("AcquireNextFrame(duplication, 0)"));

  mark = f.state->log.size();
  // After a frame the capture holds a fourth object, the staging texture, which is released after
  // the three from set-up.
  capture.value().release();
  EXPECT_THAT(f.since(mark),
              ElementsAre("Release(device)", "Release(context)", "Release(duplication)", "Release(staging1)"));
}

TEST(DesktopCaptureAcquire, NewDesktopSizeReplacesTheStagingTextureAfterCreatingIt) {
  Fixture f;
  f.state->script.acquire = {{}, {}};
  f.state->script.texture = {TextureDesc{64, 32}, TextureDesc{48, 16}};
  auto capture = f.create();
  ASSERT_TRUE(capture.ok());
  Converter conv;
  ASSERT_TRUE(capture.value().acquire(conv.fn()).ok());
  const size_t mark = f.state->log.size();
  ASSERT_TRUE(capture.value().acquire(conv.fn()).ok());
  const Log log = f.since(mark);
  // Entries 0 to 3 are the acquire, the query, the resource's release and GetDesc. Entries 4 to 6
  // show the 48x16 texture being created before staging1 is let go, and the copy going to its
  // replacement.
  EXPECT_THAT(Log(log.begin() + 4, log.begin() + 7),
              ElementsAre("CreateTexture2D(device, 48x16)", "Release(staging1)", "CopyResource(context, staging2, texture)"));
  EXPECT_EQ(conv.images.back().width, 48u);
}

// Each case runs after one good frame (so a staging texture exists) and lists the calls of the failing
// acquisition; a failure ends with the staging texture released and the capture invalidated.
TEST(DesktopCaptureAcquire, CleanUpOfEveryBranch) {
  using Script = ScriptedBackend::Script;
  using AcquireStep = ScriptedBackend::AcquireStep;
  struct Case {
    const char* name;
    // Takes the converter too, since one row fails in the conversion and not in the backend.
    std::function<void(Script&, Converter&)> script;
    std::optional<CaptureError> error;  // absent: no frame, not a failure
    // The complete log of the acquisition, clean-up included, so an extra or missing release fails
    // the row.
    Log calls;
  };
  const std::string acquire = "AcquireNextFrame(duplication, 0)";
  const std::string query = "QueryInterface(resource, ID3D11Texture2D)";
  const std::string copy = "CopyResource(context, staging1, texture)";
  const std::string map = "Map(context, staging1)";
  const std::string unmap = "Unmap(context, staging1)";
  // The common ending of failures that occur while the texture is held: the texture, then the
  // frame, then the staging texture left from the good frame.
  const Log tail = {"Release(texture)", "ReleaseFrame(duplication)", "Release(staging1)"};
  const auto with_tail = [&](Log head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A failed AcquireNextFrame holds no frame, so the first two rows have no ReleaseFrame, yet a
  // resource that came with the error is still released. A time-out counts as no frame and keeps
  // staging1, whereas lost access ends the capture. The pointer-only row did acquire a frame, so
  // it must be given back although nothing is converted.
  const Case cases[] = {
      {"wait time-out with a resource",
       [](Script& s, Converter&) { s.acquire.push_back(AcquireStep{CaptureError::code(hresult::kWaitTimeout), 0, true}); },
       std::nullopt, {acquire, "Release(resource)"}},
      {"access lost",
       [](Script& s, Converter&) { s.acquire.push_back(AcquireStep{CaptureError::code(hresult::kAccessLost), 0, true}); },
       CaptureError::code(hresult::kAccessLost), {acquire, "Release(resource)", "Release(staging1)"}},
      {"pointer-only update",
       [](Script& s, Converter&) { s.acquire.push_back(AcquireStep{std::nullopt, 0, true}); },
       std::nullopt, {acquire, "ReleaseFrame(duplication)", "Release(resource)"}},
      {"no resource", [](Script& s, Converter&) { s.acquire.push_back(AcquireStep{std::nullopt, 5, false}); },
       invalid("Missing frame resource"), {acquire, "ReleaseFrame(duplication)", "Release(staging1)"}},
      {"texture query fails",
       [](Script& s, Converter&) {
         // No texture was obtained, so there is none to release, and the row spells out its calls
         // instead of using the shared tail.
         s.acquire.push_back({});
         s.query_texture.push_back({CaptureError::code(0x80004002)});
       },
       CaptureError::code(0x80004002), {acquire, query, "Release(resource)", "ReleaseFrame(duplication)", "Release(staging1)"}},
      {"texture missing",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // Success without an object becomes kPointer, as with the missing IDXGIOutput1 in set-up.
         s.query_texture.push_back({std::nullopt, true});
       },
       CaptureError::code(hresult::kPointer),
       {acquire, query, "Release(resource)", "ReleaseFrame(duplication)", "Release(staging1)"}},
      {"not BGRA",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // Only the fifth field, the format, differs from an accepted texture. The description is
         // checked straight after GetDesc, so nothing is created or copied for an unsupported one.
         s.texture.push_back(TextureDesc{64, 32, 1, 1, 28, 1});
       },
       invalid("Unsupported frame texture"), with_tail({acquire, query, "Release(resource)", "GetDesc(texture)"})},
      {"two mip levels",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         s.texture.push_back(TextureDesc{64, 32, 2, 1, kFormatB8G8R8A8Unorm, 1});
       },
       invalid("Unsupported frame texture"), with_tail({acquire, query, "Release(resource)", "GetDesc(texture)"})},
      {"multisampled",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         s.texture.push_back(TextureDesc{64, 32, 1, 1, kFormatB8G8R8A8Unorm, 4});
       },
       invalid("Unsupported frame texture"), with_tail({acquire, query, "Release(resource)", "GetDesc(texture)"})},
      {"empty texture",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // One zero dimension is enough to make the frame empty.
         s.texture.push_back(TextureDesc{0, 32});
       },
       invalid("Empty frame"), with_tail({acquire, query, "Release(resource)", "GetDesc(texture)"})},
      {"staging texture of a new size fails",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // The size must differ from 64x32, or staging1 would be reused and the scripted failure
         // never reached. staging1 survives the failed creation and is released only at the end of
         // the tail.
         s.texture.push_back(TextureDesc{32, 16});
         s.create_staging.push_back({CaptureError::code(0x8007000E)});
       },
       CaptureError::code(0x8007000E),
       with_tail({acquire, query, "Release(resource)", "GetDesc(texture)", "CreateTexture2D(device, 32x16)"})},
      {"staging texture missing",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         s.texture.push_back(TextureDesc{32, 16});
         // The new texture is checked for null before the old one is given up, so staging1 again
         // goes last.
         s.create_staging.push_back({std::nullopt, true});
       },
       invalid("Missing staging texture"),
       with_tail({acquire, query, "Release(resource)", "GetDesc(texture)", "CreateTexture2D(device, 32x16)"})},
      {"map fails",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // A failed Map leaves nothing mapped, so this row has no Unmap. The rows after it fail
         // once Map has succeeded, and each of them must unmap.
         s.map.push_back({CaptureError::code(0x887A0005)});
       },
       CaptureError::code(0x887A0005), with_tail({acquire, query, "Release(resource)", "GetDesc(texture)", copy, map})},
      {"null frame pointer",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         s.map.push_back({std::nullopt, true});
       },
       invalid("Null frame pointer"),
       with_tail({acquire, query, "Release(resource)", "GetDesc(texture)", copy, map, unmap})},
      {"mapped pitch too short",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // A row of 64 pixels at 4 bytes needs 256 bytes, so 255 is one short.
         s.map.push_back({std::nullopt, false, 255});
       },
       invalid("Short row pitch"), with_tail({acquire, query, "Release(resource)", "GetDesc(texture)", copy, map, unmap})},
      {"mapped size overflow",
       [](Script& s, Converter&) {
         s.acquire.push_back({});
         // 2147483649 rows at a pitch of 4294967295 come to 2^63 + 2^31 - 1 bytes. That still fits
         // an unsigned 64-bit integer but exceeds the largest signed one, so a check for unsigned
         // wrap-around alone would miss it. A width of 1 needs only 4 bytes per row, which keeps
         // the pitch check from failing first. The new size also replaces staging1 with staging2,
         // so the shared tail does not apply.
         s.texture.push_back(TextureDesc{1, 0x80000001u});
         s.map.push_back({std::nullopt, false, 0xFFFFFFFFu});
       },
       invalid("Mapped frame size overflow"),
       {acquire, query, "Release(resource)", "GetDesc(texture)", "CreateTexture2D(device, 1x2147483649)",
        "Release(staging1)", "CopyResource(context, staging2, texture)", "Map(context, staging2)",
        "Unmap(context, staging2)", "Release(texture)", "ReleaseFrame(duplication)", "Release(staging2)"}},
      {"conversion fails",
       [](Script& s, Converter& c) {
         s.acquire.push_back({});
         // The converter's own error has to come back unchanged, with the texture unmapped and
         // released as for a backend failure.
         c.answer = CaptureError::code(hresult::kInvalidArg);
       },
       CaptureError::code(hresult::kInvalidArg),
       with_tail({acquire, query, "Release(resource)", "GetDesc(texture)", copy, map, unmap})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Just one default step, for the good frame that creates staging1.
    f.state->script.acquire.push_back({});
    auto capture = f.create();
    ASSERT_TRUE(capture.ok());
    Converter conv;
    ASSERT_TRUE(capture.value().acquire(conv.fn()).ok());
    // Applied only after the good frame, which would otherwise use up the row's answers itself.
    c.script(f.state->script, conv);
    const size_t mark = f.state->log.size();
    auto result = capture.value().acquire(conv.fn());
    EXPECT_THAT(f.since(mark), ElementsAreArray(c.calls));
    // Rows without an error must leave the capture usable, which is why their call lists contain
    // no Release(staging1).
    if (!c.error) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), Acquired::NoFrame);
      EXPECT_FALSE(capture.value().invalidated());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_TRUE(capture.value().invalidated());
    // Invalidation frees the staging texture only; the three set-up objects stay with the capture.
    EXPECT_EQ(f.state->live_objects, 3);  // device, context, duplication
    // Invalidated for good: the next request calls nothing.
    const size_t after = f.state->log.size();
    // Offers a good frame, so that the refusal can come only from the capture's own invalidated
    // state and not from an idle backend.
    f.state->script.acquire.push_back({});
    auto again = capture.value().acquire(conv.fn());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), invalid("Capture instance invalidated"));
    EXPECT_EQ(f.state->log.size(), after);
  }
}

}  // namespace
}  // namespace velmora::platform
