// ChannelResampler: the creatable class (CLSID_ChannelResampler, ProgID
// "Sorvana.Recording.ChannelResampler"; free-threaded, aggregatable) that
// puts any set of legacy channels, from groups of different rates and gaps,
// onto one time grid StartTime, StartTime + XStep, ... up to EndTime. A
// client sets the grid, calls Start with the channels and pulls frames, at
// most 8192 a call, until a call gives 0.
//
// Every method holds the object's lock, so Start and buffer requests from
// several threads take turns (Start deletes the group resamplers that a
// request's workers use). A buffer request runs the group resamplers on
// worker threads, at most four at a time and 50 ms apart; the workers take
// no lock of the resampler's, only the legacy objects' own.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "legacy/channel_resampler_arrays.h"
#include "model/uri_base.h"
#include "resampler/group_resampler.h"

namespace sorv::legacy {

// The registration of the class (registration script 102): its CLSID key
// and both ProgIDs.
inline constexpr const char16_t* kChannelResamplerRegistryScript =
    u"HKCR\n{\n"
    "  Sorvana.Recording.ChannelResampler.1 = s 'ChannelResampler Class' { CLSID = s '%CLSID%' }\n"
    "  Sorvana.Recording.ChannelResampler = s 'ChannelResampler Class'\n"
    "  {\n"
    "    CLSID = s '%CLSID%'\n"
    "    CurVer = s 'Sorvana.Recording.ChannelResampler.1'\n"
    "  }\n"
    "  NoRemove CLSID\n"
    "  {\n"
    "    ForceRemove %CLSID% = s 'ChannelResampler Class'\n"
    "    {\n"
    "      ProgID = s 'Sorvana.Recording.ChannelResampler.1'\n"
    "      VersionIndependentProgID = s 'Sorvana.Recording.ChannelResampler'\n"
    "      ForceRemove Programmable\n"
    "      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
    "      TypeLib = s '{CDCB2A08-A9DF-11D1-B7D9-00A024E1317D}'\n"
    "    }\n"
    "  }\n"
    "}\n";

class ATL_NO_VTABLE CChannelResampler : public CComObjectRootEx<CComMultiThreadModel>,
                                        public CComCoClass<CChannelResampler, &CLSID_ChannelResampler>,
                                        public ATL::IDispatchImpl<IChannelResamplerArrays, &IID_IChannelResampler,
                                                                  &LIBID_LegacyRecording, 1, 0, LegacyTypeInfoHolder>,
                                        public URI_ISupportErrorInfoImpl<IChannelResampler> {
 public:
  DECLARE_REGISTRY_SCRIPT(kChannelResamplerRegistryScript)

  BEGIN_COM_MAP(CChannelResampler)
  COM_INTERFACE_ENTRY_IID(IID_IChannelResampler, IChannelResamplerArrays)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CChannelResampler();
  ~CChannelResampler();

  // The grid; any value is stored. Void after construction.
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(put_StartTime)(DOUBLE newVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  STDMETHOD(put_EndTime)(DOUBLE newVal) override;
  // E_INVALIDARG for a step that is not above 0 (the old one stays).
  STDMETHOD(get_XStep)(DOUBLE* pVal) override;
  STDMETHOD(put_XStep)(DOUBLE newVal) override;
  // Begins a new pass from StartTime over the channels of the list (a
  // one-index array of channel infos, each with its group). E_INVALIDARG,
  // and the previous pass left as it was, for a grid with a void or
  // non-finite value or more frames than 64 bits count, a list that is no
  // such array, an element that is no channel info with a channel group, or
  // channels of more than 1000 groups. A group without usable norm sets
  // makes no frames.
  STDMETHOD(Start)(SAFEARRAY** Channels) override;
  // The next frames (at most 8192, fewer when the list has more than 32
  // columns, so that a buffer holds at most 256 Ki values): *AnalogData VT_R4 [analog columns]
  // [frames] with lower bounds 1 ([frames] for one column), *EventData VT_I2
  // likewise for event columns; each null when there is no column of its
  // kind. A group that has no more frames fills its columns with 0. 0 frames
  // and null arrays at the end of the pass. E_POINTER for a null pointer.
  STDMETHOD(GetNextMuxDataBuffer)(LONG* lItemCount, SAFEARRAY** AnalogData, SAFEARRAY** EventData) override;
  // The same frames as one VARIANT vector (lower bound 1) with one vector
  // (VT_R4 or VT_I2, lower bound 1) per list element, in list order.
  STDMETHOD(GetNextDataBuffers)(LONG* lItemCount, SAFEARRAY** Result) override;
  // What analog frames carry in invalid stretches; void after construction.
  STDMETHOD(get_InvalidSampleValue)(DOUBLE* pVal) override;
  STDMETHOD(put_InvalidSampleValue)(DOUBLE newVal) override;
  // Stored and returned; no effect.
  STDMETHOD(get_Flags)(zelRecordingResamplerFlags* pVal) override;
  STDMETHOD(put_Flags)(zelRecordingResamplerFlags newVal) override;
  // legacy/channel_resampler_arrays.h.
  STDMETHOD(GetNextChannelArrays)(LONG* lItemCount, SAFEARRAY** Analog, SAFEARRAY** Event) override;
  STDMETHOD(GetNextTransposedArrays)(LONG* lItemCount, SAFEARRAY** Analog, SAFEARRAY** Event) override;

 private:
  static constexpr size_t kMaxGroups = 1000;

  // Where a list element's values go: the event columns or the analog ones,
  // and which.
  struct ColumnOf {
    bool event = false;
    LONG column = 0;
  };

  // A property's value under the lock; E_POINTER for a null out pointer.
  template <class T>
  HRESULT Get(const T& field, T* out) {
    if (out == nullptr) return E_POINTER;
    ObjectLock lock(this);
    *out = field;
    return S_OK;
  }
  template <class T>
  HRESULT Put(T* field, T value) {
    ObjectLock lock(this);
    *field = value;
    return S_OK;
  }

  HRESULT StartChecked(SAFEARRAY* list);
  // One buffer request in a shape of its own: the out pointers checked
  // (E_POINTER) and cleared, then under the lock the next frames
  // (NextFrames) handed to shape(frames, first, second), or to
  // shape(frames, first) for a request of one result (second null).
  struct Frames;
  template <class Shape>
  HRESULT Reshaped(LONG* count, SAFEARRAY** first, SAFEARRAY** second, Shape shape);
  // The next frames as GetNextMuxDataBuffer gives them; the out pointers
  // valid and cleared.
  HRESULT NextFrames(LONG* count, SAFEARRAY** analog, SAFEARRAY** events);
  // Adds the analog and event columns of all groups to *analog and *events.
  void CountColumns(LONG* analog, LONG* events) const;

  double startTime_;
  double endTime_;
  double xStep_;
  double invalidSampleValue_;
  zelRecordingResamplerFlags flags_ = RRF_None;
  // The group resamplers in table order (the first that met each group
  // first).
  std::vector<std::unique_ptr<CGroupResampler>> groups_;
  std::vector<ColumnOf> columns_;  // per list element
  int64_t frameTotal_ = 0;
  int64_t delivered_ = 0;
};

}  // namespace sorv::legacy
