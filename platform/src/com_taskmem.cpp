#include <cstdlib>

#include "platform/com.h"

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }
HRESULT CLSIDFromProgID(LPCOLESTR, LPCLSID clsid) {
  if (clsid) *clsid = GUID_NULL;
  return CO_E_CLASSSTRING;
}
