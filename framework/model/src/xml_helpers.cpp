// XML documents in ZSS streams and typed reads of XML children.
#include "model/xml_helpers.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/utf.h"

namespace sorv::model {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

// The parser refuses larger texts; so do we, before reading them.
constexpr size_t kMaxXmlBytes = size_t{1} << 30;
constexpr INT kReadChunk = 0x100000;

bool IsHighSurrogate(OLECHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(OLECHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Replaces by a space every code unit from start on that XML forbids: control
// characters other than tab, LF and CR, unpaired surrogates, U+FFFE and
// U+FFFF. These are exactly the units the parser reports one by one as
// invalid characters, so one pass gives the text that a repair of each
// reported position in turn would give.
void RepairInvalidCharacters(OLECHAR* text, size_t length, size_t start) {
  for (size_t i = start; i < length; ++i) {
    const OLECHAR c = text[i];
    bool valid;
    if (c < 0x20) {
      valid = c == 0x9 || c == 0xA || c == 0xD;
    } else if (IsHighSurrogate(c)) {
      valid = i + 1 < length && IsLowSurrogate(text[i + 1]);
      if (valid) {
        ++i;
        continue;
      }
    } else if (IsLowSurrogate(c)) {
      valid = false;
    } else {
      valid = c != 0xFFFE && c != 0xFFFF;
    }
    if (!valid) text[i] = u' ';
  }
}

// The parse error's code and position of the document's last load.
void ReadParseError(IXMLDOMDocument* document, HRESULT* code, LONG* position) {
  *code = E_FAIL;
  *position = -1;
  ComPtr<IXMLDOMParseError> error;
  if (FAILED(document->get_parseError(&error)) || !error) return;
  LONG value = 0;
  if (SUCCEEDED(error->get_errorCode(&value)) && value < 0) *code = static_cast<HRESULT>(value);
  if (FAILED(error->get_filepos(position))) *position = -1;
}

HRESULT SelectChild(IXMLDOMNode* element, const OLECHAR* name, IXMLDOMNode** child) {
  *child = nullptr;
  if (!element || !name) return E_FAIL;
  Bstr query(name);
  const HRESULT hr = element->selectSingleNode(query, child);
  if (FAILED(hr)) return hr;
  return *child ? S_OK : E_FAIL;
}

locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, IXMLDOMDocument** document) {
  if (!document) return S_OK;
  *document = nullptr;
  if (!text) return E_INVALIDARG;
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IXMLDOMDocument> result;
    HRESULT hr = CoCreateInstance(CLSID_FreeThreadedDOMDocument60, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLDOMDocument, reinterpret_cast<void**>(&result));
    if (FAILED(hr)) return hr;
    if (!result) return E_FAIL;
    result->put_preserveWhiteSpace(VARIANT_TRUE);
    // A private copy: repairs never reach the caller's text.
    Bstr buffer{std::u16string_view(text, length)};
    // Every round replaces at least one character that is no space, so the
    // loop ends; normally one repair round loads the text.
    for (;;) {
      VARIANT_BOOL loaded = VARIANT_FALSE;
      hr = result->loadXML(buffer, &loaded);
      if (FAILED(hr)) return hr;
      if (loaded == VARIANT_TRUE) {
        *document = result.Detach();
        return S_OK;
      }
      HRESULT code;
      LONG position;
      ReadParseError(result, &code, &position);
      if (code != kXmlInvalidCharacter) return code;
      if (position < 0 || static_cast<size_t>(position) >= length || buffer.m_str[position] == u' ') return code;
      buffer.m_str[position] = u' ';
      RepairInvalidCharacters(buffer.m_str, length, static_cast<size_t>(position) + 1);
    }
  });
}

HRESULT LoadXmlDocument(const OLECHAR* text, IXMLDOMDocument** document) {
  return LoadXmlDocument(text, text ? std::char_traits<OLECHAR>::length(text) : 0, document);
}

HRESULT LoadXmlFromString(BSTR text, IXMLDOMDocument** document) {
  if (document) *document = nullptr;
  const UINT length = SysStringLen(text);
  if (length == 0) return S_OK;
  return LoadXmlDocument(text, length, document);
}

HRESULT LoadXmlDocumentElement(BSTR text, IXMLDOMElement** element) {
  if (!element) return E_POINTER;
  *element = nullptr;
  ComPtr<IXMLDOMDocument> document;
  const HRESULT hr = LoadXmlFromString(text, &document);
  if (SUCCEEDED(hr) && document) document->get_documentElement(element);
  return hr;
}

HRESULT LoadXmlFromStorageStream(IZSSStorage* storage, const OLECHAR* name, IXMLDOMDocument** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  if (!storage || !name) return RecordingError_StreamMissing;
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IZSSStream> stream;
    HRESULT hr = storage->OpenStream(Bstr(name), zssFlags_OpenStreamReadOnly, &stream);
    if (FAILED(hr) || !stream) return RecordingError_StreamMissing;
    Bstr streamName;
    zssFlags flags{};
    LONGLONG size = 0;
    LONGLONG discarded = 0;
    hr = stream->GetInfo(&streamName, &flags, &size, &discarded);
    if (FAILED(hr)) return hr;
    if (discarded > 0) {
      LONGLONG position = 0;
      hr = stream->Seek(discarded, zssSeekFlags_Begin, &position);
      if (FAILED(hr)) return hr;
    }
    const LONGLONG claimed = std::max<LONGLONG>(0, size - std::max<LONGLONG>(0, discarded));
    if (static_cast<ULONGLONG>(claimed) > kMaxXmlBytes) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    // The buffer grows with the bytes that really arrive, never ahead of them.
    std::vector<UCHAR> bytes;
    while (bytes.size() < static_cast<size_t>(claimed)) {
      const size_t have = bytes.size();
      const INT want = static_cast<INT>(std::min<size_t>(static_cast<size_t>(claimed) - have, kReadChunk));
      bytes.resize(have + static_cast<size_t>(want));
      INT got = 0;
      hr = stream->Read(bytes.data() + have, want, &got);
      if (FAILED(hr)) return hr;
      got = std::clamp(got, 0, want);
      bytes.resize(have + static_cast<size_t>(got));
      if (got == 0) break;
    }
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    const size_t start = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
    return LoadXmlDocument(text.data() + start, text.size() - start, document);
  });
}

HRESULT SaveXmlTextToStream(BSTR text, IZSSStorage* storage, const OLECHAR* name) {
  if (!storage) return E_INVALIDARG;
  if (!name) return RecordingError_StreamMissing;
  return ATL::ComGuard([&]() -> HRESULT {
    Bstr streamName(name);
    ComPtr<IZSSStream> stream;
    HRESULT hr = storage->CreateStream(streamName, zssFlags_CreateStream, &stream);
    if (hr == StorageError_AlreadyExists) hr = storage->OpenStream(streamName, zssFlags_CreateStream, &stream);
    if (FAILED(hr) || !stream) return RecordingError_StreamMissing;
    hr = stream->SetSize(0);
    if (FAILED(hr)) return hr;
    const UINT units = SysStringLen(text);
    std::vector<UCHAR> bytes(2 + size_t{units} * 2);
    bytes[0] = 0xFF;
    bytes[1] = 0xFE;
    for (UINT i = 0; i < units; ++i) {
      bytes[2 + 2 * size_t{i}] = static_cast<UCHAR>(text[i] & 0xFF);
      bytes[3 + 2 * size_t{i}] = static_cast<UCHAR>(text[i] >> 8);
    }
    for (size_t done = 0; done < bytes.size();) {
      const INT want = static_cast<INT>(std::min<size_t>(bytes.size() - done, kReadChunk));
      INT stored = 0;
      hr = stream->Write(bytes.data() + done, want, &stored);
      if (FAILED(hr)) return hr;
      if (stored != want) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
      done += static_cast<size_t>(want);
    }
    return S_OK;
  });
}

HRESULT SaveXmlNodeToStream(IXMLDOMNode* node, IZSSStorage* storage, const OLECHAR* name) {
  if (!node) return S_OK;
  if (!storage) return RecordingError_StreamMissing;
  Bstr xml;
  const HRESULT hr = node->get_xml(&xml);
  if (FAILED(hr)) return hr;
  return SaveXmlTextToStream(xml, storage, name);
}

ULONG GetXmlByteLength(IXMLDOMNode* node) {
  if (!node) return 0;
  Bstr xml;
  if (FAILED(node->get_xml(&xml))) return 0;
  return SysStringByteLen(xml);
}

HRESULT GetXmlChildValue(IXMLDOMNode* element, const OLECHAR* name, VARIANT* value) {
  if (!value) return E_POINTER;
  VariantClear(value);
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IXMLDOMNode> child;
    const HRESULT hr = SelectChild(element, name, &child);
    if (FAILED(hr)) return hr;
    return child->get_nodeTypedValue(value);
  });
}

HRESULT GetXmlChildInt(IXMLDOMNode* element, const OLECHAR* name, int* value) {
  if (!value) return E_POINTER;
  Variant typed;
  HRESULT hr = GetXmlChildValue(element, name, &typed);
  if (FAILED(hr)) return hr;
  hr = typed.ChangeType(VT_I4);
  if (FAILED(hr)) return hr;
  *value = typed.lVal;
  return S_OK;
}

HRESULT GetXmlChildString(IXMLDOMNode* element, const OLECHAR* name, BSTR* value) {
  if (!value) return E_POINTER;
  SysFreeString(*value);
  *value = nullptr;
  Variant typed;
  HRESULT hr = GetXmlChildValue(element, name, &typed);
  if (FAILED(hr)) return hr;
  hr = typed.ChangeType(VT_BSTR);
  if (FAILED(hr)) return hr;
  *value = typed.bstrVal;
  typed.vt = VT_EMPTY;  // the string now belongs to the caller
  return S_OK;
}

HRESULT GetXmlChildDouble(IXMLDOMNode* element, const OLECHAR* name, double* value) {
  if (!value) return E_POINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IXMLDOMNode> child;
    HRESULT hr = SelectChild(element, name, &child);
    if (FAILED(hr)) return hr;
    Bstr text;
    hr = child->get_text(&text);
    if (FAILED(hr)) return hr;
    *value = ParseDoubleOrNaN(text);
    return S_OK;
  });
}

HRESULT GetNodeValueInt(IXMLDOMNode* node, int* value) {
  if (!value) return E_POINTER;
  if (!node) return E_FAIL;
  Variant typed;
  HRESULT hr = node->get_nodeTypedValue(&typed);
  if (FAILED(hr)) return hr;
  hr = typed.ChangeType(VT_I4);
  if (FAILED(hr)) return hr;
  *value = typed.lVal;
  return S_OK;
}

double UnsetDouble() { return std::bit_cast<double>(uint64_t{0x7FFFFFFFFFFFFFFF}); }

double ParseDoubleOrNaN(const OLECHAR* text) {
  if (!text || !*text) return UnsetDouble();
  if (platform::EqualsIgnoreCase(text, u"NaN")) return UnsetDouble();
  const std::string utf8 = platform::ToUtf8(text);
  const char* begin = utf8.c_str();
  if (const locale_t c = CLocale()) {
    char* end = nullptr;
    const double result = strtod_l(begin, &end, c);
    return end == begin ? UnsetDouble() : result;
  }
  // Without a C locale object: the same reading by hand (no hexadecimal).
  while (*begin == ' ' || (*begin >= '\t' && *begin <= '\r')) ++begin;
  if (*begin == '+' && begin[1] != '-') ++begin;
  double result = 0;
  const auto [end, error] = std::from_chars(begin, utf8.c_str() + utf8.size(), result);
  return end == begin || error == std::errc::invalid_argument ? UnsetDouble() : result;
}

}  // namespace sorv::model
