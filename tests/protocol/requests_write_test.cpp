// Writing of SignalRequest with every example request of the protocol.

#include <gtest/gtest.h>

#include "protocol/messages/signal_request.h"
#include "test_bytes.h"

namespace velmora_protocol {
namespace {

using testing::bytes;
using testing::concat;
using testing::encoded;
namespace sr = signal_request;

// Takes any kind that converts to the variant, which keeps the rows below short.
SignalRequest request(sr::Message m) {
  return SignalRequest{std::move(m)};
}

TEST(RequestsWrite, Examples) {
  // what is printed on a mismatch, since all the rows share one EXPECT.
  struct Row {
    const char* what;
    SignalRequest req;
    std::vector<uint8_t> expected;
  };
  MuteTrackRequest mute{"TR_a", true};
  AddTrackRequest add;
  add.audio_features = {0, 1};
  UpdateSubscription sub;
  // An empty string inside a list is still an element and is written as 0x0A 0x00; skipping it
  // would change the length of the list.
  sub.track_sids = {""};
  sub.subscribe = true;
  sr::SyncState sync;
  // One default element, which shows up in the row as 0x42 0x00.
  sync.value.publish_data_tracks.push_back({});
  UpdateTrackSettings settings;
  settings.track_sids = {"x"};
  LeaveRequest leave_regions;
  leave_regions.regions = RegionSettings{};
  PublishDataTrackRequest publish_plain;
  // Encoding present but without a kind writes 0x22 0x00. publish_known below adds a kind of value
  // 0 and gives 0x22 0x02 0x08 0x00, so the two states stay distinct on the wire.
  publish_plain.frame_encoding = DataTrackFrameEncoding{};
  PublishDataTrackRequest publish_known;
  publish_known.frame_encoding = DataTrackFrameEncoding{data_track_frame_encoding::WellKnown{0}};
  PublishDataTrackRequest publish_schema;
  publish_schema.schema = DataTrackSchemaId{};
  UpdateDataSubscription data_sub;
  // The absent options add nothing: the update is 0x0A 0x01 't' 0x10 0x01, five bytes, and with
  // its own key and length the request has seven.
  data_sub.updates.push_back({"t", true, std::nullopt});
  GetDataBlobRequest get;
  get.request_id = 1;
  get.key = DataBlobKey{data_blob_key::Generic{"k"}};

  // The chosen kind is written even if its payload is zero or empty, and only a request with no
  // kind encodes to nothing. Ping holds a bare varint (key 0x70, field 14 * 8 + 0), so -1 takes
  // ten bytes, whereas the other kinds here are nested records with a length. From field 16 on the
  // key needs two bytes: 16 * 8 + 2 = 130 is written as 0x82 0x01.
  const Row rows[] = {
      {"no kind", SignalRequest{}, {}},
      {"ping 0", request(sr::Ping{0}), bytes({0x70, 0x00})},
      {"ping -1", request(sr::Ping{-1}),
       bytes({0x70, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"empty leave", request(sr::Leave{}), bytes({0x42, 0x00})},
      {"leave, empty regions", request(sr::Leave{leave_regions}), bytes({0x42, 0x02, 0x22, 0x00})},
      {"mute", request(sr::Mute{mute}), bytes({0x2A, 0x08, 0x0A, 0x04, 'T', 'R', '_', 'a', 0x10, 0x01})},
      {"unmute", request(sr::Mute{MuteTrackRequest{"TR_a", false}}),
       bytes({0x2A, 0x06, 0x0A, 0x04, 'T', 'R', '_', 'a'})},
      {"add track", request(sr::AddTrack{add}), bytes({0x22, 0x05, 0x8A, 0x01, 0x02, 0x00, 0x01})},
      {"subscription", request(sr::Subscription{sub}), bytes({0x32, 0x04, 0x0A, 0x00, 0x10, 0x01})},
      {"sync state", request(sync), bytes({0x62, 0x02, 0x42, 0x00})},
      {"option_2 false", request(sr::OptionChoice{{option_choice_request::Option2{false}}}),
       bytes({0x6A, 0x02, 0x10, 0x00})},
      {"option none", request(sr::OptionChoice{}), bytes({0x6A, 0x00})},
      {"track settings", request(sr::TrackSettings{settings}), bytes({0x3A, 0x03, 0x0A, 0x01, 'x'})},
      {"empty ping request", request(sr::PingRequest{}), bytes({0x82, 0x01, 0x00})},
      {"unpublish 0", request(sr::UnpublishDataTrack{}), bytes({0xA2, 0x01, 0x00})},
      {"unpublish 5", request(sr::UnpublishDataTrack{{5}}), bytes({0xA2, 0x01, 0x02, 0x08, 0x05})},
      {"publish, encoding without kind", request(sr::PublishDataTrack{publish_plain}),
       bytes({0x9A, 0x01, 0x02, 0x22, 0x00})},
      {"publish, well-known 0", request(sr::PublishDataTrack{publish_known}),
       bytes({0x9A, 0x01, 0x04, 0x22, 0x02, 0x08, 0x00})},
      {"publish, empty schema", request(sr::PublishDataTrack{publish_schema}),
       bytes({0x9A, 0x01, 0x02, 0x2A, 0x00})},
      {"data subscription", request(sr::UpdateDataSubscription{data_sub}),
       bytes({0xAA, 0x01, 0x07, 0x0A, 0x05, 0x0A, 0x01, 't', 0x10, 0x01})},
      {"get blob", request(sr::GetDataBlob{get}),
       bytes({0xBA, 0x01, 0x07, 0x08, 0x01, 0x1A, 0x03, 0x0A, 0x01, 'k'})},
      {"store blob", request(sr::StoreDataBlob{}), bytes({0xB2, 0x01, 0x00})},
      {"offer", request(sr::Offer{{"offer", "v=0", 0, {}}}),
       bytes({0x0A, 0x0C, 0x0A, 0x05, 'o', 'f', 'f', 'e', 'r', 0x12, 0x03, 'v', '=', '0'})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encoded(row.req), row.expected) << row.what;
  }
}

TEST(RequestsWrite, EmptyPayloadKindsTakeTwoOrThreeBytes) {
  // Must stay in step with first below, since the loop pairs the two arrays by index. Ping is
  // absent because its payload is a varint, not a record with a length.
  const sr::Message kinds[] = {sr::Offer{},
                               sr::Answer{},
                               sr::Trickle{},
                               sr::AddTrack{},
                               sr::Mute{},
                               sr::Subscription{},
                               sr::TrackSettings{},
                               sr::Leave{},
                               sr::UpdateLayers{},
                               sr::SubscriptionPermission{},
                               sr::SyncState{},
                               sr::OptionChoice{},
                               sr::UpdateMetadata{},
                               sr::PingRequest{},
                               sr::UpdateAudioTrack{},
                               sr::UpdateVideoTrack{},
                               sr::PublishDataTrack{},
                               sr::UnpublishDataTrack{},
                               sr::UpdateDataSubscription{},
                               sr::StoreDataBlob{},
                               sr::GetDataBlob{}};
  const uint8_t first[] = {0x0A, 0x12, 0x1A, 0x22, 0x2A, 0x32, 0x3A, 0x42, 0x52, 0x5A, 0x62,
                           0x6A, 0x7A, 0x82, 0x8A, 0x92, 0x9A, 0xA2, 0xAA, 0xB2, 0xBA};
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const auto out = encoded(SignalRequest{kinds[i]});
    // ASSERT, because out[0] and out.back() must not be evaluated on an empty buffer.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], first[i]) << i;
    // A first byte of 0x80 or more has the continuation bit set, so the key has a second byte.
    // Then comes the zero length, giving three bytes instead of two.
    EXPECT_EQ(out.size(), first[i] >= 0x80 ? 3u : 2u) << i;
    EXPECT_EQ(out.back(), 0x00) << i;
  }
}

TEST(RequestsWrite, DataSubscriptionOptionsValueIsWrittenWhenPresent) {
  DataSubscriptionOptions o;
  EXPECT_TRUE(encoded(o).empty());
  // The value is optional, so 0 is written once it is set, and only an unset one is left out.
  o.value = 0;
  EXPECT_EQ(encoded(o), bytes({0x08, 0x00}));
  DataSubscriptionUpdate u;
  u.options = DataSubscriptionOptions{300};
  // 300 is 2 * 128 + 44, so the varint is 0xAC (44 plus the continuation bit) and 0x02. With the
  // key 0x08 the options take three bytes.
  EXPECT_EQ(encoded(u), bytes({0x1A, 0x03, 0x08, 0xAC, 0x02}));
}

TEST(RequestsWrite, DataBlobKeyKindsAreAlwaysWritten) {
  EXPECT_EQ(encoded(DataBlobKey{data_blob_key::Generic{""}}), bytes({0x0A, 0x00}));
  EXPECT_EQ(encoded(DataBlobKey{data_blob_key::SchemaId{}}), bytes({0x12, 0x00}));
  DataBlob blob;
  // The key is present without a kind, which gives the same 0x0A 0x00 as Generic{""} did as a kind
  // on its own, but here it is the field of the blob that is empty.
  blob.key = DataBlobKey{};
  blob.contents = {1, 2};
  EXPECT_EQ(encoded(blob), bytes({0x0A, 0x00, 0x12, 0x02, 0x01, 0x02}));
}

TEST(RequestsWrite, SyncStateWritesTrackRecordsInFieldOrder) {
  SyncState s;
  TrackPublishedResponse published;
  published.cid = "c";
  published.track = TrackInfo{};
  published.track->sid = "TR_1";
  published.track->type = 1;
  published.track->packet_trailer_features = {1};
  s.publish_tracks.push_back(published);
  s.offer = SessionDescription{};
  s.track_sids_disabled = {""};
  // Twelve bytes: six for the sid, two for type, four for the packed features under the two-byte
  // key 0xAA 0x01 (21 * 8 + 2).
  const auto track = bytes({0x0A, 0x04, 'T', 'R', '_', '1', 0x10, 0x01, 0xAA, 0x01, 0x01, 0x01});
  const auto expected =
      concat({bytes({0x1A, 0x11, 0x0A, 0x01, 'c', 0x12, 0x0C}), track, bytes({0x2A, 0x00, 0x32, 0x00})});
  EXPECT_EQ(encoded(s), expected);
}

}  // namespace
}  // namespace velmora_protocol
