// Save information: the merging of saved ranges, the segment and sweep
// storages with their index records, parameter storages, the counting pass,
// and the "Timemarks" records written at replay; failures that must not
// leave half records behind.
#include "szrfloader/save_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "model/serialized_variant.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::model;
using namespace sorv::szrf;
using namespace sorv::testing;

// Owns a save information object through its creator reference.
template <class T>
struct Owned {
  // Holds the reference that came with construction. It is initialised from a raw new, so copying
  // an Owned would release the same reference twice.
  T* p;
  ~Owned() {
    // Null means a test has already released the object itself, as the parameter storage test does
    // to close everything before it reads back.
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// Copies the list out in index order, so a test can compare both the ranges and their positions.
std::vector<SegmentInfo> Ranges(SaveInfoBase& info) {
  std::vector<SegmentInfo> ranges;
  for (int i = 0; i < info.GetRangeCount(); ++i) ranges.push_back(info.GetRange(i));
  return ranges;
}

// Each case adds its ranges in the given order to a fresh object and compares the whole resulting
// list, order included. Ranges can join when both the save segment and the sweep agree and their
// ends touch or overlap.
TEST(SaveInfoRanges, MergeTable) {
  struct Add {
    LONG sweep;
    double start, end;
    LONG segment;
  };
  struct Case {
    const char* what;
    std::vector<Add> adds;
    std::vector<SegmentInfo> expected;
  };
  const double nan = std::nan("");
  // The two brace lists order their fields differently. An added range reads sweep, start, end,
  // segment; an expected one reads start, end, save segment, sweep. So {-1, 0, 1, 1} comes back as
  // {0, 1, 1, -1}, where -1 stands for no sweep. In the bridge over three, 0.5 to 6.5 overlaps 6
  // to 7, 0 to 1 and 3 to 4, giving 0 to 7, while 9 to 10 is out of reach.
  const std::vector<Case> cases = {
      {"touching ranges join", {{-1, 0, 1, 1}, {-1, 1, 2, 1}}, {{0, 2, 1, -1}}},
      {"apart ranges stay apart", {{-1, 0, 1, 1}, {-1, 2, 3, 1}}, {{0, 1, 1, -1}, {2, 3, 1, -1}}},
      {"another save segment stays apart", {{-1, 0, 1, 1}, {-1, 0, 1, 2}}, {{0, 1, 1, -1}, {0, 1, 2, -1}}},
      {"another sweep stays apart", {{4, 0, 1, 1}, {5, 0, 1, 1}}, {{0, 1, 1, 4}, {0, 1, 1, 5}}},
      {"a range inside widens nothing", {{-1, 0, 5, 1}, {-1, 1, 2, 1}}, {{0, 5, 1, -1}}},
      {"a covering range widens both ends", {{-1, 1, 2, 1}, {-1, 0, 5, 1}}, {{0, 5, 1, -1}}},
      {"a bridging range folds both neighbours into one",
       {{-1, 0, 1, 1}, {-1, 2, 3, 1}, {-1, 1, 2, 1}},
       {{0, 3, 1, -1}}},
      {"a bridge over three, added in another order",
       {{-1, 6, 7, 1}, {-1, 0, 1, 1}, {-1, 3, 4, 1}, {-1, 9, 10, 1}, {-1, 0.5, 6.5, 1}},
       {{0, 7, 1, -1}, {9, 10, 1, -1}}},
      {"a range of NaN ends never merges", {{-1, 0, 1, 1}, {-1, nan, nan, 1}}, {{0, 1, 1, -1}, {nan, nan, 1, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned<SaveInfoBase> info{new SaveInfoBase()};
    for (const auto& add : c.adds) info->AddSegment(add.sweep, add.start, add.end, add.segment);
    const auto ranges = Ranges(*info.p);
    // Must stop the test on a mismatch, because the loop below indexes the expected list by the
    // position of the actual one.
    ASSERT_EQ(c.expected.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      // NaN compares unequal even to itself, so two NaN ends have to be accepted explicitly.
      auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      EXPECT_TRUE(same(c.expected[i].start, ranges[i].start)) << i;
      EXPECT_TRUE(same(c.expected[i].end, ranges[i].end)) << i;
      EXPECT_EQ(c.expected[i].saveSegment, ranges[i].saveSegment);
      EXPECT_EQ(c.expected[i].sweepIndex, ranges[i].sweepIndex);
    }
  }
}

// Records the hook's calls; a recorder's ranges arrive at its mainframe.
class ReplayRecorder final : public SaveInfoBase {
 public:
  // The hook is not told the save segment, so that field is filled with 0 and says nothing about
  // the range.
  void OnSegment(double start, double end, LONG sweepIndex) override { calls.push_back({start, end, 0, sweepIndex}); }
  std::vector<SegmentInfo> calls;
};

// Covers the route of a range from a recorder to the mainframe's list, then the replay of that
// list through OnSegment.
TEST(SaveInfoRanges, RecordersFeedTheMainframeListAndReplayKeepsOrder) {
  Owned<ReplayRecorder> mainframe{new ReplayRecorder()};
  Owned<SZRFSaveInfoBase> recorder{new SZRFSaveInfoBase(nullptr, nullptr, nullptr)};
  recorder->AddRange(0, 1, 1);  // no mainframe: dropped
  EXPECT_EQ(0, recorder->GetRangeCount());
  // The conversion gives null for save information of another class and the same object for a
  // recorder's.
  EXPECT_EQ(nullptr, AsSZRFSaveInfo(mainframe.p));
  EXPECT_EQ(recorder.p, AsSZRFSaveInfo(recorder.p));

  // A recorder forwards to the mainframe save information it was made with.
  auto* mainframeInfo = new SZRFMainframeSaveInfo(nullptr, u"source.szrf");
  // The test gives up its own reference to the mainframe object further down, while this recorder
  // lives on to the end of the test.
  Owned<SZRFSaveInfoBase> second{new SZRFSaveInfoBase(mainframeInfo, nullptr, nullptr)};
  second->AddRange(5, 6, 1);
  second->AddSegment(3, 1, 2, 1);
  EXPECT_EQ(0, second->GetRangeCount());
  // Both ranges land in the mainframe's list and stay two entries, since one has no sweep and the
  // other belongs to sweep 3. The recorder's own list stays empty.
  EXPECT_EQ(2, mainframeInfo->GetRangeCount());
  mainframeInfo->ReplaySegments();  // no target: nothing written, nothing fails
  mainframeInfo->Release();

  // The later time is added first on purpose: replay must follow the order of adding, 5 to 6 and
  // then 1 to 2, not the order of time.
  mainframe->AddRange(5, 6, 1);
  mainframe->AddSegment(3, 1, 2, 1);
  mainframe->ReplaySegments();
  ASSERT_EQ(2u, mainframe->calls.size());
  EXPECT_EQ(5, mainframe->calls[0].start);
  // AddRange takes no sweep, and the entry it makes reports -1.
  EXPECT_EQ(-1, mainframe->calls[0].sweepIndex);
  EXPECT_EQ(3, mainframe->calls[1].sweepIndex);
  // The duration is NaN as long as no sweep settings have been given.
  EXPECT_TRUE(std::isnan(mainframe->GetSweepDuration()));
}

// ---- Storages in a real container -------------------------------------------

struct IndexRecordLayout {
  // Mirrors one stored index record byte for byte: two doubles and two 64-bit integers make 32
  // bytes, the trigger bytes add 40, and 72 in all leaves no padding. A change of field order or
  // size breaks the copy out of the stream.
  double time, interval;
  LONGLONG count, number;
  BYTE trigger[40];
};

class SaveInfoStorageTest : public ZssTest {
 protected:
  // The base must be set up first, since the container is made through its helpers. The nesting is
  // root, recorder, administration.
  void SetUp() override {
    ZssTest::SetUp();
    root_ = NewContainer("target.szrf");
    recorder_ = NewStorage(root_, u"Recorder 1");
    administration_ = NewStorage(recorder_, u"Administration");
  }
  // Lets go of the storages from the innermost outwards, before the base tears down, so the
  // fixture holds none of them by then.
  void TearDown() override {
    administration_ = nullptr;
    recorder_ = nullptr;
    root_ = nullptr;
    ZssTest::TearDown();
  }

  // Fills everything but the storage number, which CreateSegmentStorage writes into the record.
  // The trigger bytes depend on the count, so records with different counts can be told apart by
  // them.
  static SegmentIndexRecord Record(double time, LONGLONG count) {
    SegmentIndexRecord record;
    record.firstSampleTime = time;
    record.sampleInterval = 0.001;
    record.sampleCount = count;
    for (int i = 0; i < 40; ++i) record.trigger[i] = static_cast<BYTE>(i + count);
    return record;
  }

  ComPtr<IZSSStorage> root_, recorder_, administration_;
};

// Creates three segments and one sweep, closes the save information by leaving the inner scope,
// and then checks the container's streams and storages from outside.
TEST_F(SaveInfoStorageTest, SegmentsAndSweepsAreNumberedApartWithTheirIndexRecords) {
  {
    Owned<SZRFSaveInfoBase> info{new SZRFSaveInfoBase(nullptr, recorder_, administration_)};
    // These two values are expected later in the properties of the sweep index stream, and the
    // duration must not show up in the continuous one.
    info->SetSweepSettings(0.5, 0.125);
    for (int i = 1; i <= 3; ++i) {
      SegmentIndexRecord record = Record(i * 10.0, i * 100);
      ComPtr<IZSSStorage> segment;
      ASSERT_EQ(S_OK, info->CreateSegmentStorage(kSegmentKindContinuous, &record, &segment));
      ASSERT_TRUE(segment);
      // The number given to the new storage is handed back through the caller's record.
      EXPECT_EQ(i, record.storageNumber);
      Bstr name;
      zssFlags flags{};
      ASSERT_EQ(S_OK, segment->GetInfo(&name, &flags));
      // Builds the name from a single digit, which holds for numbers up to 9.
      EXPECT_EQ(u"Segment " + std::u16string(1, static_cast<char16_t>(u'0' + i)), std::u16string(name));
    }
    SegmentIndexRecord sweepRecord = Record(1.0, 7);
    ComPtr<IZSSStorage> sweep;
    ASSERT_EQ(S_OK, info->CreateSegmentStorage(kSegmentKindSweep, &sweepRecord, &sweep));
    // Sweeps count from 1 on their own, although three segments already exist. The next free
    // numbers are then 4 and 2.
    EXPECT_EQ(1, sweepRecord.storageNumber);
    EXPECT_EQ(4, info->GetNextSegmentNumber());
    EXPECT_EQ(2, info->GetNextSweepNumber());
    // Another kind: nothing, and no number used.
    ComPtr<IZSSStorage> none;
    // An unknown kind counts as success with an empty result, so a caller has to check the storage
    // as well as the return code.
    EXPECT_EQ(S_OK, info->CreateSegmentStorage(3, &sweepRecord, &none));
    EXPECT_FALSE(none);
  }  // the save information and its storages are closed now

  ComPtr<IZSSStream> index = OpenStream(administration_, u"ContinuousDataInfo");
  const auto bytes = ReadAll(index);
  ASSERT_EQ(3u * 72, bytes.size());
  for (int i = 0; i < 3; ++i) {
    IndexRecordLayout record;
    std::memcpy(&record, bytes.data() + i * 72, 72);
    EXPECT_EQ((i + 1) * 10.0, record.time);
    EXPECT_EQ((i + 1) * 100, record.count);
    EXPECT_EQ(i + 1, record.number);
    // The last trigger byte proves that all 40 were stored. The sum is cut to a byte: 139 for the
    // first record, 239 for the second, and 339 - 256 = 83 for the third.
    EXPECT_EQ(static_cast<BYTE>(39 + (i + 1) * 100), record.trigger[39]);
  }
  INT identifier = 0;
  // The property bytes are packed: record size at 0, sweep duration at 4, sweep trigger at 12. The
  // doubles are not aligned to 8, hence the copies instead of a cast.
  UCHAR properties[24];
  ASSERT_EQ(S_OK, index->GetProperties(&identifier, properties));
  EXPECT_EQ(0x49505753, identifier);
  INT recordSize = 0;
  double duration = 0, trigger = 0;
  std::memcpy(&recordSize, properties, 4);
  std::memcpy(&duration, properties + 4, 8);
  EXPECT_EQ(72, recordSize);
  // The continuous index carries NaN even though a duration of 0.5 was set, because the sweep
  // settings belong to the sweep index alone.
  EXPECT_TRUE(std::isnan(duration));

  ComPtr<IZSSStream> sweepIndex = OpenStream(administration_, u"SweepInfo");
  // One sweep was created, so the stream holds exactly one 72-byte record.
  EXPECT_EQ(72, StreamSize(sweepIndex));
  ASSERT_EQ(S_OK, sweepIndex->GetProperties(&identifier, properties));
  std::memcpy(&duration, properties + 4, 8);
  std::memcpy(&trigger, properties + 12, 8);
  EXPECT_EQ(0.5, duration);
  EXPECT_EQ(0.125, trigger);

  ComPtr<IZSSStorage> sweeps;
  // Sweep storages sit one level down, in a "Sweeps" storage inside the recorder's.
  ASSERT_EQ(S_OK, recorder_->OpenStorage(Bstr(u"Sweeps"), zssFlags_OpenStorageReadOnly, &sweeps));
  ComPtr<IZSSStorage> sweepOne;
  EXPECT_EQ(S_OK, sweeps->OpenStorage(Bstr(u"Sweep 1"), zssFlags_OpenStorageReadOnly, &sweepOne));
}

// A null recorder storage is what makes this a counting pass. The calls succeed with empty
// results, even though an administration storage is there to write to.
TEST_F(SaveInfoStorageTest, CountingPassWritesNothingAndKeepsTheNumbering) {
  Owned<SZRFSaveInfoBase> info{new SZRFSaveInfoBase(nullptr, nullptr, administration_)};
  SegmentIndexRecord record = Record(0, 1);
  ComPtr<IZSSStorage> out;
  EXPECT_EQ(S_OK, info->CreateSegmentStorage(kSegmentKindContinuous, &record, &out));
  EXPECT_FALSE(out);
  // The next number is still 1, so the call above did not use one up.
  EXPECT_EQ(1, info->GetNextSegmentNumber());
  EXPECT_EQ(S_OK, info->OpenParameterStorage(kSegmentKindSweep, recorder_, u"Channel", &out));
  EXPECT_FALSE(out);
  // Starts at -1 so that the 0 checked below must come from the call. It shows that not even an
  // empty index stream was created.
  INT count = -1;
  ASSERT_EQ(S_OK, administration_->GetElementCount(&count));
  EXPECT_EQ(0, count);
}

// Goes through both kinds: a parameter storage needs a current segment or sweep, takes the name it
// is asked for, and is found again on a second request.
TEST_F(SaveInfoStorageTest, ParameterStoragesAreNamedAfterTheTargetItemAndReused) {
  Owned<SZRFSaveInfoBase> info{new SZRFSaveInfoBase(nullptr, recorder_, administration_)};
  ComPtr<IZSSStorage> item = NewStorage(root_, u"Channel Item");
  ComPtr<IZSSStorage> out;
  // No continuous segment yet.
  EXPECT_EQ(E_POINTER, info->OpenParameterStorage(kSegmentKindContinuous, item, u"Reduced", &out));
  // A null result pointer gives the same code as a missing segment.
  EXPECT_EQ(E_POINTER, info->OpenParameterStorage(kSegmentKindContinuous, item, u"Reduced", nullptr));

  for (LONG kind : {kSegmentKindContinuous, kSegmentKindSweep}) {
    SegmentIndexRecord record = Record(0, 1);
    ComPtr<IZSSStorage> segment;
    // Creating the segment or sweep first is the precondition for the parameter request that
    // follows.
    ASSERT_EQ(S_OK, info->CreateSegmentStorage(kind, &record, &segment));
    ASSERT_EQ(S_OK, info->OpenParameterStorage(kind, item, u"Reduced", &out));
    ASSERT_TRUE(out);
    Bstr name;
    zssFlags flags{};
    ASSERT_EQ(S_OK, out->GetInfo(&name, &flags));
    EXPECT_EQ(u"Reduced", std::u16string(name));
    // The marker tells reuse from replacement: a storage made anew would have no elements, while
    // the reused one still counts 1.
    NewStream(out, u"marker");
    out = nullptr;
    // The second request finds the same storage.
    ASSERT_EQ(S_OK, info->OpenParameterStorage(kind, item, u"Reduced", &out));
    INT count = 0;
    ASSERT_EQ(S_OK, out->GetElementCount(&count));
    EXPECT_EQ(1, count);
    out = nullptr;
  }
  // Released early so the data can be reopened from the container. The pointer must then be
  // cleared, or Owned would release the object a second time at the end.
  info.p->Release();
  info.p = nullptr;
  // Sweep parameters live in a storage on a stream.
  for (const char16_t* kindStorage : {u"Continuous Data", u"Sweeps"}) {
    ComPtr<IZSSStorage> data;
    ASSERT_EQ(S_OK, recorder_->OpenStorage(Bstr(kindStorage), zssFlags_OpenStorageReadOnly, &data));
    INT count = 0;
    ASSERT_EQ(S_OK, data->GetElementCount(&count));
    bool found = false;
    // Elements are numbered from 1, so the loop includes the count itself.
    for (INT i = 1; i <= count; ++i) {
      Bstr name;
      zssFlags flags{};
      LONGLONG size = 0, discarded = 0;
      ASSERT_EQ(S_OK, data->GetElementInfo(i, &name, &flags, &size, &discarded));
      if (std::u16string(name) != u"Parameters") continue;
      found = true;
      // The mask leaves just the type bits of the flags. Under "Continuous Data" the "Parameters"
      // element is a plain storage.
      EXPECT_EQ(std::u16string(kindStorage) == u"Sweeps" ? zssFlags_TypeStorageOnStream : zssFlags_TypeStorage,
                flags & zssFlags_TypeMask);
    }
    // Without this check the test would pass even if no "Parameters" element existed and the type
    // comparison never ran.
    EXPECT_TRUE(found);
  }
}

// Puts five foreign bytes into the stream first, replays two ranges, and then walks the records
// one by one to the end of the stream.
TEST_F(SaveInfoStorageTest, ReplayAppendsOneTimemarkPerRangeAfterWhatIsThere) {
  ComPtr<IZSSStorage> mainframeAdministration = NewStorage(root_, u"Administration");
  {
    ComPtr<IZSSStream> existing;
    ASSERT_EQ(S_OK, mainframeAdministration->CreateStream(Bstr(u"Timemarks"), zssFlags_CreateStream, &existing));
    // These bytes form no record, so replay has to append behind them without needing to
    // understand them.
    WriteBytes(existing, {1, 2, 3, 4, 5});
  }
  mainframeAdministration = nullptr;

  auto* mainframe = new SZRFMainframeSaveInfo(root_, u"C:\\data\\source.szrf");
  ComPtr<IZSSStorage> target;
  mainframe->GetTargetStorage(&target);
  EXPECT_EQ(static_cast<IZSSStorage*>(root_), static_cast<IZSSStorage*>(target));
  // A null result pointer must be tolerated.
  mainframe->GetTargetStorage(nullptr);
  // This range starts later than the next one but is added first, and the records are expected in
  // that order.
  mainframe->AddRange(2.5, 7.0, 1);
  mainframe->AddSegment(4, 1.0, 2.0, 1);
  mainframe->ReplaySegments();
  mainframe->Release();

  ASSERT_EQ(S_OK, root_->OpenStorage(Bstr(u"Administration"), zssFlags_OpenStorageReadOnly, &mainframeAdministration));
  ComPtr<IZSSStream> stream = OpenStream(mainframeAdministration, u"Timemarks");
  const auto bytes = ReadAll(stream);
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ((std::vector<UCHAR>{1, 2, 3, 4, 5}), std::vector<UCHAR>(bytes.begin(), bytes.begin() + 5));

  LONGLONG at = 0;
  // Skips the five old bytes and leaves 5 in the position variable, the start of the first record.
  ASSERT_EQ(S_OK, stream->Seek(5, zssSeekFlags_Begin, &at));
  struct Expected {
    INT kind;
    double time;
    VARTYPE firstType;
  };
  // A range without a sweep gives kind 11 and stores its end, 7.0, as a double. A range of a sweep
  // gives kind 10 and stores the sweep index, 4, as a 32-bit integer.
  for (const Expected& e : {Expected{11, 2.5, VT_R8}, Expected{10, 1.0, VT_I4}}) {
    // The fixed head is 28 bytes: record length at 0, kind at 4, the start time at 8 and again at
    // 16, and the number of values at 24. The values follow as serialized variants.
    BYTE head[28];
    INT got = 0;
    ASSERT_EQ(S_OK, stream->Read(head, 28, &got));
    ASSERT_EQ(28, got);
    INT length = 0, kind = 0, values = 0;
    double time = 0, second = 0;
    std::memcpy(&length, head, 4);
    std::memcpy(&kind, head + 4, 4);
    std::memcpy(&time, head + 8, 8);
    std::memcpy(&second, head + 16, 8);
    std::memcpy(&values, head + 24, 4);
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.time, time);
    EXPECT_EQ(e.time, second);
    EXPECT_EQ(2, values);
    ATL::Variant first, name;
    ASSERT_EQ(S_OK, ReadVariantFromStream(stream, &first));
    ASSERT_EQ(S_OK, ReadVariantFromStream(stream, &name));
    ASSERT_EQ(e.firstType, first.vt);
    // Picks the member that matches the type just asserted. The integer is widened to double, so
    // both kinds compare in one expression.
    EXPECT_EQ(e.kind == 11 ? 7.0 : 4.0, e.kind == 11 ? first.dblVal : first.lVal);
    ASSERT_EQ(VT_BSTR, name.vt);
    EXPECT_EQ(u"C:\\data\\source.szrf", std::u16string(name.bstrVal));
    LONGLONG end = 0;
    ASSERT_EQ(S_OK, stream->Seek(0, zssSeekFlags_Current, &end));
    // The stored length covers the whole record, head and both values, so it must equal the
    // distance read since the record's start. Adding it to that start leads to the next record.
    EXPECT_EQ(length, end - at);
    at = end;
  }
  // Ending exactly at the stream's size shows there are two records and nothing behind them.
  EXPECT_EQ(static_cast<LONGLONG>(bytes.size()), at);
}

// Runs the same replay twice, first without and then with an "Administration" storage in the
// target. Both use a null source name.
TEST_F(SaveInfoStorageTest, ANewTimemarksStreamIsTaggedAndNoAdministrationMeansNothing) {
  {
    auto* mainframe = new SZRFMainframeSaveInfo(root_, nullptr);
    mainframe->AddRange(0, 1, 1);
    mainframe->ReplaySegments();  // no "Administration" storage: nothing made
    mainframe->Release();
    INT count = -1;
    ASSERT_EQ(S_OK, root_->GetElementCount(&count));
    EXPECT_EQ(1, count);  // only the recorder
  }
  NewStorage(root_, u"Administration");
  auto* mainframe = new SZRFMainframeSaveInfo(root_, nullptr);
  mainframe->AddRange(0, 1, 1);
  mainframe->ReplaySegments();
  mainframe->Release();
  ComPtr<IZSSStorage> administration;
  ASSERT_EQ(S_OK, root_->OpenStorage(Bstr(u"Administration"), zssFlags_OpenStorageReadOnly, &administration));
  ComPtr<IZSSStream> stream = OpenStream(administration, u"Timemarks");
  INT identifier = 0;
  UCHAR properties[24];
  ASSERT_EQ(S_OK, stream->GetProperties(&identifier, properties));
  EXPECT_EQ(0x4B524D54, identifier);
  INT headerSize = 0;
  std::memcpy(&headerSize, properties, 4);
  // The stream's properties record the size of the fixed head, the same 28 bytes that the previous
  // test reads in front of the values.
  EXPECT_EQ(28, headerSize);
  EXPECT_GT(StreamSize(stream), 28);
}

// ---- Failures ----------------------------------------------------------------

// A storage in memory with child storages and streams by name; creation of
// child storages can be made to fail.
class FakeStorage final : public FakeDispatch<IZSSStorage> {
 public:
  // The name is what GetInfo reports, so a parent's map key and the child's own name agree for
  // storages made through CreateStorage.
  explicit FakeStorage(std::u16string name = u"fake") : name_(std::move(name)) {}
  STDMETHODIMP CreateStream(BSTR name, zssFlags, IZSSStream** out) override {
    // Looking up with [] adds an empty slot for a new name, which is then filled. An occupied slot
    // means the name is taken.
    auto& slot = streams[std::u16string(name)];
    if (slot) return *out = nullptr, StorageError_AlreadyExists;
    slot = std::make_unique<MemoryStream>();
    return Hand(slot.get(), out);
  }
  STDMETHODIMP OpenStream(BSTR name, zssFlags, IZSSStream** out) override {
    auto it = streams.find(std::u16string(name));
    // An empty slot counts as not found, since a lookup with [] can leave one behind.
    if (it == streams.end() || !it->second) return *out = nullptr, StorageError_NotFound;
    return Hand(it->second.get(), out);
  }
  STDMETHODIMP CreateStorage(BSTR name, zssFlags, IZSSStorage** out) override {
    *out = nullptr;
    // Tested before the map is touched, so a failed creation leaves no entry and a later attempt
    // under the same name can succeed.
    if (FAILED(createStorageResult)) return createStorageResult;
    auto& slot = storages[std::u16string(name)];
    if (slot) return StorageError_AlreadyExists;
    slot = std::make_unique<FakeStorage>(std::u16string(name));
    return Hand(slot.get(), out);
  }
  STDMETHODIMP OpenStorage(BSTR name, zssFlags, IZSSStorage** out) override {
    auto it = storages.find(std::u16string(name));
    if (it == storages.end() || !it->second) return *out = nullptr, StorageError_NotFound;
    return Hand(it->second.get(), out);
  }
  // The members that answer E_NOTIMPL are not modelled by this fake, so code that starts to depend
  // on one sees a failure.
  STDMETHODIMP DestroyElement(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RenameElement(BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementCount(INT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetElementInfo(INT, BSTR*, zssFlags*, LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  // The string is allocated for the caller, who has to free it.
  STDMETHODIMP GetInfo(BSTR* name, zssFlags* flags) override {
    *name = SysAllocString(name_.c_str());
    *flags = zssFlags_TypeStorage;
    return S_OK;
  }
  STDMETHODIMP GetElementProperties(INT, INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetElementProperties(INT, INT, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP GetProperties(INT*, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP SetProperties(INT, UCHAR*) override { return E_NOTIMPL; }
  STDMETHODIMP Flush() override { return S_OK; }

  // Public so that tests can plant children, reach into them and arm failures. The failure code
  // applies to the storage it is set on, not to its children.
  std::map<std::u16string, std::unique_ptr<FakeStorage>> storages;
  std::map<std::u16string, std::unique_ptr<MemoryStream>> streams;
  HRESULT createStorageResult = S_OK;

 private:
  template <class T, class Interface>
  static HRESULT Hand(T* object, Interface** out) {
    // The map, or the stack for fakes declared in a test, owns the object. This reference just
    // balances the Release by the caller's pointer.
    object->AddRef();
    *out = object;
    return S_OK;
  }
  std::u16string name_;
};

// Fails creation at three points, the segment storage, the kind's storage and the index write, and
// checks the index size and the numbering.
TEST(SaveInfoFailures, AFailedSegmentStorageTakesItsIndexRecordBackAndUsesItsNumber) {
  // Declared before the save information so that they are destroyed after it, as it works with
  // pointers to them.
  FakeStorage recorder(u"Recorder"), administration(u"Administration");
  Owned<SZRFSaveInfoBase> info{new SZRFSaveInfoBase(nullptr, &recorder, &administration)};
  SegmentIndexRecord record;
  ComPtr<IZSSStorage> segment;
  ASSERT_EQ(S_OK, info->CreateSegmentStorage(kSegmentKindContinuous, &record, &segment));
  segment = nullptr;
  // A plain pointer is enough, because the map keeps the stream for the whole test.
  MemoryStream* index = administration.streams[u"ContinuousDataInfo"].get();
  ASSERT_EQ(72u, index->bytes.size());

  // Armed on the existing child, so the segment storage fails while its parent and the index
  // stream still work.
  recorder.storages[u"Continuous Data"]->createStorageResult = STG_E_MEDIUMFULL;
  EXPECT_EQ(STG_E_MEDIUMFULL, info->CreateSegmentStorage(kSegmentKindContinuous, &record, &segment));
  EXPECT_FALSE(segment);
  EXPECT_EQ(2, record.storageNumber);
  // The size is back at one record, although the failed attempt had reached number 2.
  EXPECT_EQ(72u, index->bytes.size());

  recorder.storages[u"Continuous Data"]->createStorageResult = S_OK;
  ASSERT_EQ(S_OK, info->CreateSegmentStorage(kSegmentKindContinuous, &record, &segment));
  // Number 2 is not given out again. The index holds two records, 2 * 72 = 144 bytes, for segments
  // 1 and 3.
  EXPECT_EQ(3, record.storageNumber);
  EXPECT_EQ(144u, index->bytes.size());
  EXPECT_TRUE(recorder.storages[u"Continuous Data"]->storages.count(u"Segment 3"));
  segment = nullptr;

  // The kind's storage cannot be made: its failure, and the number is gone.
  recorder.createStorageResult = STG_E_ACCESSDENIED;
  EXPECT_EQ(STG_E_ACCESSDENIED, info->CreateSegmentStorage(kSegmentKindSweep, &record, &segment));
  EXPECT_EQ(1, record.storageNumber);
  EXPECT_EQ(2, info->GetNextSweepNumber());

  // A short index write is a failure and leaves no part of the record.
  index->writeLimit = 10;
  // Ten bytes cannot hold a 72-byte record. "Continuous Data" already exists and works again, so
  // the short write is what fails here.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT),
            info->CreateSegmentStorage(kSegmentKindContinuous, &record, &segment));
  EXPECT_EQ(144u, index->bytes.size());
}

// Replays the same two ranges twice, once into a stream that stops short and once into one without
// a limit.
TEST(SaveInfoFailures, ATimemarkThatCannotBeWrittenWholeIsTakenBack) {
  FakeStorage target(u"Mainframe");
  // Planted in advance, because replay does not create this storage.
  target.storages[u"Administration"] = std::make_unique<FakeStorage>(u"Administration");
  FakeStorage& administration = *target.storages[u"Administration"];
  auto& slot = administration.streams[u"Timemarks"];
  slot = std::make_unique<MemoryStream>(std::vector<UCHAR>{9, 9, 9});
  MemoryStream* stream = slot.get();

  auto* mainframe = new SZRFMainframeSaveInfo(&target, u"source");
  mainframe->AddRange(0, 1, 1);
  // Lies apart from the first range, so the two stay separate and give two records.
  mainframe->AddRange(5, 6, 1);
  stream->writeLimit = 4;  // the head already stops short
  mainframe->ReplaySegments();
  // Neither range may leave a part behind, so the three original bytes are all that remains.
  EXPECT_EQ((std::vector<UCHAR>{9, 9, 9}), stream->bytes);

  stream->writeLimit = SIZE_MAX;
  // The ranges are still in the list after the failed replay, so a second call writes both.
  mainframe->ReplaySegments();
  mainframe->Release();
  EXPECT_GT(stream->bytes.size(), 3u + 2 * 28);
  INT first = 0;
  // The first record starts behind the three old bytes, and its first four bytes are its length.
  std::memcpy(&first, stream->bytes.data() + 3, 4);
  // Both records hold the same kinds of values and the same source name, so they are equally long
  // and one length accounts for the whole stream.
  EXPECT_EQ(static_cast<size_t>(3 + 2 * first), stream->bytes.size());
}

}  // namespace
