// Channel groups of the legacy object model: channels that share one time
// base (the group's horizontal norm sets), and the recording's collection of
// them. The format supplies the samples (GetMuxData) and loads the norm
// sets and channels when they are first asked for.
#pragma once

#include <vector>

#include "model/uri_channel.h"

namespace sorv::legacy {

class CURIRecording;

class CURIChannelGroup : public CComObjectRootEx<CComMultiThreadModel>,
                         public CURIChild,
                         public LegacyDispatch<IChannelGroup>,
                         public URI_ISupportErrorInfoImpl<IChannelGroup> {
 public:
  // recording: the owner (references count on it).
  explicit CURIChannelGroup(CURIRecording* recording);
  ~CURIChannelGroup() override;

  BEGIN_COM_MAP(CURIChannelGroup)
  COM_INTERFACE_ENTRY(IChannelGroup)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void SetIndex(LONG index) noexcept { index_ = index; }
  LONG Index() const noexcept { return index_; }
  CURIRecording* Recording() const noexcept { return recording_; }
  IChannelGroup* Interface() noexcept { return this; }

  // The HNorms collection, made with the group (so that a load filling it
  // under a loading lock never needs the group's object lock).
  CURIHNorms* HNormCollection() const noexcept { return hnorms_; }
  // The ChannelInfos collection, made with the group.
  CURIChannelInfos* ChannelInfoCollection() const noexcept { return channels_; }
  // Makes a horizontal norm set and appends it (AddHNorm).
  void CreateHNorm(double startTime, double xStep, LONG length);
  void AddHNorm(CURIHNorm* hnorm);
  // Appends a channel (taken over) and sets its index.
  void AddChannelInfo(CURIChannelInfo* channel);

  // The frame positions (1-based indices in this group) of the channels of
  // list, a one-index array of IChannelInfo of this group. E_INVALIDARG for
  // a list of another shape or element type, or an element without
  // IChannelInfo (ChannelListItems); E_FAIL when an element is null, has no
  // positive index or belongs to another group.
  HRESULT MapChannelPositions(SAFEARRAY* list, std::vector<LONG>* positions);

  // IChannelGroup. HNorms and ChannelInfos: the format loads first.
  STDMETHOD(get_Parent)(IChannelGroups** pVal) override;
  STDMETHOD(get_HNorms)(IHNorms** pVal) override;
  STDMETHOD(get_ChannelInfos)(IChannelInfos** pVal) override;
  // S_OK, the factor unchanged; the format replaces it.
  STDMETHOD(GetBestReductionFactor)(LONG HNormIndex, LONG* ReductionFactor) override;
  // The first norm set's StartTime / the last one's EndTime; without norm
  // sets 0.0 and error 10202.
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  STDMETHOD(get_Duration)(DOUBLE* pVal) override;
  // E_NOTIMPL; the format supplies it.
  STDMETHOD(GetMuxData)
  (SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction, SAFEARRAY** Result) override;
  // Forwarded to the exports GetScaledMuxData, GetResampledMuxData and
  // GetDisplayData with this group.
  STDMETHOD(GetScaledMuxData)
  (SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction, SAFEARRAY** Result) override;
  STDMETHOD(GetResampledMuxData)
  (SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Resample, SAFEARRAY** Result) override;
  STDMETHOD(GetDisplayData)
  (IChannelInfo* ChInfo, DOUBLE StartTime, DOUBLE EndTime, LONG Count, SAFEARRAY** Result) override;
  STDMETHOD(get_Recording)(IRecording** pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;

 protected:
  // What the format does before HNorms and ChannelInfos answer; S_OK here.
  virtual HRESULT LoadHNormsFirst() { return S_OK; }
  virtual HRESULT LoadChannelsFirst() { return S_OK; }

 private:
  // The norm set at the first or last position (first: true), for the
  // group's start and end.
  HRESULT EdgeTime(bool first, double* time);

  CURIRecording* recording_;
  CURIChannelInfos* channels_ = nullptr;  // owned
  CURIHNorms* hnorms_ = nullptr;          // owned; made with the group
  LONG index_ = 0;
};

class ATL_NO_VTABLE CURIChannelGroups
    : public CURICollection<IChannelGroups, CURIChannelGroup, IChannelGroup, IRecording> {
 public:
  explicit CURIChannelGroups(IUnknown* recording) noexcept : CURICollection(recording) {}

  BEGIN_COM_MAP(CURIChannelGroups)
  COM_INTERFACE_ENTRY(IChannelGroups)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
};

}  // namespace sorv::legacy
