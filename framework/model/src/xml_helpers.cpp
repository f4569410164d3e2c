// XML documents in container streams and typed reads of XML children.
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
#include "model/stream_bytes.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "platform/xml_select.h"

namespace sorv::model {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

// The most bytes one Write of a saved text is given.
constexpr INT kWriteChunk = 0x100000;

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

// The parse error of the document's last load: its code (E_FAIL when it
// gives none), its character position (-1 when unknown) and, when failure is
// given, its line, column and reason.
void ReadParseError(IXMLDOMDocument* document, HRESULT* code, LONG* position, XmlParseFailure* failure) {
  *code = E_FAIL;
  *position = -1;
  XmlParseFailure found;
  ComPtr<IXMLDOMParseError> error;
  if (SUCCEEDED(document->get_parseError(&error)) && error) {
    LONG value = 0;
    if (SUCCEEDED(error->get_errorCode(&value)) && value < 0) *code = static_cast<HRESULT>(value);
    if (FAILED(error->get_filepos(position))) *position = -1;
    if (failure) {
      error->get_line(&found.line);
      error->get_linepos(&found.column);
      Bstr reason;
      if (SUCCEEDED(error->get_reason(&reason))) found.reason = std::u16string(reason.View());
    }
  }
  found.code = *code;
  if (failure) *failure = std::move(found);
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

// Loads buffer (our own text of length units, changed in place by repairs)
// as LoadXmlDocument describes.
HRESULT LoadOwnText(BSTR buffer, size_t length, const XmlLoadRules& rules, IXMLDOMDocument** document,
                    XmlParseFailure* failure) {
  ComPtr<IXMLDOMDocument> result;
  HRESULT hr = CoCreateInstance(CLSID_FreeThreadedDOMDocument60, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IXMLDOMDocument, reinterpret_cast<void**>(&result));
  if (FAILED(hr)) return hr;
  if (!result) return E_FAIL;
  if (rules.preserveWhiteSpace) result->put_preserveWhiteSpace(VARIANT_TRUE);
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
    ReadParseError(result, &code, &position, failure);
    if (!rules.repairInvalidCharacters || code != kXmlInvalidCharacter) return code;
    if (position < 0 || static_cast<size_t>(position) >= length || buffer[position] == u' ') return code;
    buffer[position] = u' ';
    RepairInvalidCharacters(buffer, length, static_cast<size_t>(position) + 1);
  }
}

// The UTF-16LE text of bytes without its byte order mark, as a BSTR of our own.
Bstr BstrFromUtf16Bytes(std::span<const uint8_t> bytes) {
  size_t units = bytes.size() / 2;
  size_t skip = 0;
  if (units > 0 && (bytes[0] | (bytes[1] << 8)) == 0xFEFF) skip = 1;
  if (units - skip > 0xFFFFFFF0u / sizeof(OLECHAR)) throw std::bad_alloc();
  Bstr text;
  text.Attach(SysAllocStringLen(nullptr, static_cast<UINT>(units - skip)));
  if (!text.m_str) throw std::bad_alloc();
  if (units == skip) return text;  // no text (bytes may then have no buffer at all)
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(text.m_str, bytes.data() + 2 * skip, (units - skip) * sizeof(OLECHAR));
  } else {
    for (size_t i = skip; i < units; ++i)
      text.m_str[i - skip] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return text;
}

}  // namespace

HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, const XmlLoadRules& rules, IXMLDOMDocument** document,
                        XmlParseFailure* failure) {
  if (failure) *failure = XmlParseFailure();
  if (!document) return S_OK;
  *document = nullptr;
  if (!text) return E_INVALIDARG;
  return ATL::ComGuard([&]() -> HRESULT {
    // A private copy: repairs never reach the caller's text.
    Bstr buffer{std::u16string_view(text, length)};
    return LoadOwnText(buffer.m_str, length, rules, document, failure);
  });
}

HRESULT LoadXmlDocument(const OLECHAR* text, size_t length, IXMLDOMDocument** document) {
  return LoadXmlDocument(text, length, XmlLoadRules(), document);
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

std::u16string TextFromUtf16Bytes(std::span<const uint8_t> bytes) {
  const Bstr text = BstrFromUtf16Bytes(bytes);
  return std::u16string(text.View());
}

HRESULT LoadXmlFromBytes(std::span<const uint8_t> bytes, const XmlLoadRules& rules, IXMLDOMDocument** document,
                         XmlParseFailure* failure) {
  if (document) *document = nullptr;
  if (failure) *failure = XmlParseFailure();
  if (!document) return S_OK;
  return ATL::ComGuard([&]() -> HRESULT {
    // Made once from the bytes, then parsed (and repaired) in place.
    Bstr text = BstrFromUtf16Bytes(bytes);
    return LoadOwnText(text.m_str, text.Length(), rules, document, failure);
  });
}

HRESULT LoadXmlFromStorageStream(IZSSStorage* storage, const OLECHAR* name, IXMLDOMDocument** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  if (!storage || !name) return RecordingError_StreamMissing;
  return ATL::ComGuard([&]() -> HRESULT {
    ComPtr<IZSSStream> stream;
    HRESULT hr = storage->OpenStream(Bstr(name), zssFlags_OpenStreamReadOnly, &stream);
    if (FAILED(hr) || !stream) return RecordingError_StreamMissing;
    StreamBytes seam(stream);
    StreamFacts facts;
    hr = seam.ReadFacts(&facts);
    if (FAILED(hr)) return hr;
    // Counts that disagree leave nothing to read (a negative discarded
    // count reads from the start).
    facts.discarded = std::max<int64_t>(facts.discarded, 0);
    facts.size = std::max(facts.size, facts.discarded);
    if (facts.size - facts.discarded > kMaxXmlBytes) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    // Read piece by piece: the size the directory claims is only believed
    // as far as the bytes are really there.
    ByteBuffer bytes;
    hr = seam.ReadReadable(facts, &bytes);
    if (FAILED(hr)) return hr;
    return LoadXmlFromBytes(bytes, XmlLoadRules(), document);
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
      const INT want = static_cast<INT>(std::min<size_t>(bytes.size() - done, kWriteChunk));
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
  if (!element || !name) return E_FAIL;
  // The platform's nodes answer without a node object for the child.
  const HRESULT direct = platform::SelectTypedValue(element, name, value);
  if (direct != E_NOINTERFACE) return direct == S_FALSE ? E_FAIL : direct;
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
