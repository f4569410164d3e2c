// The objects of a recording that the writer stand-in writes: recording,
// groups, mainframes, recorders, channels, data items (sweeps and continuous
// segments) and their lists, pre-reduced streams, triggers, top dead centres
// and linearizations. They answer the writer's interfaces (RecordingWriter.idl)
// and fire its events through connection points.
//
// Ownership runs down the tree (recording -> mainframes -> recorders ->
// channels and items); nothing holds its parent, so a reader that keeps a
// child alive keeps only that child and what it owns. Every object shares
// the recording's WriterState: its lock guards all of them (writer_state.h
// states the lock order). Methods set their out values first, answer
// E_POINTER for a null out pointer, and never let an exception out.
//
// Samples written by the script follow a fixed pattern (SampleValue), so that
// readers can check every value they get.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <map>
#include <vector>

#include "RecordingWriter.h"
#include "StructuredStorage.h"
#include "platform/atl.h"
#include "writer_state.h"

namespace sorv::writer {

class CRWRecorder;
class CRWItem;

// Sample format words (bytes per sample << 16 | kind).
inline constexpr LONG kFormatInt16 = 0x20001;
inline constexpr LONG kFormatInt32 = 0x40001;
inline constexpr LONG kFormatFloat = 0x40002;
inline constexpr LONG kFormatTimer = 0x40003;
inline constexpr LONG kFormatDouble = 0x80002;
inline constexpr LONG kFormatTimestamped = 0x100004;
inline constexpr LONG kFormatHarmonic = 0x1B00010;

inline int BytesPerSample(LONG format) { return static_cast<int>((static_cast<ULONG>(format) >> 16) & 0xFFFF); }

// The record layout of a pre-reduced stream of samples in format (its size
// in the high 16 bits): the group's minimum, then its maximum, in the
// samples' type; float and double records add the sum and the sum of
// squares as doubles. 0 for formats that have no pre-reduced streams.
LONG ReducedLayout(LONG format);
// The value of sample i (from the item's first sample written, 0-based) of
// channel number channel (1-based) as the script writes it: an integer
// pattern for integer formats, the same number for float and double;
// timestamped records hold (start + i x interval, value).
double SampleValue(LONG channel, int64_t i);
// The bytes of count samples from first on, in format.
std::vector<uint8_t> SampleBytes(LONG format, LONG channel, int64_t first, int64_t count, double start,
                                 double interval);

template <class T>
ComPtr<CComObject<T>> NewObject() {
  CComObject<T>* object = nullptr;
  ThrowIfFailed(CComObject<T>::CreateInstance(&object));
  return ComPtr<CComObject<T>>(object);
}

#define RW_RESERVED(n) \
  STDMETHOD(Reserved##n)() override { return E_NOTIMPL; }

#define RW_DISPATCH(Itf) IDispatchImpl<Itf, &IID_##Itf, &LIBID_SZRFRecordingWriter, 1, 0>

// ---- Values handed out as objects ---------------------------------------------

class ATL_NO_VTABLE CRWTrigger : public CComObjectRootEx<CComMultiThreadModel>, public RW_DISPATCH(IRWTrigger) {
 public:
  BEGIN_COM_MAP(CRWTrigger)
  COM_INTERFACE_ENTRY(IRWTrigger)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  RW_RESERVED(1)
  STDMETHOD(GetTriggerInfo)(double* time, double* time2, double* triggerValue, LONGLONG* itemNumber, LONG* source,
                            LONG* channel) override;

  double time = 0, time2 = 0, triggerValue = 0;
  LONGLONG itemNumber = 0;
  LONG source = 0, channel = 0;
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWTopDeadCenter : public CComObjectRootEx<CComMultiThreadModel>,
                                       public RW_DISPATCH(IRWTopDeadCenter) {
 public:
  BEGIN_COM_MAP(CRWTopDeadCenter)
  COM_INTERFACE_ENTRY(IRWTopDeadCenter)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  RW_RESERVED(1)
  STDMETHOD(GetTopDeadCenter)(double* time) override;
  double value = 0;
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWLinearization : public CComObjectRootEx<CComMultiThreadModel>,
                                       public RW_DISPATCH(IRWLinearization) {
 public:
  BEGIN_COM_MAP(CRWLinearization)
  COM_INTERFACE_ENTRY(IRWLinearization)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  STDMETHOD(GetLinearizationType)(LONG* type) override;
  STDMETHOD(GetValues)(SAFEARRAY** values) override;
  std::shared_ptr<WriterState> state;
  LONG type = 1;
  std::vector<double> values;
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWGroup : public CComObjectRootEx<CComMultiThreadModel>, public RW_DISPATCH(IRWGroup) {
 public:
  BEGIN_COM_MAP(CRWGroup)
  COM_INTERFACE_ENTRY(IRWGroup)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  // Enters the recorder's group name; E_INVALIDARG for a recorder of
  // another writer.
  STDMETHOD(AddRecorder)(IRWRecorder* recorder) override;
  std::shared_ptr<WriterState> state;
  std::u16string name;
  LiveObject counted_;
};

// ---- Data items ---------------------------------------------------------------

// One channel's part of a data item.
struct ItemChannel {
  LONG number = 0;     // the channel's number in its recorder
  LONG type = 0;       // its ChannelType (the stream's tag)
  LONG format = 0;
  std::u16string streamName;
  std::vector<uint8_t> bytes;  // every sample written, discarded ones included (none for a file writer's)
  int64_t byteCount = 0;       // the bytes written, discarded ones included
  ComPtr<IZSSStream> stream;   // null when the item has no container
  // The pre-reduced records of the whole groups so far, by (factor,
  // alignment): samples only ever append, so a group's record never changes.
  mutable std::map<std::pair<LONG, LONG>, std::vector<uint8_t>> reduced;
};

// A pre-reduced stream's setting: (maximum, minimum) pairs of factor samples,
// the first pair of alignment samples.
struct Reduction {
  LONG factor = 0;
  LONG alignment = 0;
};

class ATL_NO_VTABLE CRWItem : public CComObjectRootEx<CComMultiThreadModel>,
                              public RW_DISPATCH(IRWData),
                              public RW_DISPATCH(IRWDataInfo),
                              public RW_DISPATCH(IRWDataExtent),
                              public RW_DISPATCH(IRWDiscard),
                              public IConnectionPointContainerImpl<CRWItem>,
                              public IConnectionPointImpl<CRWItem, &DIID__IRWDataEvents> {
 public:
  BEGIN_COM_MAP(CRWItem)
  COM_INTERFACE_ENTRY(IRWData)
  COM_INTERFACE_ENTRY2(IDispatch, IRWData)
  COM_INTERFACE_ENTRY(IRWDataInfo)
  COM_INTERFACE_ENTRY(IRWDataExtent)
  COM_INTERFACE_ENTRY(IRWDiscard)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CRWItem)
  CONNECTION_POINT_ENTRY(DIID__IRWDataEvents)
  END_CONNECTION_POINT_MAP()

  // IRWData. AddItem answers E_UNEXPECTED: items are added to their list.
  // Sample counts (GetTiming, DataAdded) are of the samples held and
  // GetTiming's start is the first held sample's; ReadData numbers bytes
  // from the first sample written, so the held ones start at the discarded
  // count.
  STDMETHOD(GetDataType)(LONG* format) override;
  STDMETHOD(SetSampleFormat)(LONG format) override;
  STDMETHOD(AddItem)(double, double, LONGLONG, LONGLONG, double, double, double, LONGLONG, LONG, LONG) override {
    return E_UNEXPECTED;
  }
  STDMETHOD(GetTiming)(double* start, double* interval, LONGLONG* count, LONGLONG* number, double* triggerTime,
                       double* triggerTime2, double* triggerValue, LONGLONG* itemNumber, LONG* triggerSource,
                       LONG* triggerChannel) override;
  STDMETHOD(WriteChannelData)(LONG channel, VARIANT data, LONG* written) override;
  STDMETHOD(ReadData)(LONG channel, LONGLONG byteOffset, LONG byteCount, VARIANT* bytes) override;
  RW_RESERVED(7)
  RW_RESERVED(8)
  STDMETHOD(GetReducedDataCount)(LONG* count) override;
  STDMETHOD(GetReducedData)(LONG number, IRWReducedData** reduced) override;
  STDMETHOD(GetDiscardedCount)(LONGLONG* count) override;
  STDMETHOD(CanDiscard)(VARIANT_BOOL* canDiscard) override;
  // IRWDataInfo.
  STDMETHOD(GetDataType)(LONG channel, LONG* format, LONG* reducedFormat) override;
  // IRWDataExtent: the bytes written (discarded ones included) and the
  // discarded bytes of the channel.
  STDMETHOD(GetExtent)(LONG channel, LONGLONG* byteCount, LONGLONG* byteOffset) override;
  // IRWDiscard: discards every sample of the item.
  STDMETHOD(RequestDiscard)(LONG flags) override;

  // Appends count samples of the pattern to every channel and fires
  // DataAdded per channel. S_OK or the container's failure.
  HRESULT AppendPattern(int64_t count);
  // Appends bytes to one channel (number); fires DataAdded with the
  // channel's samples held.
  HRESULT AppendBytes(LONG channel, const uint8_t* data, size_t size);
  // Discards samples from the start (at most what was written) and fires
  // DataDiscarded with the total and time.
  HRESULT Discard(int64_t samples, double time);
  // Fires SweepFinished.
  HRESULT Finish();
  // Fires ItemChanged.
  HRESULT Changed();
  // The samples every channel holds: written and not discarded (the item's
  // sample count). Lock held.
  int64_t CountLocked() const;
  // The samples every channel was written, discarded ones included. Lock held.
  int64_t WrittenLocked() const;
  // The (maximum, minimum) bytes of reduction r of a channel from
  // byteOffset on. Lock held.
  std::vector<uint8_t> ReducedBytesLocked(const ItemChannel& channel, const Reduction& r, int64_t byteOffset,
                                          int64_t byteCount) const;
  ItemChannel* FindLocked(LONG channel);

  std::shared_ptr<WriterState> state;
  bool sweep = false;
  LONG number = 0;  // 1-based within its list
  double start = 0, interval = 0.001;
  LONGLONG storageNumber = 0;
  double triggerTime = 0, triggerTime2 = 0, triggerValue = 0;
  LONGLONG itemNumber = 0;
  LONG triggerSource = 0, triggerChannel = 0;
  LONG format = 0;  // the item's format word (0: each channel's own)
  int64_t discarded = 0;
  bool canDiscard = true;
  std::vector<ItemChannel> channels;
  std::vector<Reduction> reductions;
  ComPtr<IZSSStorage> storage;
  std::u16string recorderName;  // for the call log's faults
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWReducedData : public CComObjectRootEx<CComMultiThreadModel>,
                                     public RW_DISPATCH(IRWReducedData) {
 public:
  BEGIN_COM_MAP(CRWReducedData)
  COM_INTERFACE_ENTRY(IRWReducedData)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  STDMETHOD(GetDataType)(LONG* format) override;
  RW_RESERVED(2)
  STDMETHOD(GetFactor)(LONG* factor) override;
  RW_RESERVED(4)
  STDMETHOD(ReadData)(LONG channel, LONGLONG byteOffset, LONG byteCount, VARIANT* bytes) override;
  RW_RESERVED(6)
  RW_RESERVED(7)
  STDMETHOD(GetAlignment)(LONG* alignment) override;
  ComPtr<CComObject<CRWItem>> item;
  Reduction reduction;
  LiveObject counted_;
};

// A recorder's list of sweeps or of continuous segments: AddItem starts a
// new item, the other IRWData methods act on the newest one (E_UNEXPECTED
// before the first).
class ATL_NO_VTABLE CRWItemList : public CComObjectRootEx<CComMultiThreadModel>, public RW_DISPATCH(IRWData) {
 public:
  BEGIN_COM_MAP(CRWItemList)
  COM_INTERFACE_ENTRY(IRWData)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  STDMETHOD(GetDataType)(LONG* format) override;
  STDMETHOD(SetSampleFormat)(LONG format) override;
  STDMETHOD(AddItem)(double start, double interval, LONGLONG count, LONGLONG number, double triggerTime,
                     double triggerTime2, double triggerValue, LONGLONG itemNumber, LONG triggerSource,
                     LONG triggerChannel) override;
  STDMETHOD(GetTiming)(double* start, double* interval, LONGLONG* count, LONGLONG* number, double* triggerTime,
                       double* triggerTime2, double* triggerValue, LONGLONG* itemNumber, LONG* triggerSource,
                       LONG* triggerChannel) override;
  STDMETHOD(WriteChannelData)(LONG channel, VARIANT data, LONG* written) override;
  STDMETHOD(ReadData)(LONG channel, LONGLONG byteOffset, LONG byteCount, VARIANT* bytes) override;
  RW_RESERVED(7)
  RW_RESERVED(8)
  STDMETHOD(GetReducedDataCount)(LONG* count) override;
  STDMETHOD(GetReducedData)(LONG number, IRWReducedData** reduced) override;
  STDMETHOD(GetDiscardedCount)(LONGLONG* count) override;
  STDMETHOD(CanDiscard)(VARIANT_BOOL* canDiscard) override;

  ComPtr<CComObject<CRWRecorder>> recorder;
  bool sweeps = false;

  LiveObject counted_;
};

}  // namespace sorv::writer
