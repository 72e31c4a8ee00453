#include "platform/simd/base64_blocks.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::platform::simd {

#if defined(__x86_64__)
namespace {

// 24 bytes become 32 characters a turn, each 128-bit lane taking 12 bytes:
// the bytes of every group of three (a, b, c) are placed as b a c b in a
// 32-bit word, so that two multiplies move its four 6-bit fields into four
// bytes, and a table of offsets by range turns each field into its
// character.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t size, char* out) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m256i firstAndThird = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i firstAndThirdDown = _mm256_set1_epi32(0x04000040);
  const __m256i secondAndFourth = _mm256_set1_epi32(0x003f03f0);
  const __m256i secondAndFourthUp = _mm256_set1_epi32(0x01000010);
  // Offset from a field's value to its character, by range: 0-25 'A'..,
  // 26-51 'a'.., 52-61 '0'.., 62 '+', 63 '/'.
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  // Each lane reads 16 bytes for its 12: the last turn stops 4 bytes short
  // of the end, which the caller encodes with the rest.
  for (; done + 28 <= size; done += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, firstAndThird), firstAndThirdDown);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, secondAndFourth), secondAndFourthUp);
    const __m256i fields = _mm256_or_si256(ac, bd);
    // 52-63 become 1-12, 26-51 become 0, 0-25 become 13: the table's index.
    __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), fields);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), text);
  }
  return done;
}

}  // namespace
#endif

std::size_t base64EncodeBlocks(const std::uint8_t* in, std::size_t size, char* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return encodeAvx2(in, size, out);
#else
  static_cast<void>(in);
  static_cast<void>(size);
  static_cast<void>(out);
#endif
  return 0;
}

}  // namespace corvane::platform::simd
