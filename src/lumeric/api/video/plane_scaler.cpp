#include "lumeric/api/video/plane_scaler.h"

#include <libyuv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define LUMERIC_SCALER_SIMD 1
#endif

namespace lumeric {
namespace {

#ifdef LUMERIC_SCALER_SIMD
// The column filter reads up to 16 bytes from a sampled pixel on.
constexpr int kRowPadding = 16;

int FixedDiv(int num, int div) { return static_cast<int>((static_cast<int64_t>(num) << 16) / div); }

// One output pixel per step of dx (16.16 fixed point) from x on: the two neighbours blended with a
// 7-bit weight, rounded.
void FilterColumnsScalar(uint8_t* dst, const uint8_t* row, int count, int x, int dx) {
  for (int i = 0; i < count; ++i, x += dx) {
    const int xi = x >> 16;
    const int f = (x >> 9) & 0x7f;
    dst[i] = static_cast<uint8_t>((row[xi] * (128 - f) + row[xi + 1] * f + 64) >> 7);
  }
}

// The fetches of the column filter for one source and output width, worked out once for all rows of a
// plane. For steps below two pixels the eight pairs of a group of eight outputs lie within the 16
// bytes from the group's first left pixel, so one load and two byte shuffles fetch them: per group,
// that first pixel, the two shuffles (the index in the low byte of each 16-bit lane, 0x80, a zero byte,
// in the high one) and the eight weights.
class ColumnFilter {
 public:
  ColumnFilter(int src_width, int dst_width)
      : dst_width_(dst_width), dx_(FixedDiv(src_width, dst_width)), x_((dx_ >> 1) - 32768) {
    const int groups = dst_width / 8;
    base_.resize(groups);
    left_.resize(16 * static_cast<size_t>(groups));
    right_.resize(left_.size());
    weight_.resize(8 * static_cast<size_t>(groups));
    for (int g = 0; g < groups; ++g) {
      const int first = x_ + 8 * g * dx_;
      base_[g] = first >> 16;
      for (int k = 0; k < 8; ++k) {
        const int x = first + k * dx_;
        const size_t lane = 16 * static_cast<size_t>(g) + 2 * k;
        left_[lane] = static_cast<uint8_t>((x >> 16) - base_[g]);
        right_[lane] = static_cast<uint8_t>(left_[lane] + 1);
        left_[lane + 1] = right_[lane + 1] = 0x80;
        weight_[8 * static_cast<size_t>(g) + k] = static_cast<int16_t>((x >> 9) & 0x7f);
      }
    }
  }

  // One output row from `row` (its source width + kRowPadding bytes).
  void Filter(const uint8_t* row, uint8_t* dst) const {
    const int groups = static_cast<int>(base_.size());
    int g = HasAvx2() ? FilterAvx2(row, dst, groups) : 0;
    g = FilterSsse3(row, dst, g, groups);
    const int done = 8 * g;
    FilterColumnsScalar(dst + done, row, dst_width_ - done, x_ + done * dx_, dx_);
  }

 private:
  static bool HasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
  }

  // a * (128 - f) + b * f + 64 >> 7, as a + ((b - a) * f + 64 >> 7): the product fits 16 bits.
  __attribute__((target("ssse3"))) int FilterSsse3(const uint8_t* row, uint8_t* dst, int g,
                                                   int groups) const {
    const __m128i half = _mm_set1_epi16(64);
    for (; g < groups; ++g) {
      const size_t at = 16 * static_cast<size_t>(g);
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base_[g]));
      const __m128i a =
          _mm_shuffle_epi8(pixels, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&left_[at])));
      const __m128i b =
          _mm_shuffle_epi8(pixels, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&right_[at])));
      const __m128i f =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(&weight_[8 * static_cast<size_t>(g)]));
      const __m128i blended =
          _mm_add_epi16(a, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(b, a), f), half), 7));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 8 * g), _mm_packus_epi16(blended, blended));
    }
    return g;
  }

  // The same, two groups per step (one in each 128-bit lane); answers how many groups it did.
  __attribute__((target("avx2"))) int FilterAvx2(const uint8_t* row, uint8_t* dst, int groups) const {
    const __m256i half = _mm256_set1_epi16(64);
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
      const size_t at = 16 * static_cast<size_t>(g);
      const __m256i pixels = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base_[g]))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base_[g + 1])), 1);
      const __m256i a =
          _mm256_shuffle_epi8(pixels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&left_[at])));
      const __m256i b =
          _mm256_shuffle_epi8(pixels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&right_[at])));
      const __m256i f =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&weight_[8 * static_cast<size_t>(g)]));
      const __m256i blended = _mm256_add_epi16(
          a, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(b, a), f), half), 7));
      // Each lane packs its group twice; the first quarter of each lane makes the 16 bytes.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(blended, blended), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * g), _mm256_castsi256_si128(packed));
    }
    return g;
  }

  int dst_width_, dx_, x_;
  std::vector<int> base_;
  std::vector<uint8_t> left_, right_;
  std::vector<int16_t> weight_;
};

bool HasSsse3() {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3;
}

// Where libyuv's box filter samples bilinearly: both sides shrink, each by a factor below 2 (a
// factor of 2 or more on both sides averages boxes; 3/4 on both has a path of its own).
bool BilinearDown(int src_width, int src_height, int dst_width, int dst_height) {
  return src_width >= 2 && src_height >= 2 && src_width < 32768 && dst_width < src_width &&
         dst_height < src_height && 2 * dst_width > src_width && 2 * dst_height > src_height &&
         !(4 * dst_width == 3 * src_width && 4 * dst_height == 3 * src_height);
}

// One plane scaled down row by row where BilinearDown holds: libyuv's sample positions (centred on the
// output pixels, 16.16 fixed point), each output row blended from its two source rows with libyuv's
// row interpolation, then filtered along the row.
class BilinearRows {
 public:
  BilinearRows(int src_width, int src_height, int dst_width, int dst_height)
      : src_width_(src_width),
        columns_(src_width, dst_width),
        dy_(FixedDiv(src_height, dst_height)),
        max_y_((src_height - 1) << 16),
        y_(std::min((dy_ >> 1) - 32768, max_y_)) {}

  // The upper source row of the current output row, and the last source row it reads (the one below
  // when it blends two).
  int top_row() const { return y_ >> 16; }
  int last_row() const { return top_row() + (weight() != 0 ? 1 : 0); }

  // Writes the current output row from source rows top_row() and the one below (read only when
  // last_row() names it) through `row`, a work row of src_width + kRowPadding bytes.
  void ScaleRow(const uint8_t* top, const uint8_t* below, uint8_t* row, uint8_t* out) const {
    const int w = weight();
    libyuv::InterpolatePlane(top, 0, w != 0 ? below : top, 0, row, 0, src_width_, 1, w);
    columns_.Filter(row, out);
  }
  void Advance() { y_ = std::min(y_ + dy_, max_y_); }

 private:
  int weight() const { return (y_ >> 8) & 255; }

  int src_width_;
  ColumnFilter columns_;
  int dy_, max_y_;
  int y_;  // of the current output row
};
#endif

}  // namespace

void ScalePlaneBoxReference(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                            int dst_stride, int dst_width, int dst_height) {
  libyuv::ScalePlane(src, src_stride, src_width, src_height, dst, dst_stride, dst_width, dst_height,
                     libyuv::kFilterBox);
}

void ScalePlaneBox(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                   int dst_stride, int dst_width, int dst_height) {
#ifdef LUMERIC_SCALER_SIMD
  if (!HasSsse3() || !BilinearDown(src_width, src_height, dst_width, dst_height)) {
    ScalePlaneBoxReference(src, src_stride, src_width, src_height, dst, dst_stride, dst_width, dst_height);
    return;
  }
  // One blended source row at a time, kept per thread (only the column filter's small plan is made per
  // call).
  thread_local std::vector<uint8_t> row;
  if (row.size() < static_cast<size_t>(src_width) + kRowPadding) row.resize(src_width + kRowPadding);
  BilinearRows rows(src_width, src_height, dst_width, dst_height);
  for (int j = 0; j < dst_height; ++j) {
    const uint8_t* top = src + static_cast<ptrdiff_t>(rows.top_row()) * src_stride;
    rows.ScaleRow(top, top + src_stride, row.data(), dst + static_cast<ptrdiff_t>(j) * dst_stride);
    rows.Advance();
  }
#else
  ScalePlaneBoxReference(src, src_stride, src_width, src_height, dst, dst_stride, dst_width, dst_height);
#endif
}

void ARGBToI420Scaled(const uint8_t* src_argb, int src_stride, int src_width, int src_height, uint8_t* dst_y,
                      int stride_y, uint8_t* dst_u, int stride_u, uint8_t* dst_v, int stride_v, int dst_width,
                      int dst_height) {
  const int chroma_width = (src_width + 1) / 2, chroma_height = (src_height + 1) / 2;
  const int dst_chroma_width = (dst_width + 1) / 2, dst_chroma_height = (dst_height + 1) / 2;
#ifdef LUMERIC_SCALER_SIMD
  if (HasSsse3() && BilinearDown(src_width, src_height, dst_width, dst_height) &&
      BilinearDown(chroma_width, chroma_height, dst_chroma_width, dst_chroma_height)) {
    // Strip k is source rows 2k and 2k + 1 converted by libyuv (two luma rows and one chroma row, as
    // the whole-picture conversion makes them); an output row is written as soon as the last source
    // row it reads is converted, and reads no row older than the strip before, so two strips are kept.
    const size_t w = static_cast<size_t>(src_width), cw = static_cast<size_t>(chroma_width);
    thread_local std::vector<uint8_t> work;
    if (work.size() < 5 * w + 4 * cw + kRowPadding) work.resize(5 * w + 4 * cw + kRowPadding);
    uint8_t* const luma[2] = {work.data(), work.data() + 2 * w};
    uint8_t* const u[2] = {work.data() + 4 * w, work.data() + 4 * w + cw};
    uint8_t* const v[2] = {work.data() + 4 * w + 2 * cw, work.data() + 4 * w + 3 * cw};
    uint8_t* const row = work.data() + 4 * w + 4 * cw;
    const auto luma_row = [&](int r) { return luma[(r >> 1) & 1] + (r & 1) * w; };
    BilinearRows luma_rows(src_width, src_height, dst_width, dst_height);
    BilinearRows chroma_rows(chroma_width, chroma_height, dst_chroma_width, dst_chroma_height);
    int out_y = 0, out_c = 0;
    for (int k = 0; 2 * k < src_height; ++k) {
      const int strip_rows = std::min(2, src_height - 2 * k);
      libyuv::ARGBToI420(src_argb + static_cast<ptrdiff_t>(2 * k) * src_stride, src_stride, luma[k & 1],
                         src_width, u[k & 1], chroma_width, v[k & 1], chroma_width, src_width, strip_rows);
      for (; out_y < dst_height && luma_rows.last_row() <= 2 * k + strip_rows - 1; ++out_y) {
        const int r = luma_rows.top_row();
        luma_rows.ScaleRow(luma_row(r), luma_row(r + 1), row,
                           dst_y + static_cast<ptrdiff_t>(out_y) * stride_y);
        luma_rows.Advance();
      }
      for (; out_c < dst_chroma_height && chroma_rows.last_row() <= k; ++out_c) {
        const int c = chroma_rows.top_row();
        chroma_rows.ScaleRow(u[c & 1], u[(c + 1) & 1], row, dst_u + static_cast<ptrdiff_t>(out_c) * stride_u);
        chroma_rows.ScaleRow(v[c & 1], v[(c + 1) & 1], row, dst_v + static_cast<ptrdiff_t>(out_c) * stride_v);
        chroma_rows.Advance();
      }
    }
    return;
  }
#endif
  // Other factors: the whole picture converted, then each plane scaled.
  std::vector<uint8_t> full(static_cast<size_t>(src_width) * src_height +
                            2 * static_cast<size_t>(chroma_width) * chroma_height);
  uint8_t* const full_u = full.data() + static_cast<size_t>(src_width) * src_height;
  uint8_t* const full_v = full_u + static_cast<size_t>(chroma_width) * chroma_height;
  libyuv::ARGBToI420(src_argb, src_stride, full.data(), src_width, full_u, chroma_width, full_v, chroma_width,
                     src_width, src_height);
  ScalePlaneBox(full.data(), src_width, src_width, src_height, dst_y, stride_y, dst_width, dst_height);
  ScalePlaneBox(full_u, chroma_width, chroma_width, chroma_height, dst_u, stride_u, dst_chroma_width,
                dst_chroma_height);
  ScalePlaneBox(full_v, chroma_width, chroma_width, chroma_height, dst_v, stride_v, dst_chroma_width,
                dst_chroma_height);
}

}  // namespace lumeric
