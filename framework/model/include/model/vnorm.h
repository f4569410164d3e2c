// Vertical normalisations of a channel: CDataVNorm, the scaling, display
// range and linearization in force from a start time on, and
// CDataLinearization, the owned copy of one linearization record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace sorv::model {

// A linearization record as read from a file: a 32-bit total length in bytes,
// a 32-bit identifier, a 32-bit type (1 polynomial, 2 linear segments), a
// 32-bit count, then the data (count doubles, or count 32-byte segments).
class CDataLinearization {
 public:
  static constexpr size_t kHeaderSize = 16;
  static constexpr LONG kPolynomial = 1;
  static constexpr LONG kLinearSegments = 2;

  // A copy of the record at bytes, of which available bytes may be read: the
  // length word's bytes, cut to available. Null when fewer than kHeaderSize
  // bytes are there or the length word is below kHeaderSize.
  static std::unique_ptr<CDataLinearization> Create(const void* bytes, size_t available);
  virtual ~CDataLinearization() = default;

  // Each returns E_FAIL for a null out pointer or buffer, else S_OK.
  HRESULT GetType(LONG* type) const;
  HRESULT GetIdentifier(LONG* identifier) const;
  // count x 8 (type 1) or count x 32 (type 2), cut to the data bytes held.
  // Another type is asserted and leaves *size unchanged.
  HRESULT GetDataSize(ULONG* size) const;
  // Copies min(size, data size) bytes of the data. Another type is asserted
  // and copies nothing.
  HRESULT GetData(void* buffer, ULONG size) const;
  // The record's bytes as held.
  const std::vector<BYTE>& GetRecord() const { return record_; }

 private:
  explicit CDataLinearization(std::vector<BYTE> record) : record_(std::move(record)) {}
  LONG Word(size_t offset) const;
  // The data size of the type, cut to the bytes held; -1 for another type.
  int64_t DataBytes() const;

  std::vector<BYTE> record_;
};

// One vertical normalisation entry (plain record; the channel owns it).
struct CDataVNorm {
  double StartTime = 0;  // first time at which the entry applies (recording time)
  double Y0 = 0;
  double YStep = 0;
  double Y0Intern = 0;
  double YStepIntern = 0;
  double Y0User = 0;
  double YStepUser = 0;
  double DisplayFrom = 0;
  double DisplayTo = 0;
  SHORT Valid = 0;  // -1 valid, 0 not
  std::unique_ptr<CDataLinearization> Linearization;
};

}  // namespace sorv::model
