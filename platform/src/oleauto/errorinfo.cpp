// Error objects and the per-thread current error (CreateErrorInfo,
// SetErrorInfo, GetErrorInfo).
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "oleauto/oleauto_internal.h"
#include "platform/com.h"
#include "platform/guard.h"

namespace {

// The object CreateErrorInfo returns: written through ICreateErrorInfo, read
// through IErrorInfo. Free-threaded: its fields are guarded by mutex_.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
 public:
  // ICreateErrorInfo and IErrorInfo each bring their own IUnknown base, so IID_IUnknown is
  // answered with the ICreateErrorInfo one whichever interface the caller asks through. COM
  // callers compare IUnknown pointers to tell whether two interfaces belong to the same object.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else if (riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // The release half publishes this thread's writes and the acquire half lets the thread that
    // reaches zero see them all before the delete. AddRef can stay relaxed because its caller
    // already holds a reference.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP SetGUID(REFGUID rguid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    guid_ = rguid;
    return S_OK;
  }
  STDMETHODIMP SetSource(LPOLESTR szSource) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Drops a class still waiting for lookup, so that a later GetSource cannot replace this
      // text, or a source cleared with null, by the ProgID.
      sourceClass_.reset();
    }
    return Set(source_, szSource);
  }
  void SetSourceClass(const CLSID& clsid) {
    std::lock_guard<std::mutex> lock(mutex_);
    sourceClass_ = clsid;
  }
  STDMETHODIMP SetDescription(LPOLESTR szDescription) override { return Set(description_, szDescription); }
  STDMETHODIMP SetHelpFile(LPOLESTR szHelpFile) override { return Set(helpFile_, szHelpFile); }
  STDMETHODIMP SetHelpContext(DWORD dwHelpContext) override {
    std::lock_guard<std::mutex> lock(mutex_);
    helpContext_ = dwHelpContext;
    return S_OK;
  }

  STDMETHODIMP GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *pGUID = guid_;
    return S_OK;
  }
  STDMETHODIMP GetSource(BSTR* pBstrSource) override {
    // Has to run before Get and outside mutex_, because it takes that mutex itself and std::mutex
    // is not recursive.
    ResolveSourceClass();
    return Get(source_, pBstrSource);
  }
  STDMETHODIMP GetDescription(BSTR* pBstrDescription) override { return Get(description_, pBstrDescription); }
  STDMETHODIMP GetHelpFile(BSTR* pBstrHelpFile) override { return Get(helpFile_, pBstrHelpFile); }
  STDMETHODIMP GetHelpContext(DWORD* pdwHelpContext) override {
    if (!pdwHelpContext) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *pdwHelpContext = helpContext_;
    return S_OK;
  }

 private:
  // Turns a source class into its ProgID once (none registered: no source).
  // The lookup leaves the thread's current error as it was.
  void ResolveSourceClass();

  // A null text clears the field; a getter then returns a null BSTR.
  HRESULT Set(std::optional<std::u16string>& field, LPOLESTR text) {
    return platform::ComGuard([&] {
      // The text is built before the lock is taken, so a failed allocation leaves the field as it
      // was. After the swap value holds the old text, which is freed once the lock, declared
      // later, has been released.
      std::optional<std::u16string> value;
      if (text) value.emplace(text);
      std::lock_guard<std::mutex> lock(mutex_);
      field.swap(value);
    });
  }
  HRESULT Get(const std::optional<std::u16string>& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // A cleared field succeeds with a null BSTR, whereas a field set to an empty text goes on to
    // AllocBstr. A null from there therefore means that memory ran out.
    if (!field) return S_OK;
    *out = platform::oleauto::AllocBstr(*field);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Starts at 1, the reference CreateErrorInfo hands to its caller.
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  GUID guid_ = GUID_NULL;
  std::optional<std::u16string> source_, description_, helpFile_;
  std::optional<CLSID> sourceClass_;  // not yet looked up
  DWORD helpContext_ = 0;
};

// The calling thread's current error object; released when the thread ends.
struct ThreadErrorSlot {
  IErrorInfo* info = nullptr;
  ~ThreadErrorSlot() {
    if (IErrorInfo* old = info) {
      // Emptied before the release, so code run by the object's destruction finds no current error
      // instead of a dying object.
      info = nullptr;
      old->Release();
    }
  }
};

thread_local ThreadErrorSlot t_error;

void ErrorObject::ResolveSourceClass() {
  std::optional<CLSID> clsid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the class out under the lock makes the lookup happen once, even when several threads
    // ask for the source.
    clsid.swap(sourceClass_);
  }
  if (!clsid) return;
  // The current error is set aside without touching its reference count. With the slot empty, a
  // SetErrorInfo made during the lookup cannot release it. Whatever the lookup leaves behind is
  // released before the saved pointer goes back.
  IErrorInfo* current = t_error.info;
  t_error.info = nullptr;
  LPOLESTR progId = nullptr;
  if (FAILED(ProgIDFromCLSID(*clsid, &progId))) progId = nullptr;
  if (IErrorInfo* left = t_error.info) left->Release();
  t_error.info = current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A SetSource made meanwhile stays.
    if (progId && !source_) source_.emplace(progId);
  }
  CoTaskMemFree(progId);
}

}  // namespace

namespace platform::oleauto {

bool SetErrorSourceClass(ICreateErrorInfo* info, const CLSID& clsid) {
  // Yields null for a null info as well as for another implementation of the interface, so both
  // return false.
  auto* object = dynamic_cast<ErrorObject*>(info);
  if (object == nullptr) return false;
  object->SetSourceClass(clsid);
  return true;
}

}  // namespace platform::oleauto

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = nullptr;
  auto* object = new (std::nothrow) ErrorObject();
  if (!object) return E_OUTOFMEMORY;
  *pperrinfo = object;
  return S_OK;
}

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  if (dwReserved != 0) return E_INVALIDARG;
  // AddRef comes before the old object's release, so setting the object that is already current
  // cannot destroy it.
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = perrinfo;
  // Released after the swap: the release may itself set error info.
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = nullptr;
  if (dwReserved != 0) return E_INVALIDARG;
  // The slot's reference moves to the caller, hence no AddRef here. Reading also clears the error:
  // a second call in a row returns S_FALSE and null.
  IErrorInfo* current = t_error.info;
  t_error.info = nullptr;
  *pperrinfo = current;
  return current ? S_OK : S_FALSE;
}
