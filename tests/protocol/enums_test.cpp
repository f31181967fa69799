// The enumeration table: stored number -> typed value -> text.

#include "protocol/messages/enums.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/records.h"
#include "protocol/messages/signal_request.h"

namespace velmora_protocol {
namespace {

// Checks how a stored integer becomes a typed enum value and how either becomes text. One table
// test runs the name lookup over many enum types, and the later tests set raw integer fields on
// records and read them back through free functions such as source, kind and reason. The lookups
// answer an unlisted number with an empty optional, while those record functions answer it with a
// default value and leave the stored integer as it was. text_of joins the two ideas by giving the
// name, or the digits when there is none.
template <class E>
std::string text_of(int32_t n) {
  // With TrackSource, 3 gives "ScreenShare" and 5, which has no name, gives "5".
  auto name = enum_number_name<E>(n);
  return name ? std::string(*name) : std::to_string(n);
}

TEST(Enums, ValueNamesAndNumbers) {
  struct Row {
    // The instantiations share one signature whatever E is, so a plain function pointer lets
    // different enum types sit in the same array.
    std::optional<std::string_view> (*name)(int32_t);
    int32_t number;
    const char* expected;  // nullptr: unlisted
  };
  // Rows sit on both sides of the gaps: ParticipantKind has names at 4, 7 and 8 but not at 5, 6 or
  // 9, so a lookup that only compared against the highest number would fail here.
  const Row rows[] = {
      {enum_number_name<TrackSource>, 0, "Unknown"},
      {enum_number_name<TrackSource>, 4, "ScreenShareAudio"},
      {enum_number_name<TrackSource>, 5, nullptr},
      {enum_number_name<TrackSource>, -1, nullptr},
      {enum_number_name<TrackType>, 2, "Data"},
      {enum_number_name<AudioTrackFeature>, 6, "TfPreconnectBuffer"},
      {enum_number_name<PacketTrailerFeature>, 2, "PtfUserData"},
      {enum_number_name<EncryptionType>, 2, "Custom"},
      {enum_number_name<BackupCodecPolicy>, 0, "PreferRegression"},
      {enum_number_name<VideoLayerMode>, 3, "OneSpatialLayerPerStreamIncompleteRtcpSr"},
      {enum_number_name<VideoQuality>, 3, "Off"},
      {enum_number_name<VideoQuality>, 26, nullptr},
      {enum_number_name<ParticipantState>, 3, "Disconnected"},
      {enum_number_name<ParticipantKind>, 4, "Agent"},
      {enum_number_name<ParticipantKind>, 5, nullptr},
      {enum_number_name<ParticipantKind>, 6, nullptr},
      {enum_number_name<ParticipantKind>, 7, "Connector"},
      {enum_number_name<ParticipantKind>, 8, "Bridge"},
      {enum_number_name<ParticipantKind>, 9, nullptr},
      {enum_number_name<ParticipantKindDetail>, 5, "Simulation"},
      {enum_number_name<ClientCapability>, 2, "CapCompressionDeflateRaw"},
      {enum_number_name<DisconnectReason>, 16, "AgentError"},
      {enum_number_name<DisconnectReason>, 17, nullptr},
      {enum_number_name<LeaveRequestAction>, 2, "Reconnect"},
      {enum_number_name<SignalTarget>, 1, "Subscriber"},
      {enum_number_name<ConnectionQualityLevel>, 3, "Lost"},
      {enum_number_name<StreamState>, 1, "Paused"},
      {enum_number_name<SubscriptionError>, 2, "SeTrackNotfound"},
      {enum_number_name<RequestResponseReason>, 11, "InvalidRequest"},
      {enum_number_name<RequestResponseReason>, 12, nullptr},
      {enum_number_name<ServerEdition>, 1, "Cloud"},
      {enum_number_name<ConfigToggle>, 2, "Enabled"},
      {enum_number_name<StreamOperationType>, 3, "Reaction"},
      {enum_number_name<StreamCompression>, 1, "DeflateRaw"},
      {enum_number_name<DataTrackFrameEncodingKind>, 7, "Json"},
      {enum_number_name<DataTrackSchemaEncodingKind>, 7, "JsonSchema"},
      {enum_number_name<DataTrackSchemaEncodingKind>, 8, nullptr},
  };
  for (const Row& row : rows) {
    auto name = row.name(row.number);
    // The null case must be split off first, because comparing a string_view with a null char
    // pointer is undefined.
    if (row.expected == nullptr) {
      EXPECT_FALSE(name.has_value()) << row.number;
    } else {
      // ASSERT leaves the test here, so the next line never dereferences an empty optional; rows
      // after a missing name are then not checked.
      ASSERT_TRUE(name.has_value()) << row.expected;
      EXPECT_EQ(*name, row.expected);
    }
  }
}

TEST(Enums, ConversionRejectsUnlistedNumbers) {
  // Comparing an optional with a plain value succeeds only when the optional holds that value, so
  // no separate has_value check is needed.
  EXPECT_EQ(enum_from_number<ParticipantKind>(8), ParticipantKind::Bridge);
  EXPECT_FALSE(enum_from_number<ParticipantKind>(5).has_value());
  // The lowest int32 is tried because it cannot be negated or used as an index.
  EXPECT_FALSE(enum_from_number<DisconnectReason>(INT32_MIN).has_value());
  EXPECT_EQ(enum_name(StreamCompression::None), "None");
  EXPECT_EQ(kInvalidEnumerationValue, "invalid enumeration value");
}

TEST(Enums, TypedViewsFallBackToValueZero) {
  // Nothing is assigned yet, so the first two checks pin what a fresh record reads as.
  TrackInfo t;
  EXPECT_EQ(track_type(t), TrackType::Audio);
  EXPECT_EQ(source(t), TrackSource::Unknown);
  t.source = 3;
  EXPECT_EQ(source(t), TrackSource::ScreenShare);
  EXPECT_EQ(text_of<TrackSource>(t.source), "ScreenShare");
  // The typed view hides the number 5 behind Unknown, but the field still holds it, as text_of
  // shows.
  t.source = 5;
  EXPECT_EQ(source(t), TrackSource::Unknown);
  EXPECT_EQ(text_of<TrackSource>(t.source), "5");
  t.source = -1;
  EXPECT_EQ(source(t), TrackSource::Unknown);
  EXPECT_EQ(text_of<TrackSource>(t.source), "-1");
  t.encryption = 3;
  EXPECT_EQ(encryption(t), EncryptionType::None);

  ParticipantInfo p;
  EXPECT_EQ(state(p), ParticipantState::Joining);
  // 5 and 6 fall in the gap between Agent (4) and Connector (7), and 9 lies just past Bridge (8).
  for (int32_t n : {5, 6, 9}) {
    p.kind = n;
    EXPECT_EQ(kind(p), ParticipantKind::Standard) << n;
  }
  p.kind = 7;
  EXPECT_EQ(kind(p), ParticipantKind::Connector);
  p.disconnect_reason = 17;
  EXPECT_EQ(disconnect_reason(p), DisconnectReason::UnknownReason);
  p.state = 9;
  EXPECT_EQ(state(p), ParticipantState::Joining);
}

TEST(Enums, RequestAndPacketViews) {
  TrickleRequest trickle;
  trickle.target = 1;
  EXPECT_EQ(target(trickle), SignalTarget::Subscriber);
  trickle.target = 2;
  EXPECT_EQ(target(trickle), SignalTarget::Publisher);
  LeaveRequest leave;
  // Both fields hold unlisted numbers at once, and each falls back by itself to its own enum's
  // default.
  leave.action = 3;
  leave.reason = 17;
  EXPECT_EQ(action(leave), LeaveRequestAction::Disconnect);
  EXPECT_EQ(reason(leave), DisconnectReason::UnknownReason);
  leave.action = 1;
  leave.reason = 16;
  EXPECT_EQ(action(leave), LeaveRequestAction::Resume);
  EXPECT_EQ(reason(leave), DisconnectReason::AgentError);
  EncryptedPacket packet;
  packet.encryption_type = 2;
  EXPECT_EQ(encryption_type(packet), EncryptionType::Custom);
  packet.encryption_type = -2;
  EXPECT_EQ(encryption_type(packet), EncryptionType::None);
  TextHeader header;
  header.operation_type = 4;
  EXPECT_EQ(operation_type(header), StreamOperationType::Create);
  DataTrackInfo info;
  // The encryption function is overloaded on the record type: this call takes a DataTrackInfo, the
  // earlier test's a TrackInfo.
  info.encryption = 1;
  EXPECT_EQ(encryption(info), EncryptionType::Gcm);
}

}  // namespace
}  // namespace velmora_protocol
