// The recording writer's type library: the interfaces' IIDs, the places of
// the methods callers rely on (counted after the seven IUnknown and IDispatch
// methods) and the dispatch ids of the events, checked against the tables the
// generator made and against the generated header's IIDs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "RecordingWriter.h"
#include "platform/com.h"
#include "platform/typelib.h"
#include "platform/typelib_data.h"
#include "platform/utf.h"

namespace {

const PlatformTypeLibData* Library() { return GetTypeLibData_SZRFRecordingWriter(); }

const PlatformTlbType* FindType(std::u16string_view name) {
  const PlatformTypeLibData* lib = Library();
  for (UINT i = 0; i < lib->typeCount; ++i)
    if (name == lib->types[i].name) return &lib->types[i];
  return nullptr;
}

const PlatformTlbFunc* FindFunc(const PlatformTlbType& type, std::u16string_view name) {
  for (UINT i = 0; i < type.funcCount; ++i)
    if (name == type.funcs[i].name) return &type.funcs[i];
  return nullptr;
}

std::string Name(std::u16string_view name) { return platform::ToUtf8(std::u16string(name)); }

struct IidRow {
  std::u16string_view name;
  const char16_t* iid;
  const IID* headerIid;
};

// IIDs callers query or subscribe by.
const IidRow kIids[] = {
    {u"IRWFileWriter", u"{8098371E-98AD-01DA-BEF3-21B9A51D6B3E}", &IID_IRWFileWriter},
    {u"IRWRecording", u"{8098371E-98AD-01CE-BEF3-21B9A51D6B3E}", &IID_IRWRecording},
    {u"IRWRecordingClose", u"{8098371E-98AD-01CF-BEF3-21B9A51D6B3E}", &IID_IRWRecordingClose},
    {u"IRWRecorder", u"{8098371E-98AD-01CB-BEF3-21B9A51D6B3E}", &IID_IRWRecorder},
    {u"IRWRecorderInfo", u"{8098371E-98AD-01E1-BEF4-21B9A51D6B3E}", &IID_IRWRecorderInfo},
    {u"IRWChannel", u"{8098371E-98AD-01BB-BEF3-21B9A51D6B3E}", &IID_IRWChannel},
    {u"IRWData", u"{8098371E-98AD-01B4-BEF3-21B9A51D6B3E}", &IID_IRWData},
    {u"IRWDataInfo", u"{8098371E-98AD-01E9-BEF3-21B9A51D6B3E}", &IID_IRWDataInfo},
    {u"IRWDataExtent", u"{8098371E-98AD-01E6-BEF3-21B9A51D6B3E}", &IID_IRWDataExtent},
    {u"IRWDiscard", u"{8098371E-98AD-01E1-BEF3-21B9A51D6B3E}", &IID_IRWDiscard},
    {u"ITearDown", u"{8098371E-98AD-0EE1-BEF3-21B9A51D6B3E}", &IID_ITearDown},
    {u"_IRWRecordingEvents", u"{8098371E-98AD-01D0-BEF3-21B9A51D6B3E}", &DIID__IRWRecordingEvents},
    {u"_IRWMainframeEvents", u"{8098371E-98AD-01C0-BEF3-21B9A51D6B3E}", &DIID__IRWMainframeEvents},
    {u"_IRWRecorderEvents", u"{8098371E-98AD-01CC-BEF4-21B9A51D6B3E}", &DIID__IRWRecorderEvents},
    {u"_IRWChannelBaseEvents", u"{8098371E-98AD-01B3-BEF3-21B9A51D6B3E}", &DIID__IRWChannelBaseEvents},
    {u"_IRWDataEvents", u"{8098371E-98AD-01B5-BEF3-21B9A51D6B3E}", &DIID__IRWDataEvents},
    {u"RWFileWriter", u"{8098371E-98AD-01DC-BEF3-21B9A51D6B3E}", &CLSID_RWFileWriter},
};

TEST(RecordingWriterLibrary, LibraryAndIids) {
  GUID libid{};
  ASSERT_EQ(S_OK, IIDFromString(u"{8098371E-98AD-01B0-BEF3-21B9A51D6B3E}", &libid));
  EXPECT_TRUE(IsEqualGUID(libid, Library()->libid));
  EXPECT_TRUE(IsEqualGUID(libid, LIBID_SZRFRecordingWriter));
  EXPECT_EQ(1, Library()->major);
  EXPECT_EQ(0, Library()->minor);
  EXPECT_EQ(std::u16string(u"SZRFRecordingWriter"), Library()->name);
  for (const IidRow& row : kIids) {
    SCOPED_TRACE(Name(row.name));
    const PlatformTlbType* type = FindType(row.name);
    ASSERT_NE(nullptr, type);
    GUID iid{};
    ASSERT_EQ(S_OK, IIDFromString(row.iid, &iid));
    EXPECT_TRUE(IsEqualGUID(iid, type->guid));
    EXPECT_TRUE(IsEqualGUID(iid, *row.headerIid));
  }
}

struct MethodRow {
  std::u16string_view itf;
  std::u16string_view method;
  int number;  // after the seven IUnknown and IDispatch methods
};

const MethodRow kMethods[] = {
    {u"IRWFileWriter", u"CreateRecording", 1},
    {u"IRWRecording", u"GetName", 1},
    {u"IRWRecording", u"CreateMainframe", 2},
    {u"IRWRecording", u"GetMainframeCount", 3},
    {u"IRWRecording", u"GetMainframe", 4},
    {u"IRWRecording", u"SetUTCTime", 5},
    {u"IRWRecording", u"GetRecordingInfo", 8},
    {u"IRWRecording", u"CreateGroup", 9},
    {u"IRWRecording", u"AllRecordersFinished", 12},
    {u"IRWRecording", u"GetStorages", 13},
    {u"IRWRecordingClose", u"ReaderClosed", 1},
    {u"IRWGroup", u"AddRecorder", 1},
    {u"IRWMainframe", u"SetMainframeNames", 1},
    {u"IRWMainframe", u"CreateRecorder", 3},
    {u"IRWMainframe", u"GetRecorderCount", 4},
    {u"IRWMainframe", u"GetRecorder", 5},
    {u"IRWMainframe", u"GetMainframeInfo", 9},
    {u"IRWMainframe", u"GetTriggerCount", 11},
    {u"IRWMainframe", u"GetTrigger", 12},
    {u"IRWMainframe", u"GetName", 13},
    {u"IRWMainframe", u"SetMainframeUTCTime", 16},
    {u"IRWMainframe", u"GetEventCount", 19},
    {u"IRWMainframe", u"GetEvent", 20},
    {u"IRWRecorder", u"SetRecorderNames", 1},
    {u"IRWRecorder", u"GetChannelByName", 3},
    {u"IRWRecorder", u"GetChannelCount", 4},
    {u"IRWRecorder", u"GetChannel", 5},
    {u"IRWRecorder", u"GetSweepItems", 6},
    {u"IRWRecorder", u"GetSweepCount", 7},
    {u"IRWRecorder", u"GetSweep", 8},
    {u"IRWRecorder", u"GetSegmentItems", 9},
    {u"IRWRecorder", u"GetChannelInfo", 10},
    {u"IRWRecorder", u"GetVNormCount", 11},
    {u"IRWRecorder", u"GetVNorms", 12},
    {u"IRWRecorder", u"GetIdentity", 14},
    {u"IRWRecorder", u"GetSegmentCount", 15},
    {u"IRWRecorder", u"GetSegment", 16},
    {u"IRWRecorder", u"IsFinished", 20},
    {u"IRWRecorder", u"GetSweepSettings", 22},
    {u"IRWRecorderInfo", u"GetLinearization", 2},
    {u"IRWRecorderInfo", u"GetCurrentEndTime", 3},
    {u"IRWLinearization", u"GetLinearizationType", 1},
    {u"IRWLinearization", u"GetValues", 2},
    {u"IRWChannelBase", u"GetChannelDescription", 1},
    {u"IRWChannelBase", u"SetChannelInfo", 3},
    {u"IRWChannelBase", u"SetColors", 4},
    {u"IRWChannelBase", u"AddScaling", 10},
    {u"IRWChannel", u"SetEventBits", 23},
    {u"IRWData", u"GetDataType", 1},
    {u"IRWData", u"SetSampleFormat", 2},
    {u"IRWData", u"AddItem", 3},
    {u"IRWData", u"GetTiming", 4},
    {u"IRWData", u"WriteChannelData", 5},
    {u"IRWData", u"ReadData", 6},
    {u"IRWData", u"GetReducedDataCount", 9},
    {u"IRWData", u"GetReducedData", 10},
    {u"IRWData", u"GetDiscardedCount", 11},
    {u"IRWData", u"CanDiscard", 12},
    {u"IRWDataInfo", u"GetDataType", 1},
    {u"IRWDataExtent", u"GetExtent", 1},
    {u"IRWReducedData", u"GetDataType", 1},
    {u"IRWReducedData", u"GetFactor", 3},
    {u"IRWReducedData", u"ReadData", 5},
    {u"IRWReducedData", u"GetAlignment", 8},
    {u"IRWTrigger", u"GetTriggerInfo", 2},
    {u"IRWTopDeadCenter", u"GetTopDeadCenter", 2},
    {u"IRWDiscard", u"RequestDiscard", 1},
};

// The method's number from its vtable slot; an inherited method is found in
// the base (IRWChannel's SetEventBits stands after IRWChannelBase's ten).
int Number(const PlatformTlbType& type, std::u16string_view method) {
  const PlatformTlbFunc* f = FindFunc(type, method);
  if (f == nullptr) return -1;
  return f->vtableSlot - 6;
}

TEST(RecordingWriterLibrary, MethodsStandAtTheirPlaces) {
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(Name(row.itf) + "::" + Name(row.method));
    const PlatformTlbType* type = FindType(row.itf);
    ASSERT_NE(nullptr, type);
    EXPECT_EQ(row.number, Number(*type, row.method));
  }
  // No interface has more slots than its highest method needs, and none has
  // a hole: every slot is a method of the interface or of its bases.
  const PlatformTypeLibData* lib = Library();
  for (UINT i = 0; i < lib->typeCount; ++i) {
    const PlatformTlbType& type = lib->types[i];
    if (type.kind != TKIND_INTERFACE) continue;
    SCOPED_TRACE(Name(type.name));
    int highest = 0;
    for (UINT k = 0; k < type.funcCount; ++k) highest = std::max<int>(highest, type.funcs[k].vtableSlot);
    EXPECT_EQ(highest + 1, type.vtableSlots);
  }
  const PlatformTlbType* tearDown = FindType(u"ITearDown");
  ASSERT_NE(nullptr, tearDown);
  ASSERT_EQ(1, tearDown->funcCount);
  EXPECT_EQ(3, tearDown->funcs[0].vtableSlot);  // the first after IUnknown's three
}

struct EventRow {
  std::u16string_view itf;
  std::u16string_view event;
  MEMBERID dispid;
  int params;
};

const EventRow kEvents[] = {
    {u"_IRWRecordingEvents", u"UTCTimeChanged", 4, 3},
    {u"_IRWMainframeEvents", u"TriggerInfoChanged", 5, 1},
    {u"_IRWMainframeEvents", u"UTCTimeChanged", 6, 3},
    {u"_IRWMainframeEvents", u"TopDeadCenterChanged", 7, 1},
    {u"_IRWMainframeEvents", u"RecordingEvent", 8, 4},
    {u"_IRWRecorderEvents", u"SweepsAdded", 3, 0},
    {u"_IRWRecorderEvents", u"SegmentsAdded", 4, 0},
    {u"_IRWRecorderEvents", u"VNormsAdded", 5, 0},
    {u"_IRWRecorderEvents", u"Finished", 6, 0},
    {u"_IRWRecorderEvents", u"DataProcessedTo", 7, 1},
    {u"_IRWChannelBaseEvents", u"ChannelChanged", 3, 0},
    {u"_IRWDataEvents", u"ItemChanged", 2, 0},
    {u"_IRWDataEvents", u"DataAdded", 3, 3},
    {u"_IRWDataEvents", u"SweepFinished", 4, 0},
    {u"_IRWDataEvents", u"DataDiscarded", 6, 3},
};

TEST(RecordingWriterLibrary, EventDispatchIds) {
  for (const EventRow& row : kEvents) {
    SCOPED_TRACE(Name(row.itf) + "::" + Name(row.event));
    const PlatformTlbType* type = FindType(row.itf);
    ASSERT_NE(nullptr, type);
    EXPECT_EQ(TKIND_DISPATCH, type->kind);
    const PlatformTlbFunc* f = FindFunc(*type, row.event);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(row.dispid, f->memid);
    EXPECT_EQ(row.params, f->paramCount);
  }
}

}  // namespace
