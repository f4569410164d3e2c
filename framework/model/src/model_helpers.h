// Small helpers the model's classes share: text fields held as BSTRs and
// locks that last as long as the process.
#pragma once

#include "platform/oleauto.h"
#include "platform/sync.h"

namespace sorv::model {

// A new copy of text for an out parameter (null for null); E_OUTOFMEMORY
// when it cannot be made.
inline HRESULT CopyTextOut(BSTR text, BSTR* out) {
  *out = nullptr;
  if (text == nullptr) return S_OK;
  *out = SysAllocStringLen(text, SysStringLen(text));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The string a text field is to hold for text: the field's own string when
// text is that very string, else a new copy (null for null). False when
// memory runs out.
inline bool PrepareText(const OLECHAR* text, BSTR current, BSTR* next) {
  *next = current;
  if (text == current) return true;
  *next = text ? SysAllocString(text) : nullptr;
  return text == nullptr || *next != nullptr;
}

// Puts a prepared string into the field, freeing the old one.
inline void CommitText(BSTR* field, BSTR next) {
  if (*field != next) SysFreeString(*field);
  *field = next;
}

// Drops a prepared string that is not committed.
inline void DiscardText(BSTR current, BSTR next) {
  if (next != current) SysFreeString(next);
}

// Replaces the field's string by text (see PrepareText); E_OUTOFMEMORY
// leaves it unchanged.
inline HRESULT ReplaceText(BSTR* field, const OLECHAR* text) {
  BSTR next;
  if (!PrepareText(text, *field, &next)) return E_OUTOFMEMORY;
  CommitText(field, next);
  return S_OK;
}

// A new lock that is never deleted, for a function-local static, so that
// objects living past the static destructors still find it.
inline CRITICAL_SECTION* NewLastingLock() {
  auto* lock = new CRITICAL_SECTION;
  InitializeCriticalSection(lock);
  return lock;
}

}  // namespace sorv::model
