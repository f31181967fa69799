#pragma once
// Readers derived from the same field tables that drive the writers (field_table.h): one merge
// operation per record, reading one length-delimited occurrence by the rules of protocol/wire/decode.h.
// Include it only from message .cpp files.
//
// A record that can be read declares, beside its writer operations,
//     VX_RECORD_READER        // DecodeStatus merge(WireType wire_type, DecodeInput& input, int budget);
// and its .cpp, after the table, defines it with
//     VX_PROTOCOL_READER(M)
// `budget` is the nesting budget of the field that holds the record; its own fields are read with one
// less. The member's C++ type picks the rule, as for writing:
//   scalar / std::string / Bytes      a later occurrence replaces (text is checked for UTF-8)
//   SharedBytes                       the same; a slice of the unit read when it is read from a
//                                     SharedBytes (decode_of below), else a copy
//   std::optional<scalar>             present from its first occurrence on
//   std::optional<record>             created on the first occurrence, later ones merge into it
//   std::vector<32-bit integer>       packed runs and single varints, all appended
//   std::vector<string/Bytes/record>  one element per occurrence, appended when complete
//   unordered_map                     one entry per occurrence (key 1, value 2), an equal key replaced
//   oneof                             the same kind merges; another kind is read into a fresh value and
//                                     replaces the held one only when that read succeeded
// A failure inside a field gets the pair (Table<M>::name, field or choice name) appended. Unknown
// numbers are skipped under the same budget. The storage of every sequence element and map entry is
// set aside against the unit's limit (kDecodedMemoryLimit, decode.h) before it is read.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/messages/field_table.h"
#include "protocol/wire/decode.h"

#define VX_RECORD_READER \
  ::velmora_protocol::DecodeStatus merge(::velmora_protocol::WireType wire_type, ::velmora_protocol::DecodeInput& input, int budget);

namespace velmora_protocol {
namespace table {

template <class T>
concept Readable = requires(T& m, WireType w, DecodeInput& in) {
  { m.merge(w, in, 0) } -> std::same_as<DecodeStatus>;
};

// The member pointer of a field or choice descriptor.
template <class Field>
struct MemberPointer;
template <uint32_t N, auto Member, class Enum>
struct MemberPointer<F<N, Member, Enum>> {
  static constexpr auto value = Member;
};
template <auto Member, class... Alts>
struct MemberPointer<Oneof<Member, Alts...>> {
  static constexpr auto value = Member;
};

// One value of a scalar, text, bytes or record kind.
template <class T>
inline DecodeStatus read_value(WireType w, T& v, DecodeInput& in, int budget) {
  if constexpr (std::is_same_v<T, bool>) {
    return merge_bool(w, v, in);
  } else if constexpr (std::is_same_v<T, float>) {
    return merge_float(w, v, in);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return merge_int32(w, v, in);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return merge_uint32(w, v, in);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return merge_int64(w, v, in);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return merge_uint64(w, v, in);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return merge_string(w, v, in);
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SharedBytes>) {
    return merge_bytes(w, v, in);
  } else {
    static_assert(Readable<T>, "the record has no VX_RECORD_READER");
    return v.merge(w, in, budget);
  }
}

// Reads into a fresh value and hands it over only when the read succeeded.
template <class T, class Keep>
inline DecodeStatus read_fresh(WireType w, DecodeInput& in, int budget, Keep&& keep) {
  T fresh{};
  VELMORA_DECODE_TRY(read_value(w, fresh, in, budget));
  keep(std::move(fresh));
  return {};
}

template <class T>
inline DecodeStatus read_member(WireType w, T& v, DecodeInput& in, int budget) {
  if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if constexpr (Readable<U>) {
      if (!v) v.emplace();
      return v->merge(w, in, budget);
    } else {
      return read_fresh<U>(w, in, budget, [&](U&& x) { v = std::move(x); });
    }
  } else if constexpr (IsMap<T>::value) {
    VELMORA_DECODE_TRY(set_aside_entry<T>(in));
    typename T::key_type key{};
    typename T::mapped_type value{};
    VELMORA_DECODE_TRY(merge_delimited(w, in, budget, [&](WireType type, uint32_t number, DecodeInput& inner, int b) {
      if (number == 1) return read_value(type, key, inner, b);
      if (number == 2) return read_value(type, value, inner, b);
      return skip_field(type, number, inner, b);
    }));
    v.insert_or_assign(std::move(key), std::move(value));
    return {};
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
    using U = typename T::value_type;
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
      static_assert(sizeof(U) == 4, "packed sequences hold 32-bit numbers");
      return merge_packed_varints(w, v, in);
    } else {
      VELMORA_DECODE_TRY(set_aside_element(in, v));
      return read_fresh<U>(w, in, budget, [&](U&& x) { v.push_back(std::move(x)); });
    }
  } else {
    return read_value(w, v, in, budget);
  }
}

// One alternative of a choice: the held kind reads in place, another kind into a fresh value that
// replaces the held one only on success.
template <class A, class V>
inline bool read_alternative(V& choice, WireType w, uint32_t number, DecodeInput& in, int budget, DecodeStatus& status) {
  using K = typename A::Kind;
  if (number != A::number) return false;
  if (K* held = std::get_if<K>(&choice)) {
    status = read_value(w, held->value, in, budget);
  } else if (std::holds_alternative<std::monostate>(choice)) {
    // Nothing held, nothing to keep: read in place and fall back to no kind on failure.
    status = read_value(w, choice.template emplace<K>().value, in, budget);
    if (!status.ok()) choice = std::monostate{};
  } else {
    K fresh{};
    status = read_value(w, fresh.value, in, budget);
    if (status.ok()) choice = std::move(fresh);
  }
  return true;
}

template <class V, class... Alts>
inline bool read_choice(V& choice, const std::tuple<Alts...>&, WireType w, uint32_t number, DecodeInput& in, int budget,
                        DecodeStatus& status) {
  return (read_alternative<Alts>(choice, w, number, in, budget, status) || ...);
}

template <class M, class Field>
inline bool read_if_field(const Field& f, M& m, WireType w, uint32_t number, DecodeInput& in, int budget,
                          DecodeStatus& status) {
  if constexpr (requires { f.alts; }) {
    if (!read_choice(m.*(MemberPointer<Field>::value), f.alts, w, number, in, budget, status)) return false;
    status = std::move(status).context(Table<M>::name, f.name);
    return true;
  } else {
    if (number != Field::number) return false;
    status = read_member(w, m.*(MemberPointer<Field>::value), in, budget).context(Table<M>::name, f.name);
    return true;
  }
}

template <class M, class... Fields>
inline bool read_known_field(M& m, const std::tuple<Fields...>& fields, WireType w, uint32_t number, DecodeInput& in,
                             int budget, DecodeStatus& status) {
  return std::apply(
      [&](const Fields&... f) -> bool { return (read_if_field(f, m, w, number, in, budget, status) || ...); }, fields);
}

// Reads one field of M whose key has been read; unknown numbers are skipped.
template <class M>
inline DecodeStatus read_field_of(M& m, WireType w, uint32_t number, DecodeInput& in, int budget) {
  DecodeStatus status;
  if (!read_known_field(m, Table<M>::fields, w, number, in, budget, status)) return skip_field(w, number, in, budget);
  return status;
}

template <class M>
inline DecodeStatus merge_of(WireType w, M& m, DecodeInput& in, int budget) {
  return merge_delimited(w, in, budget, [&](WireType type, uint32_t number, DecodeInput& inner, int b) {
    return read_field_of(m, type, number, inner, b);
  });
}

// A whole received unit read as one top-level M; `records_memory`, when given, is told what the
// record's sequences and maps set aside.
template <class M>
inline DecodeResult<M> decode_input_of(DecodeInput in, std::size_t* records_memory = nullptr) {
  // The record is filled where the result holds it: no move of a large record at the end.
  DecodeResult<M> result = DecodeResult<M>::success(M{});
  M& m = result.value();
  DecodeStatus status = decode_top_level(in, [&](WireType type, uint32_t number, DecodeInput& inner, int b) {
    return read_field_of(m, type, number, inner, b);
  });
  if (records_memory != nullptr) *records_memory = in.set_aside_total();
  if (!status.ok()) result = DecodeResult<M>::failure(std::move(status).take_error());
  return result;
}
template <class M>
inline DecodeResult<M> decode_of(const uint8_t* data, size_t size) {
  return decode_input_of<M>(DecodeInput(data, size));
}
// The same, with the record's SharedBytes fields sharing the unit's buffer.
template <class M>
inline DecodeResult<M> decode_of(const SharedBytes& unit) {
  return decode_input_of<M>(DecodeInput(unit));
}

}  // namespace table
}  // namespace velmora_protocol

// Defines M::merge from Table<M>.
#define VX_PROTOCOL_READER(M)                                                                         \
  ::velmora_protocol::DecodeStatus M::merge(::velmora_protocol::WireType wire_type,                    \
                                            ::velmora_protocol::DecodeInput& input, int budget) {       \
    return ::velmora_protocol::table::merge_of(wire_type, *this, input, budget);                       \
  }
