// The recording of the legacy object model: its names, start time, channel
// groups and the collections that hang off Collection (marks, physical
// channels). The only object of the model with an ordinary reference
// count: every other object counts on it, and it deletes them all when its
// count reaches 0.
//
// Lock: the object lock guards the names, the start and the making of the
// collections on first use; it is never held while another object is
// called.
#pragma once

#include "model/uri_group.h"
#include "model/uri_marks.h"
#include "model/uri_physical.h"

namespace sorv::legacy {

class CURIRecording : public CComObjectRootEx<CComMultiThreadModel>,
                      public CMemoryRelease,
                      public LegacyDispatch<IRecording>,
                      public URI_ISupportErrorInfoImpl<IRecording> {
 public:
  CURIRecording();
  ~CURIRecording() override;

  BEGIN_COM_MAP(CURIRecording)
  COM_INTERFACE_ENTRY(IRecording)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  IRecording* Interface() noexcept { return this; }
  CURIChannelGroups* ChannelGroupCollection() const noexcept { return groups_; }

  // ---- For the format classes ----
  // Appends a group (taken over); its index becomes the new count.
  void AddChannelGroup(CURIChannelGroup* group);
  // Insert a mark, making its collection on first use.
  void AddTriggerInfo(double time, LONG source, const OLECHAR* name, CURIChannelInfo* channel);
  void AddMarker(double time);
  void AddBookmark(double time, const OLECHAR* text);
  // The trigger-info collection, made on first use.
  CURITriggerInfos* TriggerCollection();
  // Sets the physical channels (taken over; replaces none).
  void SetPhysicalChannels(CURIPhysicalChannels* channels);
  CURIPhysicalChannels* PhysicalChannels();
  // Replaces the five strings (null leaves an empty string).
  void SetNames(const OLECHAR* title, const OLECHAR* location, const OLECHAR* extension, const OLECHAR* comment,
                const OLECHAR* xUnits);
  // Replaces the horizontal unit string.
  void SetXUnits(const OLECHAR* xUnits);
  // The start from a UTC triple, normalised through the local-time
  // conversions when they are bound (a triple they refuse is kept as it is).
  void SetStartTime(LONG year, LONG yearDay, double seconds);
  // The start from a local triple, converted to UTC when the export is bound
  // (a triple it refuses is kept as it is).
  void SetLocalStartTime(LONG year, LONG yearDay, double seconds);
  // The stored start.
  void StartTriple(LONG* year, LONG* yearDay, double* seconds);

  // ---- IRecording ----
  STDMETHOD(get_Title)(BSTR* pVal) override;
  STDMETHOD(put_Title)(BSTR newVal) override;
  STDMETHOD(get_Parent)(IDispatch** pVal) override;
  STDMETHOD(get_Location)(BSTR* pVal) override;
  STDMETHOD(get_Extension)(BSTR* pVal) override;
  STDMETHOD(get_ChannelGroups)(IChannelGroups** pVal) override;
  STDMETHOD(get_WriteProtect)(VARIANT_BOOL* pVal) override;
  STDMETHOD(put_WriteProtect)(VARIANT_BOOL newVal) override;
  // The export's estimate of the whole recording when it is bound, else 0.
  STDMETHOD(get_TotalSize)(LONG* pVal) override;
  STDMETHOD(get_XUnits)(BSTR* pVal) override;
  STDMETHOD(get_UTCYear)(SHORT* pVal) override;
  STDMETHOD(put_UTCYear)(SHORT newVal) override;
  STDMETHOD(get_UTCYearDay)(SHORT* pVal) override;
  STDMETHOD(put_UTCYearDay)(SHORT newVal) override;
  STDMETHOD(get_UTCTimeOfDay)(DOUBLE* pVal) override;
  STDMETHOD(put_UTCTimeOfDay)(DOUBLE newVal) override;
  STDMETHOD(get_Acquiring)(VARIANT_BOOL* pVal) override;
  STDMETHOD(get_CanBeReviewed)(VARIANT_BOOL* pVal) override;
  // The smallest start and largest end of the groups (1e200 and -1e200
  // without groups).
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override;
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override;
  STDMETHOD(get_Duration)(DOUBLE* pVal) override;
  STDMETHOD(get_TimePerDivisionHint)(DOUBLE* pVal) override;
  // RecordingTimeToDATE of the start, UTC or local.
  STDMETHOD(get_UTCDate)(DATE* pVal) override;
  STDMETHOD(get_LocalDate)(DATE* pVal) override;
  // The comment, under the object lock (put replaces it in memory).
  STDMETHOD(get_Comment)(BSTR* pVal) override;
  STDMETHOD(put_Comment)(BSTR newVal) override;
  STDMETHOD(get_Collection)(zelRecordingCollection rcType, IUnknown** pVal) override;
  STDMETHOD(Remove)() override;

 protected:
  // Releases the collections (groups, triggers, markers, bookmarks,
  // physical channels, in that order). Once; the destructor calls it too.
  void ReleaseCollections() noexcept;
  // The stored comment replaced by text (under the object lock).
  void SetComment(const OLECHAR* text);

 private:
  HRESULT Date(bool local, DATE* date);
  // Start (first) or end of all groups.
  HRESULT Edge(bool first, double* time);

  Bstr title_, comment_, xUnits_, location_, extension_;  // under the object lock
  LONG startYear_ = 1999;
  LONG startDay_ = 1;
  double startSeconds_ = 0.0;
  CURIChannelGroups* groups_ = nullptr;
  CURITriggerInfos* triggers_ = nullptr;      // made on first use, under the object lock
  CURIMarkers* markers_ = nullptr;            // made on first use, under the object lock
  CURIBookmarks* bookmarks_ = nullptr;        // made on first use, under the object lock
  CURIPhysicalChannels* physical_ = nullptr;  // set by the format
};

}  // namespace sorv::legacy
