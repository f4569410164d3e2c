// The serialized VARIANT record (docs/serialized-variant.md).
#include "model/serialized_variant.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/oleauto.h"

namespace sorv::model {

namespace {

// Writes a VARIANT to a stream as a little-endian record and reads it back: a four-byte type tag,
// then four bytes for integers of up to 32 bits, eight for wider integers, floating-point numbers
// and dates, or a count of UTF-16 units and the units themselves for text. The writer builds the
// whole record in memory before it touches the stream. The reader lets the tag decide how many
// bytes follow, so both switches must give a type the same width. Any other type is stored as its
// tag alone and reads back as VT_EMPTY. Transfers larger than this chunk, 1 MiB, are split.
constexpr INT kStringChunk = 0x100000;

void PutU32(std::vector<UCHAR>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<UCHAR>(value >> (8 * i)));
}
void PutU64(std::vector<UCHAR>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<UCHAR>(value >> (8 * i)));
}
void PutDouble(std::vector<UCHAR>& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutU64(out, bits);
}
// The inverse of PutU64: starting at the highest byte, each step shifts the earlier ones up, so
// in[0] ends as the lowest.
uint64_t GetU64(const UCHAR* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}
uint32_t GetU32(const UCHAR* in) {
  // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
  // more would be shifted into the sign bit.
  return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

HRESULT WriteAll(IZSSStream* stream, std::vector<UCHAR>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const INT want = static_cast<INT>(std::min<size_t>(bytes.size() - done, kStringChunk));
    INT stored = 0;
    const HRESULT hr = stream->Write(bytes.data() + done, want, &stored);
    if (FAILED(hr)) return hr;
    // A short write counts as a failure and is not retried, so done advances by whole chunks only.
    if (stored != want) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    done += static_cast<size_t>(want);
  }
  return S_OK;
}

// Reads exactly count bytes (count <= kStringChunk).
HRESULT ReadExact(IZSSStream* stream, UCHAR* data, INT count) {
  INT got = 0;
  const HRESULT hr = stream->Read(data, count, &got);
  if (FAILED(hr)) return hr;
  return got == count ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

// The bytes between the stream's position and its end.
HRESULT BytesLeft(IZSSStream* stream, LONGLONG* left) {
  *left = 0;
  // Seeking by zero from the current position moves nothing and only reports where the stream
  // stands.
  LONGLONG position = 0;
  HRESULT hr = stream->Seek(0, zssSeekFlags_Current, &position);
  if (FAILED(hr)) return hr;
  ATL::Bstr name;
  zssFlags flags{};
  LONGLONG size = 0;
  LONGLONG discarded = 0;
  hr = stream->GetInfo(&name, &flags, &size, &discarded);
  if (FAILED(hr)) return hr;
  *left = std::max<LONGLONG>(0, size - position);
  return S_OK;
}

// Reads the unit count and the text that follow a VT_BSTR tag. The value is touched only once the
// BSTR exists, so every failure leaves it as the caller passed it.
HRESULT ReadString(IZSSStream* stream, VARIANT* value) {
  UCHAR head[4];
  HRESULT hr = ReadExact(stream, head, 4);
  if (FAILED(hr)) return hr;
  const uint64_t units = GetU32(head);
  LONGLONG left = 0;
  hr = BytesLeft(stream, &left);
  if (FAILED(hr)) return hr;
  // The count is held in 64 bits, so doubling it cannot wrap. The upper limit keeps the byte total
  // below 2 GiB even when the stream really is that long.
  if (units * 2 > static_cast<uint64_t>(left) || units > 0x3FFFFFFF) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // Grown chunk by chunk, so a size the stream claims but does not deliver
  // never turns into an allocation.
  std::vector<UCHAR> bytes;
  const size_t total = static_cast<size_t>(units * 2);
  while (bytes.size() < total) {
    const size_t have = bytes.size();
    const INT want = static_cast<INT>(std::min<size_t>(total - have, kStringChunk));
    bytes.resize(have + static_cast<size_t>(want));
    hr = ReadExact(stream, bytes.data() + have, want);
    if (FAILED(hr)) return hr;
  }
  std::u16string text(static_cast<size_t>(units), u'\0');
  // Units are joined from low byte and high byte, so the bytes 41 04 give 0x0441 whatever the byte
  // order of the machine.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  // The text ends at an embedded zero, as the record's readers always took it.
  const size_t end = text.find(u'\0');
  // A stored count of 5 holding a, b, zero, c, d therefore gives a BSTR of length 2, although all
  // ten bytes were consumed.
  BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(end == std::u16string::npos ? text.size() : end));
  if (!result) return E_OUTOFMEMORY;
  value->bstrVal = result;
  value->vt = VT_BSTR;
  return S_OK;
}

}  // namespace

HRESULT WriteVariantToStream(IZSSStream* stream, const VARIANT* value) {
  if (!stream || !value) return E_POINTER;
  return ATL::ComGuard([&] {
    std::vector<UCHAR> bytes;
    const VARTYPE vt = value->vt;
    // The 16-bit type takes four bytes in the record, which is what the reader fetches first.
    PutU32(bytes, vt);
    switch (vt) {
      // Signed types are sign-extended to 32 bits: a VT_I2 of -2 is stored as FE FF FF FF.
      case VT_I2: PutU32(bytes, static_cast<uint32_t>(static_cast<int32_t>(value->iVal))); break;
      case VT_I4: PutU32(bytes, static_cast<uint32_t>(value->lVal)); break;
      case VT_I1: PutU32(bytes, static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(value->cVal)))); break;
      case VT_UI1: PutU32(bytes, value->bVal); break;
      case VT_UI2: PutU32(bytes, value->uiVal); break;
      case VT_UI4: PutU32(bytes, value->ulVal); break;  // the same 32 bits as a signed value
      // A float is widened to a double, so it shares the eight-byte layout of VT_R8; the reader
      // then returns it as VT_R8.
      case VT_R4: PutDouble(bytes, value->fltVal); break;
      case VT_R8: PutDouble(bytes, value->dblVal); break;
      case VT_DATE: PutDouble(bytes, value->date); break;
      case VT_I8: PutU64(bytes, static_cast<uint64_t>(value->llVal)); break;
      case VT_UI8: PutU64(bytes, value->ullVal); break;
      case VT_BSTR: {
        // The count comes from the BSTR's length prefix, so embedded zeros are written too; a null
        // BSTR counts as 0 and is stored as an empty text.
        const UINT units = SysStringLen(value->bstrVal);
        PutU32(bytes, units);
        bytes.reserve(bytes.size() + size_t{units} * 2);
        for (UINT i = 0; i < units; ++i) {
          bytes.push_back(static_cast<UCHAR>(value->bstrVal[i] & 0xFF));
          bytes.push_back(static_cast<UCHAR>(value->bstrVal[i] >> 8));
        }
        break;
      }
      default: break;  // arrays, references and everything else: the tag alone
    }
    return WriteAll(stream, bytes);
  });
}

HRESULT ReadVariantFromStream(IZSSStream* stream, VARIANT* value) {
  if (!value) return E_POINTER;
  // Frees what the value held, so the caller must pass an initialised VARIANT. From here on it is
  // VT_EMPTY until a branch below fills it.
  VariantClear(value);
  if (!stream) return E_POINTER;
  const HRESULT read = ATL::ComGuard([&]() -> HRESULT {
    UCHAR bytes[8];
    HRESULT hr = ReadExact(stream, bytes, 4);
    if (FAILED(hr)) return hr;
    const uint32_t tag = GetU32(bytes);
    switch (tag) {
      case VT_I2:
      case VT_I4:
      case VT_I1:
      case VT_UI1:
      case VT_UI2:
      case VT_UI4:
        hr = ReadExact(stream, bytes, 4);
        if (FAILED(hr)) return hr;
        // All 32 bits go into the union; a narrower type then reads its own low bytes, so FE FF FF
        // FF under VT_I2 gives -2 again on a little-endian machine.
        value->lVal = static_cast<LONG>(GetU32(bytes));
        value->vt = static_cast<VARTYPE>(tag);
        return S_OK;
      case VT_R4:
      case VT_R8:
      case VT_DATE: {
        hr = ReadExact(stream, bytes, 8);
        if (FAILED(hr)) return hr;
        const uint64_t bits = GetU64(bytes);
        double number;
        std::memcpy(&number, &bits, sizeof number);
        value->dblVal = number;  // VT_DATE shares the field
        value->vt = tag == VT_R4 ? static_cast<VARTYPE>(VT_R8) : static_cast<VARTYPE>(tag);
        return S_OK;
      }
      case VT_I8:
      case VT_UI8:
        hr = ReadExact(stream, bytes, 8);
        if (FAILED(hr)) return hr;
        value->ullVal = GetU64(bytes);
        value->vt = static_cast<VARTYPE>(tag);
        return S_OK;
      case VT_BSTR:
        return ReadString(stream, value);
      default:
        return S_OK;  // a type without a value
    }
  });
  if (FAILED(read)) VariantClear(value);  // a failure leaves VT_EMPTY
  return read;
}

}  // namespace sorv::model
