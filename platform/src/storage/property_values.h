// Property values as the property set code keeps them, and the parts of a
// property set stream (docs/compound-files.md, "Property sets").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/propidl.h"

namespace platform::storage {

// The code pages a property set names for its strings.
constexpr uint16_t kUtf8 = 65001;
constexpr uint16_t kWindows1252 = 1252;

// The size of one element of a VT_VECTOR of `base` in a PROPVARIANT, or 0
// for a type that has no vectors.
size_t VectorElementSize(VARTYPE base);
// Whether vt is a type PropVariantClear knows without VT_VECTOR or VT_ARRAY.
bool IsScalarType(VARTYPE vt);

// Owns one PROPVARIANT (copied with PropVariantCopy, cleared on
// destruction). Copies throw std::bad_alloc or ComException.
class PropValue {
 public:
  PropValue() { PropVariantInit(&value_); }
  explicit PropValue(const PROPVARIANT& value);
  PropValue(const PropValue& other) : PropValue(other.value_) {}
  PropValue& operator=(const PropValue& other);
  ~PropValue() { PropVariantClear(&value_); }

  const PROPVARIANT& Get() const { return value_; }
  // For filling in place: the old value is cleared first.
  PROPVARIANT* Reset() {
    PropVariantClear(&value_);
    return &value_;
  }

 private:
  PROPVARIANT value_;
};

// One property of a section: a value we read, or the bytes of one we do not
// know (type and value as the file held them, written back unchanged).
struct Property {
  PropValue value;
  bool known = true;
  std::vector<BYTE> raw;        // known == false: the typed value's bytes
  HRESULT readError = S_OK;     // a string the code page cannot give
};

// One section: a property set.
struct Section {
  FMTID fmtid = GUID_NULL;
  uint16_t codePage = CP_WINUNICODE;
  bool hasLocale = false;
  uint32_t locale = 0;
  bool caseSensitive = false;               // PID_BEHAVIOR bit 0
  std::map<PROPID, Property> properties;    // without PIDs 0, 1, locale, behavior
  std::map<PROPID, std::u16string> names;   // the dictionary
};

// A whole property set stream.
struct PropertySetStream {
  uint16_t version = 0;
  uint32_t systemIdentifier = 0x00020006;  // OS kind 2 (32-bit Windows), version 6.0
  CLSID clsid = GUID_NULL;
  std::vector<Section> sections;
};

// Reads a property set stream; every count, size and offset is checked
// against the bytes. Throws ComException(STG_E_INVALIDHEADER) with a
// description.
PropertySetStream ParsePropertySet(const std::vector<BYTE>& bytes);
// Writes one. Throws HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for a
// string the section's code page cannot hold, STG_E_INVALIDPARAMETER for a
// value of a type property sets cannot hold.
std::vector<BYTE> SerializePropertySet(const PropertySetStream& stream);
// Whether a value of this type can be written into a property set.
bool IsWritableType(VARTYPE vt);

// Text in a section's code page (1200: UTF-16LE; 65001: UTF-8; 1252;
// others: ASCII). ToCodePage throws the error above; FromCodePage returns
// false for bytes the code page cannot give.
std::vector<BYTE> ToCodePage(std::u16string_view text, uint16_t codePage);
bool FromCodePage(const BYTE* bytes, size_t count, uint16_t codePage, std::u16string* text);

}  // namespace platform::storage
