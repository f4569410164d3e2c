// DataPackedReaderBase: extracts one bit field of a packed logical channel
// from the words of an inner reader, with the field calculation of
// PackedChannelCalculator.
#pragma once

#include "model/wrapping_reader.h"

namespace sorv::model {

// A bit field of packed words: start bit b, bit count c and kind (0 one bit,
// value 0 or 1; 1 a signed field; 2 an unsigned field).
class PackedChannelCalculator {
 public:
  enum Kind : int32_t { kBit = 0, kSigned = 1, kUnsigned = 2 };

  // All 1 from construction.
  void SetPackedChannelInfo(int32_t startBit, int32_t bitCount, int32_t kind);
  // Whether the field lies inside a word of `wordBits` bits (16, 32 or 64):
  // 0 <= b, 1 <= c, b + c <= wordBits, and the kind is known.
  bool FieldFits(int wordBits) const;
  // The fields of n words as doubles, field x yStep + y0, where the field is
  // the word shifted left by (w - b - c) bits and then arithmetically right
  // by (w - c) bits, both at the word's width w, AND the kind's mask (1, all
  // ones, or (1 << c) - 1). T: int16_t, int32_t, int64_t. The field must
  // fit (FieldFits).
  template <class T>
  void ExtractFields(const T* words, size_t n, double y0, double yStep, double* values) const;

  int32_t startBit() const { return startBit_; }
  int32_t bitCount() const { return bitCount_; }
  int32_t kind() const { return kind_; }

 private:
  int32_t startBit_ = 1;
  int32_t bitCount_ = 1;
  int32_t kind_ = 1;
};

class DataPackedReaderBase : public DataWrappingReaderBase, public PackedChannelCalculator {
 public:
  // Reads through `inner` (referenced while this reader lives).
  explicit DataPackedReaderBase(DataReaderBase* inner);

  // With reduction > 1: ReadSamples (first, count, reduction, 1, last,
  // owner) over this reader. Otherwise the inner reader's words (reduction
  // 1); a VT_I2, VT_I4 or VT_I8 array becomes a VT_R8 array of the same shape
  // holding field x YStep + Y0 (the owner's YRange; 0 and 1 without owner).
  // A field that does not fit the word width asserts and gives VT_EMPTY
  // with S_OK. Other results pass through; a failure passes its HRESULT.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
};

}  // namespace sorv::model
