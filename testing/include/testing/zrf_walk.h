// Walks over a legacy recording as a client reaches it through the legacy
// interfaces (LegacyRecording.h): items of its collections, the elements of
// a result array, and a walk over every part with valid and invalid
// arguments for damaged input (tests and the ZRF fuzz target).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "platform/atl.h"

namespace sorv::testing::zrf {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using namespace ::LegacyRecording;

// ---- Walks -------------------------------------------------------------------------

ComPtr<IChannelGroup> GroupAt(IRecording* recording, LONG index);
ComPtr<IChannelInfo> ChannelAt(IChannelGroup* group, LONG index);
ComPtr<IHNorm> HNormAt(IChannelGroup* group, LONG index);
template <class C>
LONG CountOf(C* collection) {
  LONG count = 0;
  if (collection) collection->get_Count(&count);
  return count;
}
std::u16string Text(BSTR text);
std::u16string NameOf(IChannelInfo* channel, LONG bit = 0);
// A SAFEARRAY(IDispatch*) of the channels, lower bound 0.
ATL::SafeArray<IDispatch*> ChannelList(const std::vector<IChannelInfo*>& channels);
// The elements of an array in memory order.
template <class T>
std::vector<T> Elements(SAFEARRAY* array) {
  std::vector<T> values;
  if (array == nullptr) return values;
  ULONG count = 1;
  for (UINT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
  const T* data = static_cast<const T*>(array->pvData);
  values.assign(data, data + count);
  return values;
}
// Lower bound and count of dimension d (1-based, as SafeArrayGetLBound).
struct Range {
  LONG lower;
  ULONG count;
  bool operator==(const Range&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Range& r) {
  return out << "[" << r.lower << ", " << r.count << " elements]";
}
Range Bounds(SAFEARRAY* array, UINT d);
// The collection of kind as its interface I.
template <class I>
ComPtr<I> CollectionOf(IRecording* recording, LONG kind) {
  ComPtr<IUnknown> unknown;
  ComPtr<I> result;
  if (SUCCEEDED(recording->get_Collection(static_cast<zelRecordingCollection>(kind), &unknown)) && unknown)
    unknown->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&result));
  return result;
}
// Walks every part a client reaches (groups, norm sets, channels, data at
// every reduction, marks, voice data, physical channels, display pages,
// exports) with valid and invalid arguments; results are not checked.
void WalkRecording(IRecording* recording);

}  // namespace sorv::testing::zrf
