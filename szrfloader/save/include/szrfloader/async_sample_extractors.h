// The value extractors of timestamped records, used by the SZRF reader: they
// pull double values out of 16-byte asynchronous sample records (8-byte time,
// then the 8-byte double value) and out of one field of fixed-layout
// composite records. Plain reference-counted objects, any thread: an
// extractor of plain samples has the count 1 after construction (the
// creator's reference, ended with Release); the field descriptions and their
// extractors have the count 0, and their creator takes the first reference.
#pragma once

#include <optional>
#include <string>

#include "model/async_sample_extractor.h"
#include "model/ref_counted.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace sorv::szrf {

// The description of one field of a composite record.
class ICompositeFieldInfo : public model::IRefCountedObject {
 public:
  virtual LONGLONG GetOffset() = 0;      // byte offset of the field in the record
  virtual VARTYPE GetValueType() = 0;    // VT_R4 or VT_R8
  virtual LONGLONG GetRecordSize() = 0;  // bytes of the whole record
  // New BSTR copies in *out (null when the string is null). E_POINTER for a
  // null out, E_OUTOFMEMORY when the copy fails.
  virtual HRESULT GetFieldName(BSTR* out) = 0;
  virtual HRESULT GetUnitsName(BSTR* out) = 0;
  virtual HRESULT GetCategory(BSTR* out) = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;

 protected:
  ~ICompositeFieldInfo() = default;
};

// Pulls values out of records; the framework's calculated sources hold them.
using model::IAsyncSampleExtractor;

class CCompositeFieldInfoRoot : public model::CRefCountedObjectRoot<ICompositeFieldInfo> {
 public:
  // Copies the strings (null stays null). Throws std::bad_alloc.
  CCompositeFieldInfoRoot(const OLECHAR* name, const OLECHAR* unitsName, const OLECHAR* category, LONGLONG offset,
                          VARTYPE valueType, LONGLONG recordSize);
  LONGLONG GetOffset() override { return offset_; }
  VARTYPE GetValueType() override { return valueType_; }
  LONGLONG GetRecordSize() override { return recordSize_; }
  HRESULT GetFieldName(BSTR* out) override { return Copy(name_, out); }
  HRESULT GetUnitsName(BSTR* out) override { return Copy(unitsName_, out); }
  HRESULT GetCategory(BSTR* out) override { return Copy(category_, out); }
  void Reserved2() override {}
  void Reserved3() override {}

 private:
  static HRESULT Copy(const std::optional<std::u16string>& text, BSTR* out);
  std::optional<std::u16string> name_, unitsName_, category_;
  LONGLONG offset_;
  VARTYPE valueType_;
  LONGLONG recordSize_;
};
using CCompositeFieldInfo = model::CRefCountedObjectImpl<CCompositeFieldInfoRoot, ICompositeFieldInfo>;

// Extractor of plain 16-byte asynchronous samples. A record size other than
// 16 is asserted ("Incorrect sample size passed to AsyncSampleExtractor")
// and the records are still read 16 bytes apart.
class CAsyncSampleExtractorRoot : public model::CRefCountedObjectRoot<IAsyncSampleExtractor> {
 public:
  // E_POINTER for a null out; E_INVALIDARG for a negative count or null
  // records with a positive count; E_OUTOFMEMORY; else the array's result.
  HRESULT ExtractValues(const BYTE* records, LONG count, LONG recordSize, VARIANT* out) override;
  HRESULT ExtractValue(const BYTE* record, LONG recordSize, VARIANT* out) override;
};
// Count 1 after construction: the creator holds the first reference and
// ends it with Release (or hands it over, for example with Attach).
class CAsyncSampleExtractor final
    : public model::CRefCountedObjectImpl<CAsyncSampleExtractorRoot, IAsyncSampleExtractor> {
 public:
  CAsyncSampleExtractor() { AddRef(); }
};

// Extractor of one field of composite records, described by the field info
// it holds with one reference from construction to destruction. VT_R4
// fields are widened to double; another value type gives zeros (values) or
// VT_EMPTY (one value), as does a field that does not fit in the record.
class CCompositeAsyncSampleExtractorRoot : public model::CRefCountedObjectRoot<IAsyncSampleExtractor> {
 public:
  explicit CCompositeAsyncSampleExtractorRoot(ICompositeFieldInfo* field) : field_(field) {}
  // `recordSize` is the stride between records: the buffer holds count x
  // recordSize bytes, and a field that does not fit in the stride gives 0.
  HRESULT ExtractValues(const BYTE* records, LONG count, LONG recordSize, VARIANT* out) override;
  // Clears *out (it must hold a valid VARIANT) before setting it.
  HRESULT ExtractValue(const BYTE* record, LONG recordSize, VARIANT* out) override;

 private:
  // The field of the record at `record` of `size` bytes, or false.
  bool Read(const BYTE* record, LONGLONG size, double* value);
  model::CRefCountedPtr<ICompositeFieldInfo> field_;
};
using CCompositeAsyncSampleExtractor =
    model::CRefCountedObjectImpl<CCompositeAsyncSampleExtractorRoot, IAsyncSampleExtractor>;

}  // namespace sorv::szrf
