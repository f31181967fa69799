// Text forms of every printed record, filled at random: the compact form is one line and is what the
// alternate form folds back to, and a refused write at any point ends the form at once.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/text/text_forms.h"
#include "response_walk.h"

namespace velmora_protocol {
namespace {

using testing::Random;
using testing::TypeList;

using PrintedRecords =
    TypeList<TrickleRequest, AddTrackRequest, SimulcastCodec, MuteTrackRequest, UpdateSubscription,
             ParticipantTracks, LeaveRequest, RegionSettings, RegionInfo, SyncState, DataChannelInfo,
             DataChannelReceiveState, UpdateParticipantMetadata, UpdateLocalAudioTrack, UpdateLocalVideoTrack,
             SessionDescription, PublishDataTrackRequest, UnpublishDataTrackRequest, DataBlob, DataBlobKey, Header,
             TextHeader, ByteHeader, Chunk, Trailer, SpeakerInfo, RpcError, JoinResponse, ReconnectResponse,
             RoomMovedResponse, ServerInfo, ClientConfiguration, VideoConfiguration, DisabledCodecs, IceServer,
             Room, Codec, TimedVersion, ParticipantInfo, ParticipantPermission, TrackInfo, SimulcastCodecInfo,
             DataTrackInfo, VideoLayer, TrackPublishedResponse, PublishDataTrackResponse, DataTrackFrameEncoding,
             DataTrackSchemaId, DataTrackSchemaEncoding, ParticipantUpdate, SpeakersChanged, RoomUpdate,
             ConnectionQualityUpdate, ConnectionQualityInfo, StreamStateUpdate, StreamStateInfo,
             SubscribedQualityUpdate, SubscribedQuality, SubscribedCodec, SubscriptionPermissionUpdate,
             TrackUnpublishedResponse, Pong, SubscriptionResponse, TrackSubscribed, MediaSectionsRequirement,
             SubscribedAudioCodecUpdate, SubscribedAudioCodec, RequestResponse, UnpublishDataTrackResponse,
             DataTrackSubscriberHandles, PublishedDataTrack, StoreDataBlobResponse, GetDataBlobResponse>;

// Takes the pack from an empty tag value, so the list's length is known at compile time and no
// record is built.
template <class... T>
constexpr size_t count(TypeList<T...>) {
  return sizeof...(T);
}
// Pins the length of the list: adding or dropping a name fails the build until this number is
// changed with it.
static_assert(count(PrintedRecords{}) == 73);

// Folds an alternate form back into the compact one, line by line (quoted texts never hold a line
// break). Returns "" when a line is not indented by four spaces per open bracket.
std::string fold_alternate(std::string_view alt) {
  // A record's braces are padded with spaces in the compact form, "Name { a, b }"; the brackets of
  // maps, lists and tuples sit tight, "[a, b]".
  enum class Open { Record, Other };
  struct Level {
    Open open;
    int children = 0;
  };
  std::vector<Level> stack;
  std::string out;
  while (!alt.empty()) {
    const size_t nl = alt.find('\n');
    std::string_view line = alt.substr(0, nl);
    // The last line has no line break after it, so the whole rest is removed and the loop ends.
    alt.remove_prefix(nl == std::string_view::npos ? alt.size() : nl + 1);
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    line.remove_prefix(indent);
    // The alternate form ends a child with a comma even when it is the last one. The commas are
    // dropped here and put back from the children count.
    if (!line.empty() && line.back() == ',') line.remove_suffix(1);
    const bool closer = !line.empty() && (line[0] == '}' || line[0] == ']' || line[0] == ')');
    // A closing bracket is indented like the line that opened it, one level less than its
    // children. With an empty stack the subtraction wraps round, which the next line turns into a
    // failure.
    const size_t expected = 4 * (stack.size() - (closer ? 1 : 0));
    if (indent != expected || (closer && stack.empty())) return "";
    if (closer) {
      out += stack.back().open == Open::Record ? " }" : std::string(1, line[0]);
      stack.pop_back();
      continue;
    }
    if (!stack.empty()) {
      Level& top = stack.back();
      // The separator depends on the place: a record's first child gets a space, a list's first
      // child nothing, later ones ", ".
      out += top.children++ > 0 ? ", " : (top.open == Open::Record ? " " : "");
    }
    out += line;
    // A map value opens with a bare brace after its key, "field: {", while a record value has its
    // name before the brace, "field: Name {".
    const bool map_open = line.ends_with(": {");
    if (line.ends_with(" {") && !map_open) {
      stack.push_back({Open::Record});
    } else if (map_open || line.ends_with("[") || line.ends_with("(")) {
      stack.push_back({Open::Other});
    }
  }
  return stack.empty() ? out : "";
}

class CountingSink final : public TextSink {
 public:
  CountingSink(int refuse_at, TextOptions o) : TextSink(o), refuse_at_(refuse_at) {}
  // The count goes up before the comparison, so the first write is number 1 and a refuse_at of 0
  // refuses none.
  bool write(std::string_view) override { return ++writes != refuse_at_; }
  int writes = 0;

 private:
  int refuse_at_;
};

template <class M>
void check_record(Random& r) {
  SCOPED_TRACE(Table<M>::name);
  for (int i = 0; i < 20; ++i) {
    const M m = testing::random_record<M>(r);
    const std::string compact = to_text(m);
    const std::string alt = to_text(m, {TextLayout::Alternate, HexMode::Off});
    ASSERT_EQ(compact.find('\n'), std::string::npos) << compact;
    ASSERT_TRUE(compact.starts_with(std::string(Table<M>::name) + " { ")) << compact;
    ASSERT_EQ(fold_alternate(alt), compact) << alt;
    // Upper-case hex may change the values but not where the first line ends.
    ASSERT_EQ(to_text(m, {TextLayout::Alternate, HexMode::Upper}).find('\n'), alt.find('\n'));

    for (const TextOptions o : {TextOptions{}, TextOptions{TextLayout::Alternate, HexMode::Lower}}) {
      // This run refuses nothing and so yields the number of writes for this record and layout.
      CountingSink all(0, o);
      ASSERT_TRUE(fmt_debug(m, all));
      // Refuses the first, the third, one near the middle and the last write: a form of 10 writes
      // is cut at 1, 3, 6 and 10. A form of fewer than three writes would fail here.
      for (int n : {1, 3, all.writes / 2 + 1, all.writes}) {
        CountingSink s(n, o);
        ASSERT_FALSE(fmt_debug(m, s));
        // One more write after the refused one would make this n + 1.
        ASSERT_EQ(s.writes, n);
      }
    }
  }
}

template <class... T>
void check_all(TypeList<T...>, Random& r) {
  (check_record<T>(r), ...);
}

TEST(TextFormWalk, EveryPrintedRecordFoldsAndStopsAtARefusedWrite) {
  // The same generator runs through all types by reference, so a record's values depend on its
  // place in the list.
  Random r(7);
  check_all(PrintedRecords{}, r);
}

}  // namespace
}  // namespace velmora_protocol
