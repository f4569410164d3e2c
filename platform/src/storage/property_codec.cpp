// The property set stream format: header, sections, typed values and the
// dictionary, read with every count and offset checked against the bytes,
// and written back.
#include <algorithm>
#include <cstring>

#include "platform/com.h"
#include "platform/guard.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "storage/cfb_format.h"
#include "storage/property_values.h"

namespace platform::storage {
namespace {

using cfb::Get16;
using cfb::Get32;
using cfb::Put16;
using cfb::Put32;

// Marks a string the set's code page cannot give (caught per property).
constexpr HRESULT kNoTranslation = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);

// Damage reported here ends the whole parse: its code differs from kNoTranslation, so the catch in
// ReadSection throws it on.
[[noreturn]] void Bad(const char16_t* what) {
  throw ComException(STG_E_INVALIDHEADER, std::u16string(u"Property set: ") + what);
}

// Keeps position_ <= size_, without which the unsigned subtraction in Left() would wrap. The
// constructor does not check this, so callers test an offset against the section's size first.
class Reader {
 public:
  Reader(const BYTE* data, size_t size, size_t position = 0) : data_(data), size_(size), position_(position) {}
  size_t Position() const { return position_; }
  size_t Left() const { return size_ - position_; }
  const BYTE* Take(size_t n) {
    // Comparing n with what is left, rather than adding it to the position, cannot overflow
    // however large n is.
    if (n > Left()) Bad(u"a value runs past the end of its section.");
    const BYTE* p = data_ + position_;
    position_ += n;
    return p;
  }
  uint16_t U16() { return Get16(Take(2)); }
  uint32_t U32() { return Get32(Take(4)); }
  uint64_t U64() {
    const BYTE* p = Take(8);
    // The low half comes first. The cast has to precede the shift, as a 32-bit value cannot be
    // shifted by 32.
    return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
  }
  // Padding to a multiple of 4 may be missing at the very end.
  void Align() { position_ = std::min(size_, (position_ + 3) & ~size_t{3}); }

 private:
  const BYTE* data_;
  size_t size_;
  size_t position_;
};

class Writer {
 public:
  std::vector<BYTE> bytes;
  void Bytes(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void U16(uint16_t v) {
    BYTE b[2];
    Put16(b, v);
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    BYTE b[4];
    Put32(b, v);
    Bytes(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  // Padding counts from the start of this buffer. WriteSection builds each value in a Writer of
  // its own and places it at a multiple of 4, so the result agrees with Reader::Align, which
  // counts from the section's start. A buffer of 6 bytes grows to 8.
  void Align() { bytes.resize((bytes.size() + 3) & ~size_t{3}, 0); }
};

// One byte is asked for when n is 0, so null can only mean failure. The zero fill gives AnsiCopy
// its terminator and leaves vector elements not yet read empty.
void* Allocate(size_t n) {
  void* p = CoTaskMemAlloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, n ? n : 1);
  return p;
}

// ---- Reading ----

// A CodePageString: the text before its first NUL.
std::u16string ReadCodePageString(Reader& r, uint16_t codePage) {
  // The size is in bytes for either kind of code page, unlike ReadUnicodeString, which counts
  // 16-bit units. The scan below stops at the size if no NUL comes first.
  const uint32_t size = r.U32();
  const BYTE* p = r.Take(size);
  r.Align();
  size_t length = 0;
  if (codePage == CP_WINUNICODE) {
    while (length + 1 < size && (p[length] | p[length + 1]) != 0) length += 2;
  } else {
    while (length < size && p[length] != 0) ++length;
  }
  std::u16string text;
  if (!FromCodePage(p, length, codePage, &text)) throw ComException(kNoTranslation);
  return text;
}

std::u16string ReadUnicodeString(Reader& r) {
  const uint32_t units = r.U32();
  // Dividing what is left avoids doubling an unchecked count: with 11 bytes left, at most 5 units
  // pass.
  if (units > r.Left() / 2) Bad(u"a string runs past the end of its section.");
  const BYTE* p = r.Take(static_cast<size_t>(units) * 2);
  r.Align();
  std::u16string text;
  for (uint32_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

char* AnsiCopy(const std::u16string& text) {
  // In memory a VT_LPSTR holds UTF-8 whatever the set's code page; FromAnsi is the counterpart on
  // the way out.
  const std::string utf8 = ToUtf8(text);
  char* s = static_cast<char*>(Allocate(utf8.size() + 1));
  std::memcpy(s, utf8.data(), utf8.size());
  return s;
}

// The least bytes one element of a vector of `base` takes in the stream.
size_t MinimumBytes(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_CLSID: return 16;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME:
    // Four bytes of size and four of clipboard format, even with no data.
    case VT_CF: return 8;
    // Covers the 32-bit numbers, the length field of an empty string, and the type and padding of
    // an empty VT_VARIANT.
    default: return 4;
  }
}

// Reads one element of type `base` into `out` (a union slot, or a
// PROPVARIANT for VT_VARIANT). Returns false for a type it does not know.
bool ReadElement(Reader& r, VARTYPE base, uint16_t codePage, void* out, bool inVector);

bool ReadVariant(Reader& r, uint16_t codePage, PROPVARIANT* out, bool nested);

// Numbers are moved as bit patterns, so VT_R4 and VT_R8 go through the integer reads. They are not
// padded here, because vector elements lie packed and ReadValue aligns after the last one; strings
// and clipboard data pad themselves, inside vectors too.
bool ReadElement(Reader& r, VARTYPE base, uint16_t codePage, void* out, bool inVector) {
  switch (base) {
    case VT_I1:
    case VT_UI1: *static_cast<BYTE*>(out) = *r.Take(1); break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: *static_cast<uint16_t*>(out) = r.U16(); break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: *static_cast<uint32_t*>(out) = r.U32(); break;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME: *static_cast<uint64_t*>(out) = r.U64(); break;
    case VT_CLSID: *static_cast<CLSID*>(out) = cfb::GetGuid(r.Take(16)); break;
    case VT_LPSTR: *static_cast<char**>(out) = AnsiCopy(ReadCodePageString(r, codePage)); break;
    case VT_BSTR: {
      const std::u16string text = ReadCodePageString(r, codePage);
      BSTR s = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (s == nullptr) throw std::bad_alloc();
      *static_cast<BSTR*>(out) = s;
      break;
    }
    case VT_LPWSTR: {
      LPWSTR s = CoTaskMemString(ReadUnicodeString(r));
      if (s == nullptr) throw std::bad_alloc();
      *static_cast<LPWSTR*>(out) = s;
      break;
    }
    case VT_CF: {
      CLIPDATA* clip = static_cast<CLIPDATA*>(out);
      const uint32_t size = r.U32();
      // The size includes the 4-byte format: 12 means the format and 8 bytes of data. cbSize keeps
      // that same count, and WriteElement takes the 4 off again.
      if (size < 4) Bad(u"clipboard data is shorter than its format.");
      clip->ulClipFmt = static_cast<LONG>(r.U32());
      const BYTE* p = r.Take(size - 4);
      clip->pClipData = static_cast<BYTE*>(Allocate(size - 4));
      std::memcpy(clip->pClipData, p, size - 4);
      clip->cbSize = size;
      r.Align();
      break;
    }
    case VT_VARIANT:
      if (!inVector) return false;
      // Passing true makes ReadVariant refuse a vector inside a vector, and a lone VT_VARIANT is
      // refused above, so the recursion goes one level deep.
      return ReadVariant(r, codePage, static_cast<PROPVARIANT*>(out), true);
    default: return false;
  }
  return true;
}

// Reads a value of type vt into *out. Returns false (out left VT_EMPTY) for
// a type it does not know.
bool ReadValue(Reader& r, VARTYPE vt, uint16_t codePage, PROPVARIANT* out) {
  PropVariantInit(out);
  if (vt == VT_EMPTY || vt == VT_NULL) {
    out->vt = vt;
    return true;
  }
  if (vt == VT_BLOB) {
    const uint32_t size = r.U32();
    const BYTE* p = r.Take(size);
    r.Align();
    out->blob.pBlobData = static_cast<BYTE*>(Allocate(size));
    std::memcpy(out->blob.pBlobData, p, size);
    out->blob.cbSize = size;
    // The type is set last, so if the allocation throws, *out is still VT_EMPTY and there is
    // nothing to free.
    out->vt = vt;
    return true;
  }
  if (vt == VT_CF) {
    out->pclipdata = static_cast<CLIPDATA*>(Allocate(sizeof(CLIPDATA)));
    // Here the type is set before the read: if that throws, ReadVariant's PropVariantClear must
    // find the CLIPDATA to free it.
    out->vt = VT_CF;
    ReadElement(r, VT_CF, codePage, out->pclipdata, false);
    return true;
  }
  if (vt == VT_CLSID) {
    out->puuid = static_cast<CLSID*>(Allocate(sizeof(CLSID)));
    out->vt = VT_CLSID;
    ReadElement(r, VT_CLSID, codePage, out->puuid, false);
    r.Align();
    return true;
  }
  if ((vt & VT_VECTOR) != 0) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const size_t size = VectorElementSize(base);
    // Nothing has been read or allocated yet, so an unsupported element type or an extra flag
    // beside VT_VECTOR simply leaves the value unknown.
    if ((vt & ~(VT_VECTOR | VT_TYPEMASK)) != 0 || size == 0 || base == VT_INT || base == VT_UINT) return false;
    const uint32_t count = r.U32();
    // Bounds the allocation by the bytes present, before any element is read: 12 bytes left allow
    // 12 elements of VT_UI1 but only 3 of VT_I4.
    if (count > r.Left() / MinimumBytes(base)) Bad(u"a vector counts more elements than its section holds.");
    BYTE* elements = static_cast<BYTE*>(Allocate(static_cast<size_t>(count) * size));
    out->vt = vt;  // from here on PropVariantClear frees what was read
    out->cal.pElems = reinterpret_cast<LONG*>(elements);
    for (uint32_t i = 0; i < count; ++i) {
      if (!ReadElement(r, base, codePage, elements + static_cast<size_t>(i) * size, true)) {
        out->cal.cElems = i;
        PropVariantClear(out);
        return false;
      }
      // The count covers finished elements only, so a throw in the middle of the vector frees
      // exactly those.
      out->cal.cElems = i + 1;
    }
    r.Align();
    return true;
  }
  if (!ReadElement(r, vt, codePage, &out->cVal, false)) return false;
  out->vt = vt;
  r.Align();
  return true;
}

// A TypedPropertyValue: type, padding, value.
bool ReadVariant(Reader& r, uint16_t codePage, PROPVARIANT* out, bool nested) {
  const VARTYPE vt = r.U16();
  r.U16();
  // One nested vector makes the enclosing vector unknown as a whole, and ReadSection then keeps
  // its raw bytes.
  if (nested && (vt & VT_VECTOR) != 0) return false;
  try {
    return ReadValue(r, vt, codePage, out);
  } catch (...) {
    PropVariantClear(out);
    throw;
  }
}

void ReadDictionary(Reader& r, uint16_t codePage, Section* section) {
  const uint32_t count = r.U32();
  // An entry takes at least 8 bytes, its id and its name's length, so 20 bytes left allow a count
  // of 2 at most.
  if (count > r.Left() / 8) Bad(u"the dictionary counts more entries than its section holds.");
  for (uint32_t i = 0; i < count; ++i) {
    const PROPID id = r.U32();
    const uint32_t length = r.U32();
    std::u16string name;
    // The length counts 16-bit units here and each name is padded to 4 bytes; in other code pages
    // it counts bytes and the names follow each other unpadded.
    if (codePage == CP_WINUNICODE) {
      if (length > r.Left() / 2) Bad(u"a dictionary name runs past the end of its section.");
      const BYTE* p = r.Take(static_cast<size_t>(length) * 2);
      for (uint32_t k = 0; k < length && (p[2 * k] | p[2 * k + 1]) != 0; ++k) {
        name.push_back(static_cast<char16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
      }
      r.Align();
    } else {
      const BYTE* p = r.Take(length);
      size_t n = 0;
      while (n < length && p[n] != 0) ++n;
      if (!FromCodePage(p, n, codePage, &name)) Bad(u"a dictionary name is not text of the set's code page.");
    }
    section->names.emplace(id, std::move(name));
  }
}

Section ReadSection(const BYTE* bytes, size_t available) {
  if (available < 8) Bad(u"a section is shorter than its header.");
  // The size counts from the section's first byte, itself included. Property offsets start from
  // the same byte, which is why every Reader here begins at bytes.
  const uint32_t size = Get32(bytes);
  if (size < 8 || size > available) Bad(u"a section's size runs past the stream.");
  Reader r(bytes, size, 4);
  const uint32_t count = r.U32();
  // Eight bytes of header, then 8 for each entry: a section of 48 bytes can list 5 properties.
  if (count > (size - 8) / 8) Bad(u"a section counts more properties than it holds.");
  std::vector<std::pair<PROPID, uint32_t>> entries(count);
  std::vector<uint32_t> offsets;
  for (auto& [id, offset] : entries) {
    id = r.U32();
    offset = r.U32();
    if (offset < 8 || offset >= size) Bad(u"a property lies outside its section.");
    offsets.push_back(offset);
  }
  std::sort(offsets.begin(), offsets.end());
  Section section;
  // Used when the section has no code page property.
  section.codePage = kWindows1252;
  // The code page needs a pass of its own, because its entry may come after the dictionary or
  // strings that depend on it.
  for (const auto& [id, offset] : entries) {
    if (id == PID_CODEPAGE) {
      Reader v(bytes, size, offset);
      if (v.U16() != VT_I2) Bad(u"the code page is not a 16-bit value.");
      v.U16();
      section.codePage = v.U16();
    }
  }
  for (const auto& [id, offset] : entries) {
    if (id == PID_CODEPAGE) continue;
    Reader v(bytes, size, offset);
    if (id == PID_DICTIONARY) {
      ReadDictionary(v, section.codePage, &section);
      continue;
    }
    if (id == PID_LOCALE || id == PID_BEHAVIOR) {
      const VARTYPE vt = v.U16();
      v.U16();
      if (vt != VT_UI4) Bad(u"the locale or behavior property is not a 32-bit value.");
      const uint32_t value = v.U32();
      if (id == PID_LOCALE) {
        section.hasLocale = true;
        section.locale = value;
      } else {
        section.caseSensitive = (value & 1) != 0;
      }
      continue;
    }
    if (section.properties.count(id) != 0) continue;  // the first of a repeated id counts
    Property property;
    // An unknown value runs to the next property or the section's end.
    const auto next = std::upper_bound(offsets.begin(), offsets.end(), offset);
    // For offsets 24, 32 and 44 in a section of 60 bytes, the value at 32 ends at 44 and the one
    // at 44 ends at 60. upper_bound skips equal offsets, so the range is not empty when two
    // entries share one.
    const size_t end = next == offsets.end() ? size : *next;
    try {
      property.known = ReadVariant(v, section.codePage, property.value.Reset(), false);
    } catch (const ComException& e) {
      // Only text that cannot be translated is forgiven, and it costs just this property; the
      // error is kept beside its raw bytes.
      if (e.Error() != kNoTranslation) throw;
      property.known = false;
      property.readError = kNoTranslation;
    }
    if (!property.known) property.raw.assign(bytes + offset, bytes + end);
    section.properties.emplace(id, std::move(property));
  }
  return section;
}

// ---- Writing ----

void WriteCodePageString(Writer& w, std::u16string_view text, uint16_t codePage) {
  std::vector<BYTE> bytes = ToCodePage(text, codePage);
  // The terminator is part of the stored size. In a single-byte code page "ab" has size 3 and one
  // byte of padding, 8 bytes in all with the size field.
  bytes.resize(bytes.size() + (codePage == CP_WINUNICODE ? 2 : 1), 0);
  w.U32(static_cast<uint32_t>(bytes.size()));
  w.Bytes(bytes.data(), bytes.size());
  w.Align();
}

void WriteUnicodeString(Writer& w, std::u16string_view text) {
  // Counts 16-bit units with the terminator, and leaves the padding out.
  w.U32(static_cast<uint32_t>(text.size() + 1));
  for (char16_t c : text) w.U16(c);
  w.U16(0);
  w.Align();
}

std::u16string FromAnsi(const char* s) { return s == nullptr ? std::u16string() : ToUtf16(s); }

void WriteVariant(Writer& w, const PROPVARIANT& value, uint16_t codePage);

void WriteElement(Writer& w, VARTYPE base, const void* in, uint16_t codePage) {
  switch (base) {
    case VT_I1:
    case VT_UI1: w.Bytes(in, 1); break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: w.U16(*static_cast<const uint16_t*>(in)); break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: w.U32(*static_cast<const uint32_t*>(in)); break;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME: w.U64(*static_cast<const uint64_t*>(in)); break;
    case VT_CLSID: {
      BYTE b[16];
      cfb::PutGuid(b, *static_cast<const CLSID*>(in));
      w.Bytes(b, 16);
      break;
    }
    case VT_LPSTR: WriteCodePageString(w, FromAnsi(*static_cast<char* const*>(in)), codePage); break;
    case VT_BSTR: {
      BSTR s = *static_cast<const BSTR*>(in);
      // SysStringLen gives the length, so the text is not cut at an embedded NUL on writing. A
      // null BSTR is written as an empty string.
      WriteCodePageString(w, std::u16string_view(s ? s : u"", s ? SysStringLen(s) : 0), codePage);
      break;
    }
    case VT_LPWSTR: {
      LPWSTR s = *static_cast<const LPWSTR*>(in);
      WriteUnicodeString(w, s ? s : u"");
      break;
    }
    case VT_CF: {
      const CLIPDATA& clip = *static_cast<const CLIPDATA*>(in);
      // The stored size must cover at least the format, so a smaller cbSize is written as 4, with
      // no data after it.
      const uint32_t size = clip.cbSize < 4 ? 4 : clip.cbSize;
      w.U32(size);
      w.U32(static_cast<uint32_t>(clip.ulClipFmt));
      if (size > 4) w.Bytes(clip.pClipData, size - 4);
      w.Align();
      break;
    }
    case VT_VARIANT: WriteVariant(w, *static_cast<const PROPVARIANT*>(in), codePage); break;
    default: throw ComException(STG_E_INVALIDPARAMETER);
  }
}

void WriteValue(Writer& w, const PROPVARIANT& value, uint16_t codePage) {
  const VARTYPE vt = value.vt;
  if (vt == VT_EMPTY || vt == VT_NULL) return;
  if (vt == VT_BLOB) {
    w.U32(value.blob.cbSize);
    if (value.blob.cbSize) w.Bytes(value.blob.pBlobData, value.blob.cbSize);
  } else if (vt == VT_CF) {
    // A null pointer is written as clipboard data with format 0 and no bytes, since the reader
    // expects a value after the type.
    CLIPDATA empty{4, 0, nullptr};
    WriteElement(w, VT_CF, value.pclipdata ? value.pclipdata : &empty, codePage);
  } else if (vt == VT_CLSID) {
    WriteElement(w, VT_CLSID, value.puuid ? value.puuid : &GUID_NULL, codePage);
  } else if ((vt & VT_VECTOR) != 0) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const size_t size = VectorElementSize(base);
    // A null array counts as empty whatever cElems says, so the loop has nothing to dereference.
    const ULONG count = value.cal.pElems == nullptr ? 0 : value.cal.cElems;
    w.U32(count);
    const BYTE* elements = reinterpret_cast<const BYTE*>(value.cal.pElems);
    for (ULONG i = 0; i < count; ++i) WriteElement(w, base, elements + static_cast<size_t>(i) * size, codePage);
  } else {
    WriteElement(w, vt, &value.cVal, codePage);
  }
  w.Align();
}

void WriteVariant(Writer& w, const PROPVARIANT& value, uint16_t codePage) {
  // The check comes before the type is written, and elements of a VT_VARIANT vector pass through
  // it as well.
  if (!IsWritableType(value.vt)) throw ComException(STG_E_INVALIDPARAMETER);
  w.U16(value.vt);
  w.U16(0);
  WriteValue(w, value, codePage);
}

std::vector<BYTE> WriteSection(const Section& section) {
  // (id, bytes of the value), in the order written.
  std::vector<std::pair<PROPID, std::vector<BYTE>>> values;
  if (!section.names.empty()) {
    Writer w;
    w.U32(static_cast<uint32_t>(section.names.size()));
    for (const auto& [id, name] : section.names) {
      w.U32(id);
      std::vector<BYTE> bytes = ToCodePage(name, section.codePage);
      const bool unicode = section.codePage == CP_WINUNICODE;
      // The length has to match how ReadDictionary counts it: "ab" is 3 in either case, 16-bit
      // units for Unicode and bytes for a single-byte code page.
      w.U32(static_cast<uint32_t>(unicode ? name.size() + 1 : bytes.size() + 1));
      w.Bytes(bytes.data(), bytes.size());
      if (unicode) {
        w.U16(0);
        w.Align();
      } else {
        w.bytes.push_back(0);
      }
    }
    w.Align();
    values.emplace_back(PID_DICTIONARY, std::move(w.bytes));
  }
  {
    Writer w;
    w.U16(VT_I2);
    w.U16(0);
    w.U16(section.codePage);
    w.Align();
    values.emplace_back(PID_CODEPAGE, std::move(w.bytes));
  }
  for (const auto& [id, property] : section.properties) {
    if (!property.known) {
      // The raw bytes begin with the type, so a value the reader did not understand goes back as
      // it came.
      values.emplace_back(id, property.raw);
      continue;
    }
    Writer w;
    WriteVariant(w, property.value.Get(), section.codePage);
    values.emplace_back(id, std::move(w.bytes));
  }
  auto fixed = [&](PROPID id, uint32_t value) {
    Writer w;
    w.U16(VT_UI4);
    w.U16(0);
    w.U32(value);
    values.emplace_back(id, std::move(w.bytes));
  };
  // A locale held as an ordinary property was written by the loop above and takes precedence; this
  // keeps the id from appearing twice.
  if (section.hasLocale && section.properties.count(PID_LOCALE) == 0) fixed(PID_LOCALE, section.locale);
  if (section.caseSensitive) fixed(PID_BEHAVIOR, 1);

  Writer w;
  w.U32(0);  // size, below
  w.U32(static_cast<uint32_t>(values.size()));
  // Values start after the 8-byte header and 8 bytes of table for each: with 3 values, the first
  // is at 32.
  size_t offset = 8 + 8 * values.size();
  for (const auto& [id, bytes] : values) {
    w.U32(id);
    w.U32(static_cast<uint32_t>(offset));
    // Must round just as Align does in the loop below, or the table would point beside the values.
    // A raw value of 10 bytes at 32 puts the next at 44.
    offset += (bytes.size() + 3) & ~size_t{3};
  }
  for (const auto& [id, bytes] : values) {
    w.Bytes(bytes.data(), bytes.size());
    w.Align();
  }
  // The size is known only now; it includes the header and the padding of the last value.
  Put32(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()));
  // bytes is a member, not a local of its own, so without std::move the return would copy it.
  return std::move(w.bytes);
}

}  // namespace

bool IsWritableType(VARTYPE vt) {
  if ((vt & VT_VECTOR) != 0) {
    const VARTYPE base = vt & VT_TYPEMASK;
    // The same test ReadValue applies to vectors, so the two need changing together. VT_INT and
    // VT_UINT are refused as vector elements though ReadElement takes them as single values.
    return (vt & ~(VT_VECTOR | VT_TYPEMASK)) == 0 && VectorElementSize(base) != 0 && base != VT_INT &&
           base != VT_UINT;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BLOB: return true;
    case VT_VARIANT: return false;
    default: return VectorElementSize(vt) != 0;
  }
}

PropertySetStream ParsePropertySet(const std::vector<BYTE>& bytes) {
  if (bytes.size() < 28) Bad(u"the stream is shorter than its header.");
  if (Get16(bytes.data()) != 0xFFFE) Bad(u"the byte order mark is not 0xFFFE.");
  PropertySetStream stream;
  stream.version = Get16(&bytes[2]);
  if (stream.version > 1) Bad(u"only versions 0 and 1 are known.");
  stream.systemIdentifier = Get32(&bytes[4]);
  stream.clsid = cfb::GetGuid(&bytes[8]);
  const uint32_t count = Get32(&bytes[24]);
  // The header takes 28 bytes and each entry 20, a GUID and an offset: a stream of 88 bytes can
  // list at most 3 sections. This is what keeps the entry reads below inside the stream.
  if (count == 0 || count > (bytes.size() - 28) / 20) Bad(u"the section count does not fit the stream.");
  for (uint32_t i = 0; i < count; ++i) {
    const BYTE* entry = &bytes[28 + 20 * static_cast<size_t>(i)];
    const uint32_t offset = Get32(entry + 16);
    if (offset >= bytes.size()) Bad(u"a section lies outside the stream.");
    // The section gets everything up to the end of the stream as its limit; ReadSection then holds
    // it to its own size field.
    Section section = ReadSection(&bytes[offset], bytes.size() - offset);
    section.fmtid = cfb::GetGuid(entry);
    stream.sections.push_back(std::move(section));
  }
  return stream;
}

std::vector<BYTE> SerializePropertySet(const PropertySetStream& stream) {
  std::vector<std::vector<BYTE>> sections;
  bool version1 = stream.version == 1;
  for (const Section& section : stream.sections) {
    sections.push_back(WriteSection(section));
    // A case-sensitive section carries the behavior property, so the stream is raised to version 1
    // even if it was read as version 0.
    if (section.caseSensitive) version1 = true;
  }
  Writer w;
  w.U16(0xFFFE);
  w.U16(version1 ? 1 : 0);
  w.U32(stream.systemIdentifier);
  BYTE guid[16];
  cfb::PutGuid(guid, stream.clsid);
  w.Bytes(guid, 16);
  w.U32(static_cast<uint32_t>(sections.size()));
  // Offsets count from the start of the stream: one section begins at 48, and with two the first
  // begins at 68.
  size_t offset = 28 + 20 * sections.size();
  for (size_t i = 0; i < sections.size(); ++i) {
    cfb::PutGuid(guid, stream.sections[i].fmtid);
    w.Bytes(guid, 16);
    w.U32(static_cast<uint32_t>(offset));
    // No rounding is needed, because WriteSection pads its last value and so returns a multiple of
    // 4.
    offset += sections[i].size();
  }
  for (const std::vector<BYTE>& section : sections) w.Bytes(section.data(), section.size());
  return std::move(w.bytes);
}

}  // namespace platform::storage
