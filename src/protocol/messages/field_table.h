#pragma once
// The field-table machinery behind every record's encoded_len and encode_raw (see message.h for the
// pattern). Include it only from message .cpp files.
//
// A table is a tuple of field descriptors in writing order:
//   F<N, &M::member>{"name"}        a field; its C++ type picks the rule:
//       scalar / std::string / Bytes      left out when default (0, false, empty; a float equal to 0);
//                                         SharedBytes as Bytes
//       std::optional<scalar or record>   written when present, also when default or empty
//       std::vector<integer>              packed, when not empty
//       std::vector<string/Bytes/record>  one field per element, empty elements included
//       StringMap (any unordered_map)     one entry per item, in the map's iteration order; inside an
//                                         entry key (1) and value (2) follow the default rule
//   F<N, &M::member, Enum>{"name"}  the same for an enumeration field (raw int32_t or a sequence of
//                                   them); the enumeration type is kept for the text forms
//   oneof<&M::choice>("choice", Alt<N, Kind>{"kind name"}, ...)
//                                   a tagged choice: the chosen kind is always written, whatever its
//                                   value; nothing when std::monostate. Kind::value picks the rule
//                                   for the payload (number, text, bytes, record).

#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/messages/message.h"
#include "protocol/wire/encode.h"

namespace velmora_protocol {

template <class M>
struct Table;

namespace table {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept Record = requires(const T& m, Buffer& b) {
  { m.encoded_len() } -> std::same_as<uint64_t>;
  m.encode_raw(b);
};

// Scalars: numbers, text and byte strings. Bytes (a vector of uint8_t) is a scalar, not a sequence.
template <class T>
inline constexpr bool kIsNumber = std::is_arithmetic_v<T>;
template <class T>
inline constexpr bool kIsRun =
    std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, SharedBytes>;

template <class T>
constexpr WireType wire_type_of() {
  if constexpr (std::is_same_v<T, float>) {
    return WireType::ThirtyTwoBit;
  } else if constexpr (std::is_integral_v<T>) {
    return WireType::Varint;
  } else {
    return WireType::LengthDelimited;
  }
}

// bool as 0/1, signed integers sign-extended to 64 bits, unsigned ones zero-extended.
template <class T>
constexpr uint64_t as_varint(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <class T>
inline bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsNumber<T>) {
    return v == 0;  // 0.0 and -0.0 are default; a NaN is not
  } else if constexpr (kIsRun<T>) {
    return v.empty();
  } else {
    return false;  // a record (the value of a map entry) is always written
  }
}

// Length of a value after its key (a length-delimited value includes its length prefix).
template <class T>
inline uint64_t value_len(const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_integral_v<T>) {
    return varint_size(as_varint(v));
  } else if constexpr (kIsRun<T>) {
    return varint_size(v.size()) + v.size();
  } else {
    static_assert(Record<T>, "unsupported field type");
    const uint64_t n = v.encoded_len();
    return varint_size(n) + n;
  }
}

template <class T>
inline void write_value(const T& v, Buffer& out) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint8_t le[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    append_bytes(le, 4, out);
  } else if constexpr (std::is_integral_v<T>) {
    encode_varint(as_varint(v), out);
  } else if constexpr (kIsRun<T>) {
    encode_varint(v.size(), out);
    append_bytes(v.data(), v.size(), out);
  } else {
    encode_varint(v.encoded_len(), out);
    v.encode_raw(out);
  }
}

// A key known at compile time.
template <uint32_t N, WireType W>
struct Key {
  static constexpr uint64_t value = key_of(N, W);
  static constexpr uint64_t len = varint_size(value);
  static void write(Buffer& out) {
    if constexpr (value < 0x80) {
      out.push_back(static_cast<uint8_t>(value));
    } else if constexpr (value < 0x4000) {
      const uint8_t b[2] = {static_cast<uint8_t>(value | 0x80), static_cast<uint8_t>(value >> 7)};
      append_bytes(b, 2, out);
    } else {
      encode_varint(value, out);
    }
  }
};

template <class P>
struct MemberOf;
template <class M, class T>
struct MemberOf<T M::*> {
  using Message = M;
  using Type = T;
};

// Body length of a map entry: key (1) and value (2), each left out when default.
template <class K, class V>
inline uint64_t entry_len(const K& k, const V& v) {
  uint64_t n = 0;
  if (!is_default(k)) n += Key<1, wire_type_of<K>()>::len + value_len(k);
  if (!is_default(v)) n += Key<2, wire_type_of<V>()>::len + value_len(v);
  return n;
}

}  // namespace table

// One field of a table (see the top of this file).
template <uint32_t N, auto Member, class Enum = void>
struct F {
  using M = typename table::MemberOf<decltype(Member)>::Message;
  using T = typename table::MemberOf<decltype(Member)>::Type;
  static constexpr uint32_t number = N;
  const char* name;

  uint64_t len(const M& m) const {
    using namespace table;
    const T& v = m.*Member;
    if constexpr (IsOptional<T>::value) {
      using U = typename T::value_type;
      return v ? Key<N, wire_type_of<U>()>::len + value_len(*v) : 0;
    } else if constexpr (IsMap<T>::value) {
      using K = typename T::key_type;
      using V = typename T::mapped_type;
      uint64_t n = 0;
      for (const auto& [k, val] : v) {
        const uint64_t body = entry_len(k, val);
        n += Key<N, WireType::LengthDelimited>::len + varint_size(body) + body;
      }
      (void)sizeof(K);
      (void)sizeof(V);
      return n;
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      using U = typename T::value_type;
      if (v.empty()) return 0;
      if constexpr (std::is_integral_v<U>) {
        uint64_t body = 0;
        for (const U& e : v) body += varint_size(as_varint(e));
        return Key<N, WireType::LengthDelimited>::len + varint_size(body) + body;
      } else {
        uint64_t n = v.size() * Key<N, WireType::LengthDelimited>::len;
        for (const U& e : v) n += value_len(e);
        return n;
      }
    } else {
      return is_default(v) ? 0 : Key<N, wire_type_of<T>()>::len + value_len(v);
    }
  }

  void write(const M& m, Buffer& out) const {
    using namespace table;
    const T& v = m.*Member;
    if constexpr (IsOptional<T>::value) {
      using U = typename T::value_type;
      if (v) {
        Key<N, wire_type_of<U>()>::write(out);
        write_value(*v, out);
      }
    } else if constexpr (IsMap<T>::value) {
      using K = typename T::key_type;
      using V = typename T::mapped_type;
      for (const auto& [k, val] : v) {
        Key<N, WireType::LengthDelimited>::write(out);
        encode_varint(entry_len(k, val), out);
        if (!is_default(k)) {
          Key<1, wire_type_of<K>()>::write(out);
          write_value(k, out);
        }
        if (!is_default(val)) {
          Key<2, wire_type_of<V>()>::write(out);
          write_value(val, out);
        }
      }
    } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
      using U = typename T::value_type;
      if (v.empty()) return;
      if constexpr (std::is_integral_v<U>) {
        uint64_t body = 0;
        for (const U& e : v) body += varint_size(as_varint(e));
        Key<N, WireType::LengthDelimited>::write(out);
        encode_varint(body, out);
        for (const U& e : v) encode_varint(as_varint(e), out);
      } else {
        for (const U& e : v) {
          Key<N, WireType::LengthDelimited>::write(out);
          write_value(e, out);
        }
      }
    } else {
      if (!is_default(v)) {
        Key<N, wire_type_of<T>()>::write(out);
        write_value(v, out);
      }
    }
  }
};

// One kind of a tagged choice: field number N, kind struct K (holding `value`).
template <uint32_t N, class K, class Enum = void>
struct Alt {
  using Kind = K;
  using T = decltype(K::value);
  static constexpr uint32_t number = N;
  const char* name;

  uint64_t len(const K& k) const {
    return table::Key<N, table::wire_type_of<T>()>::len + table::value_len(k.value);
  }
  void write(const K& k, Buffer& out) const {
    table::Key<N, table::wire_type_of<T>()>::write(out);
    table::write_value(k.value, out);
  }
  // The same, for the choice `v` when it holds this kind. (Called from fold expressions over the
  // kinds; lambdas inside fold expressions crash clang 14.)
  template <class V>
  void len_if_chosen(const V& v, uint64_t& n) const {
    if (const K* k = std::get_if<K>(&v)) n = len(*k);
  }
  template <class V>
  void write_if_chosen(const V& v, Buffer& out) const {
    if (const K* k = std::get_if<K>(&v)) write(*k, out);
  }
};

template <auto Member, class... Alts>
struct Oneof {
  using M = typename table::MemberOf<decltype(Member)>::Message;
  using V = typename table::MemberOf<decltype(Member)>::Type;
  const char* name;
  std::tuple<Alts...> alts;

  uint64_t len(const M& m) const {
    const V& v = m.*Member;
    uint64_t n = 0;
    std::apply([&](const auto&... a) { (a.len_if_chosen(v, n), ...); }, alts);
    return n;
  }

  void write(const M& m, Buffer& out) const {
    const V& v = m.*Member;
    std::apply([&](const auto&... a) { (a.write_if_chosen(v, out), ...); }, alts);
  }
};

template <auto Member, class... Alts>
constexpr Oneof<Member, Alts...> oneof(const char* name, Alts... alts) {
  return Oneof<Member, Alts...>{name, std::tuple<Alts...>{alts...}};
}

namespace table {

template <class M>
inline uint64_t encoded_len_of(const M& m) {
  return std::apply([&](const auto&... f) { return (uint64_t{0} + ... + f.len(m)); }, Table<M>::fields);
}

template <class M>
inline void encode_raw_of(const M& m, Buffer& out) {
  std::apply([&](const auto&... f) { (f.write(m, out), ...); }, Table<M>::fields);
}

}  // namespace table
}  // namespace velmora_protocol

// Defines M::encoded_len and M::encode_raw from Table<M>.
#define VX_PROTOCOL_RECORD(M)                                 \
  uint64_t M::encoded_len() const {                           \
    return ::velmora_protocol::table::encoded_len_of(*this);  \
  }                                                           \
  void M::encode_raw(::velmora_protocol::Buffer& out) const { \
    ::velmora_protocol::table::encode_raw_of(*this, out);     \
  }

// Shorthands for the tables: inside VX_TABLE(M, ...) the record type is `R`.
//   VX_F(1, sid)                    field 1, member and name `sid`
//   VX_E(3, state, ParticipantState) an enumeration field
//   VX_N(2, type, "r#type", TrackType) a field whose printed/context name differs from the member
#define VX_F(N, member)                  \
  ::velmora_protocol::F<N, &R::member> { \
#member                              \
  }
#define VX_E(N, member, Enum)                  \
  ::velmora_protocol::F<N, &R::member, Enum> { \
#member                                    \
  }
#define VX_N(N, member, label, ...)                     \
  ::velmora_protocol::F<N, &R::member, ##__VA_ARGS__> { \
    label                                               \
  }
#define VX_TABLE_DECL(M, ...)                                    \
  template <>                                                    \
  struct Table<M> {                                              \
    using R = M;                                                 \
    static constexpr const char* name = #M;                      \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };
// The table and the writer operations in one go.
#define VX_TABLE(M, ...)        \
  VX_TABLE_DECL(M, __VA_ARGS__) \
  VX_PROTOCOL_RECORD(M)
