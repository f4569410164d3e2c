// SZRFRecording: a stored SZRF recording, the object LoadRecording hands a
// client as IRecording (with IExperiment and IMarkerCollections).
//
// Open takes the container's root storage (read/write, else read-only: the
// recording is read-only exactly when only that worked), its "System"
// storage and "RecordingInfo.xml", and sets file name, comment, title and
// UTC start. Mainframes and recorders are built on the first Recorders (and
// Groups, Channels, Comment) under the recording's object lock, and
// published when complete: a second thread waits for the build and then sees
// the whole model. The start and end event marks are added once, on the
// first request for the event marks after that.
//
// A recording that a client only reads is not changed on disk: what the
// file would get at release (file times, voice and video marks) is written
// only after a client changed something, never to a read-only recording.
//
// Locks: SZRFBaseRecording's (object lock, storage lock, data lock).
#pragma once

#include <atomic>
#include <cstdint>

#include "szrfloader/szrf_base_recording.h"
#include "szrfloader/szrf_records.h"

namespace sorv::szrf {

// The file time of a recording start (UTC year, day of the year from 1,
// seconds of the day), or false when the day lies outside the year or the
// seconds outside 0 .. 86400: the file times then stay as they are.
bool RecordingStartToFileTime(int year, int dayOfYear, double seconds, FILETIME* time);

// Whether path names a regular file (not a folder, FIFO or device, whose
// opens could block or mean nothing as a container). Symbolic links are
// followed; '\' separates folders as in every path the platform takes.
bool IsRegularFile(const OLECHAR* path);
// Whether path names something that exists and is not a regular file: a
// path that names nothing is left to the open, whose failure says so.
bool NamesOtherThanFile(const OLECHAR* path);

// The comment of a "System" storage: property 6 (PIDSI_COMMENTS) of its
// summary information property set ("\005SummaryInformation"), an 8-bit
// string in the thread's code page. Null when anything is missing or does
// not fit its stream.
ATL::Bstr ReadSummaryComment(IZSSStorage* system);
// The same from the bytes of the property set stream (at most `bytes`).
ATL::Bstr ReadSummaryCommentFromBytes(std::span<const uint8_t> bytes);

class ATL_NO_VTABLE SZRFRecording : public SZRFBaseRecording, public model::RecordingDispatch<IExperiment> {
 public:
  BEGIN_COM_MAP(SZRFRecording)
  COM_INTERFACE_ENTRY(IExperiment)
  COM_INTERFACE_ENTRY_CHAIN(SZRFBaseRecording)
  END_COM_MAP()

  SZRFRecording() = default;
  // Deletes the container (all parts) when DeleteOnRelease was asked.
  ~SZRFRecording() override;

  HRESULT FinalConstruct() { return model::DataRecordingBase::FinalConstruct(); }
  // Writes what the client changed while the storages are open, then lets
  // the storages and the collections go.
  void FinalRelease();

  // Called once by the loader on a new object. S_OK (or the parser's
  // non-negative result); the failure of creating ZSSFiles (no error info);
  // 0x81016005 (with error info) for a folder, FIFO or device; the
  // read-only open's failure (with error info: 0x81016002 for a path that
  // names nothing); 0x81048000 (with error info) without "System".
  HRESULT Open(const OLECHAR* path);

  HRESULT GetSystemStorage(IZSSStorage** storage) override;
  // Half the container's bytes (all its parts), as found at the open.
  int64_t MaxItemSamples() override { return maxItemSamples_; }

  // Mainframes and recorders (the framework runs it once, under the object
  // lock).
  void BuildRecorders() override;
  // The event marks; once the recorders are built, the first call adds the
  // recording's start and end marks.
  model::DataEventMarksBase* GetEventMarks() override;

  // IExperiment. E_POINTER for null out pointers of ReadOnly and CanSave;
  // GetStorages skips null ones.
  STDMETHOD(get_ReadOnly)(VARIANT_BOOL* pVal) override;
  STDMETHOD(get_CanSave)(VARIANT_BOOL* pVal) override;
  STDMETHOD(GetStorages)(IUnknown** pRootStorage, IUnknown** pSystemStorage) override;

 protected:
  // Loads one mainframe: its recorders, triggers and time marks, then every
  // recorder's catalogue and the removal of channels without data.
  HRESULT LoadMainframe(IXMLDOMNode* mainframe, LONG index, IZSSStorage* storage);
  // Whether "RecordingInfo.xml" lists the recorder of a "MainframeInfo.xml"
  // element; *group its group name.
  bool FindRecorderNode(IXMLDOMNode* recorder, const OLECHAR* mainframeName, ATL::Bstr& group);
  // The records of "TriggerInfo" go to every recorder of mainframe m.
  void ReadTriggerInfo(LONG m, IZSSStream* stream);
  // The records of "Timemarks" become events, bookmarks and range notices.
  void ReadMarkers(LONG m, IZSSStream* stream);

 private:
  void ReadRecordingStart();
  void AddStartAndEndMarks();
  void SetFileTimes(IStorage* root);

  // Set by Open, read by the build (under the object lock).
  ATL::ComPtr<IXMLDOMDocument> recordingInfo_;
  int64_t maxItemSamples_ = INT64_MAX;  // set by Open
  std::atomic<bool> recordersBuilt_{false};
  bool marksStarted_ = false;  // under the object lock
  std::atomic<bool> marksDone_{false};
};

typedef ATL::CComObject<SZRFRecording> SZRFRecordingObject;

}  // namespace sorv::szrf
