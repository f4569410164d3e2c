// Text in a property set's code page, and the owner of one PROPVARIANT.
#include <cstring>

#include "platform/guard.h"
#include "platform/utf.h"
#include "storage/property_values.h"

namespace platform::storage {
namespace {

// Windows-1252 bytes 0x80-0x9F; the five it leaves undefined stand for the
// control characters of the same number, as the platform maps them.
constexpr char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

[[noreturn]] void NoTranslation() {
  throw ComException(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION),
                     u"A text cannot be written in the property set's code page.");
}

}  // namespace

// Picks one of four encodings: UTF-16LE, UTF-8, Windows-1252, and plain ASCII for any other code
// page. No terminator is added, and an empty text gives an empty vector.
std::vector<BYTE> ToCodePage(std::u16string_view text, uint16_t codePage) {
  std::vector<BYTE> bytes;
  if (codePage == CP_WINUNICODE) {
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
      bytes.push_back(static_cast<BYTE>(c));
      bytes.push_back(static_cast<BYTE>(c >> 8));
    }
  } else if (codePage == kUtf8) {
    const std::string utf8 = ToUtf8(text);
    bytes.assign(utf8.begin(), utf8.end());
  } else {
    bytes.reserve(text.size());
    for (char16_t c : text) {
      // ASCII is the same in every code page that reaches this branch, and Windows-1252 also keeps
      // 0xA0-0xFF at their own numbers. Everything else needs the table.
      if (c < 0x80 || (codePage == kWindows1252 && c >= 0xA0 && c <= 0xFF)) {
        bytes.push_back(static_cast<BYTE>(c));
        continue;
      }
      int found = -1;
      // For other code pages the loop never starts, so found stays -1 and a non-ASCII character
      // throws. In Windows-1252, 0x2019 sits at index 18 and becomes byte 0x92.
      for (int i = 0; codePage == kWindows1252 && i < 32; ++i) {
        if (k1252High[i] == c) found = i;
      }
      if (found < 0) NoTranslation();
      bytes.push_back(static_cast<BYTE>(0x80 + found));
    }
  }
  return bytes;
}

// On false, text still holds the characters decoded before the bad byte, so callers must go by the
// result and not by the text.
bool FromCodePage(const BYTE* bytes, size_t count, uint16_t codePage, std::u16string* text) {
  text->clear();
  if (codePage == CP_WINUNICODE) {
    // The low byte comes first: 0x61 0x00 gives 'a'. The bound i + 1 < count drops an odd last
    // byte instead of reading past the end.
    for (size_t i = 0; i + 1 < count; i += 2) text->push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return true;
  }
  if (codePage == kUtf8) {
    *text = ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), count));
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    const BYTE b = bytes[i];
    if (b < 0x80) {
      text->push_back(b);
    } else if (codePage != kWindows1252) {
      return false;
    } else {
      text->push_back(b >= 0xA0 ? char16_t{b} : k1252High[b - 0x80]);
    }
  }
  return true;
}

PropValue::PropValue(const PROPVARIANT& value) {
  PropVariantInit(&value_);
  ThrowIfFailed(PropVariantCopy(&value_, &value));
}

PropValue& PropValue::operator=(const PropValue& other) {
  if (this != &other) {
    PROPVARIANT copy;
    // The copy is made before the old value is cleared, so a failed copy throws with this object
    // unchanged. The bitwise assignment below then hands ownership to value_.
    ThrowIfFailed(PropVariantCopy(&copy, &other.value_));
    PropVariantClear(&value_);
    value_ = copy;
  }
  return *this;
}

}  // namespace platform::storage
