// The writer stand-in's helpers for the file it lays down: XML text of its
// documents, container storages and streams, and the little-endian records
// of the SZRF format (docs/szrf-format.md). Callers hold the recording lock
// where they touch the recording's container.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "StructuredStorage.h"
#include "platform/atl.h"

namespace sorv::writer {

inline constexpr char16_t kDeclaration[] = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

std::u16string Escape(std::u16string_view text);
std::u16string Text(double value);
std::u16string Text(long value);
// <name>escaped text</name>.
std::u16string Element(std::u16string_view name, std::u16string_view text);
std::u16string Element(std::u16string_view name, long value);
// *out a new BSTR of text; E_OUTOFMEMORY.
HRESULT ReturnText(const std::u16string& text, BSTR* out);

template <class Itf, class T>
HRESULT HandOut(const ComPtr<CComObject<T>>& object, Itf** out) {
  return object->QueryInterface(PLATFORM_UUIDOF(Itf), reinterpret_cast<void**>(out));
}

// The container's element names are at most 31 characters.
std::u16string ElementName(std::u16string_view name);
// The storage name of parent, opened or made; null without a parent. Throws
// the container's failure.
ComPtr<IZSSStorage> MakeStorage(IZSSStorage* parent, std::u16string_view name);
// Replaces the stream name of storage with bytes, identifier and a property
// block (24 bytes or fewer; the rest zero). Throws the container's failure.
void WriteStream(IZSSStorage* storage, std::u16string_view name, const std::vector<uint8_t>& bytes,
                 int identifier = 0, std::vector<uint8_t> properties = {});
// UTF-16LE with the byte-order mark, as the XML streams are stored.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text);

template <class T>
void Put(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// The 40-byte trigger record.
void PutTrigger(std::vector<uint8_t>& out, double time, LONGLONG itemNumber, LONG source, LONG channel, double time2,
                double triggerValue);

inline constexpr int32_t kTagSWPI = 0x49505753;
inline constexpr int32_t kTagVNRM = 0x4D524E56;
inline constexpr int32_t kTagTRGI = 0x49475254;

// The stream tag of a channel type's samples.
int32_t DataTag(LONG type);
// Marks a sample stream with its channel type's tag and the sample format
// (docs/szrf-format.md section 9). Throws the container's failure.
void SetSampleProperties(IZSSStream* stream, LONG type, LONG format);

}  // namespace sorv::writer
