#pragma once
// Text forms: the sink they are written into, the indenting writer of the alternate layout, and the
// writers of scalars and of the composite shapes (record, kind of a tagged choice, optional,
// sequence, map) that every text form is built from.
//
// A text form is written piece by piece; the first write the sink refuses ends it, and the failure
// is handed back through every enclosing form. What was written before stays in the sink.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_protocol {

enum class TextLayout { Compact, Alternate };
enum class HexMode { Off, Lower, Upper };

struct TextOptions {
  TextLayout layout = TextLayout::Compact;
  HexMode hex = HexMode::Off;  // integers only
};

// Result of a text form: success, or the failure of a refused write.
class [[nodiscard]] FmtResult {
 public:
  static FmtResult ok() { return FmtResult(true); }
  static FmtResult error() { return FmtResult(false); }
  bool is_ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  friend bool operator==(FmtResult a, FmtResult b) { return a.ok_ == b.ok_; }

 private:
  explicit FmtResult(bool ok) : ok_(ok) {}
  bool ok_;
};

// The destination of a text form, carrying the options of the request.
class TextSink {
 public:
  explicit TextSink(TextOptions options = {}) : options_(options) {}
  virtual ~TextSink() = default;
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  // Accepts one piece of text, or refuses it (false).
  virtual bool write(std::string_view piece) = 0;

  const TextOptions& options() const { return options_; }
  bool alternate() const { return options_.layout == TextLayout::Alternate; }

 private:
  TextOptions options_;
};

// An in-memory text as a sink; it never refuses.
class StringSink final : public TextSink {
 public:
  explicit StringSink(TextOptions options = {}) : TextSink(options) {}
  bool write(std::string_view piece) override {
    text_.append(piece);
    return true;
  }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// An in-memory text of at most `limit` bytes: the piece that would pass the limit is cut at a
// character boundary and refused, which ends the text form there.
class LimitedStringSink final : public TextSink {
 public:
  explicit LimitedStringSink(std::size_t limit, TextOptions options = {}) : TextSink(options), limit_(limit) {}
  bool write(std::string_view piece) override;
  bool cut() const { return cut_; }
  std::string take() { return std::move(text_); }
  // The text, ending in "..." when it was cut.
  std::string take_marked() {
    if (cut_) text_ += "...";
    return std::move(text_);
  }

 private:
  std::size_t limit_;
  bool cut_ = false;
  std::string text_;
};

// Passes text on to `inner` with four spaces before the first character of every line.
class IndentWriter final : public TextSink {
 public:
  explicit IndentWriter(TextSink& inner) : TextSink(inner.options()), inner_(inner) {}
  bool write(std::string_view piece) override;

 private:
  TextSink& inner_;
  bool on_line_start_ = true;
};

// The fixed text written in place of every credential value.
inline constexpr std::string_view kCredentialMarker = "<redacted>";

namespace text {

FmtResult write(TextSink& sink, std::string_view piece);

// Scalars (the same in both layouts but for the "0x" of hexadecimal integers).
FmtResult write_bool(TextSink& sink, bool value);
FmtResult write_int(TextSink& sink, int64_t value, int width_bits);  // hex at the field's width
FmtResult write_uint(TextSink& sink, uint64_t value);
FmtResult write_float(TextSink& sink, float value);
FmtResult write_quoted(TextSink& sink, std::string_view value);
// An SDP text whose "a=ice-pwd:" values are replaced by the credential marker (for any SDP text
// that is logged).
std::string masked_sdp(std::string_view sdp);
// A quoted SDP text whose "a=ice-pwd:" values are replaced by the credential marker.
FmtResult write_quoted_sdp(TextSink& sink, std::string_view sdp);
// An enumeration value: its name, else the stored number.
FmtResult write_enum_number(TextSink& sink, const char* name, int32_t number);

// The shortest float text alone ("1.0", "1e-5", "NaN").
std::string float_text(float value);
// `value` written as a quoted text with escapes.
std::string quoted_text(std::string_view value);

// Record: Name { a: 1, b: 2 } / Name {\n    a: 1,\n    b: 2,\n}
class RecordWriter {
 public:
  RecordWriter(TextSink& sink, std::string_view name);
  // Writes the label and ": ", then calls value(sink) with the sink the value goes to.
  template <class Fn>
  RecordWriter& field(std::string_view label, Fn&& value) {
    if (!result_) return *this;
    if (sink_.alternate()) {
      if (!has_fields_) result_ = text::write(sink_, " {\n");
      if (!result_) return *this;
      IndentWriter inner(sink_);
      result_ = step(inner, label, value);
      if (result_) result_ = text::write(inner, ",\n");
    } else {
      result_ = text::write(sink_, has_fields_ ? ", " : " { ");
      if (result_) result_ = step(sink_, label, value);
    }
    has_fields_ = true;
    return *this;
  }
  FmtResult finish();

 private:
  template <class Fn>
  static FmtResult step(TextSink& sink, std::string_view label, Fn& value) {
    if (!text::write(sink, label) || !text::write(sink, ": ")) return FmtResult::error();
    return value(sink);
  }
  TextSink& sink_;
  FmtResult result_;
  bool has_fields_ = false;
};

// Tuple of one or more values: Name(a, b) / Name(\n    a,\n    b,\n). An empty name gives a bare
// tuple, "(a, b)".
class TupleWriter {
 public:
  TupleWriter(TextSink& sink, std::string_view name);
  // Calls value(sink) with the sink the value goes to.
  template <class Fn>
  TupleWriter& value(Fn&& value) {
    if (!result_) return *this;
    if (sink_.alternate()) {
      if (!has_values_) result_ = text::write(sink_, "(\n");
      if (!result_) return *this;
      IndentWriter inner(sink_);
      result_ = value(static_cast<TextSink&>(inner));
      if (result_) result_ = text::write(inner, ",\n");
    } else {
      result_ = text::write(sink_, has_values_ ? ", " : "(");
      if (result_) result_ = value(sink_);
    }
    has_values_ = true;
    return *this;
  }
  FmtResult finish();

 private:
  TextSink& sink_;
  FmtResult result_;
  bool has_values_ = false;
};

// Kind of a tagged choice, or a present optional (kind "Some"): Name(value) / Name(\n    value,\n)
template <class Fn>
FmtResult write_kind(TextSink& sink, std::string_view name, Fn&& value) {
  if (!text::write(sink, name)) return FmtResult::error();
  if (!sink.alternate()) {
    if (!text::write(sink, "(") || !value(sink)) return FmtResult::error();
    return text::write(sink, ")");
  }
  if (!text::write(sink, "(\n")) return FmtResult::error();
  {
    IndentWriter inner(sink);
    if (!value(static_cast<TextSink&>(inner)) || !text::write(inner, ",\n")) return FmtResult::error();
  }
  return text::write(sink, ")");
}

// Sequence ([] / [a, b] / [\n    a,\n]) and map ({} / {k: v} / {\n    k: v,\n}): begin, one call
// per element or entry, finish.
class ListWriter {
 public:
  ListWriter(TextSink& sink, bool map) : sink_(sink), map_(map) {}
  template <class Fn>
  ListWriter& element(Fn&& value) {
    if (!result_) return *this;
    if (sink_.alternate()) {
      if (first_) result_ = text::write(sink_, map_ ? "{\n" : "[\n");
      if (!result_) return *this;
      IndentWriter inner(sink_);
      result_ = value(static_cast<TextSink&>(inner));
      if (result_) result_ = text::write(inner, ",\n");
    } else {
      result_ = text::write(sink_, first_ ? (map_ ? "{" : "[") : ", ");
      if (result_) result_ = value(sink_);
    }
    first_ = false;
    return *this;
  }
  template <class K, class V>
  ListWriter& entry(K&& key, V&& value) {
    return element([&](TextSink& s) {
      if (!key(s) || !text::write(s, ": ")) return FmtResult::error();
      return value(s);
    });
  }
  FmtResult finish();

 private:
  TextSink& sink_;
  bool map_;
  bool first_ = true;
  FmtResult result_ = FmtResult::ok();
};

}  // namespace text
}  // namespace velmora_protocol
