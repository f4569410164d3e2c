// Bstr (CComBSTR): owns one BSTR. Lengths come from the BSTR's own count, so
// embedded zeros survive copying, appending and comparison. Allocation
// failures in constructors and operators throw ComException(E_OUTOFMEMORY)
// (turned into E_OUTOFMEMORY by ComGuard); methods return HRESULTs.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/atl/exception.h"
#include "platform/oleauto.h"
#include "platform/utf.h"

namespace ATL {

class Bstr {
 public:
  Bstr() noexcept : m_str(nullptr) {}
  Bstr(std::nullptr_t) noexcept : m_str(nullptr) {}
  // A copy of the zero-terminated text (null stays null).
  Bstr(LPCOLESTR text) : m_str(nullptr) {
    if (text) m_str = Alloc(text, std::char_traits<char16_t>::length(text));
  }
  // nSize characters of text (zeros included); zero characters when text is null.
  Bstr(int nSize, LPCOLESTR text) : m_str(nullptr) {
    if (nSize < 0) AtlThrow(E_INVALIDARG);
    m_str = Alloc(text, static_cast<size_t>(nSize));
  }
  explicit Bstr(std::u16string_view text) : m_str(Alloc(text.data(), text.size())) {}
  Bstr(const Bstr& other) : m_str(other.Copy()) {
    if (other.m_str && !m_str) AtlThrow(E_OUTOFMEMORY);
  }
  Bstr(Bstr&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
  ~Bstr() { ::SysFreeString(m_str); }

  // UTF-8 text as a new Bstr.
  static Bstr FromUtf8(std::string_view utf8) { return Bstr(std::u16string_view(platform::ToUtf16(utf8))); }

  Bstr& operator=(const Bstr& other) {
    if (this != std::addressof(other)) {
      BSTR copy = other.Copy();
      if (other.m_str && !copy) AtlThrow(E_OUTOFMEMORY);
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  Bstr& operator=(Bstr&& other) noexcept {
    if (this != std::addressof(other)) {
      ::SysFreeString(m_str);
      m_str = other.m_str;
      other.m_str = nullptr;
    }
    return *this;
  }
  Bstr& operator=(LPCOLESTR text) {
    BSTR copy = text ? Alloc(text, std::char_traits<char16_t>::length(text)) : nullptr;
    ::SysFreeString(m_str);
    m_str = copy;
    return *this;
  }

  // Characters, embedded zeros included; 0 for null.
  unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
  unsigned int ByteLength() const noexcept { return ::SysStringByteLen(m_str); }
  bool IsEmpty() const noexcept { return Length() == 0; }
  // The characters (null BSTR -> empty view).
  std::u16string_view View() const noexcept {
    return m_str ? std::u16string_view(m_str, Length()) : std::u16string_view();
  }
  std::string ToUtf8() const { return platform::ToUtf8(View()); }

  operator BSTR() const noexcept { return m_str; }
  // The address for an out parameter; what it held is freed first.
  BSTR* operator&() noexcept {
    Empty();
    return &m_str;
  }
  bool operator!() const noexcept { return m_str == nullptr; }

  // A new BSTR with the same characters (null for null); null when memory
  // runs out.
  BSTR Copy() const noexcept { return m_str ? ::SysAllocStringLen(m_str, Length()) : nullptr; }
  // A new copy into *pbstr. E_POINTER, E_OUTOFMEMORY.
  HRESULT CopyTo(BSTR* pbstr) const noexcept {
    if (pbstr == nullptr) return E_POINTER;
    *pbstr = Copy();
    return (m_str && !*pbstr) ? E_OUTOFMEMORY : S_OK;
  }
  // A new copy as VT_BSTR into *pvar (which is overwritten, not cleared).
  HRESULT CopyTo(VARIANT* pvar) const noexcept {
    if (pvar == nullptr) return E_POINTER;
    BSTR copy = Copy();
    if (m_str && !copy) return E_OUTOFMEMORY;
    pvar->vt = VT_BSTR;
    pvar->bstrVal = copy;
    return S_OK;
  }
  // Takes ownership of src, freeing what this held.
  void Attach(BSTR src) noexcept {
    if (m_str != src) {
      ::SysFreeString(m_str);
      m_str = src;
    }
  }
  // Hands the BSTR to the caller.
  BSTR Detach() noexcept {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() noexcept {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }

  // Appending keeps embedded zeros of both sides. E_OUTOFMEMORY leaves this
  // unchanged.
  HRESULT Append(const OLECHAR* text, int len) noexcept {
    if (len < 0) return E_INVALIDARG;
    if (len == 0) return S_OK;
    if (text == nullptr) return E_INVALIDARG;
    unsigned int old = Length();
    if (static_cast<uint64_t>(old) + static_cast<uint64_t>(len) > 0x3FFFFFFF) return E_OUTOFMEMORY;
    BSTR joined = ::SysAllocStringLen(nullptr, old + static_cast<unsigned int>(len));
    if (!joined) return E_OUTOFMEMORY;
    if (old) std::memcpy(joined, m_str, old * sizeof(OLECHAR));
    std::memcpy(joined + old, text, static_cast<size_t>(len) * sizeof(OLECHAR));
    ::SysFreeString(m_str);
    m_str = joined;
    return S_OK;
  }
  HRESULT Append(LPCOLESTR text) noexcept {
    return text ? Append(text, static_cast<int>(std::char_traits<char16_t>::length(text))) : S_OK;
  }
  HRESULT Append(const Bstr& other) noexcept { return AppendBSTR(other.m_str); }
  HRESULT AppendBSTR(BSTR other) noexcept {
    return other ? Append(other, static_cast<int>(::SysStringLen(other))) : S_OK;
  }
  HRESULT Append(OLECHAR ch) noexcept { return Append(&ch, 1); }
  HRESULT Append(std::u16string_view text) noexcept {
    return text.size() > 0x3FFFFFFF ? E_OUTOFMEMORY : Append(text.data(), static_cast<int>(text.size()));
  }
  Bstr& operator+=(const Bstr& other) {
    ThrowIfFailed(Append(other));
    return *this;
  }
  Bstr& operator+=(LPCOLESTR text) {
    ThrowIfFailed(Append(text));
    return *this;
  }

  // Ordinal comparison of the characters, embedded zeros included; a null
  // BSTR equals an empty one.
  bool operator==(const Bstr& other) const noexcept { return View() == other.View(); }
  bool operator==(LPCOLESTR text) const noexcept {
    return View() == (text ? std::u16string_view(text) : std::u16string_view());
  }
  bool operator==(std::nullptr_t) const noexcept { return IsEmpty(); }
  bool operator<(const Bstr& other) const noexcept { return View() < other.View(); }

  BSTR m_str;

 private:
  static BSTR Alloc(const OLECHAR* text, size_t len) {
    if (len > 0x3FFFFFFF) AtlThrow(E_OUTOFMEMORY);
    BSTR s = ::SysAllocStringLen(text, static_cast<UINT>(len));
    if (!s) AtlThrow(E_OUTOFMEMORY);
    return s;
  }
};

typedef Bstr CComBSTR;

}  // namespace ATL
