#include "platform/guid.h"

#include <random>

#include "platform/com.h"

namespace {

int HexValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false if any is not hex.
bool ReadHex(LPCOLESTR text, int pos, int digits, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = HexValue(text[pos + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *value = v;
  return true;
}

bool ParseBracedGuid(LPCOLESTR text, GUID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text == nullptr) return false;
  for (int i = 0; i < 38; ++i)
    if (text[i] == 0) return false;
  if (text[38] != 0 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
      text[19] != u'-' || text[24] != u'-')
    return false;
  uint64_t v;
  GUID g{};
  if (!ReadHex(text, 1, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  static const int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *guid = g;
  return true;
}

HRESULT StringFromGuidAlloc(REFGUID guid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  if (buffer == nullptr || cchMax < 39) return 0;
  static const char kHex[] = "0123456789ABCDEF";
  int pos = 0;
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) buffer[pos++] = static_cast<OLECHAR>(kHex[(value >> (4 * i)) & 0xF]);
  };
  buffer[pos++] = u'{';
  put(guid.Data1, 8);
  buffer[pos++] = u'-';
  put(guid.Data2, 4);
  buffer[pos++] = u'-';
  put(guid.Data3, 4);
  buffer[pos++] = u'-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  buffer[pos++] = u'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  buffer[pos++] = u'}';
  buffer[pos++] = 0;
  return pos;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (iid == nullptr) return E_INVALIDARG;
  if (ParseBracedGuid(text, iid)) return S_OK;
  *iid = GUID_NULL;
  return CO_E_IIDSTRING;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  if (ParseBracedGuid(text, clsid)) return S_OK;
  *clsid = GUID_NULL;
  if (text[0] != u'{' && SUCCEEDED(CLSIDFromProgID(text, clsid))) return S_OK;
  *clsid = GUID_NULL;
  return CO_E_CLASSSTRING;
}

namespace platform {

std::u16string GuidText(REFGUID guid) {
  OLECHAR text[39];
  StringFromGUID2(guid, text, 39);
  return text;
}

}  // namespace platform

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return StringFromGuidAlloc(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromGuidAlloc(iid, text); }

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  uint64_t a = engine(), b = engine();
  std::memcpy(reinterpret_cast<uint8_t*>(guid), &a, 8);
  std::memcpy(reinterpret_cast<uint8_t*>(guid) + 8, &b, 8);
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}
