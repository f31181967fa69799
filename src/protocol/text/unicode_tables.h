#pragma once
// Code points that a quoted text writes as an escape (generated into unicode_tables.cpp).

#include <cstddef>
#include <cstdint>

namespace velmora_protocol::text {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// Sorted, disjoint, inclusive ranges: the characters that are not printable or that extend a
// grapheme (combining marks).
extern const CodePointRange kEscapedRanges[];
extern const size_t kEscapedRangeCount;
extern const char* const kUnicodeVersion;

}  // namespace velmora_protocol::text
