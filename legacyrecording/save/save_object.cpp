// Save objects' base and the format helpers of the writer.
#include "save/save_object.h"

#include <cstring>
#include <vector>

#include "platform/com.h"

namespace sorv::legacy {

namespace {

// The creation result is dropped, so a failure shows only as a null pointer, which every caller
// tests. COM must already be initialized on the calling thread.
ComPtr<IGlobalInterfaceTable> Git() noexcept {
  ComPtr<IGlobalInterfaceTable> git;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                   reinterpret_cast<void**>(&git));
  return git;
}

// Header and value are packed without padding into one buffer: an int32 item takes 6 + 4 = 10
// bytes, a double 14. length must not be negative.
HRESULT WriteTag(IStream* stream, int16_t tag, const void* value, int32_t length) {
  std::vector<uint8_t> item(6 + static_cast<size_t>(length));
  std::memcpy(item.data(), &tag, 2);
  std::memcpy(item.data() + 2, &length, 4);
  if (length > 0) std::memcpy(item.data() + 6, value, static_cast<size_t>(length));
  return WriteAll(stream, item.data(), static_cast<ULONG>(item.size()));
}

}  // namespace

HRESULT GitRegister(IUnknown* unknown, REFIID iid, DWORD* cookie) noexcept {
  *cookie = 0;
  if (unknown == nullptr) return E_POINTER;
  ComPtr<IGlobalInterfaceTable> git = Git();
  if (!git) return E_FAIL;
  // The table holds its own reference, so the object stays alive until the cookie is revoked.
  return git->RegisterInterfaceInGlobal(unknown, iid, cookie);
}

void GitRevoke(DWORD cookie) noexcept {
  if (cookie == 0) return;
  if (ComPtr<IGlobalInterfaceTable> git = Git()) git->RevokeInterfaceFromGlobal(cookie);
}

HRESULT GitGet(DWORD cookie, REFIID iid, void** out) noexcept {
  *out = nullptr;
  ComPtr<IGlobalInterfaceTable> git = Git();
  if (!git) return E_FAIL;
  return git->GetInterfaceFromGlobal(cookie, iid, out);
}

CSaveObject::~CSaveObject() {
  // The registration result starts as E_FAIL, so an object that never got a source revokes
  // nothing.
  if (SUCCEEDED(sourceRegistration_)) GitRevoke(sourceCookie_);
}

HRESULT CSaveObject::Write(IStream* stream, const void* bytes, ULONG count) { return WriteAll(stream, bytes, count); }

HRESULT WriteAll(IStream* stream, const void* bytes, ULONG count) {
  if (stream == nullptr) return E_POINTER;
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes, count, &written);
  // A stream may report success after taking fewer bytes than asked; turning that into a failure
  // keeps truncated data from passing as saved.
  if (SUCCEEDED(hr) && written != count) hr = STG_E_MEDIUMFULL;
  return hr;
}

HRESULT CSaveObject::SetSource(IUnknown* source, REFIID iid) {
  // The old cookie must go first because registering overwrites it. If the new registration fails,
  // the old source is gone too and Source() yields null.
  if (SUCCEEDED(sourceRegistration_)) GitRevoke(sourceCookie_);
  sourceRegistration_ = GitRegister(source, iid, &sourceCookie_);
  return sourceRegistration_;
}

HRESULT WriteTagInt32(IStream* stream, int16_t tag, int32_t value) {
  return WriteTag(stream, tag, &value, 4);
}

HRESULT WriteTagDouble(IStream* stream, int16_t tag, double value) {
  return WriteTag(stream, tag, &value, 8);
}

HRESULT WriteTagString(IStream* stream, int16_t tag, const std::u16string& text) {
  std::u16string withNul = text;
  withNul.push_back(u'\0');
  // The length counts bytes, NUL included: "ab" is 3 units, so length 6 and a 12-byte item.
  return WriteTag(stream, tag, withNul.data(), static_cast<int32_t>(withNul.size() * 2));
}

HRESULT CreateSaveStream(IStorage* parent, const std::u16string& name, IStream** stream) {
  if (parent == nullptr) return E_POINTER;
  // STGM_CREATE replaces an existing element of the same name.
  return parent->CreateStream(name.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE, 0, 0, stream);
}

HRESULT CreateSaveStorage(IStorage* parent, const std::u16string& name, IStorage** storage) {
  if (parent == nullptr) return E_POINTER;
  return parent->CreateStorage(name.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0,
                               storage);
}

// Taking the length from SysStringLen keeps embedded NULs that a terminator scan would cut off.
std::u16string TextOf(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

}  // namespace sorv::legacy
