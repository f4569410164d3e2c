// The readers of recording streams that hold text or values: XML documents
// read from a storage stream (with invalid characters repaired) and runs of
// serialized VARIANT records. The first input byte picks the reader; the
// rest is the stream's content. Records that read back are written again and
// must read back the same.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/serialized_variant.h"
#include "model/xml_helpers.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/msxml.h"

namespace {

using namespace sorv::model;

// A stream in memory that may claim more bytes than it holds.
class MemoryStream final : public IZSSStream {
 public:
  MemoryStream(std::vector<UCHAR> bytes, LONGLONG claimed) : bytes_(std::move(bytes)), claimed_(claimed) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IZSSStream) return E_NOINTERFACE;
    *ppv = static_cast<IZSSStream*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the stack
  STDMETHODIMP Read(UCHAR* data, INT want, INT* got) override {
    *got = 0;
    if (want < 0) return E_INVALIDARG;
    const size_t n = position_ < bytes_.size() ? std::min<size_t>(bytes_.size() - position_, want) : 0;
    std::copy_n(bytes_.data() + position_, n, data);
    position_ += n;
    *got = static_cast<INT>(n);
    return S_OK;
  }
  STDMETHODIMP Write(UCHAR* data, INT count, INT* written) override {
    *written = 0;
    if (count < 0) return E_INVALIDARG;
    if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
    std::copy_n(data, count, bytes_.data() + position_);
    position_ += count;
    *written = count;
    return S_OK;
  }
  STDMETHODIMP Seek(LONGLONG to, zssSeekFlags from, LONGLONG* now) override {
    const LONGLONG base = from == zssSeekFlags_Begin     ? 0
                          : from == zssSeekFlags_Current ? static_cast<LONGLONG>(position_)
                                                         : Size();
    if (base + to < 0 || base + to > (1LL << 32)) return E_INVALIDARG;
    position_ = static_cast<size_t>(base + to);
    *now = static_cast<LONGLONG>(position_);
    return S_OK;
  }
  STDMETHODIMP SetSize(LONGLONG size) override {
    if (size < 0 || size > (1LL << 24)) return E_INVALIDARG;
    bytes_.resize(static_cast<size_t>(size));
    claimed_ = -1;
    return S_OK;
  }
  STDMETHODIMP Discard(LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP GetInfo(BSTR* name, zssFlags* flags, LONGLONG* size, LONGLONG* discarded) override {
    *name = nullptr;
    *flags = zssFlags_TypeStream;
    *size = Size();
    *discarded = 0;
    return S_OK;
  }
  STDMETHODIMP GetProperties(INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetProperties(INT, UCHAR*) override { return E_NOTIMPL; }

 private:
  LONGLONG Size() const { return claimed_ >= 0 ? claimed_ : static_cast<LONGLONG>(bytes_.size()); }

  std::vector<UCHAR> bytes_;
  size_t position_ = 0;
  LONGLONG claimed_;
  std::atomic<ULONG> refs_{1};
};

// A storage whose every stream is the one given.
class OneStreamStorage final : public IZSSStorage {
 public:
  explicit OneStreamStorage(MemoryStream* stream) : stream_(stream) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IZSSStorage) return E_NOINTERFACE;
    *ppv = static_cast<IZSSStorage*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override { return *info = nullptr, E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP CreateStream(BSTR, zssFlags, IZSSStream** s) override { return *s = nullptr, E_NOTIMPL; }
  STDMETHODIMP OpenStream(BSTR, zssFlags, IZSSStream** s) override {
    stream_->AddRef();
    *s = stream_;
    return S_OK;
  }
  STDMETHODIMP CreateStorage(BSTR, zssFlags, IZSSStorage** s) override { return *s = nullptr, E_NOTIMPL; }
  STDMETHODIMP OpenStorage(BSTR, zssFlags, IZSSStorage** s) override { return *s = nullptr, E_NOTIMPL; }
  STDMETHODIMP DestroyElement(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RenameElement(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementInfo(INT, BSTR*, zssFlags*, LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInfo(BSTR*, zssFlags*) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementProperties(INT, INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetElementProperties(INT, INT, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetProperties(INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetProperties(INT, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP Flush() override { return S_OK; }

 private:
  MemoryStream* stream_;
};

void ReadXml(const uint8_t* data, size_t size) {
  // Four bytes of claimed extra length: the stream may say it is larger.
  LONGLONG extra = 0;
  if (size >= 4) {
    uint32_t claim = 0;
    std::memcpy(&claim, data, 4);
    extra = claim;
    data += 4;
    size -= 4;
  }
  MemoryStream stream(std::vector<UCHAR>(data, data + size), static_cast<LONGLONG>(size) + extra);
  OneStreamStorage storage(&stream);
  ATL::ComPtr<IXMLDOMDocument> document;
  if (LoadXmlFromStorageStream(&storage, u"Settings", &document) == S_OK && document) {
    ATL::Bstr xml;
    document->get_xml(&xml);
  }
}

bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_I4:
      return a.lVal == b.lVal;
    case VT_R8:
    case VT_DATE:
      return std::memcmp(&a.dblVal, &b.dblVal, sizeof(double)) == 0;
    case VT_I8:
    case VT_UI8:
      return a.llVal == b.llVal;
    case VT_BSTR:
      return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
             std::memcmp(a.bstrVal, b.bstrVal, SysStringLen(a.bstrVal) * sizeof(OLECHAR)) == 0;
    default:
      return true;
  }
}

void ReadRecords(const uint8_t* data, size_t size) {
  MemoryStream input(std::vector<UCHAR>(data, data + size), -1);
  MemoryStream copy({}, -1);
  std::vector<ATL::Variant> values;
  for (int i = 0; i < 256; ++i) {
    ATL::Variant value;
    if (FAILED(ReadVariantFromStream(&input, &value))) break;
    if (FAILED(WriteVariantToStream(&copy, &value))) abort();
    values.push_back(std::move(value));
  }
  LONGLONG at = 0;
  copy.Seek(0, zssSeekFlags_Begin, &at);
  for (const ATL::Variant& expected : values) {
    ATL::Variant again;
    if (FAILED(ReadVariantFromStream(&copy, &again)) || !SameValue(expected, again)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    ReadXml(data + 1, size - 1);
  else
    ReadRecords(data + 1, size - 1);
  return 0;
}
