#include "lumeric/api/video/plane_scaler.h"

#include <libyuv.h>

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

// The same, eight pixels per step, for steps below two pixels: the eight pairs then lie within the 16
// bytes from the first one's left pixel, so one load and two byte shuffles fetch them. Answers how many
// pixels it wrote (a multiple of eight).
__attribute__((target("ssse3"))) int FilterColumnsSsse3(uint8_t* dst, const uint8_t* row, int count, int x,
                                                        int dx) {
  __m128i xs_low = _mm_setr_epi32(x, x + dx, x + 2 * dx, x + 3 * dx);
  __m128i xs_high = _mm_add_epi32(xs_low, _mm_set1_epi32(4 * dx));
  const __m128i step = _mm_set1_epi32(8 * dx);
  const __m128i fraction = _mm_set1_epi32(0x7f);
  // A shuffle index in the low byte of each 16-bit lane, 0x80 (a zero byte) in the high one.
  const __m128i zero_high = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i one = _mm_set1_epi16(1);
  const __m128i half = _mm_set1_epi16(64);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const int base = _mm_cvtsi128_si32(xs_low) >> 16;
    const __m128i base_v = _mm_set1_epi32(base);
    const __m128i offset = _mm_packs_epi32(_mm_sub_epi32(_mm_srli_epi32(xs_low, 16), base_v),
                                           _mm_sub_epi32(_mm_srli_epi32(xs_high, 16), base_v));
    const __m128i f = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(xs_low, 9), fraction),
                                      _mm_and_si128(_mm_srli_epi32(xs_high, 9), fraction));
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base));
    const __m128i a = _mm_shuffle_epi8(pixels, _mm_or_si128(offset, zero_high));
    const __m128i b = _mm_shuffle_epi8(pixels, _mm_or_si128(_mm_add_epi16(offset, one), zero_high));
    // a * (128 - f) + b * f + 64 >> 7, as a + ((b - a) * f + 64 >> 7): the product fits 16 bits.
    const __m128i blended =
        _mm_add_epi16(a, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(b, a), f), half), 7));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(blended, blended));
    xs_low = _mm_add_epi32(xs_low, step);
    xs_high = _mm_add_epi32(xs_high, step);
  }
  return i;
}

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
  // Sampling positions centred on the output pixels, in 16.16 fixed point, as libyuv places them.
  const int dx = FixedDiv(src_width, dst_width);
  const int dy = FixedDiv(src_height, dst_height);
  const int x = (dx >> 1) - 32768;
  const int max_y = (src_height - 1) << 16;
  int y = (dy >> 1) - 32768;
  if (y > max_y) y = max_y;
  // One blended source row at a time, kept per thread so that frames after the first allocate nothing.
  thread_local std::vector<uint8_t> row;
  if (row.size() < static_cast<size_t>(src_width) + kRowPadding) row.resize(src_width + kRowPadding);
  for (int j = 0; j < dst_height; ++j) {
    const uint8_t* top = src + static_cast<ptrdiff_t>(y >> 16) * src_stride;
    const int weight = (y >> 8) & 255;
    libyuv::InterpolatePlane(top, 0, weight != 0 ? top + src_stride : top, 0, row.data(), 0, src_width, 1, weight);
    uint8_t* out = dst + static_cast<ptrdiff_t>(j) * dst_stride;
    const int done = FilterColumnsSsse3(out, row.data(), dst_width, x, dx);
    FilterColumnsScalar(out + done, row.data(), dst_width - done, x + done * dx, dx);
    y += dy;
    if (y > max_y) y = max_y;
  }
#else
  ScalePlaneBoxReference(src, src_stride, src_width, src_height, dst, dst_stride, dst_width, dst_height);
#endif
}

}  // namespace lumeric
