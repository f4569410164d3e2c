// SZRFBaseRecording: the recording base that the stored SZRF recording and
// the live one share. It holds the container storages, the mainframes and
// timebases, and turns the recording's descriptive data into the framework's
// objects: the UTC data of mainframes, the recording values of "InfoData",
// and the recording events, bookmarks and range notices of "Timemarks"
// records. It answers IMarkerCollections.
//
// Locks, outer first: the recording's object lock (the framework's lazy
// builds: BuildRecorders, BuildValues, and the derived recording's one-time
// marks); then storageLock_ (the storage references and their lazy opens,
// which call only into the storage server); then dataLock_ (mainframes and
// timebases), a leaf. Every lock here is recursive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "model/recording.h"
#include "platform/msxml.h"
#include "platform/sync.h"
#include "szrfloader/szrf_mainframe.h"

namespace sorv::szrf {

// The string resources of the time-mark texts and of the clock names.
inline constexpr UINT kTextChannel = 1611;  // "Channel: %s"
inline constexpr UINT kTextSyncLost = 1613;
inline constexpr UINT kTextSyncRecovered = 1614;
inline constexpr UINT kTextPaused = 1615;
inline constexpr UINT kTextSuspended = 1616;

// What a 32-bit channel reference of an event value or trigger names.
struct ChannelReference {
  LONG recorder = 0;       // recorder number within the mainframe (0: the reader's own, for triggers)
  LONGLONG channel = 0;    // channel index, or channel + bit x 65536
};
// Decodes a reference: the high 16 bits name the recorder; the low 16 bits
// name the channel, or, when they exceed max(256, recorderChannels), a
// channel in their low byte and a bit in their high byte.
ChannelReference DecodeChannelReference(uint32_t value, LONG recorderChannels);

// The group of a value's "FullVariable": the text between its first "." (at
// a position above 0) and the second "."; the whole text otherwise.
std::u16string ShortenGroupName(std::u16string_view fullVariable);

// The name of a clock source value of sync events (kinds 100, 101).
UINT ClockNameResource(LONG value);

class SZRFMainframeSaveInfo;

class ATL_NO_VTABLE SZRFBaseRecording : public model::DataRecordingBase,
                                        public model::RecordingDispatch<IMarkerCollections>,
                                        public model::RecordingDispatch<ISupportSave> {
 public:
  BEGIN_COM_MAP(SZRFBaseRecording)
  COM_INTERFACE_ENTRY(IMarkerCollections)
  COM_INTERFACE_ENTRY(ISupportSave)
  COM_INTERFACE_ENTRY_CHAIN(model::DataRecordingBase)
  END_COM_MAP()

  SZRFBaseRecording();
  ~SZRFBaseRecording() override;

  // ---- Storages (filled by the derived recording) ----------------------------

  // The "System" storage, opened on first use and kept (under storageLock_);
  // S_OK and a new reference, or a failure and null.
  virtual HRESULT GetSystemStorage(IZSSStorage** storage) = 0;
  // The root storage with a new reference; null before the open.
  ATL::ComPtr<IZSSStorage> RootStorage();
  bool IsReadOnly() const;
  // IExperiment's answers, shared by the stored and the live recording:
  // ReadOnly (or, with canSave, CanSave) from the read-only flag
  // (E_POINTER for null); the held root and system storages as IUnknown
  // (null out pointers are skipped, missing storages give null).
  HRESULT AnswerReadOnly(VARIANT_BOOL* pVal, bool canSave);
  HRESULT AnswerStorages(IUnknown** root, IUnknown** system);
  // How the recording opens storages it may change: read/write, or
  // read-only in a read-only recording.
  zssFlags StorageOpenFlags() const;
  // Whether a client changed the recording so that it must be written at
  // release (a mark, a save). Nothing sets it yet; writes at release wait for
  // it, so that a recording that is only read stays as it is on disk.
  bool HasChanges() const;
  void MarkChanged();
  // The most samples one segment or sweep can hold in this recording's
  // files (every sample takes at least 2 bytes): index records that claim
  // more are cut to it, so that no count the file states reaches beyond the
  // bytes it has. Without a known file size, no limit.
  virtual int64_t MaxItemSamples() { return INT64_MAX; }

  // ---- Mainframes and timebases ------------------------------------------------

  // Takes over a mainframe; returns it (owned by the recording).
  SZRFMainframeBase* AddMainframe(std::unique_ptr<SZRFMainframeBase> mainframe);
  // The name of the last mainframe with index m (null when none).
  ATL::Bstr MainframeName(LONG m);
  // The first timebase of mainframe m named name (case-sensitive); null.
  SZRFTimebase* FindTimebase(LONG mainframe, std::u16string_view name);
  SZRFTimebase* AddTimebase(std::unique_ptr<SZRFTimebase> timebase);

  // ---- Mainframe time data (elements of "RecordingInfo.xml") ------------------

  // The text of the child "NetworkName"; null when absent.
  static ATL::Bstr ReadNetworkName(IXMLDOMNode* mainframe);
  // Seconds := unset. Unless ownValues, a non-zero child "Role" takes all
  // three from the recording's UTC start. Otherwise "UTCYear", then (only
  // when read) "UTCDay", then "UTCTime"; missing ones keep the caller's.
  void ReadMainframeUTCTime(IXMLDOMNode* element, SHORT* year, SHORT* day, double* seconds, bool ownValues);
  // 0, 0, 0.0, then the first "Mainframe" below element in own-values mode.
  void ReadMainframeNode(IXMLDOMNode* element, SHORT* year, SHORT* day, double* seconds);
  // Both 0; when "Role" is 2, "SlaveDelay" and "CorrectionToMaster".
  static void ReadSlaveDelay(IXMLDOMNode* mainframe, double* slaveDelay, int* correction);
  // At least one "Role" below element, and every one 2.
  static bool AllRolesAreSlave(IXMLDOMNode* element);
  // Whether the recording information lists a recorder with this serial
  // number (and, when given, mainframe and physical name; an empty text in
  // the list matches any). On a match *group is the "GroupName" of its
  // parent, or null for an address-like name (exactly three dots). A
  // document without "Recorder" elements matches everything (group null).
  // Without a match by all three, the serial number alone is tried.
  static bool FindRecorderElement(IXMLDOMDocument* document, const OLECHAR* serial, const OLECHAR* mainframe,
                                  const OLECHAR* physical, ATL::Bstr& group);

  // ---- Values and events ---------------------------------------------------------

  // Reads "InfoData": with a system storage, opens it (0x10001) and parses
  // its stream "InfoData.data" into *document (S_OK, null when it does not
  // parse); 0x81016002 with error info when the storage is missing.
  HRESULT LoadXmlFromStorage(const OLECHAR* name, IXMLDOMDocument** document);
  // Every "data" element below the document element becomes a value.
  void ParseDataValues(IXMLDOMDocument* document);
  // One "Timemarks" record of mainframe m (kind table in
  // docs/szrf-format.md); always ends with NotifyRangeChanged(r, r).
  void AddRecordingEvent(LONG m, double time, double rangeTime, LONG kind, const VARIANT& value);
  // The record's mark only, unannounced (for a caller that announces after
  // leaving its lock).
  void AddRecordingEventMark(LONG m, double time, LONG kind, const VARIANT& value);
  // The marks of every kind with sample texts, for documentation screen
  // shots (host switch "/ManualScreenShots").
  void AddSampleEventMarks();

  // ---- Framework overrides ---------------------------------------------------------

  void BuildValues() override;
  // The text of "System"/"PreferredDisplayLayout"/"PreferredDisplayLayout.xml"
  // (a leading byte-order mark dropped); null when there is none.
  HRESULT GetPreferredDisplayLayoutText(BSTR* text) override;

  // IMarkerCollections: voice (16) and video (64) marks; null otherwise.
  STDMETHOD(GetCollection)(TimeMarkType MarkType, ITimeMarks** Result) override;

  // ---- Saving (szrf_save.cpp) ------------------------------------------------------

  // ISupportSave: Initialize counts the bytes a save would process (reported
  // as SaveStatusValue_ToProcess) and writes nothing; Save writes the new file
  // named by the request and reports the bytes processed. The file is written
  // under a temporary name beside the target and renamed when complete; a
  // failed or aborted save removes it. A Storage argument that answers
  // IZSSStorage is written into instead (the caller's: flushed, never
  // removed or renamed).
  STDMETHOD(Save)(ISaveRecording* SaveRecording, IUnknown* Storage, ISaveRecordingCallback* Callback) override;
  STDMETHOD(Initialize)(ISaveRecording* SaveRecording, ISaveRecordingCallback* Callback) override;

  // The save walk; target is the new root storage, or null when counting.
  // A failure stops the walk and is returned.
  HRESULT SaveParts(ISaveRecording* request, ISaveRecordingCallback* callback, IZSSStorage* target);
  // Copies "System" into the target (or counts it).
  virtual HRESULT SaveSystemStorage(ISaveRecording* request, ISaveRecordingCallback* callback, IZSSStorage* target);
  // Every mainframe's step (SZRFMainframeBase::CopyAdministration), in
  // order, after the recorders were built; stops at the first failure.
  HRESULT SaveMainframes(ISaveRecording* request, ISaveRecordingCallback* callback, IZSSStorage* target);
  // The recorders of mainframe m, each into the mainframe's target.
  HRESULT SaveRecorders(LONG m, ISaveRecording* request, ISaveRecordingCallback* callback,
                        SZRFMainframeSaveInfo* info);

  // Whether time t (with the mainframe's offset) lies in a part of mainframe
  // m that the request saves: a time area that holds it, or a sweep of one
  // of its recorders. Segments of a kind the request's data type leaves out
  // select nothing.
  bool IsTimeSelected(LONG m, ISaveRecording* request, double t);
  // Whether t lies in sweep n (trigger time tt unless NaN) of a recorder of
  // mainframe m.
  bool IsTimeInSavedSweep(LONG m, LONG n, double tt, double t);
  // The mainframes, in order (owned by the recording).
  std::vector<SZRFMainframeBase*> Mainframes();

  // ---- Voice and video marks (szrf_voice_video.cpp) ----------------------------

  // ".VoiceVideo": opened when it exists (also in a live recording, so that
  // its marks show and new ones join it), made when create is set and the
  // recording is writable; kept (under the storage lock) until
  // ReleaseStorages. StorageError_NotFound when there is none.
  virtual HRESULT GetVoiceVideoStorage(bool create, IZSSStorage** storage);
  // Reads the marks from the description once (also when the marks are
  // first asked for, made, written or saved). Only reads.
  void LoadVoiceVideo();
  // New marks (after the marks are loaded) with the first unused stream
  // number; the stream is made on the first write. E_ACCESSDENIED in a
  // read-only recording; *mark null when there is no ".VoiceVideo".
  HRESULT CreateVoiceMark(double time, model::DataVoiceMarkBase** mark) override;
  HRESULT CreateVideoMark(double time, model::DataVideoMarkBase** mark) override;
  model::DataVoiceMarksBase* GetVoiceMarks() override;
  model::DataVideoMarksBase* GetVideoMarks() override;
  // A mark changed: the description is written again (not while loading).
  void NotifyMarksChanged() override;
  // Copies the marks into the ".VoiceVideo" storage of targetRoot (made
  // only when there are marks): every mark's stream that exists, then the
  // description. Without a target, only reports the bytes to copy to
  // callback (SaveStatusValue_ToProcess). Stops with S_OK when save reports
  // itself aborted; the first failure otherwise. The source is not changed.
  HRESULT SaveVoiceVideo(ISaveRecording* save, ISaveRecordingCallback* callback, IZSSStorage* targetRoot);

 protected:
  // The final step of a release: writes what the client changed (voice and
  // video marks) while the storages are still open, then releases the
  // collections. The derived recording calls it before letting its storages
  // go.
  void ReleaseRecording();
  // Writes the description of the marks again when a mark was made,
  // changed or deleted since the last write (never in a read-only recording
  // or before the marks were loaded).
  virtual void FlushVoiceVideo();
  HRESULT WriteVoiceVideo();

  // Deletes the recording's file (ZSSFiles' DeleteStorage, else the file
  // system's; a failure of that is asserted): the last step of a release
  // after DeleteOnRelease.
  void DeleteRecordingFile();
  void SetRootStorage(IZSSStorage* root, bool readOnly);
  // The held system storage (no new open); null when none.
  ATL::ComPtr<IZSSStorage> HeldSystemStorage();
  void SetSystemStorage(IZSSStorage* storage);
  // Releases root, system and voice/video storages.
  void ReleaseStorages();
  CRITICAL_SECTION& StorageLock() { return storageLock_; }

 private:
  void ParseDataValue(IXMLDOMNode* element);
  // The text of an event for kind, or nothing when the value does not fit.
  bool EventText(LONG m, LONG kind, const VARIANT& value, EventMarkType* type, std::u16string* text);
  std::u16string ChannelName(LONG m, uint32_t reference);
  // The description's text; clearChanged clears the marks' changed flags.
  std::u16string VoiceVideoDescription(bool clearChanged);
  // Whether a voice or video mark uses the stream name.
  bool StreamNameTaken(const std::u16string& name);
  // A new mark's stream name: prefix and the first number that no voice or
  // video mark and no element of storage uses.
  std::u16string UnusedStreamName(const char16_t* prefix, IZSSStorage* storage);
  template <class Mark, class Base>
  HRESULT CreateMark(double time, const OLECHAR* name, model::DataTimeMarksBase* marks, Base** mark);

  mutable CRITICAL_SECTION storageLock_;
  ATL::ComPtr<IZSSStorage> rootStorage_;
  ATL::ComPtr<IZSSStorage> systemStorage_;
  ATL::ComPtr<IZSSStorage> voiceVideoStorage_;
  bool readOnly_ = true;
  bool changed_ = false;

  // Loading, making and writing the voice and video marks, between the
  // object lock and the collections' locks.
  std::recursive_mutex voiceVideoLock_;
  bool voiceVideoLoaded_ = false;   // under voiceVideoLock_
  bool voiceVideoLoading_ = false;  // under voiceVideoLock_
  bool voiceVideoDirty_ = false;    // under voiceVideoLock_

  mutable CRITICAL_SECTION dataLock_;
  std::vector<std::unique_ptr<SZRFMainframeBase>> mainframes_;
  std::vector<std::unique_ptr<SZRFTimebase>> timebases_;
};

// Fills a string resource of the module (satellite first) with string
// inserts ("%s"); the resource as it is when the inserts do not fit it.
std::u16string FormatResource(UINT id, std::initializer_list<std::u16string_view> inserts);

}  // namespace sorv::szrf
