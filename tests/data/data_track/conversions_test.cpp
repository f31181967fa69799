// Handles, sids and the conversions between the data-track records and the signal messages.
#include <gtest/gtest.h>

#include "data/data_track/info.h"

namespace velmora::data_track {
namespace {
namespace vp = velmora_protocol;

// The defaults give a record that converts without error, so a case changes only the fields it is
// about. The encryption argument is the raw wire number: 0 and 7 convert as unencrypted, 1 sets
// uses_e2ee, and 2 is refused as Custom.
vp::DataTrackInfo wire_info(uint32_t handle = 5, std::string sid = "DTR_a", int32_t encryption = 0) {
  vp::DataTrackInfo info;
  info.pub_handle = handle;
  info.sid = std::move(sid);
  info.name = "telemetry";
  info.encryption = encryption;
  return info;
}

// The number goes in unchecked, so a case can carry a value such as 9, which has to come out as
// Other.
vp::DataTrackFrameEncoding well_known_frame(int32_t v) {
  vp::DataTrackFrameEncoding e;
  e.value = vp::data_track_frame_encoding::WellKnown{v};
  return e;
}

// Valid handles run from 1 to 65535. The input is 32 bits wide so that 65536 can be refused
// instead of wrapping to the reserved 0. The text form is unpadded upper-case hex, so 26 gives
// 0x1A, while the debug form is decimal.
TEST(DataTrackIds, HandleAndSidRulesAndTexts) {
  EXPECT_EQ(Handle::from_u32(0).error().text(), "0x0 is reserved");
  EXPECT_EQ(Handle::from_u32(65536).error().text(), "value too large to be a valid track handle");
  EXPECT_EQ(Handle::from_u32(65535).value().value(), 65535);
  EXPECT_EQ(Handle::from_u32(1).value().value(), 1);
  EXPECT_EQ(Handle::from_u32(26).value().text(), "0x1A");
  EXPECT_EQ(Handle::from_u32(7).value().debug(), "Handle(7)");

  // Only the prefix counts: it must stand at the very start in upper case, and nothing has to
  // follow it.
  for (const char* good : {"DTR_", "DTR_xyz"}) EXPECT_TRUE(DataTrackSid::parse(good)) << good;
  for (const char* bad : {"DTR", "dtr_x", " DTR_x", "TR_x", ""}) EXPECT_FALSE(DataTrackSid::parse(bad)) << bad;
  // The embedded quote separates the two forms: text() returns the sid untouched, and debug()
  // escapes it.
  auto sid = DataTrackSid::parse("DTR_a\"b").value();
  EXPECT_EQ(sid.text(), "DTR_a\"b");
  EXPECT_EQ(sid.debug(), "DataTrackSid(\"DTR_a\\\"b\")");
}

TEST(DataTrackConversions, InfoFromProtocolChecksInOrder) {
  struct Case {
    vp::DataTrackInfo info;
    std::string error;  // empty: converts
  };
  // Records with two faults pin down the order of the checks: handle first, then encryption, then
  // sid. For instance, handle 5 with sid "bad" reports the encryption type when encryption is 2,
  // and the sid only when encryption is 1.
  const std::vector<Case> cases = {
      {wire_info(0, "bad"), "0x0 is reserved"},  // handle reported before the sid
      {wire_info(65536), "value too large to be a valid track handle"},
      {wire_info(5, "bad", 2), "Unsupported E2EE type: Custom"},
      {wire_info(5, "bad", 1), "Invalid data track SID"},
      {wire_info(5, "DTR_", 7), ""},
      {wire_info(65535, "DTR_x", 1), ""},
  };
  for (const auto& c : cases) {
    auto out = data_track_info_from_protocol(c.info);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().text;
    } else {
      // Stops here if the conversion unexpectedly succeeded, since the next line reads the error.
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error().text, c.error);
    }
  }
  auto gcm = data_track_info_from_protocol(wire_info(65535, "DTR_x", 1)).value();
  EXPECT_TRUE(gcm.uses_e2ee);
  EXPECT_EQ(gcm.pub_handle.value(), 65535);
  EXPECT_EQ(gcm.name, "telemetry");
  // An encryption number without a meaning of its own, here 7, does not fail the conversion; the
  // track just counts as unencrypted.
  EXPECT_FALSE(data_track_info_from_protocol(wire_info(5, "DTR_", 7)).value().uses_e2ee);
}

TEST(DataTrackConversions, EncodingsMapBothWays) {
  struct Case {
    std::optional<vp::DataTrackFrameEncoding> in;
    std::optional<FrameEncoding> expected;
  };
  // Here the message is present but none of its alternatives is set. That differs from a missing
  // message: the missing one yields no encoding at all, and this one yields Other.
  vp::DataTrackFrameEncoding empty_oneof;
  vp::DataTrackFrameEncoding custom;
  custom.value = vp::data_track_frame_encoding::Custom{"zstd-json"};
  // Both 0 and 9 end up as a plain Other with empty text, so the original number does not survive
  // the conversion. Only Custom carries text along.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {well_known_frame(1), FrameEncoding{FrameEncodingKind::Ros1, ""}},
      {well_known_frame(7), FrameEncoding{FrameEncodingKind::Json, ""}},
      {well_known_frame(0), FrameEncoding{FrameEncodingKind::Other, ""}},
      {well_known_frame(9), FrameEncoding{FrameEncodingKind::Other, ""}},
      {empty_oneof, FrameEncoding{FrameEncodingKind::Other, ""}},
      {custom, FrameEncoding{FrameEncodingKind::Custom, "zstd-json"}},
  };
  for (const auto& c : cases) {
    auto info = wire_info();
    info.frame_encoding = c.in;
    EXPECT_EQ(data_track_info_from_protocol(info).value().frame_encoding, c.expected);
  }

  // A schema without an encoding is Other; going out, Other is 0 and Custom keeps its text.
  auto info = wire_info(9, "DTR_s", 1);
  info.schema = vp::DataTrackSchemaId{"pose", std::nullopt};
  info.frame_encoding = custom;
  auto converted = data_track_info_from_protocol(info).value();
  ASSERT_TRUE(converted.schema);
  EXPECT_EQ(converted.schema->encoding.kind, SchemaEncodingKind::Other);
  auto back = published_track_for_sync(converted);
  EXPECT_EQ(back.sid, "DTR_s");
  EXPECT_EQ(back.pub_handle, 9u);
  EXPECT_EQ(back.encryption, 1);
  // All three optionals are checked together because the following lines dereference them.
  ASSERT_TRUE(back.frame_encoding && back.schema && back.schema->encoding);
  // std::get throws when another alternative is held, so these lines check the chosen alternative
  // as well as its content.
  EXPECT_EQ(std::get<vp::data_track_frame_encoding::Custom>(back.frame_encoding->value).value, "zstd-json");
  EXPECT_EQ(std::get<vp::data_track_schema_encoding::WellKnown>(back.schema->encoding->value).value, 0);

  // Cdr and Ros2Idl are compared below with the raw wire numbers 2 and 5, so a change in the
  // numbering on either side fails here.
  SfuPublishRequest request{Handle::from_u32(3).value(), "imu", FrameEncoding{FrameEncodingKind::Cdr, ""},
                            std::make_shared<DataTrackSchemaId>(DataTrackSchemaId{"Imu", {SchemaEncodingKind::Ros2Idl, ""}}),
                            false};
  auto out = publish_request_from_output(request);
  EXPECT_EQ(out.pub_handle, 3u);
  EXPECT_EQ(out.name, "imu");
  EXPECT_EQ(out.encryption, 0);
  EXPECT_EQ(std::get<vp::data_track_frame_encoding::WellKnown>(out.frame_encoding->value).value, 2);
  EXPECT_EQ(out.schema->name, "Imu");
  EXPECT_EQ(std::get<vp::data_track_schema_encoding::WellKnown>(out.schema->encoding->value).value, 5);
  // The request is reused with both optional parts cleared: absent parts must stay absent in the
  // message and not turn into an Other with number 0. Turning on uses_e2ee moves the encryption
  // number from 0 to 1.
  request.frame_encoding.reset();
  request.schema.reset();
  request.uses_e2ee = true;
  out = publish_request_from_output(request);
  EXPECT_EQ(out.encryption, 1);
  EXPECT_FALSE(out.frame_encoding);
  EXPECT_FALSE(out.schema);
}

TEST(DataTrackConversions, ServiceAnswers) {
  // A default response carries no info, which is an error of its own and comes before any check of
  // the handle.
  EXPECT_EQ(sfu_publish_response_from_signal({}).error().text, "Missing info");
  vp::PublishDataTrackResponse published;
  published.info = wire_info(12, "DTR_p");
  auto [handle, info] = sfu_publish_response_from_signal(published).value();
  EXPECT_EQ(handle.value(), 12);
  EXPECT_EQ(info.current_sid().str(), "DTR_p");

  vp::UnpublishDataTrackResponse unpublished;
  EXPECT_EQ(sfu_unpublish_response_from_signal(unpublished).error().text, "Missing info");
  // Sid and encryption are both invalid here and would fail a full conversion, yet the handle
  // comes back. An unpublish answer is read for its handle alone, so only a missing info or a bad
  // handle makes it fail.
  unpublished.info = wire_info(4, "not a sid", 2);
  EXPECT_EQ(sfu_unpublish_response_from_signal(unpublished).value().value(), 4);
  unpublished.info = wire_info(0);
  EXPECT_EQ(sfu_unpublish_response_from_signal(unpublished).error().text, "0x0 is reserved");

  struct Case {
    int32_t reason;
    PublishError::Kind kind;
  };
  // Reasons 2, 10 and 8 have kinds of their own. The others tried, including 0 and the
  // out-of-pattern 40, fall back to Internal, which keeps the service's message behind a fixed
  // prefix.
  for (auto c : {Case{2, PublishError::Kind::NotAllowed}, Case{10, PublishError::Kind::DuplicateName},
                 Case{8, PublishError::Kind::InvalidName}, Case{3, PublishError::Kind::Internal},
                 Case{0, PublishError::Kind::Internal}, Case{40, PublishError::Kind::Internal}}) {
    vp::RequestResponse rr;
    rr.reason = c.reason;
    rr.message = "too many";
    // The response has no handle field of its own in this test; the handle 6 expected below comes
    // from the request echoed inside it.
    vp::PublishDataTrackRequest req;
    req.pub_handle = 6;
    rr.request = vp::request_response::PublishDataTrack{req};
    auto out = sfu_publish_error_from_response(rr);
    ASSERT_TRUE(out) << c.reason;
    EXPECT_EQ(out->first.value(), 6);
    EXPECT_EQ(out->second.kind, c.kind) << c.reason;
    if (c.kind == PublishError::Kind::Internal) {
      EXPECT_EQ(out->second.internal.text, "SFU rejected: too many");
    }
  }
  // The echoed request is left at its defaults with no handle set, so the result is empty and not
  // an error tied to some track.
  vp::RequestResponse zero;
  zero.request = vp::request_response::PublishDataTrack{};
  EXPECT_FALSE(sfu_publish_error_from_response(zero));
  // Handle 6 would be usable, but a response to an unpublish request says nothing about a
  // publication, so the result is empty.
  vp::RequestResponse other;
  other.request = vp::request_response::UnpublishDataTrack{vp::UnpublishDataTrackRequest{6}};
  EXPECT_FALSE(sfu_publish_error_from_response(other));
}

TEST(DataTrackConversions, PublicationUpdatesAndSubscriberHandles) {
  vp::ParticipantInfo local, remote, other;
  local.identity = "me";
  local.data_tracks = {wire_info(1, "DTR_mine")};
  remote.identity = "bob";
  other.identity = "carol";
  other.data_tracks = {wire_info(1, "DTR_c1"), wire_info(2, "DTR_c2")};
  // The local participant is filtered out by identity. Bob has no tracks but still gets an entry
  // with an empty list, which tells "publishes nothing" apart from "not in this update".
  auto updates = publication_updates_from_participants({local, remote, other}, std::string("me")).value();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates.at("bob").empty());
  ASSERT_EQ(updates.at("carol").size(), 2u);
  EXPECT_EQ(updates.at("carol")[1].current_sid().str(), "DTR_c2");
  // Without a known local identity nobody is filtered, so "me" shows up like any other
  // participant.
  EXPECT_EQ(publication_updates_from_participants({local}, std::nullopt).value().count("me"), 1u);
  // One bad record fails the whole call, even though carol's first two tracks are valid; there is
  // no partial result.
  other.data_tracks.push_back(wire_info(3, "bad"));
  EXPECT_EQ(publication_updates_from_participants({remote, other}, std::nullopt).error().text, "Invalid data track SID");

  vp::DataTrackSubscriberHandles handles;
  handles.sub_handles[7] = vp::PublishedDataTrack{"bob", "PA_b", "DTR_b"};
  handles.sub_handles[9] = vp::PublishedDataTrack{"bob", "PA_b", "DTR_c"};
  auto map = subscriber_handles_from_signal(handles).value();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(Handle::from_u32(9).value()).str(), "DTR_c");
  handles.sub_handles[0] = vp::PublishedDataTrack{"bob", "PA_b", "DTR_d"};
  EXPECT_EQ(subscriber_handles_from_signal(handles).error().text, "0x0 is reserved");
  // The entry for handle 0 has to go first, or its error could be reported in place of the sid
  // error tested next.
  handles.sub_handles.erase(0);
  handles.sub_handles[8] = vp::PublishedDataTrack{"bob", "PA_b", "TR_x"};
  EXPECT_EQ(subscriber_handles_from_signal(handles).error().text, "Invalid data track SID");
}

TEST(DataTrackConversions, SchemaCheckTable) {
  using F = FrameEncodingKind;
  using S = SchemaEncodingKind;
  struct Case {
    std::optional<F> frame;
    std::optional<S> schema;
    std::optional<SchemaError> error;
  };
  // A schema always needs a frame encoding. Ros1, Cdr, Protobuf and Flatbuffer also need a schema,
  // while Cbor and Json pass without one. When both are given the pair must match: Cdr accepts
  // OmgIdl but refuses Protobuf.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, S::Protobuf, SchemaError::MissingFrameEncoding},
      {F::Ros1, std::nullopt, SchemaError::MissingSchemaId},
      {F::Cdr, std::nullopt, SchemaError::MissingSchemaId},
      {F::Protobuf, std::nullopt, SchemaError::MissingSchemaId},
      {F::Flatbuffer, std::nullopt, SchemaError::MissingSchemaId},
      {F::Ros1, S::Ros1Msg, std::nullopt},
      {F::Ros1, S::Ros2Msg, SchemaError::Incompatible},
      {F::Cdr, S::OmgIdl, std::nullopt},
      {F::Cdr, S::Protobuf, SchemaError::Incompatible},
      {F::Protobuf, S::Protobuf, std::nullopt},
      {F::Protobuf, S::JsonSchema, SchemaError::Incompatible},
      {F::Flatbuffer, S::Flatbuffer, std::nullopt},
      {F::Cbor, std::nullopt, std::nullopt},
      {F::Cbor, S::Other, SchemaError::Incompatible},
      {F::Msgpack, S::JsonSchema, SchemaError::Incompatible},
      {F::Json, std::nullopt, std::nullopt},
      {F::Json, S::JsonSchema, std::nullopt},
      {F::Json, S::Protobuf, SchemaError::Incompatible},
      {F::Other, S::Ros1Msg, std::nullopt},
      {F::Custom, S::Custom, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<FrameEncoding> frame;
    // The text stays empty even for Custom, so the outcome of a case rests on the kinds alone.
    if (c.frame) frame = FrameEncoding{*c.frame, ""};
    SchemaPtr schema;
    if (c.schema) schema = std::make_shared<DataTrackSchemaId>(DataTrackSchemaId{"s", {*c.schema, ""}});
    // An absent kind prints as the number of Other, so a failure message alone does not tell the
    // two apart.
    EXPECT_EQ(check_schema(frame, schema), c.error) << static_cast<int>(c.frame.value_or(F::Other)) << "/"
                                                    << static_cast<int>(c.schema.value_or(S::Other));
  }
}

// The text lists the schema before the frame encoding, the reverse of the initializer order used
// here. Kinds print by bare name, Custom adds its quoted text, and an absent part prints as None.
TEST(DataTrackConversions, OptionsText) {
  DataTrackOptions options{"imu", FrameEncoding{FrameEncodingKind::Custom, "x"}, nullptr};
  options.schema = std::make_shared<DataTrackSchemaId>(DataTrackSchemaId{"Imu", {SchemaEncodingKind::Ros2Msg, ""}});
  EXPECT_EQ(options.debug(),
            "DataTrackOptions { name: \"imu\", schema: Some(DataTrackSchemaId { name: \"Imu\", encoding: Ros2Msg }), "
            "frame_encoding: Some(Custom(\"x\")) }");
  DataTrackOptions bare{"a", std::nullopt, nullptr};
  EXPECT_EQ(bare.debug(),
            "DataTrackOptions { name: \"a\", schema: None, frame_encoding: None }");
}

}  // namespace
}  // namespace velmora::data_track
