// The sample converters. This file is compiled with -ffp-contract=off: a
// multiply-add contraction would round once where the formula rounds twice,
// and the two paths would then differ.
#include "runtime/sample_converter.h"

#include <atomic>

#include "runtime/diagnostics.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORV_HAVE_X86 1
#else
#define SORV_HAVE_X86 0
#endif

namespace sorv::runtime {

namespace sample_converter {

namespace {

template <class T>
void ConvertPlain(const T* input, double* output, size_t count, double offset, double scale) {
  for (size_t i = 0; i < count; ++i) output[i] = static_cast<double>(input[i]) * scale + offset;
}

}  // namespace

void Int16ToDoublePlain(const int16_t* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}
void Int32ToDoublePlain(const int32_t* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}
void Int64ToDoublePlain(const int64_t* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}
void FloatToDoublePlain(const float* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}

#if SORV_HAVE_X86

namespace {

// The target attribute allows the intrinsic here without enabling xsave for the whole file. The
// instruction faults unless the system has enabled XSAVE, so the caller tests that bit first.
__attribute__((target("xsave"))) uint64_t ReadXcr0() { return _xgetbv(0); }

}  // namespace

// A processor with AVX is not enough: the system must also save the wide registers on a thread
// switch, or their upper halves would be lost. The OSXSAVE bit is therefore checked before XCR0 is
// read, and both state bits, 0x2 and 0x4, must be set.
bool ProcessorSupportsAvx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kOsXsave = 1u << 27;
  constexpr unsigned kAvx = 1u << 28;
  if ((ecx & kOsXsave) == 0 || (ecx & kAvx) == 0) return false;
  return (ReadXcr0() & 0x6) == 0x6;  // XMM and YMM state saved by the system
}

namespace {

// Four samples widened to doubles, one loader per sample type, for the one
// AVX loop below.
struct Int16Four {
  __attribute__((target("avx"))) static __m256d Load(const int16_t* p) {
    // Loads just the 8 bytes of four samples, so the last block does not read past the input. The
    // samples are sign-extended to 32 bits first, because the conversion to double takes 32-bit
    // integers.
    return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
};
struct Int32Four {
  __attribute__((target("avx"))) static __m256d Load(const int32_t* p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
};
// AVX has no instruction for 64-bit integers to doubles: each sample is
// converted by the scalar instruction (rounding to nearest, exact below 2^53
// and correctly rounded above), the arithmetic is done four at a time.
struct Int64Four {
  __attribute__((target("avx"))) static __m256d Load(const int64_t* p) {
    // _mm256_set_pd takes the highest lane first, so the samples are listed in reverse to leave
    // p[0] in the lowest lane and the output in input order.
    return _mm256_set_pd(static_cast<double>(p[3]), static_cast<double>(p[2]), static_cast<double>(p[1]),
                         static_cast<double>(p[0]));
  }
};
// Widening a float to double is exact.
struct FloatFour {
  __attribute__((target("avx"))) static __m256d Load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
};

// The AVX path: four samples at a time through Four::Load, the rest one by
// one, each with the product rounded before the sum.
template <class Four, class Sample>
__attribute__((target("avx"))) void ConvertAvx(const Sample* input, double* output, size_t count, double offset,
                                               double scale) {
  const __m256d vscale = _mm256_set1_pd(scale);
  const __m256d voffset = _mm256_set1_pd(offset);
  size_t i = 0;
  // With count 27, six rounds handle samples 0 to 23 and the loop below handles the last three. A
  // count under 4 skips this loop entirely. Loads and stores are the unaligned forms, so neither
  // array needs 32-byte alignment.
  for (; i + 4 <= count; i += 4)
    _mm256_storeu_pd(output + i, _mm256_add_pd(_mm256_mul_pd(Four::Load(input + i), vscale), voffset));
  // Same formula as the vector loop, so a sample's result does not depend on whether it falls in a
  // full block or in the remainder.
  for (; i < count; ++i) output[i] = static_cast<double>(input[i]) * scale + offset;
}

}  // namespace

void Int16ToDoubleAvx(const int16_t* input, double* output, size_t count, double offset, double scale) {
  ConvertAvx<Int16Four>(input, output, count, offset, scale);
}
void Int32ToDoubleAvx(const int32_t* input, double* output, size_t count, double offset, double scale) {
  ConvertAvx<Int32Four>(input, output, count, offset, scale);
}
void Int64ToDoubleAvx(const int64_t* input, double* output, size_t count, double offset, double scale) {
  ConvertAvx<Int64Four>(input, output, count, offset, scale);
}
void FloatToDoubleAvx(const float* input, double* output, size_t count, double offset, double scale) {
  ConvertAvx<FloatFour>(input, output, count, offset, scale);
}

#else  // no x86: the plain path serves both names

// With this answer IsAvxUsable stays false on such processors. The Avx functions must still exist,
// because RunSelfTest and the Convert functions name them on every platform.
bool ProcessorSupportsAvx() { return false; }
void Int16ToDoubleAvx(const int16_t* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}
void Int32ToDoubleAvx(const int32_t* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}
void Int64ToDoubleAvx(const int64_t* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}
void FloatToDoubleAvx(const float* input, double* output, size_t count, double offset, double scale) {
  ConvertPlain(input, output, count, offset, scale);
}

#endif

// Zero samples make the expected result exactly the offset, 0 * 1.0 + 0.3, so comparing doubles
// for equality is sound here. The count of 27 is not a multiple of four, which sends the calls
// through both the block loop and the remainder loop.
bool RunSelfTest() {
  constexpr size_t kCount = 27;
  int16_t input16[kCount] = {};
  int32_t input32[kCount] = {};
  int64_t input64[kCount] = {};
  double output[kCount] = {};
  Int16ToDoubleAvx(input16, output, kCount, 0.3, 1.0);
  Int32ToDoubleAvx(input32, output, kCount, 0.3, 1.0);
  Int64ToDoubleAvx(input64, output, kCount, 0.3, 1.0);
  bool passed = true;
  for (double value : output) passed = passed && value == 0.3;
  if (!passed)
    DiagnosticsAssert(SORV_SOURCE_FILE, __LINE__, "Expected value 0.3 at end of calculation", kAssertInternal);
  return passed;
}

namespace {

// -1 untested, 0 not usable, 1 usable.
std::atomic<int> g_avxDecision{-1};

}  // namespace

// Forcing 1 is refused on a processor without AVX, where the AVX path would stop on an illegal
// instruction. A negative value puts the decision back to untested, so the next IsAvxUsable call
// checks the processor again.
bool SetAvxDecisionForTesting(int decision) {
  if (decision == 1 && !ProcessorSupportsAvx()) return false;
  g_avxDecision.store(decision < 0 ? -1 : decision);
  return true;
}

}  // namespace sample_converter

// The answer is worked out on first use and then read from the atomic. Threads that arrive before
// it is stored may each run the check and write the log line, but they reach the same value. The
// self-test calls the Avx functions directly; going through the Convert functions would lead back
// here.
bool IsAvxUsable() {
  int decision = sample_converter::g_avxDecision.load(std::memory_order_acquire);
  if (decision >= 0) return decision == 1;
  bool usable = sample_converter::ProcessorSupportsAvx();
  if (usable) sample_converter::RunSelfTest();
  DiagnosticsLog("SampleConverter", usable ? "AVX Supported" : "AVX Not Supported", kLogTrace);
  sample_converter::g_avxDecision.store(usable ? 1 : 0, std::memory_order_release);
  return usable;
}

// Both paths round alike, so the choice affects speed and not results. Input and output must each
// hold count elements; a count of 0 touches neither.
void ConvertInt16ToDouble(const int16_t* input, double* output, size_t count, double offset, double scale) {
  if (IsAvxUsable())
    sample_converter::Int16ToDoubleAvx(input, output, count, offset, scale);
  else
    sample_converter::Int16ToDoublePlain(input, output, count, offset, scale);
}

void ConvertInt32ToDouble(const int32_t* input, double* output, size_t count, double offset, double scale) {
  if (IsAvxUsable())
    sample_converter::Int32ToDoubleAvx(input, output, count, offset, scale);
  else
    sample_converter::Int32ToDoublePlain(input, output, count, offset, scale);
}

void ConvertInt64ToDouble(const int64_t* input, double* output, size_t count, double offset, double scale) {
  if (IsAvxUsable())
    sample_converter::Int64ToDoubleAvx(input, output, count, offset, scale);
  else
    sample_converter::Int64ToDoublePlain(input, output, count, offset, scale);
}

void ConvertFloatToDouble(const float* input, double* output, size_t count, double offset, double scale) {
  if (IsAvxUsable())
    sample_converter::FloatToDoubleAvx(input, output, count, offset, scale);
  else
    sample_converter::FloatToDoublePlain(input, output, count, offset, scale);
}

}  // namespace sorv::runtime
