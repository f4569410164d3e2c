// Norm sets of the legacy object model: horizontal norm sets (a run of
// evenly spaced samples of a channel group) and vertical norm sets (the
// scaling of a channel from a time on), with their collections and their
// time searches.
//
// A norm set's values are set when it is made and never change; its index
// is set when it is appended. Reading them takes no lock.
#pragma once

#include "model/uri_collection.h"

namespace sorv::legacy {

class CURIHNorm : public CComObjectRootEx<CComMultiThreadModel>,
                  public CURIChild,
                  public LegacyDispatch<IHNorm>,
                  public URI_ISupportErrorInfoImpl<IHNorm> {
 public:
  // group: the owning group (references count on it); collection: its
  // HNorms, which Parent answers.
  CURIHNorm(IUnknown* group, IUnknown* collection, double startTime, double xStep, LONG length) noexcept
      : CURIChild(group), collection_(collection), startTime_(startTime), xStep_(xStep), length_(length) {}

  BEGIN_COM_MAP(CURIHNorm)
  COM_INTERFACE_ENTRY(IHNorm)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void SetIndex(LONG index) noexcept { index_ = index; }
  double StartTime() const noexcept { return startTime_; }
  double XStep() const noexcept { return xStep_; }
  LONG Length() const noexcept { return length_; }
  LONG Index() const noexcept { return index_; }
  // StartTime + XStep x (Length - 1): the time of the last sample.
  double EndTime() const noexcept { return startTime_ + xStep_ * (length_ - 1.0); }

  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_Parent)(IHNorms** pVal) override;
  STDMETHOD(get_Length)(LONG* pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  STDMETHOD(get_XStep)(DOUBLE* pVal) override;
  STDMETHOD(get_Duration)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;

 private:
  IUnknown* collection_;
  const double startTime_;
  const double xStep_;
  const LONG length_;
  LONG index_ = 0;
};

class ATL_NO_VTABLE CURIHNorms : public CURICollection<IHNorms, CURIHNorm, IHNorm, IChannelGroup> {
 public:
  explicit CURIHNorms(IUnknown* group) noexcept : CURICollection(group) {}

  BEGIN_COM_MAP(CURIHNorms)
  COM_INTERFACE_ENTRY(IHNorms)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The first norm set whose EndTime is at or after dTime; none: null.
  CURIHNorm* FirstEndingAfter(double dTime);
  // The last norm set whose StartTime is at or before dTime; none: null.
  CURIHNorm* LastStartingBefore(double dTime);

  // As above, S_OK with null when there is none.
  STDMETHOD(GetFirstEndingAfter)(DOUBLE dTime, IHNorm** pVal) override;
  STDMETHOD(GetLastStartingBefore)(DOUBLE dTime, IHNorm** pVal) override;
};

class CURIVNorms;

class CURIVNorm : public CComObjectRootEx<CComMultiThreadModel>,
                  public CURIChild,
                  public LegacyDispatch<IVNorm>,
                  public URI_ISupportErrorInfoImpl<IVNorm> {
 public:
  // channel: the owning channel info; collection: its VNorms.
  CURIVNorm(IUnknown* channel, CURIVNorms* collection, double y0, double yStep, double startTime) noexcept
      : CURIChild(channel), collection_(collection), y0_(y0), yStep_(yStep), startTime_(startTime) {}

  BEGIN_COM_MAP(CURIVNorm)
  COM_INTERFACE_ENTRY(IVNorm)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void SetIndex(LONG index) noexcept { index_ = index; }
  double Y0() const noexcept { return y0_; }
  double YStep() const noexcept { return yStep_; }
  double StartTime() const noexcept { return startTime_; }
  LONG Index() const noexcept { return index_; }
  // The StartTime of the next set of the channel, or for the last the
  // channel group's EndTime + 5.0 (its failure is returned, EndTime 5.0).
  HRESULT EndTime(double* endTime);

  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_Parent)(IVNorms** pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  STDMETHOD(get_Y0)(DOUBLE* pVal) override;
  STDMETHOD(get_YStep)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;

 private:
  CURIVNorms* collection_;
  const double y0_;
  const double yStep_;
  const double startTime_;
  LONG index_ = 0;
};

class ATL_NO_VTABLE CURIVNorms : public CURICollection<IVNorms, CURIVNorm, IVNorm, IChannelInfo> {
 public:
  explicit CURIVNorms(IUnknown* channel) noexcept : CURICollection(channel) {}

  BEGIN_COM_MAP(CURIVNorms)
  COM_INTERFACE_ENTRY(IVNorms)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The first set whose EndTime lies after dTime, else the last; null when
  // the collection is empty.
  CURIVNorm* FromTime(double dTime);
  // EndTime of the last set: the channel group's EndTime + 5.0.
  HRESULT LastEndTime(double* endTime);

  STDMETHOD(GetFromTime)(DOUBLE dTime, IVNorm** pVal) override;
};

}  // namespace sorv::legacy
