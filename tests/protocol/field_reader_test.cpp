// Readers derived from field tables: every member kind, the choice rule, the u32-keyed record map and
// the context chain, on small records declared here the way protocol messages are.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/messages/field_reader.h"

namespace velmora_protocol {
namespace reader_test {

// Runs the table-driven readers on three small records and compares either the decoded record or
// the exact error text. A Table specialization ties field numbers and printed names to the members
// of Leaf, Tree or Handles. Input is mostly hand-written wire bytes that go through
// table::decode_of, which yields a record or an error whose context lists the inner field before
// the outer one. The round trip test instead encodes a filled Tree and reads it back, relying on
// the defaulted equality operators.
struct Leaf {
  std::string text;
  int32_t number = 0;
  bool operator==(const Leaf&) const = default;
  uint64_t encoded_len() const;
  void encode_raw(Buffer& out) const;
  VX_RECORD_READER
};

namespace tree {
struct Name {
  std::string value;
  bool operator==(const Name&) const = default;
};
// Holds a record rather than a scalar, which lets the choice tests cover merging and nested error
// context.
struct Child {
  Leaf value;
  bool operator==(const Child&) const = default;
};
struct Stamp {
  int64_t value = 0;
  bool operator==(const Stamp&) const = default;
};
using Kind = std::variant<std::monostate, Name, Child, Stamp>;
}  // namespace tree

// Has a member of each shape the tests need. The trailing numbers must agree with those in
// Table<Tree>; kind takes three of them, one per alternative.
struct Tree {
  std::optional<Leaf> leaf;                           // 1
  std::vector<Leaf> leaves;                           // 2
  std::vector<int32_t> kinds;                         // 3
  StringMap attributes;                               // 4
  // Stays at monostate when none of the fields 6, 7 and 8 has been read.
  tree::Kind kind;                                    // 6, 7, 8
  // Optional, so a count of 0 that was sent differs from no count at all.
  std::optional<uint32_t> count;                      // 9
  Bytes blob;                                         // 10
  float score = 0;                                    // 11
  std::vector<std::string> urls;                      // 12
  uint64_t big = 0;                                   // 13
  bool operator==(const Tree&) const = default;
  uint64_t encoded_len() const;
  void encode_raw(Buffer& out) const;
  VX_RECORD_READER
};

// Read-only: a map from a number to a record.
struct Handles {
  std::unordered_map<uint32_t, Leaf> handles;  // 5
  VX_RECORD_READER
};

}  // namespace reader_test

using namespace reader_test;

// The strings here are printed as they stand in error context, so the number field shows up as
// "Leaf.r#type" in the messages expected below.
template <>
struct Table<Leaf> {
  static constexpr const char* name = "Leaf";
  static constexpr auto fields = std::make_tuple(F<1, &Leaf::text>{"text"}, F<2, &Leaf::number>{"r#type"});
};

template <>
struct Table<Tree> {
  static constexpr const char* name = "Tree";
  // The three alternatives share the one name "kind", which is why their errors say Tree.kind and
  // not the alternative's own name.
  static constexpr auto fields = std::make_tuple(
      F<1, &Tree::leaf>{"leaf"}, F<2, &Tree::leaves>{"leaves"}, F<3, &Tree::kinds>{"kinds"},
      F<4, &Tree::attributes>{"attributes"},
      oneof<&Tree::kind>("kind", Alt<6, tree::Name>{"Name"}, Alt<7, tree::Child>{"Child"}, Alt<8, tree::Stamp>{"Stamp"}),
      F<9, &Tree::count>{"count"}, F<10, &Tree::blob>{"blob"}, F<11, &Tree::score>{"score"},
      F<12, &Tree::urls>{"urls"}, F<13, &Tree::big>{"big"});
};

template <>
struct Table<Handles> {
  static constexpr const char* name = "Handles";
  static constexpr auto fields = std::make_tuple(F<5, &Handles::handles>{"handles"});
};

VX_PROTOCOL_RECORD(Leaf)
VX_PROTOCOL_READER(Leaf)
VX_PROTOCOL_RECORD(Tree)
VX_PROTOCOL_READER(Tree)
VX_PROTOCOL_READER(Handles)

namespace {

// Takes ints so that values such as 0xFF need no cast at the call, and returns a std::string
// because it can hold zero bytes in the middle.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

DecodeResult<Tree> decode(const std::string& data) {
  // The length is passed along with the pointer, so a 0x00 byte does not end the input.
  return table::decode_of<Tree>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string text_of(const std::string& data) {
  auto r = decode(data);
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(FieldReader, RoundTripOfEveryKind) {
  Tree tree;
  tree.leaf = Leaf{"a", -5};
  // The first element is a default Leaf; it must still be written, or the sequence would come back
  // one shorter.
  tree.leaves = {Leaf{"", 0}, Leaf{"x", 7}};
  // 300 does not fit the seven payload bits of one varint byte, and the negative value needs the
  // longest varint form.
  tree.kinds = {1, -2, 300};
  tree.attributes = {{"k", "v"}, {"", "empty key"}};
  tree.kind = tree::Child{Leaf{"c", 3}};
  tree.count = 0;
  // 0xFF is not valid UTF-8, which a string member would reject but a bytes member must keep.
  tree.blob = {0xFF, 0x00};
  // 1.5 is exact in binary, so comparing the floats for equality is sound.
  tree.score = 1.5f;
  tree.urls = {"u1", "", "u3"};
  tree.big = 0xFFFFFFFFFFFFFFFFull;
  const Buffer wire = encode_to_vec(tree);
  auto result = table::decode_of<Tree>(wire.data(), wire.size());
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result.value(), tree);
  EXPECT_EQ(decode("").value(), Tree{});
}

// A tag byte is the field number times 8 plus the wire type: 0x32 is 6*8+2 (Name), 0x3A is 7*8+2
// (Child) and 0x40 is 8*8+0 (Stamp).
TEST(FieldReader, ChoiceRules) {
  // Name "a", then Stamp 5, then Name "b": the last kind read, from a fresh value.
  auto r = decode(bytes({0x32, 0x01, 0x61, 0x40, 0x05, 0x32, 0x01, 0x62}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<tree::Name>(r.value().kind).value, "b");
  // The same record kind twice merges.
  r = decode(bytes({0x3A, 0x02, 0x0A, 0x00, 0x3A, 0x03, 0x0A, 0x01, 0x7A, 0x3A, 0x02, 0x10, 0x04}));
  ASSERT_TRUE(r.ok());
  // The three Child entries carry an empty text, then text "z", then number 4. The last one has no
  // text, so "z" survives only because it merges into the value already held.
  EXPECT_EQ(std::get<tree::Child>(r.value().kind).value, (Leaf{"z", 4}));
  // A malformed other kind fails the whole message with the choice's pair.
  EXPECT_EQ(text_of(bytes({0x32, 0x01, 0x61, 0x3A, 0x02, 0x0A, 0x01})),
            "failed to decode Protobuf message: Leaf.text: Tree.kind: buffer underflow");
  // The Child reads well and the Name after it holds the byte 0xFF. Name wraps a plain string, so
  // no inner field comes before Tree.kind.
  EXPECT_EQ(text_of(bytes({0x3A, 0x02, 0x10, 0x00, 0x32, 0x01, 0xFF})),
            "failed to decode Protobuf message: Tree.kind: invalid string value: data is not UTF-8 encoded");
}

TEST(FieldReader, RecordMapEntries) {
  auto handles = [](const std::string& data) {
    return table::decode_of<Handles>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  };
  auto text = [&](const std::string& data) {
    auto r = handles(data);
    return r.ok() ? "ok" : r.error().to_string();
  };
  // Handle 7 -> {text "a"}, handle 7 again -> {number 2} (replaces), an entry without key -> handle 0.
  auto r = handles(bytes({0x2A, 0x07, 0x08, 0x07, 0x12, 0x03, 0x0A, 0x01, 0x61}) +
                   bytes({0x2A, 0x06, 0x08, 0x07, 0x12, 0x02, 0x10, 0x02}) + bytes({0x2A, 0x02, 0x12, 0x00}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Equality of unordered maps ignores order. Handle 7 has lost its "a", unlike a repeated
  // singular record, which merges.
  EXPECT_EQ(r.value().handles, (std::unordered_map<uint32_t, Leaf>{{7, Leaf{"", 2}}, {0, Leaf{}}}));
  // 0x0A is field 1, the key, marked as length-delimited although a number key needs a varint.
  EXPECT_EQ(text(bytes({0x2A, 0x02, 0x0A, 0x00})),
            "failed to decode Protobuf message: Handles.handles: invalid wire type: LengthDelimited (expected Varint)");
  // The first entry is well formed. In the second, the inner 0x12 gives Leaf field 2 the wrong
  // wire type, so the Leaf field is named before the map.
  EXPECT_EQ(text(bytes({0x2A, 0x04, 0x12, 0x02, 0x10, 0x00, 0x2A, 0x04, 0x12, 0x02, 0x12, 0x00})),
            "failed to decode Protobuf message: Leaf.r#type: Handles.handles: invalid wire type: LengthDelimited "
            "(expected Varint)");
  // 0x28 is 5*8+0: the map field itself arrives as a varint, so the error arises before an entry
  // is opened.
  EXPECT_EQ(text(bytes({0x28, 0x01})),
            "failed to decode Protobuf message: Handles.handles: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(FieldReader, ContextAndSequences) {
  // The third element of a sequence fails: nothing is kept, the chain names the inner field first.
  EXPECT_EQ(text_of(bytes({0x12, 0x00, 0x12, 0x00, 0x12, 0x02, 0x0A, 0x01})),
            "failed to decode Protobuf message: Leaf.text: Tree.leaves: buffer underflow");
  EXPECT_EQ(text_of(bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF})),
            "failed to decode Protobuf message: Leaf.text: Tree.leaf: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(text_of(bytes({0x0A, 0x02, 0x10, 0x01, 0x0A, 0x02, 0x0A, 0x00})), "ok");
  // After the two leaf parts come count 0 (0x48 0x00), one kinds element on its own (0x18 0x05)
  // and a packed run of one (0x1A 0x01 0x06). Both forms append to the same vector, giving 5 and
  // then 6.
  auto r = decode(bytes({0x0A, 0x02, 0x10, 0x01, 0x0A, 0x02, 0x0A, 0x00, 0x48, 0x00, 0x18, 0x05, 0x1A, 0x01, 0x06}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().leaf, (Leaf{"", 1}));  // merged: the number of the first stays
  EXPECT_EQ(r.value().count, std::optional<uint32_t>(0));
  EXPECT_EQ(r.value().kinds, (std::vector<int32_t>{5, 6}));
}

}  // namespace
}  // namespace velmora_protocol
