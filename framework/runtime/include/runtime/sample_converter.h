// The fast sample converter: integer and float samples to scaled doubles,
//   output[i] = input[i] * scale + offset   for i in [0, count),
// with AVX instructions when the processor and the operating system allow
// them, four samples at a time. A float sample is widened to double exactly
// before the formula.
//
// Both paths compute exactly that formula per element, with the product
// rounded before the sum (the converters are compiled without multiply-add
// contraction), so their results are bit for bit the same. A count of 0
// writes nothing; the last count % 4 samples go through the scalar formula.
// Input and output may lie anywhere (no alignment needed) but must not
// overlap. The converters allocate nothing and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorv::runtime {

// Whether the AVX path is used. Decided once per module: the processor must
// report OSXSAVE and AVX (CPUID leaf 1, ECX bits 27 and 28) and the operating
// system must save the XMM and YMM registers (XCR0 bits 1 and 2); then the
// self-test runs. The decision ("AVX Supported" or "AVX Not Supported") is
// logged under the category "SampleConverter" at level 0. Any thread; two
// threads deciding at once reach the same answer.
bool IsAvxUsable();

void ConvertInt16ToDouble(const int16_t* input, double* output, size_t count, double offset, double scale);
void ConvertInt32ToDouble(const int32_t* input, double* output, size_t count, double offset, double scale);
void ConvertInt64ToDouble(const int64_t* input, double* output, size_t count, double offset, double scale);
void ConvertFloatToDouble(const float* input, double* output, size_t count, double offset, double scale);

// ---- The two paths, for tests and benchmarks --------------------------------

namespace sample_converter {

void Int16ToDoublePlain(const int16_t* input, double* output, size_t count, double offset, double scale);
void Int32ToDoublePlain(const int32_t* input, double* output, size_t count, double offset, double scale);
void Int64ToDoublePlain(const int64_t* input, double* output, size_t count, double offset, double scale);
void FloatToDoublePlain(const float* input, double* output, size_t count, double offset, double scale);
// Only where the processor checks pass (ProcessorSupportsAvx).
void Int16ToDoubleAvx(const int16_t* input, double* output, size_t count, double offset, double scale);
void Int32ToDoubleAvx(const int32_t* input, double* output, size_t count, double offset, double scale);
void Int64ToDoubleAvx(const int64_t* input, double* output, size_t count, double offset, double scale);
void FloatToDoubleAvx(const float* input, double* output, size_t count, double offset, double scale);

// The processor and operating-system checks of IsAvxUsable alone.
bool ProcessorSupportsAvx();

// The self-test: three zeroed arrays of 27 samples (16-, 32- and 64-bit)
// converted with scale 1.0 and offset 0.3 into one shared output array, in
// that order, by the AVX path; every value left must be exactly 0.3, else
// "Expected value 0.3 at end of calculation" is asserted at level 2. Returns
// whether it passed. The result does not change the decision.
bool RunSelfTest();

// Replaces the decision: 1 use AVX, 0 do not, -1 decide again at the next
// call. Setting 1 where the processor checks fail is refused (returns false).
bool SetAvxDecisionForTesting(int decision);

}  // namespace sample_converter

}  // namespace sorv::runtime
