/*
 * Fills records with random values, compares two of them and prints them as JSON, with no code of
 * its own per record. Each walk is a pair of templates: a record-level one visits the fields
 * through for_each_field, and a value-level one branches on the C++ type and calls the
 * record-level one again for a nested record. Oneof fields take a side path that tries the
 * alternatives one by one. The same Random is passed by reference through a whole fill, so the
 * seed and the order of the draws decide every record.
 */
#pragma once
// Test helpers that walk any record through its field table: random filling, field-by-field
// equality and a JSON form with the protocol's field names (read by the cross-check script).

#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "protocol/messages/data_packet_table.h"
#include "protocol/messages/data_track_requests_table.h"
#include "protocol/messages/join_request_table.h"
#include "protocol/messages/records_table.h"
#include "protocol/messages/signal_request_table.h"

namespace velmora_protocol::testing {

// Carries a pack of types as an empty object, so that a function taking TypeList<M...> can deduce
// the pack and run once per type.
template <class... T>
struct TypeList {};

// Every record the client writes.
using AllRecords =
    TypeList<TimedVersion, Codec, VideoLayer, DataTrackFrameEncoding, DataTrackSchemaEncoding,
             DataTrackSchemaId, DataTrackInfo, SimulcastCodecInfo, TrackInfo, ParticipantPermission,
             ParticipantInfo, Room, TrackPublishedResponse, PublishDataTrackResponse, SessionDescription,
             TrickleRequest, SimulcastCodec, AddTrackRequest, MuteTrackRequest, UpdateLocalAudioTrack,
             UpdateLocalVideoTrack, UpdateVideoLayers, ParticipantTracks, UpdateSubscription,
             UpdateTrackSettings, TrackPermission, SubscriptionPermission, RegionInfo, RegionSettings,
             LeaveRequest, DataChannelInfo, DataChannelReceiveState, SyncState, UpdateParticipantMetadata,
             Ping, OptionChoiceRequest, SignalRequest, PublishDataTrackRequest, UnpublishDataTrackRequest,
             DataSubscriptionOptions, DataSubscriptionUpdate, UpdateDataSubscription, DataBlobKey, DataBlob,
             StoreDataBlobRequest, GetDataBlobRequest, Timestamp, UserPacket, SpeakerInfo,
             ActiveSpeakerUpdate, SipDtmf, TranscriptionSegment, Transcription, MetricSample,
             TimeSeriesMetric, EventMetric, MetricsBatch, ChatMessage, RpcRequest, RpcAck, RpcError,
             RpcResponse, TextHeader, ByteHeader, Header, Chunk, Trailer, EncryptedPacket, DataPacket,
             EncryptedPacketPayload, ClientInfo, ConnectionSettings, JoinRequest, JoinRequestWrapper>;

template <class M>
concept Readable = requires(M& m, DecodeInput& in) {
  { m.merge(WireType::LengthDelimited, in, 0) } -> std::same_as<DecodeStatus>;
};

// The member pointer is part of the field's type, so only the type of the argument matters.
// Callers write m.*member_of(f) to reach the member.
template <uint32_t N, auto Mp, class E>
constexpr auto member_of(const F<N, Mp, E>&) {
  return Mp;
}
template <auto Mp, class... Alts>
constexpr auto member_of(const Oneof<Mp, Alts...>&) {
  return Mp;
}
// Matches the bare type only. Callers must decay decltype(f) first, since f is a const reference
// in the walks.
template <class X>
inline constexpr bool kIsOneof = false;
template <auto Mp, class... Alts>
inline constexpr bool kIsOneof<Oneof<Mp, Alts...>> = true;

// Calls fn once per table entry, in table order. Entries have different types, so fn has to be a
// generic callable.
template <class M, class Fn>
void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Table<M>::fields);
}

// ---------------------------------------------------------------------------------------------
// Random records

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  // n must be at least 1. The distribution includes its upper bound, hence n - 1, and with n = 0
  // that would wrap to the full 64-bit range.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  template <class T>
  T number() {
    if constexpr (std::is_same_v<T, bool>) {
      return coin();
    } else if constexpr (std::is_same_v<T, float>) {
      // Finite values only: NaN or infinity would have no JSON number form in json_value.
      const float picks[] = {0.0f, -0.0f, 1.5f, -3.25f, 1e-30f, 3.4e38f};
      return below(2) ? picks[below(6)] : std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_);
    } else {
      switch (below(5)) {
        case 0:
          return T{0};
        case 1:
          return std::numeric_limits<T>::max();
        case 2:
          // For an unsigned T this is 0 again; for a signed one it is the most negative value.
          return std::numeric_limits<T>::min();
        case 3:
          // 0 to 299 crosses 127/128, where a varint grows from one byte to two.
          return static_cast<T>(below(300));
        default:
          return static_cast<T>(rng_());
      }
    }
  }

  std::string text() {
    // Each piece is a whole character of one to four UTF-8 bytes, so any sequence of them stays
    // valid UTF-8. The quote, backslash and newline exercise the escapes of json_string.
    static const char* const pieces[] = {
        "a", "Z", "0", " ", "\"", "\\", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "_"};
    std::string s;
    const uint64_t n = below(4) == 0 ? 0 : below(12);
    for (uint64_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  Bytes bytes() {
    // Lengths 0 to 19 cover each remainder modulo 3, and so each base64 padding.
    Bytes b(below(4) == 0 ? 0 : below(20));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

 private:
  std::mt19937_64 rng_;
};

// Declared ahead because fill_value and fill call each other.
template <class M>
void fill(M& m, Random& r, int depth);

// Only the step into a nested record raises depth; optionals and vectors pass it on unchanged.
// From depth 6 on, optionals stay absent and maps and vectors empty, which stops records that
// contain themselves through these.
template <class T>
void fill_value(T& v, Random& r, int depth) {
  using table::IsMap;
  using table::IsOptional;
  using table::IsVector;
  if constexpr (std::is_arithmetic_v<T>) {
    v = r.number<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.text();
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SharedBytes>) {
    v = r.bytes();
  } else if constexpr (IsOptional<T>::value) {
    // emplace comes first, so an optional can be present and still hold a default value, a case
    // that differs from absent.
    if (r.coin() && depth < 6) fill_value(v.emplace(), r, depth);
  } else if constexpr (IsMap<T>::value) {
    const uint64_t n = depth < 6 ? r.below(4) : 0;
    // A repeated random key overwrites the earlier entry, so the map can end up with fewer than n
    // entries.
    for (uint64_t i = 0; i < n; ++i) v[r.text()] = r.text();
  } else if constexpr (IsVector<T>::value) {
    const uint64_t n = depth < 6 ? r.below(4) : 0;
    v.resize(n);
    for (auto& e : v) fill_value(e, r, depth);
  } else {
    fill(v, r, depth + 1);
  }
}

// (Per-kind helpers are functions, not lambdas: lambdas inside fold expressions crash clang 14.)
template <class A, class V>
void fill_kind(const A&, V& v, Random& r, int depth, uint64_t& i, uint64_t pick) {
  // i counts the alternatives from 1, which leaves pick 0 to mean that none is emplaced.
  if (++i == pick) fill_value(v.template emplace<typename A::Kind>().value, r, depth);
}

template <class V, class... Alts>
void fill_choice(V& v, Random& r, int depth, const std::tuple<Alts...>& alts) {
  // With two alternatives pick is 0, 1 or 2. For 2, the first fill_kind call raises i to 1 and
  // does nothing, and the second raises it to 2 and emplaces its kind. For 0 the variant keeps its
  // initial state.
  const uint64_t pick = r.below(sizeof...(Alts) + 1);
  uint64_t i = 0;
  std::apply([&](const auto&... a) { (fill_kind(a, v, r, depth, i, pick), ...); }, alts);
}

template <class M>
void fill(M& m, Random& r, int depth) {
  for_each_field<M>([&](const auto& f) {
    if constexpr (kIsOneof<std::decay_t<decltype(f)>>) {
      fill_choice(m.*member_of(f), r, depth, f.alts);
    } else {
      // Keep this call unqualified: that is what lets an overload beside the record types, such as
      // one for another kind of map, be found and preferred.
      fill_value(m.*member_of(f), r, depth);
    }
  });
}

template <class M>
M random_record(Random& r) {
  M m{};
  fill(m, r, 0);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Field-by-field equality (floats compare by bits, so -0.0 and 0.0 differ only when written)

template <class M>
bool equal(const M& a, const M& b);

template <class T>
bool equal_value(const T& a, const T& b) {
  using table::IsOptional;
  using table::IsVector;
  if constexpr (std::is_same_v<T, float>) {
    // == treats 0.0 and -0.0 as equal, and the second half lets two NaNs match, which == alone
    // would refuse.
    return a == b || (std::isnan(a) && std::isnan(b));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, Bytes> || std::is_same_v<T, SharedBytes> || table::IsMap<T>::value) {
    return a == b;
  } else if constexpr (IsOptional<T>::value) {
    // The dereferences are reached only when both sides hold a value; two absent optionals are
    // equal.
    return a.has_value() == b.has_value() && (!a || equal_value(*a, *b));
  } else if constexpr (IsVector<T>::value) {
    // Must come before the loop, which indexes b up to the size of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!equal_value(a[i], b[i])) return false;
    return true;
  } else {
    return equal(a, b);
  }
}

template <class A, class V>
void equal_kind(const A&, const V& x, const V& y, bool& same) {
  using K = typename A::Kind;
  // x and y must hold the same alternative, or std::get throws. equal() compares the indexes
  // before it gets here.
  if (const K* k = std::get_if<K>(&x)) same = same && equal_value(k->value, std::get<K>(y).value);
}

template <class M>
bool equal(const M& a, const M& b) {
  bool same = true;
  for_each_field<M>([&](const auto& f) {
    const auto& x = a.*member_of(f);
    const auto& y = b.*member_of(f);
    if constexpr (kIsOneof<std::decay_t<decltype(f)>>) {
      // The return leaves only the lambda for this field; the walk goes on, but same stays false
      // and later comparisons are short-circuited.
      if (x.index() != y.index()) {
        same = false;
        return;
      }
      std::apply([&](const auto&... alt) { (equal_kind(alt, x, y, same), ...); }, f.alts);
    } else {
      same = same && equal_value(x, y);
    }
  });
  return same;
}

// ---------------------------------------------------------------------------------------------
// JSON form: proto field names, numbers as JSON numbers, bytes in base64, absent fields left out

inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  // unsigned matters: as a negative char, a UTF-8 byte of 0x80 or more would pass the < 0x20 test
  // below and be escaped instead of copied.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string base64(std::span<const uint8_t> b) {
  static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four 6-bit digits; missing bytes count as zero and
    // their digits become '='. The single byte 0x01 gives v = 0x010000, digits 0 and 16, so
    // "AQ==".
    uint32_t v = b[i] << 16;
    if (i + 1 < b.size()) v |= b[i + 1] << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < b.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? abc[v & 63] : '=';
  }
  return out;
}

// "r#type" -> "type"; "AddTrack" -> "add_track"; "user" stays.
inline std::string proto_name(const char* name) {
  std::string n = name;
  // rfind with position 0 matches only at the very start, so it works as a prefix test.
  if (n.rfind("r#", 0) == 0) n = n.substr(2);
  std::string out;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (c >= 'A' && c <= 'Z') {
      // No underscore before a leading capital. Every later capital gets one, even in a run: "ABc"
      // becomes "a_bc".
      if (i != 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

template <class M>
std::string to_json(const M& m);

template <class T>
std::string json_value(const T& v) {
  using table::IsOptional;
  using table::IsVector;
  // bool is arithmetic too, so it must be tested before the integer branch, which would print 1 or
  // 0.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    char buf[32];
    // Nine significant digits are enough to get the same 32-bit float back.
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_string(v);
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SharedBytes>) {
    return "\"" + base64(v) + "\"";
  } else if constexpr (table::IsMap<T>::value) {
    std::string out = "{";
    // A size above 1 means something follows the opening bracket, so a comma is due. The vector
    // branch and to_json use the same test.
    for (const auto& [k, val] : v)
      out += (out.size() > 1 ? "," : "") + json_string(k) + ":" + json_string(val);
    return out + "}";
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (const auto& e : v) out += (out.size() > 1 ? "," : "") + json_value(e);
    return out + "]";
  } else {
    return to_json(v);
  }
}

template <class A, class V, class Add>
void json_kind(const A& alt, const V& v, Add& add) {
  using K = typename A::Kind;
  // A oneof appears under the name of its chosen alternative, directly in the enclosing object.
  // With no kind chosen nothing is added.
  if (const K* k = std::get_if<K>(&v)) add(alt.name, json_value(k->value));
}

template <class M>
std::string to_json(const M& m) {
  std::string out = "{";
  auto add = [&](const char* name, const std::string& value) {
    out += (out.size() > 1 ? "," : "") + json_string(proto_name(name)) + ":" + value;
  };
  for_each_field<M>([&](const auto& f) {
    const auto& v = m.*member_of(f);
    using T = std::decay_t<decltype(v)>;
    if constexpr (kIsOneof<std::decay_t<decltype(f)>>) {
      std::apply([&](const auto&... alt) { (json_kind(alt, v, add), ...); }, f.alts);
    } else if constexpr (table::IsOptional<T>::value) {
      // Only absent optionals are left out. Plain members are written even when zero or empty.
      if (v) add(f.name, json_value(*v));
    } else {
      add(f.name, json_value(v));
    }
  });
  return out + "}";
}

}  // namespace velmora_protocol::testing
