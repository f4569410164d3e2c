// The inner loops of the sample processors: merging a run of samples, of
// (maximum, minimum) pairs or of event words into one record.
//
// Two paths compute the same results: a plain one that every x86-64 (and any
// other) processor runs, and one with AVX2 instructions, chosen once per
// module when the processor and the operating system allow it. Floating
// point runs keep the processors' rules exactly on both paths: a NaN sample
// changes nothing, a NaN already in the record stays, and among equal values
// (+0 and -0 included) the record keeps the earlier one.
//
// The kernels allocate nothing, work only on the caller's buffers and may be
// called from any thread. Input may lie anywhere (no alignment needed).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorv::model::kernels {

// Merges n samples into maxMin[0] (maximum) and maxMin[1] (minimum): the
// maximum rises to each greater sample, otherwise the minimum falls to each
// smaller one. T: int16_t, int32_t, int64_t, float, double.
template <class T>
void MergeSamples(const T* input, size_t n, T* maxMin);
// Merges n (maximum, minimum) pairs: the larger maximum and the smaller
// minimum, by the same rules.
template <class T>
void MergePairs(const T* pairs, size_t n, T* maxMin);
// Event words: orAnd[0] collects the OR of the words, orAnd[1] their AND.
// T: int16_t, int32_t, int64_t.
template <class T>
void MergeEventWords(const T* input, size_t n, T* orAnd);
// Merges n (OR, AND) pairs of event words.
template <class T>
void MergeEventPairs(const T* pairs, size_t n, T* orAnd);

// ---- The two paths, for tests and benchmarks --------------------------------

namespace plain {
template <class T>
void MergeSamples(const T* input, size_t n, T* maxMin);
template <class T>
void MergePairs(const T* pairs, size_t n, T* maxMin);
template <class T>
void MergeEventWords(const T* input, size_t n, T* orAnd);
template <class T>
void MergeEventPairs(const T* pairs, size_t n, T* orAnd);
}  // namespace plain

// Only where ProcessorSupportsAvx2 holds.
namespace avx2 {
template <class T>
void MergeSamples(const T* input, size_t n, T* maxMin);
template <class T>
void MergePairs(const T* pairs, size_t n, T* maxMin);
template <class T>
void MergeEventWords(const T* input, size_t n, T* orAnd);
template <class T>
void MergeEventPairs(const T* pairs, size_t n, T* orAnd);
}  // namespace avx2

// Whether the processor reports AVX2 (CPUID leaf 7, EBX bit 5) with OSXSAVE
// and AVX, and the operating system saves the YMM registers (XCR0 bits 1
// and 2).
bool ProcessorSupportsAvx2();
// Whether the AVX2 path is used; decided once per module (the processor
// check above). Any thread.
bool IsAvx2Usable();
// Replaces the decision: 1 use AVX2, 0 do not, -1 decide again at the next
// call. Setting 1 where the processor check fails is refused (false).
bool SetAvx2DecisionForTesting(int decision);

}  // namespace sorv::model::kernels
