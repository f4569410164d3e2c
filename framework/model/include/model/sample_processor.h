// The sample processors: every data reduction of the readers runs through
// CDataSampleProcessor (measured values) or CDataEventSampleProcessor (event
// words). They turn raw samples into (maximum, minimum) pairs, reduce pairs
// further, turn statistics records into result records and accumulate raw
// samples into one statistics record.
//
// The processors own no data and hold no state: the caller owns every buffer
// and the block position carried from one chunk to the next, so a block may
// span any number of chunks. Any number of threads may use them at once.
//
// Block rule (ReduceRawSamples, ReducePairs, ReduceToResult): with block
// size f, every f consecutive inputs form one output. An input at block
// position 0 starts a new output record at the output position (the produced
// count grows by 1); any other input is merged into that record. After the
// input at position f - 1 the output position moves to the next record and
// the position returns to 0. The returned output position is where the next
// call continues, so an unfinished block is completed by the next call; after
// the last chunk it remains an output of fewer than f inputs (and is
// counted). A block size below 1 asserts and does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/oaidl.h"

namespace sorv::model {

// Record layout codes: (record bytes << 16) | kind. Every record starts with
// its minimum, then its maximum (the order in which stored reduced data is
// read back), then, in the 24- and 32-byte layouts, sum and sum of squares:
//   0x40001   int16 minimum, int16 maximum
//   0x80001   int32 minimum, int32 maximum
//   0x80002   float minimum, float maximum
//   0x100001  int64 minimum, int64 maximum
//   0x180001  int32 minimum, int32 maximum, int64 sum, int64 sum of squares
//   0x180003  int32 minimum, int32 maximum, int64 sum, double sum of squares
//   0x180007  float minimum, float maximum, double sum, double sum of squares
//   0x200002  double minimum, double maximum, double sum, double sum of squares
//   0x180004  as 0x180001, for event words only
// Integer sums and sums of squares wrap modulo 2^64 (they are added as
// unsigned 64-bit numbers): the record keeps the file's 64-bit fields, so a
// sum of squares of int32 samples that passes 2^63 is exact modulo 2^64,
// never undefined.
inline constexpr uint32_t kLayoutInt16MinMax = 0x40001;
inline constexpr uint32_t kLayoutInt32MinMax = 0x80001;
inline constexpr uint32_t kLayoutFloatMinMax = 0x80002;
inline constexpr uint32_t kLayoutInt64MinMax = 0x100001;
inline constexpr uint32_t kLayoutInt32Sums = 0x180001;
inline constexpr uint32_t kLayoutInt32SumsDoubleSquares = 0x180003;
inline constexpr uint32_t kLayoutFloatSums = 0x180007;
inline constexpr uint32_t kLayoutDoubleSums = 0x200002;
inline constexpr uint32_t kLayoutEventSums = 0x180004;
// The largest record of any layout.
inline constexpr size_t kMaxRecordBytes = 32;

// Where the fields of a layout's record lie.
struct RecordLayout {
  enum class Field { kNone, kInt16, kInt32, kInt64, kFloat, kDouble };
  uint32_t code;
  size_t bytes;
  Field extremes;  // type of minimum and maximum
  size_t maxOffset;  // the minimum is at offset 0
  Field sum;         // kNone, kInt64 or kDouble, at offset 8 (16 for 0x200002)
  size_t sumOffset;
  Field sumOfSquares;  // after the sum
  size_t sumOfSquaresOffset;
};
// The layout of a code; nothing for an unknown code.
std::optional<RecordLayout> LayoutOfCode(uint32_t code);

// The (maximum, minimum) pair a stored record of a layout is handed out as:
// the element type of the pairs (VT_EMPTY for an unknown code) and where
// the two values lie. Integer extremes keep their type, except that the
// 24-byte layouts of 32-bit extremes with 64-bit sums (0x180001, 0x180004)
// give the low 16 bits of each; float extremes give floats in the 8-byte
// layout and doubles in the 24-byte one; doubles stay doubles.
struct StoredPairLayout {
  enum class Field { kInt16, kLow16OfInt32, kInt32, kInt64, kFloat, kDouble };
  VARTYPE vt = VT_EMPTY;
  uint32_t bytes = 0;      // record size
  size_t maxOffset = 0;    // the minimum is at offset 0
  Field field = Field::kInt16;
};
StoredPairLayout PairLayoutOf(uint32_t layout);
// The whole records of a VT_ARRAY | VT_I1 vector of stored records of a
// layout as a 2 x N array of (maximum, minimum) pairs (PairLayoutOf) in
// *out. S_OK with VT_EMPTY when records holds no whole record or the layout
// gives no pairs; E_OUTOFMEMORY when the array cannot be made.
HRESULT StoredRecordsToPairs(const VARIANT& records, uint32_t layout, VARIANT* out);

// The result record of ReduceToResult: four doubles.
struct ResultRecord {
  double minimum, maximum, sum, sumOfSquares;
};

// The processor of measured values. Sample types by VARTYPE (the array flag
// removed): VT_I2, VT_I4, VT_R4, VT_R8, VT_I8. A pair is two values of the
// sample type, maximum first, minimum second.
class CDataSampleProcessor {
 public:
  CDataSampleProcessor() = default;
  CDataSampleProcessor(const CDataSampleProcessor&) = delete;
  CDataSampleProcessor& operator=(const CDataSampleProcessor&) = delete;
  virtual ~CDataSampleProcessor() = default;

  // Reduces count raw samples to pairs under the block rule: starting copies
  // the sample as maximum and minimum; merging raises the maximum when the
  // sample is greater, otherwise lowers the minimum when it is smaller (NaN
  // samples are merged as neither). Returns the new output position; any
  // other sample type returns output unchanged and does nothing.
  virtual void* ReduceRawSamples(VARTYPE vt, const void* input, void* output, int64_t count, int64_t blockSize,
                                 int64_t* blockPosition, int64_t* produced) const;
  // As ReduceRawSamples for count input pairs: starting copies the pair,
  // merging takes the larger maximum and the smaller minimum.
  virtual void* ReducePairs(VARTYPE vt, const void* input, void* output, int64_t count, int64_t blockSize,
                            int64_t* blockPosition, int64_t* produced) const;
  // Turns count records of a layout (any of the table but 0x180004) into
  // result records under the block rule: starting copies minimum, maximum,
  // sum and sum of squares (NaN for a layout without sums); merging takes the
  // smaller minimum, the larger maximum and adds the sums. Another code
  // asserts and returns output unchanged.
  virtual ResultRecord* ReduceToResult(uint32_t layout, const void* input, ResultRecord* output, int64_t count,
                                       int64_t blockSize, int64_t* blockPosition, int64_t* produced) const;
  // Merges count samples into a record of the layout: the maximum rises to
  // each greater sample, the minimum falls to each smaller one, and where
  // the layout has sums each sample is added to the sum and its square to
  // the sum of squares, in sample order. Pairs served (others do nothing):
  //   0x40001 I2; 0x80001 I2, I4; 0x80002 R4, R8 (compared in double,
  //   stored as float); 0x100001 I2, I4, I8;
  //   0x180001 I2, I4 (sums only with the sums flag, as int64);
  //   0x180003 I2, I4 (sum as int64, squares computed and summed in double);
  //   0x180007 all five (sums in double; R8 compared in double, extremes
  //   stored as float); 0x200002 all five (in double).
  virtual void Accumulate(uint32_t layout, int64_t count, VARTYPE vt, const void* input, void* record,
                          bool sums) const;
  // Writes the start record of a layout: maximum at the lowest value of its
  // type, minimum at the highest (FLT_MAX and DBL_MAX for the floating
  // layouts), sums 0; a record with its minimum above its maximum is empty.
  // Another code asserts and leaves the record alone.
  virtual void InitAccumulator(uint32_t layout, void* record) const;

  // The process-wide processor.
  static const CDataSampleProcessor& Instance();
};

// The processor of event words (I2, I4, I8; other types do nothing). Pairs
// and records hold the OR of the words where the measured values keep their
// maximum, and the AND where they keep their minimum. ReduceToResult is the
// measured values' one.
class CDataEventSampleProcessor : public CDataSampleProcessor {
 public:
  // Starting copies the word into both halves; merging ORs it into the first
  // half and ANDs it into the second.
  void* ReduceRawSamples(VARTYPE vt, const void* input, void* output, int64_t count, int64_t blockSize,
                         int64_t* blockPosition, int64_t* produced) const override;
  // Starting copies the pair; merging ORs the first halves, ANDs the second.
  void* ReducePairs(VARTYPE vt, const void* input, void* output, int64_t count, int64_t blockSize,
                    int64_t* blockPosition, int64_t* produced) const override;
  // The OR of the words goes into the maximum field, the AND into the
  // minimum field; sums are never touched. Served: 0x40001 I2; 0x80001 I2,
  // I4; 0x100001 I2, I4, I8 (narrower words widened with sign); 0x180001,
  // 0x180003 and 0x180004 with I2, I4 (into the int32 fields).
  void Accumulate(uint32_t layout, int64_t count, VARTYPE vt, const void* input, void* record,
                  bool sums) const override;
  // OR half 0, AND half all ones, sums 0, for 0x40001, 0x80001, 0x100001,
  // 0x180001, 0x180003 and 0x180004; another code asserts.
  void InitAccumulator(uint32_t layout, void* record) const override;

  static const CDataEventSampleProcessor& Instance();
};

}  // namespace sorv::model
