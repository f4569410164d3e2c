// The exported data and time functions of the legacy library (module
// ZelmoraRecordingAPI of its type library, declared in LegacyRecording.h,
// plus RecordingTimeToSystemTime of LegacyRecordingExports.h) and the
// helpers they share. They reach the data only through the legacy
// interfaces, so they serve every implementation of them; they keep no state
// between calls and run on the caller's thread. docs/zrf-format.md, "Exported functions", says what each
// computes.
#pragma once

#include <vector>

#include "LegacyRecordingExports.h"
#include "model/uri_base.h"

namespace sorv::legacy {

// A raw read through IChannelGroup::GetMuxData: the array it returned (its
// data block in element order) and the item count of its last index range.
struct MuxRead {
  ATL::SafeArray<SHORT> array;
  LONG items = 0;
  const int16_t* Data() const noexcept;
};

// GetMuxData of group with the caller's list; *read empty (0 items) when the
// call returns no array. The call's HRESULT.
HRESULT ReadMuxData(IChannelGroup* group, SAFEARRAY** list, LONG hnormIndex, LONG firstSample, LONG itemCount,
                    LONG reduction, MuxRead* read);

// The channels of a list argument (lower bound respected), each as
// IChannelInfo or null; the list check's failure (ChannelListItems).
HRESULT ListChannels(SAFEARRAY** list, std::vector<ComPtr<IChannelInfo>>* channels);

// Norm set k of group: S, X, L and its index. missing: the error raised
// when HNorms has no collection (10202); the set itself missing raises
// absent (10201 or 10202 as the caller says).
struct HNormFacts {
  double startTime = 0.0;
  double xStep = 0.0;
  LONG length = 0;
  LONG index = 0;
};
HRESULT GetHNorms(IChannelGroup* group, ComPtr<IHNorms>& hnorms);
HRESULT HNormFactsOf(IHNorm* hnorm, HNormFacts* facts);

// The scaling of a channel at a time: Y0, YStep and the EndTime of the
// vertical norm set GetFromTime gives; false when there is none.
struct Scaling {
  double y0 = 0.0;
  double yStep = 1.0;
  double endTime = 0.0;
  LONG index = 0;
};
bool ScalingAt(IVNorms* vnorms, double time, Scaling* scaling);

// A 2-index SAFEARRAY of vt with the given counts and lower bounds (the
// first index varying fastest), or a vector when rows is 0 (count cols,
// lower bound lower1). Null when it cannot be made.
SAFEARRAY* NewArray(VARTYPE vt, ULONG rows, LONG lower0, ULONG cols, LONG lower1);
// Cuts the last index range of array to count (the array must be unlocked).
HRESULT CutLastRange(SAFEARRAY* array, ULONG count);

}  // namespace sorv::legacy
