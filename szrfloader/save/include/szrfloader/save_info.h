// Save information: the bookkeeping of one target mainframe or one target
// recorder while a recording is saved into a new SZRF file. It knows which
// target elements exist, numbers the saved segments and sweeps, writes their
// index records and collects the saved time ranges, which become "Timemarks"
// records of the target mainframe at the end.
//
// The same objects serve the counting pass (no target storages: every write
// succeeds without effect) and the saving pass. Plain reference-counted
// objects, count 1 after construction; the creator ends them with Release.
// One saving thread at a time; only the range list has a lock of its own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "StructuredStorage.h"
#include "model/save_info_base.h"
#include "platform/atl.h"
#include "platform/oleauto.h"

namespace sorv::szrf {

// The save information base lives in the framework, whose recorders fill it.
using model::kTimeRangeIndex;
using model::SaveInfoBase;
using model::SegmentInfo;

// The kinds of saved segment storages.
inline constexpr LONG kSegmentKindContinuous = 1;
inline constexpr LONG kSegmentKindSweep = 2;

// Stream identifiers: their little-endian bytes spell the tag.
inline constexpr INT kIdentifierSweepInfo = 0x49505753;  // "SWPI"
inline constexpr INT kIdentifierTimemarks = 0x4B524D54;  // "TMRK"

// "Timemarks" record kinds written for saved ranges.
inline constexpr INT kTimemarkSavedSweep = 10;
inline constexpr INT kTimemarkSavedRange = 11;
// Size of a "Timemarks" record head.
inline constexpr INT kTimemarkHeadSize = 28;
// The largest "Timemarks" record, head and values together, that a reader
// takes; one longer would stop the reading of every record after it.
inline constexpr int32_t kTimemarkRecordCap = 1 << 20;

// One record of "ContinuousDataInfo" or "SweepInfo", in file layout
// (little-endian, 72 bytes).
struct SegmentIndexRecord {
  double firstSampleTime = 0;  // seconds, without the recorder's time offset
  double sampleInterval = 0;   // seconds
  LONGLONG sampleCount = 0;
  LONGLONG storageNumber = 0;  // n of "Segment n" / "Sweep n"; set by CreateSegmentStorage
  BYTE trigger[40] = {};       // the source's trigger record, unchanged
};
static_assert(sizeof(SegmentIndexRecord) == 72, "index records are 72 bytes in the file");

// Writes size bytes at the stream's position. S_OK; E_POINTER for a null
// stream; the write's failure; HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) for a
// short write.
HRESULT WriteWhole(IZSSStream* stream, const void* data, INT size);

// Appends one "Timemarks" record at the end of stream: the 28-byte head
// (length, kind, time, time2, value count), then each value as a serialized
// VARIANT, then the head's length set to the bytes written. S_OK, or the
// first failure; a record that cannot be written whole is cut off again, so
// the stream never holds a partial record. E_POINTER for a null stream;
// E_BOUNDS (nothing written) for a record longer than kTimemarkRecordCap.
HRESULT AppendTimemarkRecord(IZSSStream* stream, INT kind, double time, double time2, INT valueCount,
                             std::span<const VARIANT* const> values);
inline HRESULT AppendTimemarkRecord(IZSSStream* stream, INT kind, double time, double time2, INT valueCount,
                                    std::initializer_list<const VARIANT*> values) {
  return AppendTimemarkRecord(stream, kind, time, time2, valueCount,
                              std::span<const VARIANT* const>(values.begin(), values.size()));
}

// The save information of one target mainframe: collects the ranges of all
// its recorders and writes one "Timemarks" record per range on replay.
class SZRFMainframeSaveInfo : public SaveInfoBase {
 public:
  // target: the target mainframe storage, or null in the counting pass.
  // sourceFile: the source recording's file name (copied; null is empty).
  // Throws ATL::ComException(E_OUTOFMEMORY) when the name cannot be copied.
  SZRFMainframeSaveInfo(IUnknown* target, const OLECHAR* sourceFile);
  ~SZRFMainframeSaveInfo() override;

  // *storage := the target queried for IZSSStorage, or null. A null
  // argument does nothing.
  void GetTargetStorage(IZSSStorage** storage);

  // Appends one "Timemarks" record to the target mainframe's
  // "Administration" storage: kind 11 with the end as VT_R8 for a time
  // range, kind 10 with the sweep index as VT_I4 for a sweep, then the
  // source file name. Best effort: nothing happens without a target or an
  // "Administration" storage, and a record that cannot be written whole is
  // cut off again, so the stream never holds a partial record.
  void OnSegment(double start, double end, LONG sweepIndex) override;

 private:
  HRESULT OpenTimemarks();

  ATL::ComPtr<IUnknown> target_;
  ATL::Bstr sourceFile_;
  ATL::ComPtr<IZSSStorage> administration_;
  ATL::ComPtr<IZSSStream> timemarks_;
};

// The save information of one target recorder.
class SZRFSaveInfoBase : public SaveInfoBase {
 public:
  // mainframe: not counted (it outlives its recorders' saves), may be null.
  // recorder and administration: the target recorder storage and its
  // "Administration" storage, both null in the counting pass.
  SZRFSaveInfoBase(SZRFMainframeSaveInfo* mainframe, IZSSStorage* recorder, IZSSStorage* administration);
  ~SZRFSaveInfoBase() override;

  // Forwards the range to the mainframe save information, so that all
  // recorders of a mainframe feed one list.
  void AddSegment(LONG sweepIndex, double start, double end, LONG saveSegment) override;

  // Numbers the next segment (kind 1) or sweep (kind 2), writes the number
  // into record->storageNumber, appends the record to "ContinuousDataInfo" or
  // "SweepInfo" and creates the storage "Segment n" or "Sweep n" into
  // *storage. S_OK with *storage null in the counting pass or for another
  // kind; E_POINTER for a null storage or record. A number is used up
  // whenever a target is present, even when the call fails. Failures: the
  // first failing storage call's HRESULT, or E_OUTOFMEMORY; a record that was
  // appended for a storage that could then not be created is cut off again.
  HRESULT CreateSegmentStorage(LONG kind, SegmentIndexRecord* record, IZSSStorage** storage);

  // The storage "Parameters"/(name of sourceStorage)/(name) under
  // "Continuous Data" (kind 1) or "Sweeps" (kind 2), opened or created.
  // E_POINTER for a null out, a null source storage or name, or when no
  // segment storage of that kind was requested before. S_OK with *storage
  // null in the counting pass, for another kind, or when "Parameters"
  // cannot be had. Else the HRESULT of the last open or create (E_OUTOFMEMORY
  // when memory runs out).
  HRESULT OpenParameterStorage(LONG kind, IZSSStorage* sourceStorage, const OLECHAR* name, IZSSStorage** storage);

  // The next numbers to be given out (1 at first).
  LONGLONG GetNextSegmentNumber() const { return nextSegment_; }
  LONGLONG GetNextSweepNumber() const { return nextSweep_; }

 private:
  struct KindTargets;
  HRESULT PrepareKind(LONG kind, IZSSStorage** data, IZSSStream** index);

  SZRFMainframeSaveInfo* mainframe_;
  ATL::ComPtr<IZSSStorage> recorder_;
  ATL::ComPtr<IZSSStorage> administration_;
  ATL::ComPtr<IZSSStorage> continuousData_;
  ATL::ComPtr<IZSSStorage> sweeps_;
  ATL::ComPtr<IZSSStream> continuousInfo_;
  ATL::ComPtr<IZSSStream> sweepInfo_;
  ATL::ComPtr<IZSSStorage> continuousParameters_;
  ATL::ComPtr<IZSSStorage> sweepParameters_;
  LONGLONG nextSegment_ = 1;
  LONGLONG nextSweep_ = 1;
};

// The recorder save information behind a SaveInfoBase, or null when it is
// another kind.
SZRFSaveInfoBase* AsSZRFSaveInfo(SaveInfoBase* info);

}  // namespace sorv::szrf
