/*
 * Turns values into the text and bytes of the written file and puts them into its storages and
 * streams. Element escapes its text itself, so callers pass it raw. Storage and stream names are
 * cut by one shared rule, so the same name finds the same element again. A null storage is passed
 * over quietly, while a failure to create or write throws.
 */
#include "writer_file.h"

#include <cstdio>

#include "platform/utf.h"

namespace sorv::writer {

// Quotes pass unchanged, so the result suits element text, not attribute values. An & that already
// begins an entity is escaped again.
std::u16string Escape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    switch (c) {
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'&':
        out += u"&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 17 significant digits are enough for a double to be read back exactly.
std::u16string Text(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return platform::ToUtf16(buffer);
}
std::u16string Text(long value) { return platform::ToUtf16(std::to_string(value)); }

std::u16string Element(std::u16string_view name, std::u16string_view text) {
  return u"<" + std::u16string(name) + u">" + Escape(text) + u"</" + std::u16string(name) + u">";
}
std::u16string Element(std::u16string_view name, long value) { return Element(name, Text(value)); }

HRESULT ReturnText(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Names that share their first 31 characters end up as the same element.
std::u16string ElementName(std::u16string_view name) { return std::u16string(name.substr(0, 31)); }

ComPtr<IZSSStorage> MakeStorage(IZSSStorage* parent, std::u16string_view name) {
  ComPtr<IZSSStorage> storage;
  if (parent == nullptr) return storage;
  Bstr element(ElementName(name));
  // Opening comes first, so a storage that already exists is reused with its contents.
  if (FAILED(parent->OpenStorage(element, zssFlags_OpenStorage, &storage)))
    ThrowIfFailed(parent->CreateStorage(element, zssFlags_CreateStorage, &storage));
  return storage;
}

void WriteStream(IZSSStorage* storage, std::u16string_view name, const std::vector<uint8_t>& bytes, int identifier,
                 std::vector<uint8_t> properties) {
  if (storage == nullptr) return;
  Bstr element(ElementName(name));
  // Clears an earlier stream of this name; the result is ignored because there may be none.
  storage->DestroyElement(element);
  ComPtr<IZSSStream> stream;
  ThrowIfFailed(storage->CreateStream(element, zssFlags_CreateStream, &stream));
  if (!bytes.empty()) {
    int done = 0;
    ThrowIfFailed(stream->Write(const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), &done));
  }
  // Brings the properties to exactly 24 bytes, padding with zeros or cutting.
  properties.resize(24, 0);
  ThrowIfFailed(stream->SetProperties(identifier, properties.data()));
}

// Low byte first after the byte order mark: the letter A becomes 41 00. No terminator is added.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> out{0xFF, 0xFE};
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// The order of the calls is the record's layout, so changing it changes the file format.
void PutTrigger(std::vector<uint8_t>& out, double time, LONGLONG itemNumber, LONG source, LONG channel, double time2,
                double triggerValue) {
  Put<double>(out, time);
  Put<LONGLONG>(out, itemNumber);
  Put<int32_t>(out, source);
  Put<int32_t>(out, channel);
  Put<double>(out, time2);
  Put<double>(out, triggerValue);
}

int32_t DataTag(LONG type) {
  switch (type) {
    case 1:
      return 0x4457454D;  // MEWD
    case 2:
      return 0x44574350;  // PCWD
    case 3:
    case 4:
      return 0x44574354;  // TCWD
    case 5:
      return 0x4454414D;  // MATD
    default:
      return 0x44574353;  // SCWD
  }
}

void SetSampleProperties(IZSSStream* stream, LONG type, LONG format) {
  std::vector<uint8_t> properties;
  Put<int32_t>(properties, 1);
  Put<int32_t>(properties, format);
  properties.resize(24, 0);
  ThrowIfFailed(stream->SetProperties(DataTag(type), properties.data()));
}

}  // namespace sorv::writer
