// The recording interface library's contract written out by hand: every
// interface with its IID, base, flags and help string; every member with its
// position, DISPID, kind, parameters and help string; every enumeration with
// its values; the order of the library's types. Kept apart from the IDL on
// purpose, so that a slip in either shows up in the tests that compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "RecordingInterface.h"
#include "platform/typelib.h"

namespace contract {

inline constexpr const char16_t* kLibid = u"{8098371E-98AD-0070-BEF3-21B9A51D6B3E}";

struct InterfaceRow {
  const char16_t* name;
  const char16_t* iid;
  const char16_t* base;
  bool hidden;
  bool dispatchOnly;
  const char16_t* help;
  const IID* headerIid;  // the generated header's IID_/DIID_ constant
};

// A member: its position in its interface (1-based, after the base's
// members), DISPID, kind, name, parameters ("direction type name; ...", or
// "none") and help string (null: none).
struct MemberRow {
  const char16_t* itf;
  int position;
  DISPID id;
  INVOKEKIND kind;
  bool restrictedHidden;
  const char16_t* name;
  const char16_t* params;
  const char16_t* help;
  int headerSlot;  // the member's vtable slot in the generated header; -1 for dispatch members
};

struct EnumRow {
  const char16_t* name;
  std::vector<std::pair<const char16_t*, LONG>> values;
};

// The vtable slot of a virtual member function, read from its pointer as the
// Itanium C++ ABI lays it out (GCC and Clang): the slot's byte offset plus
// one, or on ARM the offset with the virtual flag in the adjustment.
template <class Pmf>
inline int VtableSlot(Pmf pmf) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(pmf) == sizeof(rep));
  std::memcpy(&rep, &pmf, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
  return (rep.adj & 1) ? static_cast<int>(rep.ptr / sizeof(void*)) : -2;
#else
  return (rep.ptr & 1) ? static_cast<int>((rep.ptr - 1) / sizeof(void*)) : -2;
#endif
}

#define ITF(name, iid, base, hidden, help) \
  { u"" #name, iid, u"" #base, hidden, false, help, &PLATFORM_UUIDOF(name) }
#define DISPITF(name, iid, help) \
  { u"" #name, iid, u"IDispatch", true, true, help, &PLATFORM_UUIDOF(name) }
#define GET(itf, pos, id, name, params, help) \
  { u"" #itf, pos, id, INVOKE_PROPERTYGET, false, u"" #name, params, help, VtableSlot(&itf::get_##name) }
#define GET_HIDDEN(itf, pos, id, name, params, help) \
  { u"" #itf, pos, id, INVOKE_PROPERTYGET, true, u"" #name, params, help, VtableSlot(&itf::get_##name) }
#define PUT(itf, pos, id, name, params, help) \
  { u"" #itf, pos, id, INVOKE_PROPERTYPUT, false, u"" #name, params, help, VtableSlot(&itf::put_##name) }
#define METHOD(itf, pos, id, name, params, help) \
  { u"" #itf, pos, id, INVOKE_FUNC, false, u"" #name, params, help, VtableSlot(&itf::name) }
#define EVENT(itf, pos, id, name, params, help) \
  { u"" #itf, pos, id, INVOKE_FUNC, false, u"" #name, params, help, -1 }

inline const InterfaceRow kInterfaces[] = {
    ITF(IRecording, u"{8098371E-98AD-0071-BEF3-21B9A51D6B3E}", IDispatch, false, u"IRecording Interface"),
    ITF(IDataRecorders, u"{8098371E-98AD-0072-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataRecorders Interface"),
    ITF(IDataRecorder, u"{8098371E-98AD-0073-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataRecorder Interface"),
    ITF(IDataGroups, u"{8098371E-98AD-0083-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataGroups Interface"),
    ITF(IDataGroup, u"{8098371E-98AD-0084-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataGroup Interface"),
    ITF(IDataChannels, u"{8098371E-98AD-0074-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataChannels Interface"),
    ITF(IDataChannel, u"{8098371E-98AD-0075-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataChannel Interface"),
    ITF(IProperties, u"{8098371E-98AD-0082-BEF3-21B9A51D6B3E}", IDispatch, false, u"IProperties Interface"),
    ITF(IProperty, u"{8098371E-98AD-0081-BEF3-21B9A51D6B3E}", IDispatch, false, u"IProperty Interface"),
    ITF(IDataValues, u"{8098371E-98AD-0093-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataValues Interface"),
    ITF(IDataValue, u"{8098371E-98AD-0094-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataValue Interface"),
    ITF(IRecordingLoader, u"{8098371E-98AD-0085-BEF3-21B9A51D6B3E}", IDispatch, false, u"IRecordingLoader Interface"),
    ITF(IExperiment, u"{8098371E-98AD-0095-BEF3-21B9A51D6B3E}", IDispatch, false, u"IExperiment Interface"),
    ITF(IDiscardable, u"{8098371E-98AD-00A2-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDiscardable Interface"),
    ITF(IMarkerCollections, u"{8098371E-98AD-00A1-BEF3-21B9A51D6B3E}", IDispatch, false,
        u"IMarkerCollections Interface"),
    ITF(IDataSrc, u"{8098371E-98AD-0078-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataSrc Interface"),
    DISPITF(_IDataSrcEvents, u"{8098371E-98AD-0079-BEF3-21B9A51D6B3E}", u"Event interface for datasource "),
    ITF(IDataSweeps, u"{8098371E-98AD-007D-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataSweeps Interface"),
    ITF(IDataSweep, u"{8098371E-98AD-007E-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataSweep Interface"),
    ITF(IDataSegments, u"{8098371E-98AD-0080-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataSegments Interface"),
    ITF(IDataSegment, u"{8098371E-98AD-007F-BEF3-21B9A51D6B3E}", IDispatch, false, u"IDataSegment Interface"),
    ITF(ITimeMarks, u"{8098371E-98AD-0086-BEF3-21B9A51D6B3E}", IDispatch, false, u"ITimeMarks Interface"),
    ITF(ITriggers, u"{8098371E-98AD-0089-BEF3-21B9A51D6B3E}", ITimeMarks, false, u"ITriggers Interface"),
    ITF(IBookMarks, u"{8098371E-98AD-008B-BEF3-21B9A51D6B3E}", ITimeMarks, false, u"IBookMarks Interface"),
    ITF(IEventMarks, u"{8098371E-98AD-008D-BEF3-21B9A51D6B3E}", ITimeMarks, false, u"IEventMarks Interface"),
    ITF(IMarkers, u"{8098371E-98AD-0091-BEF3-21B9A51D6B3E}", ITimeMarks, false, u"IMarkers Interface"),
    ITF(IVoiceMarks, u"{8098371E-98AD-0090-BEF3-21B9A51D6B3E}", ITimeMarks, false, u"IVoiceMarks Interface"),
    ITF(IVideoMarks, u"{8098371E-98AD-009F-BEF3-21B9A51D6B3E}", IDispatch, false, u"IVideoMarks Interface"),
    ITF(ITimeMark, u"{8098371E-98AD-0087-BEF3-21B9A51D6B3E}", IDispatch, false, u"ITimeMark Interface"),
    ITF(ITimeMarkEx, u"{8098371E-98AD-0088-BEF3-21B9A51D6B3E}", ITimeMark, false, u"ITimeMark Interface"),
    ITF(ITrigger, u"{8098371E-98AD-008A-BEF3-21B9A51D6B3E}", ITimeMark, false, u"ITrigger Interface"),
    ITF(IBookMark, u"{8098371E-98AD-008C-BEF3-21B9A51D6B3E}", ITimeMark, false, u"IBookMark Interface"),
    ITF(IEventMark, u"{8098371E-98AD-008E-BEF3-21B9A51D6B3E}", ITimeMark, false, u"IEventMark Interface"),
    ITF(IMarker, u"{8098371E-98AD-0092-BEF3-21B9A51D6B3E}", ITimeMark, false, u"IMarker Interface"),
    ITF(IVoiceMark, u"{8098371E-98AD-008F-BEF3-21B9A51D6B3E}", ITimeMark, false, u"IVoiceMark Interface"),
    ITF(IVideoMark, u"{8098371E-98AD-00A0-BEF3-21B9A51D6B3E}", ITimeMark, false, u"IVideoMark Interface"),
    ITF(ISaveRecording, u"{8098371E-98AD-0099-BEF3-21B9A51D6B3E}", IDispatch, false, u"ISaveRecording Interface"),
    ITF(ISaveSegment, u"{8098371E-98AD-009B-BEF3-21B9A51D6B3E}", IDispatch, false, u"ISaveSegment Interface"),
    ITF(ISaveRecordingCallback, u"{8098371E-98AD-009C-BEF3-21B9A51D6B3E}", IDispatch, false,
        u"ISaveRecordingCallback Interface"),
    ITF(ISupportSave, u"{8098371E-98AD-009A-BEF3-21B9A51D6B3E}", IDispatch, false, u"ISupportSave Interface"),
    ITF(ISweeps, u"{8098371E-98AD-0076-BEF3-21B9A51D6B3E}", IDispatch, false, u"ISweeps Interface"),
    ITF(ISweep, u"{8098371E-98AD-0077-BEF3-21B9A51D6B3E}", IDispatch, false, u"ISweep Interface"),
    ITF(IDataSourceProvider, u"{8098371E-98AD-007A-BEF3-21B9A51D6B3E}", IDispatch, false,
        u"IDataSourceProvider Interface"),
    ITF(IDataSrcCircularDetect, u"{8098371E-98AD-007C-BEF3-21B9A51D6B3E}", IDispatch, false,
        u"IDataSrcCircularDetect Interface"),
    ITF(ISubscribeMonitor, u"{8098371E-98AD-007B-BEF3-21B9A51D6B3E}", IDispatch, true, u"ISubscribeMonitor Interface"),
    ITF(ISubscribeMonitor2, u"{8098371E-98AD-0098-BEF3-21B9A51D6B3E}", IDispatch, true,
        u"ISubscribeMonitor2 Interface"),
    ITF(ISubscribeParameter, u"{8098371E-98AD-00A3-BEF3-21B9A51D6B3E}", IDispatch, true,
        u"ISubscribeParameter Interface"),
};

inline const MemberRow kMembers[] = {
    // IRecording
    GET(IRecording, 1, 0, Title, u"out, retval BSTR* pVal", u"The title of the recording"),
    GET(IRecording, 2, 1, Recorders, u"out, retval IDataRecorders** pVal", u"Return all recorders in the recording"),
    GET(IRecording, 3, 2, Channels, u"out, retval IDataChannels** pVal", u"Return all channels in the recording"),
    GET(IRecording, 4, 3, TimeTagRecorders, u"out, retval IDataRecorders** pVal",
        u"Return all TimeTag Recorders in the recording"),
    GET(IRecording, 5, 4, Sweeps, u"out, retval ISweeps** pVal", u"Return sweeps collection"),
    GET(IRecording, 6, 5, Filename, u"out, retval BSTR* pVal", u"The filename of the recording"),
    GET(IRecording, 7, 6, Comment, u"out, retval BSTR* pVal", u"Recording comments"),
    GET(IRecording, 8, 7, Groups, u"out, retval IDataGroups** pVal", u"Return groups collection"),
    METHOD(IRecording, 9, 8, GetUTCTime, u"out long* Year; out long* YearDay; out double* Time",
           u"Returns the absolute UTC time. Note that the time can be invalid."),
    METHOD(IRecording, 10, 9, DeleteOnRelease, u"none",
           u"Deletes the recording when all interfaces have been released"),
    GET(IRecording, 11, 10, PreferredDisplayLayout, u"out, retval BSTR* pVal", u"Return display layout XML"),
    GET(IRecording, 12, 11, DataValues, u"out, retval IDataValues** pVal", u"Returns the collection of value objects"),
    // IDataRecorders
    GET_HIDDEN(IDataRecorders, 1, -4, _NewEnum, u"out, retval IUnknown** pVal",
               u"Enumerator object for recorders collection"),
    GET(IDataRecorders, 2, 0, Item, u"in VARIANT IndexOrName; out, retval IDataRecorder** pVal",
        u"Retrieve an IDataRecorder interface"),
    GET(IDataRecorders, 3, 1, Count, u"out, retval long* pVal", u"Number of Items in the collection"),
    GET(IDataRecorders, 4, 3, Recording, u"out, retval IRecording** pVal", u"Return recording interface"),
    // IDataRecorder
    GET(IDataRecorder, 1, 0, Name, u"out, retval BSTR* pVal", u"Return the name of the recorder"),
    GET(IDataRecorder, 2, 1, PhysicalName, u"out, retval BSTR* pVal", u"Returns the physical name of the recorder"),
    GET(IDataRecorder, 3, 2, Channels, u"out, retval IDataChannels** pVal", u"Return all channels in this recorder"),
    GET(IDataRecorder, 4, 3, Recording, u"out, retval IRecording** pVal", u"Back-pointer to the recording"),
    GET(IDataRecorder, 5, 4, Sweeps, u"out, retval ISweeps** pVal", u"Return all sweeps in this recorder"),
    GET(IDataRecorder, 6, 5, ContinuousData, u"out, retval ISweeps** pVal",
        u"Return all continuous data fragments in this recorder"),
    GET(IDataRecorder, 7, 6, Triggers, u"out, retval ITriggers** pVal", u"Return all triggers in this recorder"),
    GET(IDataRecorder, 8, 7, DataSource, u"in DataSourceSelect Type; out, retval IDataSrc** pVal",
        u"Return IDataSrc pointer"),
    GET(IDataRecorder, 9, 8, Group, u"out, retval IDataGroup** pVal", u"Return group object"),
    GET(IDataRecorder, 10, 9, XUnits, u"out, retval BSTR* pVal", u"Return units"),
    // IDataGroups
    GET_HIDDEN(IDataGroups, 1, -4, _NewEnum, u"out, retval IUnknown** pVal",
               u"Enumerator object for groups collection"),
    GET(IDataGroups, 2, 0, Item, u"in VARIANT IndexOrName; out, retval IDataGroup** pVal",
        u"Retrieve an IDataGroup interface"),
    GET(IDataGroups, 3, 1, Count, u"out, retval long* pVal", u"Number of Items in the collection"),
    GET(IDataGroups, 4, 3, Recording, u"out, retval IRecording** pVal", u"Return recording interface"),
    // IDataGroup
    GET(IDataGroup, 1, 0, Name, u"out, retval BSTR* pVal", u"Return the name of the group"),
    GET(IDataGroup, 2, 1, Recorders, u"out, retval IDataRecorders** pVal", u"Return all recorders in this group"),
    GET(IDataGroup, 3, 3, Recording, u"out, retval IRecording** pVal", u"Back-pointer to the recording"),
    // IDataChannels
    GET_HIDDEN(IDataChannels, 1, -4, _NewEnum, u"out, retval IUnknown** pVal",
               u"Enumerator object for channels collection"),
    GET(IDataChannels, 2, 0, Item, u"in VARIANT IndexOrName; out, retval IDataChannel** pVal",
        u"Retrieve an IDataChannel interface"),
    GET(IDataChannels, 3, 1, Count, u"out, retval long* pVal", u"Number of Items in the collection"),
    // IDataChannel
    GET(IDataChannel, 1, 0, Name, u"out, retval BSTR* pVal", u"Return the name of the channel"),
    GET(IDataChannel, 2, 1, Recording, u"out, retval IRecording** pVal", u"Back-pointer to the recording"),
    GET(IDataChannel, 3, 2, Recorder, u"out, retval IDataRecorder** pVal", u"Back-pointer to the recorder"),
    GET(IDataChannel, 4, 3, DataSource, u"in DataSourceSelect Type; out, retval IDataSrc** pVal",
        u"Return IDataSrc pointer"),
    GET(IDataChannel, 5, 4, ChannelType, u"out, retval DataChannelType* pVal", u"Channel type"),
    GET(IDataChannel, 6, 5, TimeShift, u"out, retval double* pVal", u"TimeShift per channel"),
    // IProperties
    GET_HIDDEN(IProperties, 1, -4, _NewEnum, u"out, retval IUnknown** pVal",
               u"Enumerator object for properties collection"),
    GET(IProperties, 2, 0, Item, u"in VARIANT IndexOrName; out, retval IProperty** pVal", u"property Item"),
    GET(IProperties, 3, 1, Count, u"out, retval long* pVal", u"property Count"),
    GET(IProperties, 4, 2, Names, u"out, retval SAFEARRAY(BSTR)* pVal", u"property Names"),
    METHOD(IProperties, 5, 3, AddProperty, u"in BSTR Name; out IProperty** Result", u"method AddProperty"),
    // IProperty
    GET(IProperty, 1, 1, Name, u"out, retval BSTR* pVal", u"property Name"),
    GET(IProperty, 2, 2, Value, u"out, retval VARIANT* pVal", u"property Value"),
    PUT(IProperty, 3, 2, Value, u"in VARIANT", u"property Value"),
    GET(IProperty, 4, 3, Index, u"out, retval long* pVal", u"property Index"),
    METHOD(IProperty, 5, 4, Delete, u"none", u"method Delete"),
    // IDataValues
    GET_HIDDEN(IDataValues, 1, -4, _NewEnum, u"out, retval IUnknown** pVal", u"Enumerator object for collection"),
    GET(IDataValues, 2, 0, Item, u"in VARIANT IndexOrName; out, retval IDataValue** pVal", u"Returns description"),
    GET(IDataValues, 3, 1, Count, u"out, retval long* pVal", u"Returns number of items."),
    // IDataValue
    GET(IDataValue, 1, 0, Value, u"out, retval VARIANT* pVal", u"Gets the value"),
    GET(IDataValue, 2, 1, DataType, u"out, retval DataSourceDataType* pVal", u"Gets the type"),
    GET(IDataValue, 3, 2, Name, u"out, retval BSTR* pVal", u"Gets the name"),
    GET(IDataValue, 4, 3, Units, u"out, retval BSTR* pVal", u"Gets the units"),
    // IRecordingLoader
    GET(IRecordingLoader, 1, 0, Description, u"out, retval BSTR* pVal", u"Returns description"),
    GET(IRecordingLoader, 2, 1, Extension, u"out, retval BSTR* pVal", u"Returns file extension."),
    METHOD(IRecordingLoader, 3, 2, CanLoadRecording, u"in BSTR Name; out, retval long* Result", nullptr),
    METHOD(IRecordingLoader, 4, 3, LoadRecording, u"in BSTR Name; out, retval IRecording** Recording", nullptr),
    METHOD(IRecordingLoader, 5, 4, LoadRecordingFromInterface,
           u"in IUnknown* Source; out, retval IRecording** Recording", nullptr),
    // IExperiment
    GET(IExperiment, 1, 0, ReadOnly, u"out, retval VARIANT_BOOL* pVal",
        u"Returns true if the recording cannot be changed"),
    GET(IExperiment, 2, 1, CanSave, u"out, retval VARIANT_BOOL* pVal", u"Returns true if an experiment can be saved"),
    METHOD(IExperiment, 3, 2, GetStorages, u"out IUnknown** pRootStorage; out IUnknown** pSystemStorage",
           u"Returns the root and system storage interfaces"),
    // IDiscardable
    METHOD(IDiscardable, 1, 100, Discard, u"none",
           u"Returns the absolute UTC time. Note that the time can be invalid."),
    // IMarkerCollections
    METHOD(IMarkerCollections, 1, 1, GetCollection, u"in TimeMarkType MarkType; out, retval ITimeMarks** Result",
           nullptr),
    // IDataSrc
    GET(IDataSrc, 1, 0, Name, u"out, retval BSTR* pVal", u"The name of the data source"),
    GET(IDataSrc, 2, 1, XUnit, u"out, retval BSTR* pVal", u"The technical unit string used for the horizontal scaling"),
    GET(IDataSrc, 3, 2, YUnit, u"out, retval BSTR* pVal", u"The technical unit string used for the vertical scaling"),
    GET(IDataSrc, 4, 3, DataType, u"out, retval DataSourceDataType* pVal", u"Returns the data type"),
    GET(IDataSrc, 5, 4, TimeInfo, u"out, retval DataSourceTimeInfo* pVal",
        u"Returns the type of time information which can be implicit, explicit or external"),
    GET(IDataSrc, 6, 5, Status, u"out, retval DataSourceStatus* pVal",
        u"Returns the status of the datasource. This can be static or dynamic"),
    METHOD(IDataSrc, 7, 8, Data, u"in double StartTime; in double EndTime; out VARIANT* Data",
           u"Returns the data of the datasource between the start and end time"),
    GET(IDataSrc, 8, 9, Value, u"out, retval VARIANT* pVal",
        u"Returns the value of a simple type datasource e.g. a string or number"),
    GET(IDataSrc, 9, 10, Sweeps, u"out, retval IDataSweeps** pVal", u"Return the collection of data sweeps"),
    GET(IDataSrc, 10, 11, Properties, u"out, retval IProperties** pVal", u"property Properties"),
    METHOD(IDataSrc, 11, 12, GetValueAtTime, u"in double Time; out, retval VARIANT* Data",
           u"Returns the interpolated value at the specified time"),
    METHOD(IDataSrc, 12, 13, GetUTCTime,
           u"out long* Year; out long* YearDay; out double* Time; out VARIANT_BOOL* Valid",
           u"Returns the absolute UTC time. Note that the time can be invalid."),
    // _IDataSrcEvents
    EVENT(_IDataSrcEvents, 1, 1, DataChanged, u"none", nullptr),
    EVENT(_IDataSrcEvents, 2, 2, DataAdded, u"in double StartTime; in double EndTime", nullptr),
    EVENT(_IDataSrcEvents, 3, 3, PropertiesChanged, u"none", nullptr),
    EVENT(_IDataSrcEvents, 4, 4, InfoChanged, u"in DataSrcInfoMaskItem Mask", nullptr),
    // IDataSweeps
    GET_HIDDEN(IDataSweeps, 1, -4, _NewEnum, u"out, retval IUnknown** pVal",
               u"Enumerator object for datasweeps collection"),
    GET(IDataSweeps, 2, 0, Item, u"in VARIANT IndexOrName; out, retval IDataSweep** pVal",
        u"Return an item from the collection"),
    GET(IDataSweeps, 3, 1, Count, u"out, retval long* pVal", u"Number of items in the collection"),
    METHOD(IDataSweeps, 4, 2, FindFirstEndingAfter, u"in double Time; out, retval IDataSweep** Sweep",
           u"Find first data sweep that ends after the specified time"),
    METHOD(IDataSweeps, 5, 3, FindLastStartingBefore, u"in double Time; out, retval IDataSweep** Sweep",
           u"Find first data sweep that starts before the specified time"),
    GET(IDataSweeps, 6, 4, StartTime, u"out, retval double* pVal", u"Start time of first item"),
    GET(IDataSweeps, 7, 5, EndTime, u"out, retval double* pVal", u"End time of last item"),
    METHOD(IDataSweeps, 8, 6, GetStartAndEndTime, u"out double* StartTime; out double* EndTime",
           u"Returns the start time of the first sweep and the end time of the last sweep"),
    METHOD(IDataSweeps, 9, 7, GetSweepSettings, u"out double* Duration; out double* TriggerPosition",
           u"Returns the default sweep duration and trigger position in seconds"),
    // IDataSweep
    GET(IDataSweep, 1, 0, StartTime, u"out, retval double* pVal", u"property StartTime"),
    GET(IDataSweep, 2, 1, EndTime, u"out, retval double* pVal", u"property EndTime"),
    GET(IDataSweep, 3, 2, TriggerTime, u"out, retval double* pVal", u"property TriggerTime"),
    GET(IDataSweep, 4, 3, TriggerSource, u"out, retval TriggerSourceInfo* pVal", u"property TriggerSource"),
    GET(IDataSweep, 5, 4, Finished, u"out, retval VARIANT_BOOL* pVal", u"Finished"),
    METHOD(IDataSweep, 6, 5, GetInfo,
           u"out double* StartTime; out double* EndTime; out double* TriggerTime; out TriggerSourceInfo* "
           u"TriggerSource; out VARIANT_BOOL* Finished",
           u"GetInfo"),
    // IDataSegments
    GET_HIDDEN(IDataSegments, 1, -4, _NewEnum, u"out, retval IUnknown** pVal",
               u"Enumerator object for sweeps collection"),
    GET(IDataSegments, 2, 0, Item, u"in long Index; out, retval IDataSegment** pVal", u"property Item"),
    METHOD(IDataSegments, 3, 1, Positions,
           u"out SAFEARRAY(double)* StartTimes; out SAFEARRAY(double)* EndTimes; out SAFEARRAY(long)* SampleCounts",
           u"method Positions"),
    GET(IDataSegments, 4, 2, Count, u"out, retval long* pVal", u"property Count"),
    // IDataSegment
    GET(IDataSegment, 1, 1, StartTime, u"out, retval double* pVal", u"property StartTime"),
    GET(IDataSegment, 2, 2, EndTime, u"out, retval double* pVal", u"property EndTime"),
    GET(IDataSegment, 3, 3, SampleInterval, u"out, retval double* pVal", u"property SampleInterval"),
    GET(IDataSegment, 4, 4, NumberOfSamples, u"out, retval long* pVal", u"property NumberOfSamples"),
    GET(IDataSegment, 5, 5, RelationToPrevious, u"out, retval SegmentRelation* pVal", u"property RelationToPrevious"),
    METHOD(IDataSegment, 6, 6, XRange,
           u"out double* StartTime; out double* EndTime; out double* Duration; out long* NumSamples", u"method XRange"),
    METHOD(IDataSegment, 7, 7, XFullRange, u"out double* X0User; out double* XStepUser", u"method XFullRange"),
    METHOD(IDataSegment, 8, 8, YRange, u"out double* Y0; out double* YStep", u"method YRange"),
    GET(IDataSegment, 9, 9, Y0, u"out, retval double* pVal", u"property Y0"),
    GET(IDataSegment, 10, 10, YStep, u"out, retval double* pVal", u"property YStep"),
    METHOD(IDataSegment, 11, 11, YFullRange,
           u"out double* Y0; out double* YStep; out double* Y0User; out double* YStepUser; out double* Y0Intern; out "
           u"double* YStepIntern",
           u"method YFullRange"),
    METHOD(IDataSegment, 12, 12, BestReductionFactor, u"in,out long* Reduction", u"method BestReductionFactor"),
    METHOD(IDataSegment, 13, 13, Waveform,
           u"in DataSourceResultType ResultDataType; in long FirstSample; in long ResultCount; in long Reduction; out "
           u"VARIANT* Data",
           u"method Waveform"),
    METHOD(IDataSegment, 14, 14, WaveformWithTimes,
           u"in DataSourceResultType ResultDataType; in long FirstSample; in long ResultCount; in long Reduction; out "
           u"VARIANT* Data; out VARIANT* Times",
           u"method WaveformWithTimes"),
    METHOD(IDataSegment, 15, 15, MathCalculations,
           u"in long First; in long ResultCount; in long Reduction; out VARIANT* Min; out VARIANT* Max; out VARIANT* "
           u"Sum; out VARIANT* SumOfSquares",
           u"method MathCalculations"),
    METHOD(IDataSegment, 16, 16, DisplayRange, u"out double* DisplayFrom; out double* DisplayTo",
           u"Returns the display top (from) and display bottom (to) full scale annotation value"),
    GET(IDataSegment, 17, 17, DisplayFrom, u"out, retval double* pVal", u"Display top full scale annotation value"),
    GET(IDataSegment, 18, 18, DisplayTo, u"out, retval double* pVal", u"Display bottom full scale annotation value"),
    // ITimeMarks
    GET_HIDDEN(ITimeMarks, 1, -4, _NewEnum, u"out, retval IUnknown** pVal", u"Enumerator object for collection"),
    GET(ITimeMarks, 2, 0, Item, u"in long lIndex; out, retval ITimeMark** pVal", u"Returns description"),
    GET(ITimeMarks, 3, 1, Count, u"out, retval long* pVal", u"Returns number of items."),
    METHOD(ITimeMarks, 4, 2, TimesAndTypes, u"out SAFEARRAY(double)* Times; out SAFEARRAY(TimeMarkType)* Result",
           nullptr),
    GET(ITimeMarks, 5, 3, ItemAtTime, u"in double dTime; in TimeMarkType eType; out, retval ITimeMark** pMark",
        u"Returns Item at Time and Type."),
    // IBookMarks
    METHOD(IBookMarks, 1, 10, Add, u"in double Time; in BSTR Text", nullptr),
    // IEventMarks
    METHOD(IEventMarks, 1, 10, Add, u"in double Time; in EventMarkType EventType; in BSTR EventInfo", nullptr),
    // IMarkers
    METHOD(IMarkers, 1, 10, Add, u"in double Time", nullptr),
    // IVoiceMarks
    METHOD(IVoiceMarks, 1, 10, Add,
           u"in double dTime; in long SamplesPerSecond; in long BitsPerChannel; in long Channels; out IVoiceMark** "
           u"Voicemark",
           u"Add a voicemark to the collection"),
    // IVideoMarks
    METHOD(IVideoMarks, 1, 10, AddVideoMark, u"in double dTime; out IVideoMark** Result", nullptr),
    // ITimeMark
    GET(ITimeMark, 1, 0, MarkType, u"out, retval TimeMarkType* pVal", u"Returns type"),
    GET(ITimeMark, 2, 1, Time, u"out, retval double* pVal", u"Returns the time."),
    METHOD(ITimeMark, 3, 2, Info, u"out double* dTime; out TimeMarkType* pVal", u"Retrieves the timemark information"),
    METHOD(ITimeMark, 4, 3, Delete, u"none", u"Deletes the time mark"),
    // ITimeMarkEx
    GET(ITimeMarkEx, 1, 4, InternalTime, u"out, retval double* pVal",
        u"Returns the internal time if available or NaN if not."),
    // ITrigger
    GET(ITrigger, 1, 10, TriggerSource, u"out, retval TriggerSourceInfo* pVal", u"Returns trigger source"),
    GET(ITrigger, 2, 11, Name, u"out, retval BSTR* pVal", u"Returns the name."),
    METHOD(ITrigger, 3, 12, TriggerInfo, u"out double* Time; out TriggerSourceInfo* Source; out BSTR* Name", nullptr),
    // IBookMark
    GET(IBookMark, 1, 10, Text, u"out, retval BSTR* pVal", u"Text"),
    // IEventMark
    GET(IEventMark, 1, 10, EventType, u"out, retval EventMarkType* pVal", u"EventType"),
    GET(IEventMark, 2, 11, EventInfo, u"out, retval BSTR* pVal", u"EventType"),
    // IVoiceMark
    METHOD(IVoiceMark, 1, 10, GetInfo,
           u"out long* Length; out long* Channels; out long* SampleRate; out long* BitsPerSample", u"GetInfo"),
    GET(IVoiceMark, 2, 11, Length, u"out, retval long* pVal", u"Number of samples per channel"),
    GET(IVoiceMark, 3, 12, Channels, u"out, retval long* pVal",
        u"Number of channels in the waveform-audio data. Mono data uses one channel and stereo data uses two "
        u"channels."),
    GET(IVoiceMark, 4, 13, SamplesPerSec, u"out, retval long* pVal", u"Sample rate, in samples per second."),
    GET(IVoiceMark, 5, 14, BitsPerSample, u"out, retval long* pVal",
        u"Bits per sample for the VoiceMark. This should be equal to 8 or 16."),
    METHOD(IVoiceMark, 6, 15, Remove, u"none", u"Removes the voicemark from the collection"),
    METHOD(IVoiceMark, 7, 16, Append, u"in VARIANT Data", u"Appends data"),
    METHOD(IVoiceMark, 8, 17, GetData, u"in long FirstSample; in long Count; out VARIANT* Result", u"Gets sound data"),
    // IVideoMark
    GET(IVideoMark, 1, 10, Stream, u"out, retval IUnknown** pVal", u"Stream containing data"),
    GET(IVideoMark, 2, 11, VideoInfo, u"out, retval BSTR* pVal", u"XML string decribing the video"),
    PUT(IVideoMark, 3, 11, VideoInfo, u"in BSTR", u"XML string decribing the video"),
    GET(IVideoMark, 4, 12, VideoFormat, u"out, retval VideoMarkFormat* pVal", u"Video format"),
    PUT(IVideoMark, 5, 12, VideoFormat, u"in VideoMarkFormat", u"Video format"),
    GET(IVideoMark, 6, 13, MarkerTime, u"out, retval double* pVal", u"time."),
    PUT(IVideoMark, 7, 13, MarkerTime, u"in double", u"time."),
    // ISaveRecording
    GET(ISaveRecording, 1, 0, Filename, u"out, retval BSTR* pVal", u"Gets/sets the output filename"),
    PUT(ISaveRecording, 2, 0, Filename, u"in BSTR", u"Gets/sets the output filename"),
    METHOD(ISaveRecording, 3, 1, Save, u"in IRecording* Recording; in ISaveRecordingCallback* Callback",
           u"Saves the recording in the specified file"),
    GET(ISaveRecording, 4, 2, DataType, u"out, retval SaveDataType* pVal", u"The type of data which should be saved"),
    PUT(ISaveRecording, 5, 2, DataType, u"in SaveDataType", u"The type of data which should be saved"),
    METHOD(ISaveRecording, 6, 3, CreateSegment, u"in SaveSegmentType SegmentType; out ISaveSegment** Segment",
           u"Creates a segment to be saved"),
    GET(ISaveRecording, 7, 4, SegmentCount, u"out, retval long* pVal", u"Gets the number of segments"),
    METHOD(ISaveRecording, 8, 5, GetSegment, u"in long Index; out, retval ISaveSegment** pVal",
           u"Gets the specified segment by index. Index is 1 based"),
    METHOD(ISaveRecording, 9, 6, GetProgress,
           u"out SaveStatus* Status; out double* ToProcess; out double* Processed; out long* ElapsedSeconds; out long* "
           u"RemainingSeconds",
           u"Returns the progress"),
    METHOD(ISaveRecording, 10, 7, Abort, u"none", u"Aborts the save"),
    GET(ISaveRecording, 11, 8, Aborted, u"out, retval VARIANT_BOOL* pVal", u"Gets the aborted state"),
    GET(ISaveRecording, 12, 9, Flags, u"out, retval SaveRecordingFlags* pVal", u"Gets/sets the save recording flags"),
    PUT(ISaveRecording, 13, 9, Flags, u"in SaveRecordingFlags", u"Gets/sets the save recording flags"),
    // ISaveSegment
    GET(ISaveSegment, 1, 0, SegmentType, u"out, retval SaveSegmentType* pVal", u"Gets the segment type"),
    GET(ISaveSegment, 2, 1, SweepNumber, u"out, retval long* pVal", u"Gets the sweep number for Sweep type segment"),
    PUT(ISaveSegment, 3, 1, SweepNumber, u"in long", u"Sets the sweep number for Sweep type segment"),
    GET(ISaveSegment, 4, 2, SweepTriggerTime, u"out, retval double* pVal",
        u"Gets the sweep trigger time for Sweep type segment. When value is set, only sweeps which match the specified "
        u"time are saved. Set to NaN to save all sweeps with specified index."),
    PUT(ISaveSegment, 5, 2, SweepTriggerTime, u"in double",
        u"Sets the sweep trigger time for Sweep type segment. When value is set, only sweeps which match the specified "
        u"time are saved. Set to NaN to save all sweeps with specified index."),
    GET(ISaveSegment, 6, 3, AreaStartTime, u"out, retval double* pVal",
        u"Gets the area start time for Area type segment"),
    PUT(ISaveSegment, 7, 3, AreaStartTime, u"in double", u"Sets the area start time for Area type segment"),
    GET(ISaveSegment, 8, 4, AreaEndTime, u"out, retval double* pVal", u"Gets the area end time for Area type segment"),
    PUT(ISaveSegment, 9, 4, AreaEndTime, u"in double", u"Sets the area end time for Area type segment"),
    // ISaveRecordingCallback
    METHOD(ISaveRecordingCallback, 1, 1, Increment, u"in SaveStatusValue Value; in int64 Increment",
           u"Reports increment of specified value"),
    // ISupportSave
    METHOD(ISupportSave, 1, 1, Save,
           u"in ISaveRecording* SaveRecording; in IUnknown* Storage; in ISaveRecordingCallback* Callback",
           u"Interface implemented by objects to support optimized saving"),
    METHOD(ISupportSave, 2, 2, Initialize, u"in ISaveRecording* SaveRecording; in ISaveRecordingCallback* Callback",
           u"Initialize is used to calculate the number of bytes to process"),
    // ISweeps
    GET_HIDDEN(ISweeps, 1, -4, _NewEnum, u"out, retval IUnknown** pVal", u"Enumerator object for sweeps collection"),
    GET(ISweeps, 2, 0, Item, u"in long Index; out, retval ISweep** pVal", u"return the selected item"),
    GET(ISweeps, 3, 1, Count, u"out, retval long* pVal", u"Return number of items in the collection"),
    METHOD(ISweeps, 4, 2, FindFirstEndingAfter, u"in double Time; out, retval ISweep** Sweep",
           u"Find first sweep that ends after the specified time"),
    METHOD(ISweeps, 5, 3, FindLastStartingBefore, u"in double Time; out, retval ISweep** Sweep",
           u"Find first sweep that starts before the specified time"),
    // ISweep
    GET(ISweep, 1, 1, ChannelSweeps, u"out, retval IDataSweeps** pVal", u"property ChannelSweeps"),
    // IDataSourceProvider
    GET(IDataSourceProvider, 1, 0, DataSourceNames, u"out, retval SAFEARRAY(BSTR)* pVal", nullptr),
    // IDataSrcCircularDetect
    METHOD(IDataSrcCircularDetect, 1, 1, DependsOn, u"in BSTR Name; out, retval VARIANT_BOOL* pVal",
           u"Checks if datasource depends on specified item"),
    // ISubscribeMonitor
    METHOD(ISubscribeMonitor, 1, 1, SubscribeMonitorData,
           u"in long MMPairsPerBuffer; in double TimePerBuffer; in MonitorTriggerMode StabilizerMode; in double "
           u"TimeShift; in double History; in MonitorDataMode DataMode; in long ReductionFactor; out, retval "
           u"IDispatch** ppIntf",
           u"Subscribe to 'live' data in the hardware. A new PoolEntry is returned."),
    METHOD(ISubscribeMonitor, 2, 2, ModifySubscription,
           u"in long MMPairsPerBuffer; in double TimePerBuffer; in MonitorTriggerMode StabilizerMode; in double "
           u"TimeShift; in double History; in MonitorDataMode DataMode; in long ReductionFactor",
           nullptr),
    METHOD(ISubscribeMonitor, 3, 3, CancelSubscription, u"none", nullptr),
    METHOD(ISubscribeMonitor, 4, 4, Defaults, u"out double* TimePerBuffer; out double* TimeShift", nullptr),
    // ISubscribeMonitor2
    // Written without a direction: an input.
    METHOD(ISubscribeMonitor2, 1, 5, Pause, u"in SubscribtionPauseFlags Flags",
           u"Pauses the subscription. No more data will be added"),
    METHOD(ISubscribeMonitor2, 2, 6, Resume, u"none", u"Resumes the subscription. New data will be added"),
    // ISubscribeParameter
    METHOD(ISubscribeParameter, 1, 1, SubscribeParameterData,
           u"in double MeasurementInterval; out, retval IDispatch** ppIntf",
           u"Subscribe to 'live' parameter in the hardware. A new PoolEntry is returned."),
    METHOD(ISubscribeParameter, 2, 2, ModifySubscription, u"in double MeasurementInterval", nullptr),
    METHOD(ISubscribeParameter, 3, 3, CancelSubscription, u"none", nullptr),
};

inline const EnumRow kEnums[] = {
    {u"DataSourceSelect",
     {{u"DataSourceSelect_Continuous", 1},
      {u"DataSourceSelect_Sweeps", 2},
      {u"DataSourceSelect_Mixed", 3},
      {u"DataSourceSelect_Timemarks", 10}}},
    {u"DataChannelType", {{u"DataChannelType_Analog", 1}, {u"DataChannelType_Event", 2}}},
    {u"DataSourceDataType",
     {{u"DataSourceDataType_Invalid", -1},
      {u"DataSourceDataType_Unknown", 0},
      {u"DataSourceDataType_Numerical", 1},
      {u"DataSourceDataType_String", 2},
      {u"DataSourceDataType_AnalogWaveform", 3},
      {u"DataSourceDataType_DigitalWaveform", 4},
      {u"DataSourceDataType_TimeMarks", 10}}},
    {u"DataSourceResultType",
     {{u"DataSourceResultType_Original", -1},
      {u"DataSourceResultType_Int16", 2},
      {u"DataSourceResultType_Double64", 5}}},
    {u"DataSourceStatus", {{u"DataSourceStatus_Static", 0}, {u"DataSourceStatus_Dynamic", 1}}},
    {u"DataSourceTimeInfo",
     {{u"DataSourceTimeInfo_Implicit", 0}, {u"DataSourceTimeInfo_Explicit", 1}, {u"DataSourceTimeInfo_External", 2}}},
    {u"SegmentRelation",
     {{u"SegmentRelation_None", 0}, {u"SegmentRelation_Continuous", 1}, {u"SegmentRelation_Overlapped", 2}}},
    {u"DataSrcInfoMaskItem",
     {{u"DataSrcInfoMaskItem_Name", 1},
      {u"DataSrcInfoMaskItem_XUnits", 2},
      {u"DataSrcInfoMaskItem_YUnits", 4},
      {u"DataSrcInfoMaskItem_UTCTime", 8},
      {u"DataSrcInfoMaskItem_SweepCount", 16},
      {u"DataSrcInfoMaskItem_Status", 32}}},
    {u"TimeMarkType",
     {{u"TimeMarkType_Trigger", 1},
      {u"TimeMarkType_TriggerAnnotation", 2},
      {u"TimeMarkType_BookMark", 4},
      {u"TimeMarkType_Marker", 8},
      {u"TimeMarkType_VoiceMark", 16},
      {u"TimeMarkType_EventMark", 32},
      {u"TimeMarkType_VideoMark", 64}}},
    {u"TriggerSourceInfo",
     {{u"TriggerSource_NoTrigger", 0},
      {u"TriggerSource_Unknown", 1},
      {u"TriggerSource_Bus", 2},
      {u"TriggerSource_Manual", 3},
      {u"TriggerSource_External", 4},
      {u"TriggerSource_Auto", 5},
      {u"TriggerSource_Display", 6},
      {u"TriggerSource_Channel", 7},
      {u"TriggerSource_MyChannel", 99},
      {u"TriggerSource_NoData", -2147483648},
      {u"TriggerSource_Mask", 65535}}},
    {u"EventMarkType",
     {{u"EventMark_RecordingStart", 1},
      {u"EventMark_RecordingEnd", 2},
      {u"EventMark_SyncLost", 3},
      {u"EventMark_SyncRecovered", 4},
      {u"EventMark_ChannelLinkLost", 5},
      {u"EventMark_ChannelLinkRecovered", 6},
      {u"EventMark_ChannelLinkBad", 7},
      {u"EventMark_RecorderMemTestFailed", 8},
      {u"EventMark_RecordingSuspended", 9},
      {u"EventMark_RecordingPaused", 10},
      {u"EventMark_ChannelOverload", 11},
      {u"EventMark_ChannelOverload_End", 12},
      {u"EventMark_InputFrequencyTooHigh_Start", 13},
      {u"EventMark_InputFrequencyTooHigh_End", 14},
      {u"EventMark_InputFrequencyTooLow_Start", 15},
      {u"EventMark_InputFrequencyTooLow_End", 16},
      {u"EventMark_CycleDetectCyclesLost", 17},
      {u"EventMark_CycleDetectCyclesRecovered", 18},
      {u"EventMark_CycleDetectCyclesOverLoadStart", 19},
      {u"EventMark_CycleDetectCyclesOverloadEnd", 20},
      {u"EventMark_SoftwareTriggerMissed", 21},
      {u"EventMark_TimeJumpGapStart", 22},
      {u"EventMark_TimeJumpGapEnd", 23},
      {u"EventMark_TimeJumpOverlapStart", 24},
      {u"EventMark_TimeJumpOverlapEnd", 25},
      {u"EventMark_TimeJumpDuringSweep", 26},
      {u"EventMark_PTPSyncMasterInfo", 27},
      {u"EventMark_PTPSyncMasterChanged", 28},
      {u"EventMark_AngleOverLoad_Start", 29},
      {u"EventMark_AngleOverLoad_End", 30},
      {u"EventMark_NoReferencePulse_Start", 31},
      {u"EventMark_NoReferencePulse_End", 32},
      {u"EventMark_PTPSyncNoAccurateMaster", 33},
      {u"EventMark_GPS_SATELLITES_LOST", 34},
      {u"EventMark_GPS_SATELLITES_RESTORED", 35},
      {u"EventMark_PTPSyncNoXPT7000", 36},
      {u"EventMark_PTPSyncNoVKL200", 37}}},
    {u"VideoMarkFormat",
     {{u"VideoMarkFormat_Avi", 1},
      {u"VideoMarkFormat_Mpg", 2},
      {u"VideoMarkFormat_Mov", 3},
      {u"VideoMarkFormat_Wmv", 4}}},
    {u"SaveSegmentType", {{u"SaveSegmentType_Sweep", 1}, {u"SaveSegmentType_TimeArea", 2}}},
    {u"SaveDataType",
     {{u"SaveDataType_Sweep", 1}, {u"SaveDataType_Continuous", 2}, {u"SaveDataType_ContinuousAndSweep", 3}}},
    {u"SaveRecordingFlags", {{u"SaveRecordingFlags_Default", 0}, {u"SaveRecordingFlags_SingleFile", 1}}},
    {u"SaveStatusValue", {{u"SaveStatusValue_ToProcess", 1}, {u"SaveStatusValue_Processed", 2}}},
    {u"SaveStatus", {{u"SaveStatus_Initializing", 1}, {u"SaveStatus_Saving", 2}, {u"SaveStatus_Finished", 10}}},
    {u"MonitorDataMode", {{u"MonitorDataMode_MinMax", 0}, {u"MonitorDataMode_OneOutOfN", 1}}},
    {u"MonitorTriggerMode",
     {{u"MonitorTriggerMode_FreeRunning", 0},
      {u"MonitorTriggerMode_TriggerOnly", 1},
      {u"MonitorTriggerMode_TriggerOrStabilizer", 3},
      {u"MonitorTriggerMode_TriggerOrTimeout", 5},
      {u"MonitorTriggerMode_TriggerOrStabilizerOrTimeout", 7},
      {u"MonitorTriggerMode_TimeSliced", 8}}},
    {u"SubscribtionPauseFlags", {{u"SubscribtionPauseFlags_NoHistory", 1}, {u"SubscribtionPauseFlags_KeepHistory", 2}}},
};

// The library's types in their order.
inline const char16_t* const kTypeOrder[] = {
    u"DataSourceSelect",
    u"DataChannelType",
    u"DataSourceDataType",
    u"IRecording",
    u"IDataRecorders",
    u"IDataRecorder",
    u"IDataGroups",
    u"IDataGroup",
    u"IDataChannels",
    u"IDataChannel",
    u"IProperties",
    u"IProperty",
    u"IDataValues",
    u"IDataValue",
    u"IRecordingLoader",
    u"IExperiment",
    u"IDiscardable",
    u"IMarkerCollections",
    u"DataSourceResultType",
    u"DataSourceStatus",
    u"DataSourceTimeInfo",
    u"SegmentRelation",
    u"DataSrcInfoMaskItem",
    u"IDataSrc",
    u"_IDataSrcEvents",
    u"IDataSweeps",
    u"IDataSweep",
    u"IDataSegments",
    u"IDataSegment",
    u"TimeMarkType",
    u"TriggerSourceInfo",
    u"EventMarkType",
    u"VideoMarkFormat",
    u"ITimeMarks",
    u"ITriggers",
    u"IBookMarks",
    u"IEventMarks",
    u"IMarkers",
    u"IVoiceMarks",
    u"IVideoMarks",
    u"ITimeMark",
    u"ITimeMarkEx",
    u"ITrigger",
    u"IBookMark",
    u"IEventMark",
    u"IMarker",
    u"IVoiceMark",
    u"IVideoMark",
    u"SaveSegmentType",
    u"SaveDataType",
    u"SaveRecordingFlags",
    u"SaveStatusValue",
    u"SaveStatus",
    u"MonitorDataMode",
    u"MonitorTriggerMode",
    u"SubscribtionPauseFlags",
    u"ISaveRecording",
    u"ISaveSegment",
    u"ISaveRecordingCallback",
    u"ISupportSave",
    u"ISweeps",
    u"ISweep",
    u"IDataSourceProvider",
    u"IDataSrcCircularDetect",
    u"ISubscribeMonitor",
    u"ISubscribeMonitor2",
    u"ISubscribeParameter",
};

#undef ITF
#undef DISPITF
#undef GET
#undef GET_HIDDEN
#undef PUT
#undef METHOD
#undef EVENT

}  // namespace contract
