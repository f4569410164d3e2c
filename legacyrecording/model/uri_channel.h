// Channel infos of the legacy object model: a channel's 17 names (0 the
// channel's, 1 to 16 its event bits'), vertical unit, event flag and
// vertical norm sets, and the group's collection of them.
#pragma once

#include "model/uri_norms.h"

namespace sorv::legacy {

class CURIChannelGroup;
class CURIChannelInfos;

// Names a channel keeps: 0 the channel, 1 to 16 the event bits.
inline constexpr int kChannelNames = 17;

class CURIChannelInfo : public CComObjectRootEx<CComMultiThreadModel>,
                        public CURIChild,
                        public LegacyDispatch<IChannelInfo>,
                        public URI_ISupportErrorInfoImpl<IChannelInfo> {
 public:
  // group: the owning group (references count on it).
  explicit CURIChannelInfo(CURIChannelGroup* group) noexcept;
  ~CURIChannelInfo() override;

  BEGIN_COM_MAP(CURIChannelInfo)
  COM_INTERFACE_ENTRY(IChannelInfo)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void SetIndex(LONG index) noexcept { index_ = index; }
  LONG Index() const noexcept { return index_; }
  CURIChannelGroup* Group() const noexcept { return group_; }
  // Whether the event flag is set. Under the object lock.
  bool IsEventChannel();

  // The vertical norm set collection, made empty on first use (under the
  // object lock). Never null.
  CURIVNorms* VNormCollection();
  // Appends a vertical norm set (made on the VNorms collection), setting
  // its index.
  virtual void AddVNorm(CURIVNorm* vnorm);
  // Makes a vertical norm set and appends it with AddVNorm.
  virtual void CreateVNorm(double y0, double yStep, double startTime);
  // Name n = text (0 <= n < kChannelNames); for n = 0 also the unit = units;
  // the event flag = eventFlag. Under the object lock.
  void SetName(const OLECHAR* text, const OLECHAR* units, LONG eventFlag, int n);

  // IChannelInfo. Name: BitNumber converted to a 32-bit integer; outside 0
  // to 16, or not convertible, error 10300 ("Bitnumber out of range").
  STDMETHOD(get_Name)(VARIANT BitNumber, BSTR* pVal) override;
  STDMETHOD(get_Parent)(IChannelInfos** pVal) override;
  STDMETHOD(get_EventChannel)(VARIANT_BOOL* pVal) override;
  // 0 for every event kind.
  STDMETHOD(get_SystemEventMask)(zelSystemEvent SysEvent, SHORT* pVal) override;
  // The format loads the vertical norm sets first (LoadVNormsFirst).
  STDMETHOD(get_VNorms)(IVNorms** pVal) override;
  STDMETHOD(get_YUnits)(BSTR* pVal) override;
  // Forwarded to the exports GetSampleAtTime and GetValueAtTime.
  STDMETHOD(GetSampleAtTime)(DOUBLE Time, SHORT* Value) override;
  STDMETHOD(GetValueAtTime)(DOUBLE Time, DOUBLE* Value) override;
  STDMETHOD(get_ChannelGroup)(IChannelGroup** pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;

 protected:
  // What the format does before VNorms answers; S_OK here.
  virtual HRESULT LoadVNormsFirst() { return S_OK; }
  // Deletes the VNorms collection (the next VNormCollection makes a new
  // one). Only while no client holds its objects.
  void DeleteVNorms();

 private:
  CURIChannelGroup* group_;
  Bstr names_[kChannelNames];
  Bstr units_;
  LONG eventFlag_ = 0;
  LONG index_ = -1;
  CURIVNorms* vnorms_ = nullptr;  // owned; under the object lock
};

class ATL_NO_VTABLE CURIChannelInfos
    : public CURICollection<IChannelInfos, CURIChannelInfo, IChannelInfo, IChannelGroup> {
 public:
  explicit CURIChannelInfos(IUnknown* group) noexcept : CURICollection(group) {}

  BEGIN_COM_MAP(CURIChannelInfos)
  COM_INTERFACE_ENTRY(IChannelInfos)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The channel at the 1-based index, or null.
  CURIChannelInfo* FindOwnChannelInfo(LONG index) { return At(index); }
};

}  // namespace sorv::legacy
