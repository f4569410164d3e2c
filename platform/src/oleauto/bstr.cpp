// BSTR allocation and comparison.
//
// Memory layout of one BSTR (one malloc block):
//   [4 bytes unused][4-byte byte count][characters ...][2 zero bytes][pad]
// The BSTR points at the characters, 8 bytes into the block, so that the
// characters are 8-aligned and the count sits right before them as the
// platform keeps it. The block is padded to whole characters so that an odd
// byte count still has a readable terminating character.
#include <cstdlib>
#include <cstring>
#include <new>

#include "oleauto/oleauto_internal.h"
#include "platform/utf.h"

namespace {

constexpr size_t kHeader = 8;
// Largest byte count we hand out: the count must fit the 32-bit prefix with
// room for the terminator and header.
constexpr uint64_t kMaxBytes = 0xFFFFFFFFull - 16;

unsigned char* BlockOf(BSTR bstr) { return reinterpret_cast<unsigned char*>(bstr) - kHeader; }

// A BSTR of `bytes` bytes with its terminator, the data zeroed unless the
// caller fills it at once (zeroed false); null when too large or out of
// memory.
BSTR AllocBytes(uint64_t bytes, bool zeroed = true) {
  if (bytes > kMaxBytes) return nullptr;
  const size_t size = static_cast<size_t>(bytes);
  const size_t total = kHeader + size + 2 + (bytes & 1);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  const uint32_t count = static_cast<uint32_t>(bytes);
  std::memset(block, 0, kHeader - 4);
  std::memcpy(block + kHeader - 4, &count, 4);
  if (zeroed)
    std::memset(block + kHeader, 0, total - kHeader);
  else
    std::memset(block + kHeader + size, 0, total - kHeader - size);
  return reinterpret_cast<BSTR>(block + kHeader);
}

}  // namespace

namespace platform::oleauto {

BSTR AllocBstr(std::u16string_view text) {
  if (text.size() > kMaxBytes / 2) return nullptr;
  BSTR out = AllocBytes(text.size() * 2, text.empty());
  if (out && !text.empty()) std::memcpy(out, text.data(), text.size() * 2);
  return out;
}

BSTR AllocBstrToFill(size_t length) {
  if (length > kMaxBytes / 2) return nullptr;
  return AllocBytes(uint64_t{length} * 2, false);
}

BSTR CopyBstr(BSTR bstr, bool* ok) {
  *ok = true;
  if (!bstr) return nullptr;
  BSTR out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bstr), SysStringByteLen(bstr));
  if (!out) *ok = false;
  return out;
}

}  // namespace platform::oleauto

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t n = 0;
  while (psz[n]) ++n;
  return platform::oleauto::AllocBstr(std::u16string_view(psz, n));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  BSTR out = AllocBytes(uint64_t{ui} * 2, strIn == nullptr);
  if (out && strIn && ui) std::memmove(out, strIn, size_t{ui} * 2);
  return out;
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
  BSTR out = AllocBytes(len, psz == nullptr);
  if (out && psz && len) std::memmove(out, psz, len);
  return out;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, unsigned int len) {
  if (!pbstr) return FALSE;
  BSTR old = *pbstr;
  // Allocate first and copy before freeing: psz may point into the old string.
  BSTR fresh = AllocBytes(uint64_t{len} * 2);
  if (!fresh) return FALSE;
  if (psz) {
    if (len) std::memmove(fresh, psz, size_t{len} * 2);
  } else if (old) {
    const UINT keep = SysStringLen(old) < len ? SysStringLen(old) : len;
    if (keep) std::memcpy(fresh, old, size_t{keep} * 2);
  }
  SysFreeString(old);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  size_t n = 0;
  while (psz[n]) ++n;
  if (n > kMaxBytes / 2) return FALSE;
  return SysReAllocStringLen(pbstr, psz, static_cast<unsigned int>(n));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<unsigned char*>(bstr) - 4, 4);
  return count;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

void SysFreeString(BSTR bstrString) {
  if (bstrString) std::free(BlockOf(bstrString));
}

HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags) {
  const std::u16string_view left = platform::oleauto::BstrView(bstrLeft);
  const std::u16string_view right = platform::oleauto::BstrView(bstrRight);
  const int order = (dwFlags & NORM_IGNORECASE) ? platform::CompareIgnoreCase(left, right) : left.compare(right);
  return order < 0 ? VARCMP_LT : order == 0 ? VARCMP_EQ : VARCMP_GT;
}

HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult) {
  if (!pbstrResult) return E_INVALIDARG;
  *pbstrResult = nullptr;
  const uint64_t left = SysStringByteLen(bstrLeft), right = SysStringByteLen(bstrRight);
  BSTR out = AllocBytes(left + right);
  if (!out) return E_OUTOFMEMORY;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  if (left) std::memcpy(bytes, bstrLeft, left);
  if (right) std::memcpy(bytes + left, bstrRight, right);
  *pbstrResult = out;
  return S_OK;
}
