// The base of every object of a save (docs/zrf-format.md, "Writing"): the
// save range and time offset, the source object kept in the process's
// global interface table, and an error slot in which the first failure
// sticks. Also the small helpers every writer of the save shares: the
// global interface table, the tagged items and names of the format.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "exports/void_number.h"
#include "model/uri_base.h"
#include "zrf/zrf_stream.h"

namespace sorv::legacy {

class CThreadBase;

// ---- The process's global interface table -------------------------------------

// Registers unknown's iid interface; *cookie 0 on failure. The HRESULT.
HRESULT GitRegister(IUnknown* unknown, REFIID iid, DWORD* cookie) noexcept;
// Revokes a registration (cookie 0: nothing). Any thread.
void GitRevoke(DWORD cookie) noexcept;
// The interface kept under cookie as iid, on the calling thread; null when
// there is none.
HRESULT GitGet(DWORD cookie, REFIID iid, void** out) noexcept;
template <class I>
ComPtr<I> GitGet(DWORD cookie) noexcept {
  ComPtr<I> p;
  if (cookie != 0) GitGet(cookie, PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&p));
  return p;
}

// ---- Error slots ------------------------------------------------------------------

// An HRESULT slot, 0 at first, in which the first failure sticks; read and
// written from any thread.
class ErrorSlot {
 public:
  // Keeps hr when it is a failure and the slot holds none yet. Returns hr.
  HRESULT Record(HRESULT hr) noexcept {
    if (FAILED(hr)) {
      HRESULT expected = value_.load();
      while (!FAILED(expected) && !value_.compare_exchange_weak(expected, hr)) {
      }
    }
    return hr;
  }
  HRESULT Get() const noexcept { return value_.load(); }
  bool Failed() const noexcept { return FAILED(value_.load()); }

 private:
  std::atomic<HRESULT> value_{0};
};

// ---- Save objects -----------------------------------------------------------------

class CSaveObject {
 public:
  CSaveObject() = default;
  CSaveObject(const CSaveObject&) = delete;
  CSaveObject& operator=(const CSaveObject&) = delete;
  // Revokes the source's registration.
  virtual ~CSaveObject();

  // Writes count bytes to stream (WriteAll); the HRESULT.
  virtual HRESULT Write(IStream* stream, const void* bytes, ULONG count);
  // Bytes the object adds to its stream (0 here).
  virtual ULONG SizeHint() const { return 0; }
  // Writes the object into storage; nothing here.
  virtual HRESULT Save(IStorage* /*storage*/) { return S_OK; }
  // Runs a save phase on a worker thread; nothing here.
  virtual void Execute(int /*phase*/, CThreadBase* /*thread*/) {}

  // Registers the source object's iid interface in the global interface
  // table; the registration's HRESULT.
  HRESULT SetSource(IUnknown* source, REFIID iid);
  // The source as I, got back on the calling thread (null when none).
  template <class I>
  ComPtr<I> Source() const {
    return FAILED(sourceRegistration_) ? ComPtr<I>() : GitGet<I>(sourceCookie_);
  }

  HRESULT RecordError(HRESULT hr) noexcept { return error_.Record(hr); }
  HRESULT Error() const noexcept { return error_.Get(); }

  double startTime_ = VoidValue();
  double endTime_ = VoidValue();
  double offset_ = 0.0;

 private:
  HRESULT sourceRegistration_ = E_FAIL;
  DWORD sourceCookie_ = 0;
  ErrorSlot error_;
};

// ---- Format helpers ---------------------------------------------------------------

// Writes count bytes to stream; a short write is STG_E_MEDIUMFULL. The
// HRESULT.
HRESULT WriteAll(IStream* stream, const void* bytes, ULONG count);
// A tagged item {int16 tag, int32 length, value} in one write. The HRESULT
// of the write.
HRESULT WriteTagInt32(IStream* stream, int16_t tag, int32_t value);
HRESULT WriteTagDouble(IStream* stream, int16_t tag, double value);
// Length 2 x characters + 2: the UTF-16 text and a NUL unit.
HRESULT WriteTagString(IStream* stream, int16_t tag, const std::u16string& text);
// Creates a stream (STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE) or a
// storage (STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE) in parent.
HRESULT CreateSaveStream(IStorage* parent, const std::u16string& name, IStream** stream);
HRESULT CreateSaveStorage(IStorage* parent, const std::u16string& name, IStorage** storage);
// The text of a BSTR (empty for null).
std::u16string TextOf(BSTR text);

}  // namespace sorv::legacy
