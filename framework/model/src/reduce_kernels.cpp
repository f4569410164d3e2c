// The merge kernels of the sample processors. The AVX2 path keeps one
// record per vector lane, each lane starting from the record itself; the
// lanes are folded back in order. For floating point values the lane
// instructions decide exactly as the plain rule does (MAXPD/MINPD return
// their second operand, the record lane, for a NaN or for equal zeros), so
// only the sign of a zero may come out of another lane: a run whose result
// is a zero is merged again by the plain rule.
#include "model/reduce_kernels.h"

#include <atomic>

#include "runtime/sample_converter.h"
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORV_HAVE_X86 1
#else
#define SORV_HAVE_X86 0
#endif

namespace sorv::model::kernels {

// ---- Plain path --------------------------------------------------------------

namespace plain {

template <class T>
void MergeSamples(const T* input, size_t n, T* maxMin) {
  T max = maxMin[0], min = maxMin[1];
  for (size_t i = 0; i < n; ++i) {
    const T v = input[i];
    if (v > max)
      max = v;
    else if (v < min)
      min = v;
  }
  maxMin[0] = max;
  maxMin[1] = min;
}

template <class T>
void MergePairs(const T* pairs, size_t n, T* maxMin) {
  T max = maxMin[0], min = maxMin[1];
  for (size_t i = 0; i < n; ++i) {
    if (pairs[2 * i] > max) max = pairs[2 * i];
    if (pairs[2 * i + 1] < min) min = pairs[2 * i + 1];
  }
  maxMin[0] = max;
  maxMin[1] = min;
}

template <class T>
void MergeEventWords(const T* input, size_t n, T* orAnd) {
  T orWord = orAnd[0], andWord = orAnd[1];
  for (size_t i = 0; i < n; ++i) {
    orWord |= input[i];
    andWord &= input[i];
  }
  orAnd[0] = orWord;
  orAnd[1] = andWord;
}

template <class T>
void MergeEventPairs(const T* pairs, size_t n, T* orAnd) {
  T orWord = orAnd[0], andWord = orAnd[1];
  for (size_t i = 0; i < n; ++i) {
    orWord |= pairs[2 * i];
    andWord &= pairs[2 * i + 1];
  }
  orAnd[0] = orWord;
  orAnd[1] = andWord;
}

#define SORV_INSTANTIATE_MINMAX(T)                              \
  template void MergeSamples<T>(const T*, size_t, T*);         \
  template void MergePairs<T>(const T*, size_t, T*);
#define SORV_INSTANTIATE_EVENT(T)                               \
  template void MergeEventWords<T>(const T*, size_t, T*);      \
  template void MergeEventPairs<T>(const T*, size_t, T*);
// Every kernel for every type it serves.
#define SORV_INSTANTIATE_ALL()   \
  SORV_INSTANTIATE_MINMAX(int16_t) \
  SORV_INSTANTIATE_MINMAX(int32_t) \
  SORV_INSTANTIATE_MINMAX(int64_t) \
  SORV_INSTANTIATE_MINMAX(float)   \
  SORV_INSTANTIATE_MINMAX(double)  \
  SORV_INSTANTIATE_EVENT(int16_t)  \
  SORV_INSTANTIATE_EVENT(int32_t)  \
  SORV_INSTANTIATE_EVENT(int64_t)
SORV_INSTANTIATE_ALL()

}  // namespace plain

// ---- AVX2 path ---------------------------------------------------------------

#if SORV_HAVE_X86

#define SORV_AVX2 __attribute__((target("avx2")))

namespace {

// Lane operations per element type: Set1 broadcasts a value, SetPair
// repeats a (first, second) pair, Max and Min compare lane by lane, Blend
// takes the odd elements of a pair from b.
struct I16 {
  using T = int16_t;
  using V = __m256i;
  static constexpr size_t kLanes = 16;
  SORV_AVX2 static V Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  SORV_AVX2 static void Store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  SORV_AVX2 static V Set1(T v) { return _mm256_set1_epi16(v); }
  SORV_AVX2 static V SetPair(T a, T b) {
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
  }
  SORV_AVX2 static V Max(V v, V acc) { return _mm256_max_epi16(v, acc); }
  SORV_AVX2 static V Min(V v, V acc) { return _mm256_min_epi16(v, acc); }
  SORV_AVX2 static V BlendOdd(V a, V b) { return _mm256_blend_epi16(a, b, 0xAA); }
};

struct I32 {
  using T = int32_t;
  using V = __m256i;
  static constexpr size_t kLanes = 8;
  SORV_AVX2 static V Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  SORV_AVX2 static void Store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  SORV_AVX2 static V Set1(T v) { return _mm256_set1_epi32(v); }
  SORV_AVX2 static V SetPair(T a, T b) { return _mm256_setr_epi32(a, b, a, b, a, b, a, b); }
  SORV_AVX2 static V Max(V v, V acc) { return _mm256_max_epi32(v, acc); }
  SORV_AVX2 static V Min(V v, V acc) { return _mm256_min_epi32(v, acc); }
  SORV_AVX2 static V BlendOdd(V a, V b) { return _mm256_blend_epi32(a, b, 0xAA); }
};

struct I64 {
  using T = int64_t;
  using V = __m256i;
  static constexpr size_t kLanes = 4;
  SORV_AVX2 static V Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  SORV_AVX2 static void Store(T* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  SORV_AVX2 static V Set1(T v) { return _mm256_set1_epi64x(v); }
  SORV_AVX2 static V SetPair(T a, T b) { return _mm256_setr_epi64x(a, b, a, b); }
  SORV_AVX2 static V Max(V v, V acc) { return _mm256_blendv_epi8(acc, v, _mm256_cmpgt_epi64(v, acc)); }
  SORV_AVX2 static V Min(V v, V acc) { return _mm256_blendv_epi8(acc, v, _mm256_cmpgt_epi64(acc, v)); }
  SORV_AVX2 static V BlendOdd(V a, V b) { return _mm256_blend_epi32(a, b, 0xCC); }
};

// MAXPS/MINPS with the sample first and the record lane second: the sample
// wins only when it compares greater (smaller); NaN and equal zeros keep the
// record lane.
struct F32 {
  using T = float;
  using V = __m256;
  static constexpr size_t kLanes = 8;
  SORV_AVX2 static V Load(const T* p) { return _mm256_loadu_ps(p); }
  SORV_AVX2 static void Store(T* p, V v) { _mm256_storeu_ps(p, v); }
  SORV_AVX2 static V Set1(T v) { return _mm256_set1_ps(v); }
  SORV_AVX2 static V SetPair(T a, T b) { return _mm256_setr_ps(a, b, a, b, a, b, a, b); }
  SORV_AVX2 static V Max(V v, V acc) { return _mm256_max_ps(v, acc); }
  SORV_AVX2 static V Min(V v, V acc) { return _mm256_min_ps(v, acc); }
  SORV_AVX2 static V BlendOdd(V a, V b) { return _mm256_blend_ps(a, b, 0xAA); }
};

struct F64 {
  using T = double;
  using V = __m256d;
  static constexpr size_t kLanes = 4;
  SORV_AVX2 static V Load(const T* p) { return _mm256_loadu_pd(p); }
  SORV_AVX2 static void Store(T* p, V v) { _mm256_storeu_pd(p, v); }
  SORV_AVX2 static V Set1(T v) { return _mm256_set1_pd(v); }
  SORV_AVX2 static V SetPair(T a, T b) { return _mm256_setr_pd(a, b, a, b); }
  SORV_AVX2 static V Max(V v, V acc) { return _mm256_max_pd(v, acc); }
  SORV_AVX2 static V Min(V v, V acc) { return _mm256_min_pd(v, acc); }
  SORV_AVX2 static V BlendOdd(V a, V b) { return _mm256_blend_pd(a, b, 0xA); }
};

template <class T>
constexpr bool kFloating = static_cast<T>(0.5) != 0;

// A floating point result of zero may carry the sign of a later zero that
// another lane kept: such a run is merged again by the plain rule.
template <class T>
bool NeedsPlainRerun(const T* maxMin) {
  if constexpr (kFloating<T>)
    return maxMin[0] == 0 || maxMin[1] == 0;
  else
    return false;
}

template <class Ops>
SORV_AVX2 void MergeSamplesWide(const typename Ops::T* input, size_t n, typename Ops::T* maxMin) {
  using T = typename Ops::T;
  constexpr size_t kStep = 2 * Ops::kLanes;
  if (n < kStep) return plain::MergeSamples(input, n, maxMin);
  const T start[2] = {maxMin[0], maxMin[1]};
  auto max0 = Ops::Set1(maxMin[0]), max1 = max0;
  auto min0 = Ops::Set1(maxMin[1]), min1 = min0;
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    const auto a = Ops::Load(input + i);
    const auto b = Ops::Load(input + i + Ops::kLanes);
    max0 = Ops::Max(a, max0);
    min0 = Ops::Min(a, min0);
    max1 = Ops::Max(b, max1);
    min1 = Ops::Min(b, min1);
  }
  T lanes[2][kStep];
  Ops::Store(lanes[0], max0);
  Ops::Store(lanes[0] + Ops::kLanes, max1);
  Ops::Store(lanes[1], min0);
  Ops::Store(lanes[1] + Ops::kLanes, min1);
  for (size_t k = 0; k < kStep; ++k) {
    if (lanes[0][k] > maxMin[0]) maxMin[0] = lanes[0][k];
    if (lanes[1][k] < maxMin[1]) maxMin[1] = lanes[1][k];
  }
  plain::MergeSamples(input + i, n - i, maxMin);
  if (NeedsPlainRerun(maxMin)) {
    maxMin[0] = start[0];
    maxMin[1] = start[1];
    plain::MergeSamples(input, n, maxMin);
  }
}

template <class Ops>
SORV_AVX2 void MergePairsWide(const typename Ops::T* pairs, size_t n, typename Ops::T* maxMin) {
  using T = typename Ops::T;
  constexpr size_t kPairsPerVector = Ops::kLanes / 2;
  if (n < 2 * kPairsPerVector) return plain::MergePairs(pairs, n, maxMin);
  const T start[2] = {maxMin[0], maxMin[1]};
  auto acc = Ops::SetPair(maxMin[0], maxMin[1]);
  size_t i = 0;
  for (; i + kPairsPerVector <= n; i += kPairsPerVector) {
    const auto v = Ops::Load(pairs + 2 * i);
    acc = Ops::BlendOdd(Ops::Max(v, acc), Ops::Min(v, acc));
  }
  T lanes[Ops::kLanes];
  Ops::Store(lanes, acc);
  plain::MergePairs(lanes, kPairsPerVector, maxMin);
  plain::MergePairs(pairs + 2 * i, n - i, maxMin);
  if (NeedsPlainRerun(maxMin)) {
    maxMin[0] = start[0];
    maxMin[1] = start[1];
    plain::MergePairs(pairs, n, maxMin);
  }
}

template <class T>
SORV_AVX2 void MergeEventWordsWide(const T* input, size_t n, T* orAnd) {
  constexpr size_t kLanes = 32 / sizeof(T);
  if (n < kLanes) return plain::MergeEventWords(input, n, orAnd);
  __m256i orAcc = _mm256_setzero_si256();
  __m256i andAcc = _mm256_set1_epi8(-1);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
    orAcc = _mm256_or_si256(orAcc, v);
    andAcc = _mm256_and_si256(andAcc, v);
  }
  T lanes[2][kLanes];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[0]), orAcc);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[1]), andAcc);
  for (size_t k = 0; k < kLanes; ++k) {
    orAnd[0] |= lanes[0][k];
    orAnd[1] &= lanes[1][k];
  }
  plain::MergeEventWords(input + i, n - i, orAnd);
}

template <class T>
SORV_AVX2 void MergeEventPairsWide(const T* pairs, size_t n, T* orAnd) {
  constexpr size_t kPairsPerVector = 16 / sizeof(T);
  if (n < kPairsPerVector) return plain::MergeEventPairs(pairs, n, orAnd);
  // OR lanes start at 0, AND lanes at all ones.
  T startLanes[2 * kPairsPerVector];
  for (size_t k = 0; k < kPairsPerVector; ++k) {
    startLanes[2 * k] = 0;
    startLanes[2 * k + 1] = static_cast<T>(-1);
  }
  __m256i acc0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(startLanes));
  __m256i orMask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(startLanes));  // all ones in AND lanes
  size_t i = 0;
  for (; i + kPairsPerVector <= n; i += kPairsPerVector) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * i));
    // OR lanes: acc | v; AND lanes: acc & v.
    const __m256i ored = _mm256_or_si256(acc0, v);
    const __m256i anded = _mm256_and_si256(acc0, v);
    acc0 = _mm256_or_si256(_mm256_andnot_si256(orMask, ored), _mm256_and_si256(orMask, anded));
  }
  T lanes[2 * kPairsPerVector];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc0);
  plain::MergeEventPairs(lanes, kPairsPerVector, orAnd);
  plain::MergeEventPairs(pairs + 2 * i, n - i, orAnd);
}

template <class T>
struct OpsOf;
template <>
struct OpsOf<int16_t> {
  using type = I16;
};
template <>
struct OpsOf<int32_t> {
  using type = I32;
};
template <>
struct OpsOf<int64_t> {
  using type = I64;
};
template <>
struct OpsOf<float> {
  using type = F32;
};
template <>
struct OpsOf<double> {
  using type = F64;
};

}  // namespace

namespace avx2 {

template <class T>
void MergeSamples(const T* input, size_t n, T* maxMin) {
  MergeSamplesWide<typename OpsOf<T>::type>(input, n, maxMin);
}
template <class T>
void MergePairs(const T* pairs, size_t n, T* maxMin) {
  MergePairsWide<typename OpsOf<T>::type>(pairs, n, maxMin);
}
template <class T>
void MergeEventWords(const T* input, size_t n, T* orAnd) {
  MergeEventWordsWide(input, n, orAnd);
}
template <class T>
void MergeEventPairs(const T* pairs, size_t n, T* orAnd) {
  MergeEventPairsWide(pairs, n, orAnd);
}

}  // namespace avx2

bool ProcessorSupportsAvx2() {
  // AVX with the YMM state saved by the system, as the converters check it,
  // and the AVX2 bit of leaf 7.
  if (!runtime::sample_converter::ProcessorSupportsAvx() || __get_cpuid_max(0, nullptr) < 7) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
}

#else  // no x86: the plain path serves both names

namespace avx2 {
using plain::MergeEventPairs;
using plain::MergeEventWords;
using plain::MergePairs;
using plain::MergeSamples;
}  // namespace avx2

bool ProcessorSupportsAvx2() { return false; }

#endif

#if SORV_HAVE_X86
namespace avx2 {
SORV_INSTANTIATE_ALL()
}  // namespace avx2
#endif

namespace {

// -1 undecided, 0 plain, 1 AVX2.
std::atomic<int> g_avx2Decision{-1};

}  // namespace

bool IsAvx2Usable() {
  const int decision = g_avx2Decision.load(std::memory_order_relaxed);
  if (decision >= 0) return decision == 1;
  const bool usable = ProcessorSupportsAvx2();
  g_avx2Decision.store(usable ? 1 : 0, std::memory_order_relaxed);
  return usable;
}

bool SetAvx2DecisionForTesting(int decision) {
  if (decision == 1 && !ProcessorSupportsAvx2()) return false;
  g_avx2Decision.store(decision < 0 ? -1 : decision);
  return true;
}

// Each call takes the module's path.
template <class T>
void MergeSamples(const T* input, size_t n, T* maxMin) {
  (IsAvx2Usable() ? avx2::MergeSamples<T> : plain::MergeSamples<T>)(input, n, maxMin);
}
template <class T>
void MergePairs(const T* pairs, size_t n, T* maxMin) {
  (IsAvx2Usable() ? avx2::MergePairs<T> : plain::MergePairs<T>)(pairs, n, maxMin);
}
template <class T>
void MergeEventWords(const T* input, size_t n, T* orAnd) {
  (IsAvx2Usable() ? avx2::MergeEventWords<T> : plain::MergeEventWords<T>)(input, n, orAnd);
}
template <class T>
void MergeEventPairs(const T* pairs, size_t n, T* orAnd) {
  (IsAvx2Usable() ? avx2::MergeEventPairs<T> : plain::MergeEventPairs<T>)(pairs, n, orAnd);
}

SORV_INSTANTIATE_ALL()

}  // namespace sorv::model::kernels
