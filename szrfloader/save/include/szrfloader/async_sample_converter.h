// CAsyncSampleConverter: turns the timestamped samples of one data segment
// into evenly spaced values (Reduction 1) or (minimum, maximum) pairs per
// bin of Reduction points (Reduction above 1), holding the last sample
// (Repeat) or interpolating between samples (Interpolate). The object keeps
// no state between calls and is free-threaded; creatable and aggregatable.
#pragma once

#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "szrfloader/registry_scripts.h"

namespace sorv::szrf {

class ATL_NO_VTABLE CAsyncSampleConverter
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CAsyncSampleConverter, &CLSID_AsyncSampleConverter>,
      public IDispatchImpl<IAsyncSampleConverter, &IID_IAsyncSampleConverter, &LIBID_RecordingLoaders, 1, 0>,
      public ISupportErrorInfoImpl<&IID_IAsyncSampleConverter> {
 public:
  DECLARE_REGISTRY_SCRIPT(SZRFLoaderRegistryScript(209))

  BEGIN_COM_MAP(CAsyncSampleConverter)
  COM_INTERFACE_ENTRY(IAsyncSampleConverter)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Converts points FirstSample .. FirstSample + ResultCount x Reduction - 1
  // (1-based, on the segment's regular grid) from the samples that the
  // segment's WaveformWithTimes delivers, read in batches of 4096 from its
  // first sample on. OutData: VT_ARRAY | VT_R8, a vector of values
  // (Reduction 1) or a [2][count] array of (minimum, maximum) pairs, shrunk
  // to the points produced; VT_EMPTY when none were. ResultType is not used
  // (the result is always doubles); dTimeAfter and dValueAfter neither.
  // E_POINTER for a null OutData; E_INVALIDARG (with error info) for a null
  // segment, ResultCount or Reduction below 1, FirstSample outside the
  // segment, ResultCount x Reduction beyond 32 bits, or a segment whose
  // interval or start time cannot be read or is not a finite time (interval
  // above 0); E_OUTOFMEMORY when the result array cannot be made. A failing
  // or empty fetch ends the conversion: S_OK with what was produced.
  STDMETHOD(ConvertSamples)(IDataSegment* itfSegment, DataSourceResultType ResultType, LONG FirstSample,
                            LONG ResultCount, LONG Reduction, ConversionMode Mode, double dTimeBefore,
                            double dValueBefore, double dTimeAfter, double dValueAfter, VARIANT* OutData) override;
};

// A new converter made in this server, not through the registry: the maker
// the module hands the framework when it starts
// (model::SetAsyncSampleConverterFactory). S_OK and *converter, or the
// failure and null; E_POINTER for a null converter. Any thread.
HRESULT MakeAsyncSampleConverter(IAsyncSampleConverter** converter);

}  // namespace sorv::szrf
