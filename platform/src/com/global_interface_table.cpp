// The global interface table of the process. Interfaces are kept as the
// registered IID (the object's own QueryInterface result) and handed out
// through QueryInterface again; nothing is marshalled, as no apartments exist.
#include <map>
#include <mutex>

#include "com/com_internal.h"
#include "platform/com.h"
#include "platform/guard.h"

namespace {

class GlobalTable final : public IGlobalInterfaceTable {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IGlobalInterfaceTable) return E_NOINTERFACE;
    *ppv = static_cast<IGlobalInterfaceTable*>(this);
    return S_OK;
  }
  // The table lives for the process: references are not counted.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) override {
    if (cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    if (object == nullptr) return E_INVALIDARG;
    IUnknown* kept = nullptr;
    HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(&kept));
    if (FAILED(hr)) return hr;
    if (kept == nullptr) return E_NOINTERFACE;
    hr = platform::ComGuard([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      DWORD next = last_;
      do {
        ++next;
      } while (next == 0 || entries_.count(next) != 0);
      entries_.emplace(next, kept);
      last_ = next;
      *cookie = next;
      return S_OK;
    });
    if (FAILED(hr)) kept->Release();
    return hr;
  }

  STDMETHODIMP RevokeInterfaceFromGlobal(DWORD cookie) override {
    IUnknown* kept = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(cookie);
      if (found == entries_.end()) return E_INVALIDARG;
      kept = found->second;
      entries_.erase(found);
    }
    kept->Release();  // not under the lock: the object may use the table as it goes
    return S_OK;
  }

  STDMETHODIMP GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* kept = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(cookie);
      if (found == entries_.end()) return E_INVALIDARG;
      kept = found->second;
      kept->AddRef();  // stays alive if another thread revokes meanwhile
    }
    HRESULT hr = kept->QueryInterface(riid, ppv);
    kept->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  }

 private:
  std::mutex mutex_;
  std::map<DWORD, IUnknown*> entries_;  // AddRef'd; guarded by mutex_
  DWORD last_ = 0;                      // guarded by mutex_
};

}  // namespace

namespace platform::detail {

IGlobalInterfaceTable* GlobalInterfaceTable() {
  // Never destroyed: releasing what it still holds at exit could call into
  // servers that are already gone.
  static GlobalTable* const table = new GlobalTable();
  return table;
}

}  // namespace platform::detail
