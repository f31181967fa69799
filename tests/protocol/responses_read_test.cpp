// Reading what the service sends: the signalling envelope with the join family, the updates with
// their request echo, the data-track and data-blob answers, and received data packets.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "protocol/messages/responses.h"

namespace velmora_protocol {
namespace {

// Raw bytes from int literals, each cut to its low eight bits, so values above 0x7F need no cast
// at the call. Unlike ld and vf below, it adds no key or length, which is what lets the tests
// spell truncated and malformed input byte by byte.
std::string b(std::initializer_list<int> list) {
  std::string out;
  for (int v : list) out.push_back(static_cast<char>(v));
  return out;
}

// Base-128 with the lowest seven bits first; the top bit of a byte says that another follows. 300
// is written as 0xAC 0x02: the low seven bits 0x2C with 0x80 set, then 300 >> 7 = 2. Zero still
// takes one byte, and a negative number cast to uint64_t takes ten.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field.
std::string ld(uint32_t number, const std::string& body) { return varint(number << 3 | 2) + varint(body.size()) + body; }
// A varint field: wire type 0 adds nothing to the key, so the key is number << 3. From field 16 on
// the key itself needs two bytes: vf(16, 9) is 0x80 0x01 0x09. A zero value is written too, so a
// test can send a field that is present and zero.
std::string vf(uint32_t number, uint64_t value) { return varint(number << 3) + varint(value); }

// Expected error texts start with this once. After it comes the path of the failing field,
// innermost record first, and then the cause. Errors in a key itself, or in a field the reader
// does not know, have no path.
const std::string kPrefix = "failed to decode Protobuf message: ";

DecodeResult<SignalResponse> signal(const std::string& data) { return SignalResponse::decode(data); }

// A message that decodes gives "ok", so input that should have been refused shows up as a plain
// text mismatch, and error() is not asked of a good result.
std::string signal_error(const std::string& data) {
  auto r = signal(data);
  return r.ok() ? "ok" : r.error().to_string();
}

// A copy of the kind's value, so that it may be taken from a temporary result.
template <class Kind>
auto kind_of(const DecodeResult<SignalResponse>& r) {
  // EXPECT and not ASSERT, because a fatal assertion may only be used in a function returning
  // void. After a failure the function goes on and returns a default value, so the checks at the
  // call may fail as well.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  // value() is read only when the decode succeeded. A message holding another kind makes get_if
  // return null, which the next line reports.
  const Kind* k = r.ok() ? std::get_if<Kind>(&r.value().message) : nullptr;
  EXPECT_NE(k, nullptr);
  return k ? k->value : Kind{}.value;
}

TEST(SignalResponseRead, EnvelopeKinds) {
  // An empty message is valid and leaves the kind unset. The next two lines do the same with
  // fields 7, 32 and 40, which the envelope steps over, sent as varints and as a length-delimited
  // field.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(signal("").value().message));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(signal(vf(7, 1)).value().message));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(signal(ld(32, "x") + vf(40, 3)).value().message));

  // Join twice: single fields replaced, sequences appended in arrival order.
  const std::string join_a = ld(4, "a") + ld(5, ld(2, "u1"));
  const std::string join_b = ld(4, "b") + ld(5, ld(2, "u2"));
  const auto twice = signal(ld(1, join_a) + ld(1, join_b));
  const JoinResponse join = kind_of<signal_response::Join>(twice);
  EXPECT_EQ(join.server_version, "b");
  // Fatal on purpose: with fewer than two servers the indexing below would run out of range.
  ASSERT_EQ(join.ice_servers.size(), 2u);
  EXPECT_EQ(join.ice_servers[0].username, "u1");
  EXPECT_EQ(join.ice_servers[1].username, "u2");

  // Offer then Answer: only the answer; Answer twice merges.
  auto r = signal(ld(3, ld(2, "offer sdp")) + ld(2, ld(1, "answer")));
  // A different kind replaces the earlier value whole. The empty sdp on the next line shows that
  // nothing of the offer was carried into the answer.
  EXPECT_EQ(kind_of<signal_response::Answer>(r).type, "answer");
  EXPECT_EQ(kind_of<signal_response::Answer>(r).sdp, "");
  // The same kind twice merges field by field: the second record has no type, so the first one's
  // "answer" stays while sdp comes from the second.
  r = signal(ld(2, ld(1, "answer")) + ld(2, ld(2, "v=0")));
  EXPECT_EQ(kind_of<signal_response::Answer>(r).type, "answer");
  EXPECT_EQ(kind_of<signal_response::Answer>(r).sdp, "v=0");

  // RefreshToken then Pong: Pong, all 64 bits, signed.
  r = signal(ld(16, "token") + vf(18, static_cast<uint64_t>(-5)));
  // The value is a plain 64-bit varint without zigzag, so -5 arrives as ten bytes. A reader that
  // kept only 32 unsigned bits would give 4294967291 here.
  EXPECT_EQ(kind_of<signal_response::Pong>(r), -5);
  EXPECT_EQ(kind_of<signal_response::RefreshToken>(signal(ld(16, "tok"))), "tok");

  // A candidate text that is not JSON is kept as it is.
  EXPECT_EQ(kind_of<signal_response::Trickle>(signal(ld(4, ld(1, "not json")))).candidate_init, "not json");
}

TEST(SignalResponseRead, FailedKindKeepsNothing) {
  // 0xFF cannot occur anywhere in UTF-8. In the next case 0xC3 opens a two-byte character but 0x28
  // is no continuation byte; the good token read before it does not save the message.
  EXPECT_EQ(signal_error(ld(16, b({0xFF}))), kPrefix + "SignalResponse.message: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(signal_error(ld(16, "good") + ld(16, b({0xC3, 0x28}))),
            kPrefix + "SignalResponse.message: invalid string value: data is not UTF-8 encoded");
  // 0x08 is field 1 with wire type 0, where a record is expected. No value byte follows, so this
  // text also shows that the wire type is checked before the value is read; otherwise the cause
  // would be an invalid varint.
  EXPECT_EQ(signal_error(b({0x08})), kPrefix + "SignalResponse.message: invalid wire type: Varint (expected LengthDelimited)");
  // 0x38 is field 7 as a varint, with its value cut off. The field is unknown to the envelope, but
  // stepping over it still has to read the value, and so it can fail; there is no field name to
  // report.
  EXPECT_EQ(signal_error(b({0x38})), kPrefix + "invalid varint");
  EXPECT_EQ(signal_error(b({0x00})), kPrefix + "invalid tag value: 0");
  EXPECT_EQ(signal_error(b({0x0E})), kPrefix + "invalid wire type value: 6");
  EXPECT_EQ(signal_error(b({0x3C})), kPrefix + "unexpected end group tag");
  // Four empty continuation bytes, then 0x10 shifted left by 28 bits: 2^4 * 2^28 = 2^32, one more
  // than a 32-bit key can hold.
  EXPECT_EQ(signal_error(b({0x80, 0x80, 0x80, 0x80, 0x10})), kPrefix + "invalid key value: 4294967296");
  // 0x92 0x01 is 18 + 128 = 146, which is 18 << 3 | 2: the Pong field sent length-delimited. The
  // error names the envelope's choice and not the kind.
  EXPECT_EQ(signal_error(b({0x92, 0x01, 0x01})), kPrefix + "SignalResponse.message: invalid wire type: LengthDelimited (expected Varint)");
  // A join whose length runs past the end of the message.
  EXPECT_EQ(signal_error(b({0x0A, 0x05, 0x22, 0x01})), kPrefix + "SignalResponse.message: buffer underflow");
}

// Two bytes of input can be a whole record: what one message may decode to is bounded, and a message
// that passes the bound fails as a whole with the decode error of the field that passed it. Real
// messages far larger than any the service sends still read.
TEST(SignalResponseRead, WhatOneMessageDecodesToIsBounded) {
  auto repeated = [](const std::string& item, size_t count) {
    std::string out;
    out.reserve(item.size() * count);
    for (size_t i = 0; i < count; ++i) out += item;
    return out;
  };
  // 2^24 bytes, counted over what the records take once decoded and not over the input. The first
  // refused message below has only 2 * 131072 = 262144 bytes of participant records, yet it passes
  // the bound.
  const std::string limit = "message decodes to more than 16777216 bytes of records";
  struct Case {
    const char* name;
    std::string message;
    std::string error;
  };
  // The expected path shows where the count ran out: at the participants list for whole records,
  // one level deeper for a list inside a participant. The capability run has 2^21 + 1 = 2097153
  // elements of one input byte, so it is refused only if each is charged nearly eight bytes or
  // more.
  const Case refused[] = {
      {"empty participant records", ld(5, repeated(b({0x0A, 0x00}), 1 << 17)),
       kPrefix + "ParticipantUpdate.participants: SignalResponse.message: " + limit},
      {"a packed run of one-byte capabilities",
       ld(5, ld(1, ld(21, repeated(b({0x01}), (1 << 21) + 1)))),
       kPrefix + "ParticipantInfo.capabilities: ParticipantUpdate.participants: SignalResponse.message: " + limit},
      {"empty attribute entries", ld(5, ld(1, repeated(b({0x7A, 0x00}), 200000))),
       kPrefix + "ParticipantInfo.attributes: ParticipantUpdate.participants: SignalResponse.message: " + limit},
  };
  for (const auto& c : refused) EXPECT_EQ(signal_error(c.message), c.error) << c.name;

  // A join into a room of 4000 publishers of two tracks with three layers each.
  const std::string layer = ld(10, vf(2, 1280) + vf(3, 720) + vf(5, 1234));
  const std::string track = ld(4, ld(1, "TR_abcdefgh") + vf(2, 1) + ld(3, "screen") + layer + layer + layer);
  std::string others;
  for (int i = 0; i < 4000; ++i) {
    // Field 15 is a map entry, sent as a small record with the key in field 1 and the value in
    // field 2. Over the whole loop this makes 8000 tracks and 24000 layers, nested three records
    // deep below the join.
    others += ld(3, ld(1, "PA_" + std::to_string(i)) + ld(2, "participant-" + std::to_string(i)) + vf(3, 2) + track +
                        track + ld(15, ld(1, "role") + ld(2, "viewer")));
  }
  auto r = signal(ld(1, others));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(kind_of<signal_response::Join>(r).other_participants.size(), 4000u);

  // The largest data-channel message (256 KiB) of empty destination identities.
  const std::string identities = repeated(b({0x2A, 0x00}), 131072);
  auto packet = decode_data_packet(reinterpret_cast<const uint8_t*>(identities.data()), identities.size());
  ASSERT_TRUE(packet.ok()) << packet.error().to_string();
  EXPECT_EQ(packet.value().destination_identities.size(), 131072u);
}

TEST(SignalResponseRead, JoinRecords) {
  // A negative 32-bit number travels sign-extended to 64 bits: ten bytes, nine of 0xFF and a last
  // 0x01. A reader that stopped after five bytes would take the rest for new fields.
  const std::string minus_one = varint(static_cast<uint64_t>(-1));
  // One of the two booleans is sent as 2 and must still read as true; comparing the varint with 1
  // would lose it.
  auto r = signal(ld(1, varint(11 << 3) + minus_one + vf(15, 2) + vf(6, 1)));
  const JoinResponse join = kind_of<signal_response::Join>(r);
  EXPECT_EQ(join.ping_interval, -1);
  EXPECT_TRUE(join.fast_publish);
  EXPECT_TRUE(join.subscriber_primary);
  // A record field that did not arrive leaves its optional empty, which callers can tell from a
  // record that arrived with default values.
  EXPECT_FALSE(join.client_configuration.has_value());
  EXPECT_FALSE(join.room.has_value());

  // Two client configurations merge; the disabled codecs keep one and two records.
  const std::string disabled = ld(1, ld(1, "video/vp8")) + ld(2, ld(1, "video/h264")) + ld(2, ld(2, "fmtp"));
  r = signal(ld(1, ld(8, vf(3, 2) + ld(4, disabled)) + ld(8, vf(5, 1) + ld(1, vf(1, 1)))));
  // Taken by value: kind_of returns a temporary that is gone at the end of this statement, so a
  // reference into it would dangle.
  const ClientConfiguration config = *kind_of<signal_response::Join>(r).client_configuration;
  EXPECT_EQ(config.resume_connection, 2);
  EXPECT_EQ(config.force_relay, 1);
  EXPECT_EQ(config.video->hardware_encoder, 1);
  EXPECT_FALSE(config.screen.has_value());
  // Only the first configuration carried disabled codecs, so these counts also show that merging
  // the second one, which has none, did not reset them.
  ASSERT_EQ(config.disabled_codecs->codecs.size(), 1u);
  ASSERT_EQ(config.disabled_codecs->publish.size(), 2u);
  EXPECT_EQ(config.disabled_codecs->publish[1].fmtp_line, "fmtp");

  // Three urls in arrival order.
  r = signal(ld(19, ld(1, ld(1, "a") + ld(1, "b") + ld(1, "c")) + vf(4, 9)));
  const ReconnectResponse reconnect = kind_of<signal_response::Reconnect>(r);
  EXPECT_EQ(reconnect.ice_servers.at(0).urls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reconnect.last_message_seq, 9u);

  // The token, field 2, is sent before the room, field 1: fields may arrive in any order, and the
  // reader must not rely on ascending numbers.
  r = signal(ld(24, ld(2, "new token") + ld(1, ld(1, "RM_1")) + ld(4, ld(1, "PA_1")) + ld(4, ld(1, "PA_2"))));
  const RoomMovedResponse moved = kind_of<signal_response::RoomMoved>(r);
  EXPECT_EQ(moved.token, "new token");
  EXPECT_EQ(moved.room->sid, "RM_1");
  EXPECT_EQ(moved.other_participants.size(), 2u);

  r = signal(ld(1, ld(12, vf(1, 1) + ld(2, "1.2") + vf(3, 16) + ld(4, "eu") + ld(5, "n") + ld(6, "d") + vf(7, 3))));
  const ServerInfo info = *kind_of<signal_response::Join>(r).server_info;
  EXPECT_EQ(info.edition, 1);
  EXPECT_EQ(info.version, "1.2");
  EXPECT_EQ(info.protocol, 16);
  EXPECT_EQ(info.agent_protocol, 3);
}

TEST(SignalResponseRead, JoinErrorChains) {
  // Each pair is a message and its expected text after kPrefix. Every level that passes an error
  // on contributes its record and field name, so the codec case nested four records deep lists
  // four names before SignalResponse.message. That last name is the same for the join (field 1)
  // and the reconnect (field 19).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ld(1, ld(5, ld(2, b({0xFF})))),
       "IceServer.username: JoinResponse.ice_servers: SignalResponse.message: invalid string value: data is not UTF-8 encoded"},
      {ld(1, ld(5, vf(1, 1))),
       "IceServer.urls: JoinResponse.ice_servers: SignalResponse.message: invalid wire type: Varint (expected LengthDelimited)"},
      {ld(19, ld(1, vf(1, 1))),
       "IceServer.urls: ReconnectResponse.ice_servers: SignalResponse.message: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {ld(1, ld(8, ld(4, ld(2, vf(1, 1))))),
       "Codec.mime: DisabledCodecs.publish: ClientConfiguration.disabled_codecs: JoinResponse.client_configuration: "
       "SignalResponse.message: invalid wire type: Varint (expected LengthDelimited)"},
      // A room version whose ticks arrive length-delimited.
      {ld(1, ld(1, ld(13, ld(2, "")))),
       "TimedVersion.ticks: Room.version: JoinResponse.room: SignalResponse.message: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {ld(1, vf(4, 1)), "JoinResponse.server_version: SignalResponse.message: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& [data, chain] : cases) EXPECT_EQ(signal_error(data), kPrefix + chain);
}

TEST(SignalResponseRead, Updates) {
  // Connection quality: empty sid, quality 2, score 1.0.
  const std::string info = b({0x0A, 0x00, 0x10, 0x02, 0x1D, 0x00, 0x00, 0x80, 0x3F});
  // The score's key 0x1D is 3 << 3 | 5, four fixed bytes. They come lowest first, so 00 00 80 3F
  // is 0x3F800000, the bit pattern of 1.0f, and the exact comparison below is sound.
  auto r = signal(ld(12, ld(1, info)));
  const ConnectionQualityInfo q = kind_of<signal_response::ConnectionQuality>(r).updates.at(0);
  EXPECT_EQ(q.participant_sid, "");
  EXPECT_EQ(q.quality, 2);
  EXPECT_EQ(q.score, 1.0f);
  EXPECT_EQ(signal_error(ld(12, ld(1, vf(3, 1)))),
            kPrefix + "ConnectionQualityInfo.score: ConnectionQualityUpdate.updates: SignalResponse.message: invalid wire type: "
                      "Varint (expected ThirtyTwoBit)");
  // All the lengths agree with the bytes present: 6 for the update, 4 for the record. Only the
  // score is short, with three bytes where four are needed, so the error must come from the
  // innermost reader and carry the full path.
  EXPECT_EQ(signal_error(b({0x62, 0x06, 0x0A, 0x04, 0x1D, 0x00, 0x00, 0x80})),
            kPrefix + "ConnectionQualityInfo.score: ConnectionQualityUpdate.updates: SignalResponse.message: buffer underflow");

  // Pong record and the empty Pong.
  r = signal(ld(20, b({0x08, 0xE8, 0x07, 0x10, 0xD0, 0x0F})));
  EXPECT_EQ(kind_of<signal_response::PongResp>(r).last_ping_timestamp, 1000);
  EXPECT_EQ(kind_of<signal_response::PongResp>(r).timestamp, 2000);
  EXPECT_EQ(kind_of<signal_response::PongResp>(signal(ld(20, ""))).timestamp, 0);

  // Interleaved qualities and codecs keep their own orders.
  r = signal(ld(14, ld(1, "TR_1") + ld(2, vf(1, 0)) + ld(3, ld(1, "vp8")) + ld(2, vf(1, 2) + vf(2, 1)) +
                        ld(3, ld(1, "h264") + ld(2, vf(2, 7)))));
  const SubscribedQualityUpdate sq = kind_of<signal_response::SubscribedQualityUpdate>(r);
  // Each list is filled in its own arrival order, so index 1 is the quality sent after the first
  // codec. The fatal check guards the indexing.
  ASSERT_EQ(sq.subscribed_qualities.size(), 2u);
  EXPECT_EQ(sq.subscribed_qualities[1].quality, 2);
  EXPECT_TRUE(sq.subscribed_qualities[1].enabled);
  ASSERT_EQ(sq.subscribed_codecs.size(), 2u);
  EXPECT_EQ(sq.subscribed_codecs[1].codec, "h264");
  // This inner quality has no quality number, only an enabled flag sent as 7, which reads as true.
  EXPECT_TRUE(sq.subscribed_codecs[1].qualities.at(0).enabled);

  // Two participant records with one sid are both kept.
  r = signal(ld(5, ld(1, ld(1, "PA_1")) + ld(1, ld(1, "PA_1") + ld(2, "x"))));
  EXPECT_EQ(kind_of<signal_response::Update>(r).participants.size(), 2u);

  // An empty record still selects its kind: the counts are zero, but the message does not fall
  // back to the unset state.
  r = signal(ld(25, ""));
  EXPECT_EQ(kind_of<signal_response::MediaSectionsRequirement>(r).num_audios, 0u);
  r = signal(ld(25, vf(1, 2) + vf(2, 3)));
  EXPECT_EQ(kind_of<signal_response::MediaSectionsRequirement>(r).num_videos, 3u);
  r = signal(ld(26, ld(1, "TR_2") + ld(2, ld(1, "opus") + vf(2, 1)) + ld(2, ld(1, "red"))));
  EXPECT_EQ(kind_of<signal_response::SubscribedAudioCodecUpdate>(r).subscribed_audio_codecs.size(), 2u);
  r = signal(ld(15, ld(1, "PA") + ld(2, "TR") + vf(3, 5)));
  EXPECT_TRUE(kind_of<signal_response::SubscriptionPermissionUpdate>(r).allowed);
  r = signal(ld(13, ld(1, ld(1, "PA") + ld(2, "TR") + vf(3, 1))));
  EXPECT_EQ(kind_of<signal_response::StreamStateUpdate>(r).stream_states.at(0).state, 1);
  EXPECT_EQ(kind_of<signal_response::TrackUnpublished>(signal(ld(17, ld(1, "TR_9")))).track_sid, "TR_9");
  EXPECT_EQ(kind_of<signal_response::TrackSubscribed>(signal(ld(23, ld(1, "TR_8")))).track_sid, "TR_8");
  EXPECT_EQ(kind_of<signal_response::SubscriptionResponse>(signal(ld(21, ld(1, "TR") + vf(2, 99)))).err, 99);
  EXPECT_EQ(kind_of<signal_response::SpeakersChanged>(signal(ld(10, ld(1, ld(1, "PA"))))).speakers.at(0).sid, "PA");
  EXPECT_EQ(kind_of<signal_response::RoomUpdate>(signal(ld(11, ld(1, ld(2, "room"))))).room->name, "room");
}

TEST(SignalResponseRead, RequestResponse) {
  auto r = signal(ld(22, b({0x08, 0x07, 0x10, 0x02})));
  const RequestResponse plain = kind_of<signal_response::RequestResponse>(r);
  EXPECT_EQ(plain.request_id, 7u);
  EXPECT_EQ(plain.reason, 2);
  EXPECT_EQ(plain.message, "");
  // The request echo is optional: without one the choice stays unset, and the empty text above is
  // simply the default of a field that was not sent.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.request));

  // Trickle twice merges; Trickle then AddTrack holds only the AddTrack.
  r = signal(ld(22, ld(4, ld(1, "c1") + vf(2, 1)) + ld(4, ld(1, "c2"))));
  const auto trickle = std::get<request_response::Trickle>(kind_of<signal_response::RequestResponse>(r).request).value;
  EXPECT_EQ(trickle.candidate_init, "c2");
  EXPECT_EQ(trickle.target, 1);
  r = signal(ld(22, ld(4, ld(1, "c1")) + ld(5, ld(1, "cid"))));
  EXPECT_EQ(std::get<request_response::AddTrack>(kind_of<signal_response::RequestResponse>(r).request).value.cid, "cid");

  // The trickle before it was well formed, yet the whole message fails, and the path names the
  // record that was being read, not the one held before.
  EXPECT_EQ(signal_error(ld(22, ld(4, ld(1, "c1")) + ld(6, ld(1, b({0xFF}))))),
            kPrefix + "MuteTrackRequest.sid: RequestResponse.request: SignalResponse.message: invalid string value: data is "
                      "not UTF-8 encoded");
  // The same record is reached by two routes: as the echo in a request answer, and as the
  // envelope's own field 4 in the next check. The paths differ only by the RequestResponse.request
  // step.
  EXPECT_EQ(signal_error(ld(22, ld(4, ld(3, "")))),
            kPrefix + "TrickleRequest.r#final: RequestResponse.request: SignalResponse.message: invalid wire type: "
                      "LengthDelimited (expected Varint)");
  EXPECT_EQ(signal_error(ld(4, ld(3, ""))),
            kPrefix + "TrickleRequest.r#final: SignalResponse.message: invalid wire type: LengthDelimited (expected Varint)");
}

TEST(SignalResponseRead, DataTrackAndBlobAnswers) {
  // One map entry of four bytes: 08 07 is the key 7, and 12 00 is a value that is present but has
  // no fields.
  auto r = signal(ld(29, b({0x0A, 0x04, 0x08, 0x07, 0x12, 0x00})));
  const auto handles = kind_of<signal_response::DataTrackSubscriberHandles>(r).sub_handles;
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_TRUE(handles.at(7).empty());

  // Four entries give three handles. The second entry with key 7 replaces the first, the entry
  // without a key goes under 0, and the entry without a value stores an empty record under 9.
  r = signal(ld(29, ld(1, vf(1, 7) + ld(2, ld(3, "TR_a"))) + ld(1, vf(1, 7) + ld(2, ld(3, "TR_b"))) +
                        ld(1, ld(2, ld(1, "who"))) + ld(1, vf(1, 9))));
  const auto many = kind_of<signal_response::DataTrackSubscriberHandles>(r).sub_handles;
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many.at(7).track_sid, "TR_b");
  EXPECT_EQ(many.at(0).publisher_identity, "who");
  EXPECT_TRUE(many.at(9).empty());

  // A wrong wire type for the entry's key is reported against the map field alone, as an entry has
  // no record name of its own. An error inside the value, as in the next check, does add the
  // value's record and field.
  EXPECT_EQ(signal_error(ld(29, ld(1, ld(1, "")))),
            kPrefix + "DataTrackSubscriberHandles.sub_handles: SignalResponse.message: invalid wire type: LengthDelimited "
                      "(expected Varint)");
  EXPECT_EQ(signal_error(ld(29, ld(1, ld(2, ld(3, b({0xFF})))))),
            kPrefix + "PublishedDataTrack.track_sid: DataTrackSubscriberHandles.sub_handles: SignalResponse.message: invalid "
                      "string value: data is not UTF-8 encoded");

  // A blob holding only contents: no key, contents taken as bytes.
  r = signal(ld(31, vf(1, 4) + ld(2, ld(2, b({0xFF, 0xFE})))));
  const GetDataBlobResponse blob = kind_of<signal_response::GetDataBlobResponse>(r);
  EXPECT_EQ(blob.request_id, 4u);
  EXPECT_FALSE(blob.blob->key.has_value());
  EXPECT_EQ(blob.blob->contents, (Bytes{0xFF, 0xFE}));

  EXPECT_FALSE(kind_of<signal_response::UnpublishDataTrackResponse>(signal(ld(28, ""))).info.has_value());
  EXPECT_EQ(kind_of<signal_response::StoreDataBlobResponse>(signal(ld(30, vf(1, 3)))).request_id, 3u);
  EXPECT_EQ(kind_of<signal_response::PublishDataTrackResponse>(signal(ld(27, ld(1, ld(2, "DTR_1"))))).info->sid, "DTR_1");
}

// Goes through the pointer and length overload. The length is explicit, so zero bytes inside the
// data do not end it.
DecodeResult<DataPacket> packet(const std::string& data) {
  return decode_data_packet(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string packet_error(const std::string& data) {
  auto r = packet(data);
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(DataPacketRead, ValuesAndChoices) {
  auto r = packet("");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.value().value));
  EXPECT_EQ(r.value().sequence, 0u);

  // 0x5A is 11 << 3 | 2, a record of five bytes whose field 1 is "abc". 0x80 0x01 is 128 = 16 <<
  // 3, the sequence, which stands beside the choice and not inside it.
  r = packet(b({0x5A, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63, 0x80, 0x01, 0x05}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(std::get<data_packet::RpcAck>(r.value().value).value.request_id, "abc");
  EXPECT_EQ(r.value().sequence, 5u);

  // Two user values merge.
  r = packet(ld(2, ld(1, "PA_1") + ld(3, "d1") + ld(6, "i1")) + ld(2, ld(1, "PA_2") + ld(3, "d2") + ld(6, "i2")));
  ASSERT_TRUE(r.ok());
  const UserPacket& user = std::get<data_packet::User>(r.value().value).value;
  // Single fields take the later value while lists keep both, in order. This reference points into
  // r, so it may be used only until r is assigned again below.
  EXPECT_EQ(user.participant_sid, "PA_2");
  EXPECT_EQ(user.destination_sids, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(user.destination_identities, (std::vector<std::string>{"i1", "i2"}));
  EXPECT_FALSE(user.topic.has_value());

  // Sent in both orders, to show that the last value on the wire is held, whichever has the higher
  // field number.
  r = packet(ld(2, "") + ld(11, ld(1, "x")));
  EXPECT_TRUE(std::holds_alternative<data_packet::RpcAck>(r.value().value));
  r = packet(ld(11, ld(1, "x")) + ld(2, ""));
  EXPECT_TRUE(std::holds_alternative<data_packet::User>(r.value().value));

  // Text header, then a second stream header holding a byte header: one header, byte content.
  r = packet(ld(13, ld(9, "")) + ld(13, ld(1, "S") + ld(10, ld(1, "name"))));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Header& header = std::get<data_packet::StreamHeader>(r.value().value).value;
  EXPECT_EQ(header.stream_id, "S");
  EXPECT_TRUE(std::holds_alternative<header::ByteHeader>(header.content_header));

  // Skipped numbers and the low 32 bits of the sequence.
  r = packet(vf(19, 1) + ld(2, vf(7, 1)) + ld(13, vf(6, 1)) + vf(16, 4294967301ull));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().sequence, 5u);

  // A chunk's iv: present and empty with length 0, absent without the field.
  r = packet(ld(14, ld(5, "")));
  EXPECT_TRUE(std::get<data_packet::StreamChunk>(r.value().value).value.iv.has_value());
  r = packet(ld(14, ld(1, "S")));
  EXPECT_FALSE(std::get<data_packet::StreamChunk>(r.value().value).value.iv.has_value());
}

TEST(DataPacketRead, Errors) {
  // A plain field such as kind is reported under its own name, while errors in any of the choices
  // listed here go through DataPacket.value. In the speaker case 0x15 announces four fixed bytes
  // but the record ends after three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {b({0x0A, 0x00}), "DataPacket.kind: invalid wire type: LengthDelimited (expected Varint)"},
      {b({0x1A, 0x06, 0x0A, 0x04, 0x15, 0x00, 0x00, 0x80}), "SpeakerInfo.level: ActiveSpeakerUpdate.speakers: DataPacket.value: buffer underflow"},
      {ld(7, ld(4, ld(5, ""))),
       "TranscriptionSegment.r#final: Transcription.segments: DataPacket.value: invalid wire type: LengthDelimited (expected Varint)"},
      {ld(12, ld(3, ld(2, b({0xFF})))),
       "RpcError.message: RpcResponse.value: DataPacket.value: invalid string value: data is not UTF-8 encoded"},
      {vf(2, 1), "DataPacket.value: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(packet_error(data), kPrefix + text);
}

// A packet read from the shared run it arrived in: its payload is a slice of that run, not a copy,
// and keeps the run's buffer alive once the run and the record are gone (without that, reading it
// below is a use after free, which AddressSanitizer reports). Read from bytes, it is a copy.
TEST(DataPacketRead, APayloadReadFromASharedRunSlicesItAndKeepsItAlive) {
  std::string body(3000, '\0');
  // The pattern runs 1, 8, 15 and on, cut to eight bits. As 7 is odd it passes through all 256
  // byte values before repeating, so zero bytes and bytes above 0x7F are in the payload too.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 1);
  const std::string wire = ld(2, ld(1, "PA_1") + ld(2, body)) + vf(16, 9);
  const auto run_of = [](const std::string& s) {
    return SharedBytes(std::vector<uint8_t>(s.begin(), s.end()));
  };
  // Returns a reference into the result, so that the test can move the payload out and not just
  // copy it.
  const auto payload_of = [](DecodeResult<DataPacket>& r) -> SharedBytes& {
    return std::get<data_packet::User>(r.value().value).value.payload;
  };

  // Declared outside the block so that it outlives both the run and the decoded record, which are
  // destroyed at the closing brace.
  SharedBytes payload;
  {
    const SharedBytes unit = run_of(wire);
    auto r = decode_data_packet(unit);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    payload = std::move(payload_of(r));
    EXPECT_TRUE(payload.shares_buffer_with(unit));
    // Shows that the slice starts at the right place and not merely in the right buffer. The body
    // begins at offset 12: three bytes of key and length, six for the sid field, and three for the
    // payload's own key and length.
    EXPECT_EQ(payload.data(), unit.data() + wire.find(body));
    EXPECT_EQ(payload.size(), body.size());
  }
  // With the run and the record gone, the payload is the only holder left. A higher count would
  // mean that something still shares the buffer.
  EXPECT_EQ(payload.holders(), 1);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), body);

  auto copied = packet(wire);
  ASSERT_TRUE(copied.ok());
  // Equality compares the bytes, so it holds here although the two payloads lie in different
  // buffers.
  EXPECT_EQ(payload_of(copied), payload);
  EXPECT_FALSE(payload_of(copied).shares_buffer_with(payload));
  EXPECT_EQ(payload_of(copied).holders(), 1);

  // The plaintext of an encrypted packet is read the same way; an empty payload holds nothing.
  const SharedBytes plain = run_of(ld(1, ld(2, body)));
  auto inner = decode_encrypted_packet_payload(plain);
  ASSERT_TRUE(inner.ok());
  EXPECT_TRUE(
      std::get<encrypted_packet_payload::User>(inner.value().value).value.payload.shares_buffer_with(plain));
  // Zero holders although the input was a shared run: an empty slice must not keep a whole run
  // alive.
  auto empty = decode_data_packet(run_of(ld(2, ld(2, ""))));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(payload_of(empty).holders(), 0);
}

// Cases that both descriptions of the readers name, met by the one set of readers.
TEST(SignalResponseRead, SharedEdgeCases) {
  const JoinResponse empty = kind_of<signal_response::Join>(signal(ld(1, "")));
  EXPECT_FALSE(empty.room || empty.participant || empty.client_configuration || empty.server_info);
  EXPECT_TRUE(empty.other_participants.empty() && empty.ice_servers.empty() && empty.enabled_publish_codecs.empty());

  // Two rooms merge: sid of the first, name of the second, codecs of both.
  auto r = signal(ld(1, ld(1, ld(1, "RM") + ld(7, ld(1, "a"))) + ld(1, ld(2, "n") + ld(7, ld(1, "b")))));
  const Room room = *kind_of<signal_response::Join>(r).room;
  EXPECT_EQ(room.sid, "RM");
  EXPECT_EQ(room.name, "n");
  EXPECT_EQ(room.enabled_codecs.size(), 2u);

  EXPECT_EQ(kind_of<signal_response::TrackSubscribed>(signal(ld(23, ""))).track_sid, "");
  // 2^32 + 1 = 4294967297 in a 32-bit field keeps its low 32 bits, 1, and is no error.
  EXPECT_EQ(kind_of<signal_response::MediaSectionsRequirement>(signal(ld(25, vf(1, 4294967297ull)))).num_audios, 1u);
  EXPECT_EQ(kind_of<signal_response::SubscriptionResponse>(signal(ld(21, vf(2, 7)))).err, 7);

  // Two track records of one published response merge.
  r = signal(ld(6, ld(1, "cid") + ld(2, ld(1, "TR_1")) + ld(2, ld(3, "name"))));
  const TrackInfo track = *kind_of<signal_response::TrackPublished>(r).track;
  EXPECT_EQ(track.sid, "TR_1");
  EXPECT_EQ(track.name, "name");

  // Mute then Trickle holds the Trickle; two Mutes merge; a malformed AddTrack after a Mute fails.
  r = signal(ld(22, ld(6, ld(1, "TR")) + ld(4, ld(1, "c"))));
  EXPECT_TRUE(std::holds_alternative<request_response::Trickle>(kind_of<signal_response::RequestResponse>(r).request));
  r = signal(ld(22, ld(6, ld(1, "TR")) + ld(6, vf(2, 2))));
  const auto mute = std::get<request_response::Mute>(kind_of<signal_response::RequestResponse>(r).request).value;
  EXPECT_EQ(mute.sid, "TR");
  EXPECT_TRUE(mute.muted);
  EXPECT_EQ(signal_error(ld(22, ld(6, ld(1, "TR")) + ld(5, ld(1, b({0xFF}))))),
            kPrefix + "AddTrackRequest.cid: RequestResponse.request: SignalResponse.message: invalid string value: data is "
                      "not UTF-8 encoded");

  // A handle entry whose value arrives as a varint; a blob that is present but empty.
  EXPECT_EQ(signal_error(ld(29, ld(1, vf(1, 7) + vf(2, 1)))),
            kPrefix + "DataTrackSubscriberHandles.sub_handles: SignalResponse.message: invalid wire type: Varint (expected "
                      "LengthDelimited)");
  const GetDataBlobResponse blob = kind_of<signal_response::GetDataBlobResponse>(signal(ld(31, ld(2, ""))));
  ASSERT_TRUE(blob.blob.has_value());
  EXPECT_FALSE(blob.blob->key.has_value());
  EXPECT_TRUE(blob.blob->contents.empty());
}

TEST(DataPacketRead, SharedEdgeCases) {
  // Unknown kind kept; a field above 18 skipped and the fields after it still read.
  auto r = packet(vf(1, 7) + ld(19, "x") + vf(25, 1) + ld(5, "a") + ld(5, "b") + ld(17, "PA"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().kind, 7);
  EXPECT_EQ(r.value().destination_identities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.value().participant_sid, "PA");
  // The same oversized key as in the envelope test, with the same text: both readers apply one
  // rule to keys.
  EXPECT_EQ(packet_error(b({0x80, 0x80, 0x80, 0x80, 0x10})), kPrefix + "invalid key value: 4294967296");

  // A chat message then a call request: the call request.
  r = packet(ld(9, ld(1, "m")) + ld(10, ld(1, "id")));
  EXPECT_TRUE(std::holds_alternative<data_packet::RpcRequest>(r.value().value));

  // A text answer then a compressed one holds the compressed one; two errors merge.
  r = packet(ld(12, ld(2, "text") + ld(4, b({1, 2}))));
  const RpcResponse& compressed = std::get<data_packet::RpcResponse>(r.value().value).value;
  EXPECT_EQ(std::get<rpc_response::CompressedPayload>(compressed.value).value, (Bytes{1, 2}));
  r = packet(ld(12, ld(3, vf(1, 5)) + ld(3, ld(2, "boom"))));
  const RpcError& error = std::get<rpc_response::Error>(std::get<data_packet::RpcResponse>(r.value().value).value.value).value;
  EXPECT_EQ(error.code, 5u);
  EXPECT_EQ(error.message, "boom");

  // The two numbers have different widths: the index keeps all 64 bits, so 2^40 survives, while
  // the version is cut to 32 bits, and 2^32 + 5 becomes 5.
  r = packet(ld(14, vf(2, 1ull << 40) + vf(4, 4294967301ull)));
  const Chunk& chunk = std::get<data_packet::StreamChunk>(r.value().value).value;
  EXPECT_EQ(chunk.chunk_index, 1ull << 40);
  EXPECT_EQ(chunk.version, 5);
}

TEST(EncryptedPayloadRead, Choices) {
  auto decode = [](const std::string& data) {
    return decode_encrypted_packet_payload(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  };
  auto r = decode("");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.value().value));
  // Field numbers here are not those of a data packet: 2 is unknown and skipped, although it holds
  // the user record there, and the acknowledgement is 5 instead of 11.
  r = decode(ld(2, "skipped") + ld(5, ld(1, "id")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<encrypted_packet_payload::RpcAck>(r.value().value).value.request_id, "id");
  // Even a zero is refused, because the wire type is checked whatever the value is.
  r = decode(vf(1, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), kPrefix + "EncryptedPacketPayload.value: invalid wire type: Varint (expected LengthDelimited)");
}

}  // namespace
}  // namespace velmora_protocol
