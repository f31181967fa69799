// The text forms of the records, driven by the same field tables as their writers and readers: the
// table gives the printed name, the labels, the fields in order and the enumeration of every
// enumeration field; the member's C++ type gives the shape it prints as.

#include "protocol/text/text_forms.h"

#include <array>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/messages/data_packet_table.h"
#include "protocol/messages/data_track_requests_table.h"
#include "protocol/messages/records_table.h"
#include "protocol/messages/responses_table.h"
#include "protocol/messages/signal_request_table.h"

namespace velmora_protocol {
namespace text {
namespace {

template <class T>
concept HasTable = requires { Table<T>::fields; };

// Fields whose value is never shown.
template <auto Member>
inline constexpr bool kCredential = false;
template <>
inline constexpr bool kCredential<&Room::turn_password> = true;
template <>
inline constexpr bool kCredential<&IceServer::credential> = true;
template <>
inline constexpr bool kCredential<&RoomMovedResponse::token> = true;

// Kinds whose value is never shown (a refreshed access token).
template <class Kind>
inline constexpr bool kCredentialKind = std::is_same_v<Kind, signal_response::RefreshToken>;

// SDP texts, whose "a=ice-pwd:" values are masked.
template <auto Member>
inline constexpr bool kSdpText = false;
template <>
inline constexpr bool kSdpText<&SessionDescription::sdp> = true;

// Printed order of the fields, as positions in the table (which is in writing order). Four records
// print some fields away from their number's place; a tagged choice always prints last.
template <class M>
struct PrintOrder {
  static constexpr auto order = [] {
    std::array<size_t, std::tuple_size_v<std::remove_cvref_t<decltype(Table<M>::fields)>>> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = i;
    return a;
  }();
};
// sid name empty_timeout departure_timeout max_participants creation_time creation_time_ms
// turn_password enabled_codecs metadata num_participants num_publishers active_recording version
template <>
struct PrintOrder<Room> {
  static constexpr std::array<size_t, 14> order{0, 1, 2, 12, 3, 4, 13, 5, 6, 7, 8, 10, 9, 11};
};
// joined_at_ms right after joined_at
template <>
struct PrintOrder<ParticipantInfo> {
  static constexpr std::array<size_t, 19> order{0, 1, 2, 3, 4, 5, 14, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18};
};
// can_publish_sources before hidden and recorder
template <>
struct PrintOrder<ParticipantPermission> {
  static constexpr std::array<size_t, 10> order{0, 1, 2, 5, 3, 4, 6, 7, 8, 9};
};
// content_header last
template <>
struct PrintOrder<Header> {
  static constexpr std::array<size_t, 10> order{0, 1, 2, 3, 4, 5, 6, 8, 9, 7};
};

template <class M>
constexpr bool is_permutation_of_table() {
  constexpr auto order = PrintOrder<M>::order;
  if (order.size() != std::tuple_size_v<std::remove_cvref_t<decltype(Table<M>::fields)>>) return false;
  for (size_t i = 0; i < order.size(); ++i) {
    size_t seen = 0;
    for (size_t v : order) seen += v == i ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(is_permutation_of_table<Room>());
static_assert(is_permutation_of_table<ParticipantInfo>());
static_assert(is_permutation_of_table<ParticipantPermission>());
static_assert(is_permutation_of_table<Header>());

template <class M>
FmtResult write_record(TextSink& sink, const M& m);

template <class T>
FmtResult write_value(TextSink& sink, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return write_bool(sink, v);
  } else if constexpr (std::is_same_v<T, float>) {
    return write_float(sink, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return write_int(sink, v, static_cast<int>(sizeof(T) * 8));
  } else if constexpr (std::is_integral_v<T>) {
    return write_uint(sink, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return write_quoted(sink, v);
  } else if constexpr (std::is_same_v<T, SharedBytes>) {  // printed as a byte sequence
    ListWriter list(sink, false);
    for (uint8_t e : v) list.element([&](TextSink& s) { return write_uint(s, e); });
    return list.finish();
  } else if constexpr (table::IsOptional<T>::value) {
    if (!v) return write(sink, "None");
    return write_kind(sink, "Some", [&](TextSink& s) { return write_value(s, *v); });
  } else if constexpr (table::IsMap<T>::value) {
    ListWriter list(sink, true);
    for (const auto& item : v) {
      list.entry([&](TextSink& s) { return write_value(s, item.first); },
                 [&](TextSink& s) { return write_value(s, item.second); });
    }
    return list.finish();
  } else if constexpr (table::IsVector<T>::value) {  // byte sequences included
    ListWriter list(sink, false);
    for (const auto& e : v) list.element([&](TextSink& s) { return write_value(s, e); });
    return list.finish();
  } else {
    static_assert(HasTable<T>, "a nested value without a text form");
    return write_record(sink, v);
  }
}

// An enumeration field: a raw number, or a sequence of them.
template <class Enum, class T>
FmtResult write_enum_field(TextSink& sink, const T& v) {
  if constexpr (table::IsVector<T>::value) {
    ListWriter list(sink, false);
    for (int32_t e : v) list.element([&](TextSink& s) { return fmt_debug(static_cast<Enum>(e), s); });
    return list.finish();
  } else {
    return fmt_debug(static_cast<Enum>(v), sink);
  }
}

// The payload of a chosen kind.
template <uint32_t N, class K, class Enum>
FmtResult write_payload(TextSink& sink, const K& kind, const Alt<N, K, Enum>&) {
  if constexpr (kCredentialKind<K>) {
    return write(sink, kCredentialMarker);
  } else if constexpr (!std::is_void_v<Enum>) {
    return write_enum_field<Enum>(sink, kind.value);
  } else {
    return write_value(sink, kind.value);
  }
}

template <class V, class A>
void write_kind_if_chosen(TextSink& sink, const V& v, const A& alt, FmtResult& result) {
  if (const auto* kind = std::get_if<typename A::Kind>(&v)) {
    result = write_kind(sink, alt.name, [&](TextSink& s) { return write_payload(s, *kind, alt); });
  }
}

// The chosen kind: Name(payload). With no kind chosen: None.
template <class V, class... Alts>
FmtResult write_choice_kind(TextSink& sink, const V& v, const std::tuple<Alts...>& alts) {
  if (std::holds_alternative<std::monostate>(v)) return write(sink, "None");
  FmtResult result = FmtResult::ok();
  std::apply([&](const auto&... alt) { (write_kind_if_chosen(sink, v, alt, result), ...); }, alts);
  return result;
}

// A choice inside a record: None, or Some(Name(payload)).
template <class V, class... Alts>
FmtResult write_choice_optional(TextSink& sink, const V& v, const std::tuple<Alts...>& alts) {
  if (std::holds_alternative<std::monostate>(v)) return write(sink, "None");
  return write_kind(sink, "Some", [&](TextSink& s) { return write_choice_kind(s, v, alts); });
}

template <class M, uint32_t N, auto Member, class Enum>
void write_field(RecordWriter& record, const M& m, const F<N, Member, Enum>& f) {
  record.field(f.name, [&](TextSink& s) -> FmtResult {
    if constexpr (kCredential<Member>) {
      return write(s, kCredentialMarker);
    } else if constexpr (kSdpText<Member>) {
      return write_quoted_sdp(s, m.*Member);
    } else if constexpr (!std::is_void_v<Enum>) {
      return write_enum_field<Enum>(s, m.*Member);
    } else {
      return write_value(s, m.*Member);
    }
  });
}

template <class M, auto Member, class... Alts>
void write_field(RecordWriter& record, const M& m, const Oneof<Member, Alts...>& choice) {
  record.field(choice.name, [&](TextSink& s) { return write_choice_optional(s, m.*Member, choice.alts); });
}

template <class M, size_t... I>
FmtResult write_fields(RecordWriter& record, const M& m, std::index_sequence<I...>) {
  constexpr auto order = PrintOrder<M>::order;
  (write_field(record, m, std::get<order[I]>(Table<M>::fields)), ...);
  return record.finish();
}

template <class M>
FmtResult write_record(TextSink& sink, const M& m) {
  RecordWriter record(sink, Table<M>::name);
  return write_fields(record, m, std::make_index_sequence<PrintOrder<M>::order.size()>{});
}

// The choice `V` held by the table of M at position I.
template <class M, size_t I, class V>
const auto& choice_alts() {
  const auto& choice = std::get<I>(Table<M>::fields);
  static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(choice)>::V, V>);
  return choice.alts;
}

}  // namespace
}  // namespace text

#define VX_TEXT_FORM_DEFINE(M) \
  FmtResult fmt_debug(const M& value, TextSink& sink) { return text::write_record(sink, value); }
VX_TEXT_FORM_RECORDS(VX_TEXT_FORM_DEFINE)
#undef VX_TEXT_FORM_DEFINE

#define VX_TEXT_FORM_DEFINE_CHOICE(ns, Choice, Record, index, how)                 \
  namespace ns {                                                                   \
  FmtResult fmt_debug(const Choice& value, TextSink& sink) {                       \
    return text::how(sink, value, text::choice_alts<Record, index, Choice>());     \
  }                                                                                \
  }
VX_TEXT_FORM_CHOICES(VX_TEXT_FORM_DEFINE_CHOICE)
#undef VX_TEXT_FORM_DEFINE_CHOICE

}  // namespace velmora_protocol
