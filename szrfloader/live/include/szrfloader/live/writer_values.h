// Values the outside writer hands the live reader are outside input: an
// array may be of any type, dimension or length, whatever was asked. These
// helpers accept what can be read as asked and leave the rest out.
#pragma once

#include <cstdint>

#include <algorithm>

#include "platform/atl.h"
#include "platform/oaidl.h"

namespace sorv::szrf {

// Moves the bytes of a writer's array answer into *out as a VT_ARRAY|VT_I1
// vector with the given lower bound, at most `cap` bytes (the bytes asked
// for); *from is cleared. Accepted: a one-dimensional array of a numeric
// element type (VT_I1 .. VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8), by value.
// Anything else (strings, interfaces, VARIANTs, two dimensions, a byref
// array) leaves *out VT_EMPTY and is asserted (input level). An empty answer
// gives VT_EMPTY. S_OK, or E_OUTOFMEMORY when the vector cannot be made.
HRESULT TakeWriterBytes(VARIANT* from, int64_t cap, LONG lowerBound, VARIANT* out);

// The bytes of a writer's array answer where they lie, accepted as
// TakeWriterBytes accepts them: at most `cap` bytes at *data, which stay
// valid while *from holds them. 0 for an empty answer; an answer that is not
// accepted is asserted (input level), cleared, and gives 0.
int64_t WriterBytesOf(VARIANT* from, int64_t cap, const void** data);

// `bytes` bytes of a writer stream (an item's samples or a pre-reduced
// stream: anything with ReadData(channel, offset, count, VARIANT*)) from
// `offset`, taken by TakeWriterBytes: at most the bytes asked, as
// VT_ARRAY|VT_I1 with the lower bound given. The writer's HRESULT, or
// E_OUTOFMEMORY; S_OK and VT_EMPTY when nothing is asked.
template <class Source>
HRESULT ReadWriterBytes(Source* source, LONG channel, int64_t offset, int64_t bytes, LONG lowerBound, VARIANT* out) {
  VariantInit(out);
  if (source == nullptr) return E_POINTER;
  if (bytes <= 0 || offset < 0) return S_OK;
  bytes = std::min<int64_t>(bytes, INT32_MAX);
  ATL::Variant got;
  const HRESULT writer = source->ReadData(channel, offset, static_cast<LONG>(bytes), &got);
  const HRESULT taken = TakeWriterBytes(&got, bytes, lowerBound, out);
  return FAILED(taken) ? taken : writer;
}

// The writer object's interface iid: null when it answers E_NOINTERFACE (or
// no object); any other failure of the query is raised.
template <class I>
ATL::ComPtr<I> QueryWriterInterface(IUnknown* object, REFIID iid) {
  ATL::ComPtr<I> result;
  if (object == nullptr) return result;
  const HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&result));
  if (hr == E_NOINTERFACE) return nullptr;
  ATL::ThrowIfFailed(hr);
  return result;
}

// The doubles of a writer's VT_ARRAY|VT_R8 vector (any lower bound) into a
// caller buffer of `capacity` doubles: the number copied, or -1 when the
// answer is not such a vector (asserted, input level).
int64_t WriterDoubles(const SAFEARRAY* array, double* buffer, int64_t capacity);

}  // namespace sorv::szrf
