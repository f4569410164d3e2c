// Vertical normalisations of a channel: CDataVNorm, the scaling, display
// range and linearization in force from a start time on, and
// CDataLinearization, the owned copy of one linearization record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync.h"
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

// The scaling entries of a channel or a source, in the order added, under a
// lock of their own (a leaf; any thread). An entry never moves while it is
// in the list, so a pointer GetAt handed out stays valid until the list is
// emptied: the first entry (most lists hold one) is kept in place, without
// an allocation, each later one in a block of its own.
class VNormEntries {
 public:
  VNormEntries();
  // No other thread reaches a list being destroyed.
  ~VNormEntries();
  VNormEntries(const VNormEntries&) = delete;
  VNormEntries& operator=(const VNormEntries&) = delete;

  // Appends entry (moved from); an invalid entry (Valid == 0) is dropped
  // while the list is empty (S_OK). E_OUTOFMEMORY when it cannot be stored
  // (nothing changed).
  HRESULT Add(CDataVNorm&& entry);
  // The entry at a 0-based index; null outside the list. With count, the
  // count read under the same taking of the lock.
  const CDataVNorm* GetAt(int index, int* count = nullptr) const;
  int Count() const;
  // The count without the lock, for an owner no other thread reaches.
  int CountUnlocked() const { return count_; }
  // The index of the entry in force at t: the last of the leading entries
  // whose start is not later than t (a NaN start counts as not later); -1
  // before the first entry.
  int IndexAt(double t) const;
  // Empties the list (under its lock unless exclusive: the owner's final
  // release) and frees what it held outside the lock.
  void Clear(bool exclusive);

 private:
  mutable CRITICAL_SECTION lock_;
  int count_ = 0;
  CDataVNorm first_;
  std::vector<std::unique_ptr<CDataVNorm>> more_;  // the entries after the first
};

}  // namespace sorv::model
