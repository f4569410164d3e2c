// The live readers over a scripted writer data item: sample numbering across
// discarded samples, the writer's array answers taken as outside input, the
// writer's pre-reduced streams, and timestamped records through the item's
// extent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ErrorCodes.h"
#include "platform/oleauto.h"
#include "szrfloader/live/live_records.h"
#include "szrfloader/live/szrf_rw_data_reader.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::szrf;
namespace t = sorv::testing;
using sorv::model::CRefCountedPtr;
using sorv::model::DataReaderBase;

// A byte vector answer (VT_ARRAY|VT_UI1).
void PutBytes(const uint8_t* p, size_t n, VARIANT* out) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
  // An empty vector may hand in a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(a->pvData, p, n);
  out->vt = VT_ARRAY | VT_UI1;
  // The VARIANT owns the array from here on; clearing it frees the array.
  out->parray = a;
}

// One pre-reduced stream of the writer.
class FakeReduced final : public t::FakeDispatch<IRWReducedData> {
 public:
  STDMETHODIMP GetDataType(LONG* format) override {
    *format = layout;
    return S_OK;
  }
  STDMETHODIMP Reserved2() override { return E_NOTIMPL; }
  STDMETHODIMP GetFactor(LONG* f) override {
    *f = factor;
    return S_OK;
  }
  STDMETHODIMP Reserved4() override { return E_NOTIMPL; }
  STDMETHODIMP ReadData(LONG, LONGLONG offset, LONG count, VARIANT* out) override {
    VariantInit(out);
    // Offset and count are in bytes. A read that starts at or past the end succeeds and leaves the
    // VARIANT empty, so callers see S_OK without an array.
    if (offset >= static_cast<LONGLONG>(bytes.size())) return S_OK;
    // A read that runs over the end is cut to what is left: with 40 bytes held, offset 36 and
    // count 8 answer 4 bytes.
    PutBytes(bytes.data() + offset, std::min<size_t>(count, bytes.size() - offset), out);
    return S_OK;
  }
  STDMETHODIMP Reserved6() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved7() override { return E_NOTIMPL; }
  STDMETHODIMP GetAlignment(LONG* a) override {
    *a = alignment;
    return S_OK;
  }
  // The defaults describe a stream that the reader accepts for an int16 item; tests change one
  // field at a time to get a stream that is left out.
  LONG factor = 10, layout = 0x40001, alignment = 0;
  std::vector<uint8_t> bytes;
};

// A writer data item of one channel: `bytes` holds every sample ever
// written (the discarded ones too); the item holds `count` after `discarded`.
class FakeItem : public t::FakeDispatch<IRWData>, public IRWDataExtent {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // The extent interface is offered only on request of the test, so one class can play writers
    // with and without it. The cast matters because the second base has its own vtable pointer at
    // another address.
    if (riid == IID_IRWDataExtent && withExtent) {
      *ppv = static_cast<IRWDataExtent*>(this);
      AddRef();
      return S_OK;
    }
    return t::FakeDispatch<IRWData>::QueryInterface(riid, ppv);
  }
  // Both bases declare the IUnknown methods; forwarding them to the FakeDispatch base keeps a
  // single reference count whichever interface pointer is used.
  STDMETHODIMP_(ULONG) AddRef() override { return t::FakeDispatch<IRWData>::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return t::FakeDispatch<IRWData>::Release(); }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override { return t::FakeDispatch<IRWData>::GetTypeInfoCount(n); }
  STDMETHODIMP GetTypeInfo(UINT a, LCID b, ITypeInfo** c) override {
    return t::FakeDispatch<IRWData>::GetTypeInfo(a, b, c);
  }
  STDMETHODIMP GetIDsOfNames(REFIID a, LPOLESTR* b, UINT c, LCID d, DISPID* e) override {
    return t::FakeDispatch<IRWData>::GetIDsOfNames(a, b, c, d, e);
  }
  STDMETHODIMP Invoke(DISPID a, REFIID b, LCID c, WORD d, DISPPARAMS* e, VARIANT* f, EXCEPINFO* g, UINT* h) override {
    return t::FakeDispatch<IRWData>::Invoke(a, b, c, d, e, f, g, h);
  }

  STDMETHODIMP GetDataType(LONG* f) override {
    *f = format;
    return S_OK;
  }
  STDMETHODIMP SetSampleFormat(LONG) override { return E_NOTIMPL; }
  STDMETHODIMP AddItem(double, double, LONGLONG, LONGLONG, double, double, double, LONGLONG, LONG, LONG) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetTiming(double* s, double* i, LONGLONG* c, LONGLONG* number, double* triggerTime, double*,
                         double*, LONGLONG* itemNumber, LONG* source, LONG* channel) override {
    // Each output that is written here may be null. The constants below are the ones
    // ItemTimingRecords expects to find again in the trigger and index records.
    if (s) *s = start;
    if (i) *i = interval;
    if (c) *c = count;
    // The second time and the trigger value are left as the caller preset
    // them.
    if (number) *number = 4;
    if (triggerTime) *triggerTime = 0.75;
    if (itemNumber) *itemNumber = 9;
    if (source) *source = 7;
    if (channel) *channel = 2;
    return S_OK;
  }
  STDMETHODIMP WriteChannelData(LONG, VARIANT, LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP ReadData(LONG, LONGLONG offset, LONG n, VARIANT* out) override {
    VariantInit(out);
    ++reads;
    // A scripted answer replaces the byte store completely. The VARIANT has been initialised
    // before, so an answer that only returns a failure still leaves a valid empty one behind.
    if (answer) return answer(offset, n, out);
    if (offset >= static_cast<LONGLONG>(bytes.size())) return S_OK;
    PutBytes(bytes.data() + offset, std::min<size_t>(n, bytes.size() - offset), out);
    return S_OK;
  }
  STDMETHODIMP Reserved7() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved8() override { return E_NOTIMPL; }
  STDMETHODIMP GetReducedDataCount(LONG* n) override {
    *n = static_cast<LONG>(reduced.size());
    return S_OK;
  }
  STDMETHODIMP GetReducedData(LONG number, IRWReducedData** out) override {
    *out = nullptr;
    // Counts every request, including those answered with null, which is how a test sees which
    // streams are asked for again.
    ++reducedAsked;
    // Stream numbers start at 1, so number 1 is reduced[0]. A null entry is a stream that does not
    // exist yet: it answers S_OK with a null pointer, while GetReducedDataCount still counts it.
    if (number < 1 || number > static_cast<LONG>(reduced.size()) || reduced[number - 1] == nullptr) return S_OK;
    *out = reduced[number - 1];
    (*out)->AddRef();
    // The caller receives its own reference, taken just above, and has to release it.
    return S_OK;
  }
  STDMETHODIMP GetDiscardedCount(LONGLONG* d) override {
    *d = discarded;
    return S_OK;
  }
  STDMETHODIMP CanDiscard(VARIANT_BOOL* b) override {
    *b = VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP GetExtent(LONG, LONGLONG* byteCount, LONGLONG* byteOffset) override {
    // Bytes written, the discarded ones included, and where the held ones
    // begin.
    *byteCount = (discarded + count) * 16;
    *byteOffset = discarded * 16;
    return S_OK;
  }

  LONG format = 0x20001;
  double start = 1.0, interval = 0.5;
  // Samples held and samples dropped from the head; their sum is the number of samples ever
  // written.
  LONGLONG count = 0, discarded = 0;
  bool withExtent = false;
  std::vector<uint8_t> bytes;
  // Plain pointers without a reference of their own, so the streams must stay alive for as long as
  // the item may hand them out.
  std::vector<FakeReduced*> reduced;
  // When empty, ReadData serves from bytes.
  std::function<HRESULT(LONGLONG, LONG, VARIANT*)> answer;
  int reads = 0, reducedAsked = 0;
};

// int16 samples 1, 2, 3 ... n as bytes.
std::vector<uint8_t> Int16Ramp(int n) {
  std::vector<uint8_t> bytes(2 * n);
  for (int i = 0; i < n; ++i) {
    // Each value equals its sample number counted from 1, so a test can tell from the values which
    // samples were read.
    const int16_t v = static_cast<int16_t>(i + 1);
    std::memcpy(&bytes[2 * i], &v, 2);
  }
  return bytes;
}

std::vector<int64_t> Values(const VARIANT& v) {
  std::vector<int64_t> out;
  // Anything but an array gives an empty list, the same result as an array without elements; a
  // test that must tell them apart has to look at vt.
  if (!(v.vt & VT_ARRAY)) return out;
  // Only the first bound is used, so this helper suits one-dimensional arrays; the tests with
  // pairs index pvData themselves.
  const ULONG n = v.parray->rgsabound[0].cElements;
  for (ULONG i = 0; i < n; ++i) {
    switch (v.vt & ~VT_ARRAY) {
      case VT_I2: out.push_back(static_cast<const int16_t*>(v.parray->pvData)[i]); break;
      // Rounds to the nearest integer, so fractional values need a direct comparison instead, as
      // in FloatSamplesAreWidened.
      case VT_R8: out.push_back(std::llround(static_cast<const double*>(v.parray->pvData)[i])); break;
      // Other element types are read byte by byte. For an int32 array the list therefore has the
      // right length but holds single bytes, not the int32 values.
      default: out.push_back(static_cast<const int8_t*>(v.parray->pvData)[i]); break;
    }
  }
  return out;
}

CRefCountedPtr<DataReaderBase> Make(FakeItem& item, double offset = 2.0) {
  CRefCountedPtr<DataReaderBase> reader;
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_EQ(SZRFRWDataReader::Create(&item, 1, offset, false, &reader), S_OK);
  return reader;
}

TEST(LiveDataReader, SamplesAcrossTheDiscardedHead) {
  FakeItem item;
  item.bytes = Int16Ramp(110);
  item.count = 100;
  item.discarded = 10;
  auto reader = Make(item);
  auto* live = static_cast<SZRFRWDataReader*>(reader.get());
  // Start of sample 1 lies 10 intervals before the first held one.
  EXPECT_DOUBLE_EQ(live->GetStartTime(), 1.0 + 2.0 - 10 * 0.5);
  int64_t n = 0;
  EXPECT_TRUE(reader->GetSampleCount(&n));
  // Discarded samples keep their numbers: 10 discarded and 100 held give 110, and the held ones
  // are numbered 11 to 110.
  EXPECT_EQ(n, 110);

  struct Case {
    int64_t first;
    HRESULT hr;
    std::vector<int64_t> values;
  };
  // Sample 10 is the last discarded one and 11 the first held one. At 110 two samples are asked
  // but only one is left, so the read is shortened rather than refused; 111 starts past the end
  // and fails.
  for (const Case& c : {Case{10, E_INVALIDARG, {}}, Case{11, S_OK, {11, 12}}, Case{110, S_OK, {110}},
                        Case{111, E_INVALIDARG, {}}}) {
    ATL::Variant out;
    EXPECT_EQ(reader->ReadData(DataSourceResultType_Original, c.first, 2, 1, 110, nullptr, &out), c.hr) << c.first;
    EXPECT_EQ(Values(out), c.values) << c.first;
  }

  // The discarded count moves on with the writer's event.
  live->SetDiscardedCount(20);
  ATL::Variant out;
  // The item itself still reports 10 discarded, under which sample 15 would be readable. The
  // refusal shows that the count handed to the reader is the one applied.
  EXPECT_EQ(reader->ReadData(DataSourceResultType_Original, 15, 1, 1, 110, nullptr, &out), E_INVALIDARG);
}

// What the writer answers to a read of 4 int16 samples from sample 1.
TEST(LiveDataReader, WriterArraysAreOutsideInput) {
  struct Case {
    const char* what;
    std::function<HRESULT(LONGLONG, LONG, VARIANT*)> answer;
    HRESULT hr;
    std::vector<int64_t> values;
  };
  // The scripted answers capture this by reference, so it has to outlive the cases and the readers
  // that call them.
  const std::vector<uint8_t> ramp = Int16Ramp(64);
  const Case cases[] = {
      {"more bytes than asked", [&](LONGLONG, LONG, VARIANT* out) { PutBytes(ramp.data(), 128, out); return S_OK; },
       S_OK, {1, 2, 3, 4}},
      {"fewer bytes than asked", [&](LONGLONG, LONG, VARIANT* out) { PutBytes(ramp.data(), 5, out); return S_OK; },
       S_OK, {1, 2}},
      {"int32 elements",
       [&](LONGLONG, LONG, VARIANT* out) {
         // Two int32 elements carry the same 8 bytes as four int16 samples. The answer is taken as
         // bytes and cut up by the item's own format, whatever integer type the array claims.
         SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 2);
         std::memcpy(a->pvData, ramp.data(), 8);
         out->vt = VT_ARRAY | VT_I4;
         out->parray = a;
         return S_OK;
       },
       S_OK, {1, 2, 3, 4}},
      {"strings",
       [](LONGLONG, LONG, VARIANT* out) {
         // The elements are string pointers, which must not be passed on as sample data; the read
         // succeeds without values.
         SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 4);
         out->vt = VT_ARRAY | VT_BSTR;
         out->parray = a;
         return S_OK;
       },
       S_OK, {}},
      {"two dimensions",
       [](LONGLONG, LONG, VARIANT* out) {
         // The 2 by 2 int16 array also has exactly the 8 bytes asked for, so it is the shape and
         // not the size that makes the reader ignore it.
         SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
         out->vt = VT_ARRAY | VT_I2;
         out->parray = SafeArrayCreate(VT_I2, 2, bounds);
         return S_OK;
       },
       S_OK, {}},
      {"no array", [](LONGLONG, LONG, VARIANT* out) { out->vt = VT_I4; out->lVal = 7; return S_OK; }, S_OK, {}},
      {"a failure", [](LONGLONG, LONG, VARIANT*) { return E_ACCESSDENIED; }, E_ACCESSDENIED, {}},
  };
  // A new item and reader for each case, so that no state from one answer can influence the next.
  // Four int16 samples ask for 8 bytes: an answer of 128 is cut to 8, and one of 5 yields two
  // whole samples with the odd byte dropped.
  for (const Case& c : cases) {
    FakeItem item;
    item.count = 64;
    item.answer = c.answer;
    auto reader = Make(item);
    ATL::Variant out;
    EXPECT_EQ(reader->ReadData(DataSourceResultType_Original, 1, 4, 1, 64, nullptr, &out), c.hr) << c.what;
    EXPECT_EQ(Values(out), c.values) << c.what;
    // The type is fixed only when there are samples, and then it follows the item's format, not
    // the type the writer answered with.
    if (!c.values.empty()) {
      EXPECT_EQ(out.vt, VT_ARRAY | VT_I2) << c.what;
    }
  }

  // A block read is cut at the bytes asked as well.
  FakeItem item;
  item.count = 64;
  item.answer = cases[0].answer;
  auto reader = Make(item);
  ATL::Variant block;
  // Asks for 6 bytes from offset 0 while the script answers 128. The result is checked as raw
  // bytes, not as int16 samples.
  EXPECT_EQ(static_cast<SZRFRWDataReader*>(reader.get())->ReadBlock(0, 6, &block), S_OK);
  ASSERT_EQ(block.vt, VT_ARRAY | VT_I1);
  EXPECT_EQ(block.parray->rgsabound[0].cElements, 6u);
}

TEST(LiveDataReader, FloatSamplesAreWidened) {
  FakeItem item;
  item.format = 0x40002;
  const float values[3] = {1.5f, -2.25f, 3.0f};
  item.bytes.resize(sizeof values);
  std::memcpy(item.bytes.data(), values, sizeof values);
  item.count = 3;
  auto reader = Make(item);
  ATL::Variant out;
  ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 1, 3, 1, 3, nullptr, &out), S_OK);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_R8);
  const auto* d = static_cast<const double*>(out.parray->pvData);
  // All three values are exact in float and in double, so widening must reproduce them without any
  // tolerance.
  EXPECT_EQ(d[0], 1.5);
  EXPECT_EQ(d[1], -2.25);
  EXPECT_EQ(d[2], 3.0);

  // A format word without raw type is refused.
  FakeItem unknown;
  unknown.format = 0x30009;
  unknown.count = 3;
  // Creation succeeds even with this format word; the refusal comes only with the first read.
  auto bad = Make(unknown);
  ATL::Variant none;
  EXPECT_EQ(bad->ReadData(DataSourceResultType_Original, 1, 3, 1, 3, nullptr, &none),
            RecordingError_SampleTypeNotReadable);
}

TEST(LiveDataReader, WriterReducedStreams) {
  FakeItem item;
  item.count = 1000;
  item.bytes = Int16Ramp(1000);
  // Streams outlive the reader, which holds them.
  FakeReduced ten, hundred, zero, negative, misaligned, floats, late;
  ten.factor = 10;
  hundred.factor = 100;
  zero.factor = 0;
  negative.factor = -10;
  misaligned.factor = 10;
  misaligned.alignment = 11;
  floats.factor = 50;
  floats.layout = 0x80002;
  // Stream 2 is not there yet.
  item.reduced = {&ten, nullptr, &hundred, &zero, &negative, &misaligned, &floats};
  // (minimum, maximum) records of factor 100 over the ramp: 1..100, 101..200, ...
  for (int r = 0; r < 10; ++r) {
    // One record is 4 bytes, minimum first. For r = 1 it holds 101 and 200, the extremes of
    // samples 101 to 200 of the ramp.
    const int16_t rec[2] = {static_cast<int16_t>(100 * r + 1), static_cast<int16_t>(100 * r + 100)};
    hundred.bytes.insert(hundred.bytes.end(), reinterpret_cast<const uint8_t*>(rec),
                         reinterpret_cast<const uint8_t*>(rec) + 4);
  }
  auto reader = Make(item);
  int32_t level = 0;
  EXPECT_EQ(reader->GetStoredReduction(100, &level), 100);
  EXPECT_EQ(level, 2);
  // The answer is the largest stored factor that does not exceed the request: 99 falls back to 10,
  // and 1000000 gets 100. The level output may be null, as the next call shows.
  EXPECT_EQ(reader->GetStoredReduction(99, &level), 10);
  EXPECT_EQ(reader->GetStoredReduction(1000000, nullptr), 100);
  const auto listed = static_cast<SZRFRWDataReader*>(reader.get())->ReducedStreams();
  ASSERT_EQ(listed.size(), 2u);  // 10 and 100; the others left out
  EXPECT_EQ(listed[0]->firstRecordCount, 10);

  // Examined streams are asked once; the missing one again every time.
  const int asked = item.reducedAsked;
  reader->GetStoredReduction(100, nullptr);
  EXPECT_EQ(item.reducedAsked, asked + 1);
  // It appears later and is listed then.
  late.factor = 20;
  // Fills the slot that was null, without telling the reader; it finds the stream by asking again
  // on the next query.
  item.reduced[1] = &late;
  EXPECT_EQ(reader->GetStoredReduction(20, nullptr), 20);

  // A request of 100 reads the writer's pairs of factor 100.
  ATL::Variant pairs;
  ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 1, 3, 100, 1000, nullptr, &pairs), S_OK);
  ASSERT_EQ(pairs.vt, VT_ARRAY | VT_I2);
  ASSERT_EQ(pairs.parray->cDims, 2);
  const auto* p = static_cast<const int16_t*>(pairs.parray->pvData);
  // The writer stores minimum then maximum, the reader hands out maximum then minimum, so the two
  // are swapped on the way. Pair k starts at index 2 * k, which puts the third pair, samples 201
  // to 300, at 4 and 5.
  EXPECT_EQ(p[0], 100);  // maximum first
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(p[4], 300);
  EXPECT_EQ(p[5], 201);

  // A reduction past the range is cut to it: 5 samples from 996 are one
  // raw-reduced pair.
  ATL::Variant tail;
  ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 996, 1, 100000, 1000, nullptr, &tail), S_OK);
  ASSERT_EQ(tail.vt, VT_ARRAY | VT_I2);
  const auto* q = static_cast<const int16_t*>(tail.parray->pvData);
  // With the reduction cut to 5, no stored factor is small enough, and the pair is formed from
  // samples 996 to 1000.
  EXPECT_EQ(q[0], 1000);
  EXPECT_EQ(q[1], 996);
}

// The records a live recorder and sweep build from an item's timing: the
// trigger record the recorder adds, the index record a save writes.
TEST(LiveDataReader, ItemTimingRecords) {
  FakeItem item;
  item.start = 1.25;
  item.interval = 0.5;
  item.count = 100;
  WriterTiming timing;
  ASSERT_EQ(ReadWriterTiming(&item, &timing), S_OK);
  EXPECT_EQ(timing.count, 100);
  // Compared as bits because this pattern is a NaN, which is unequal even to itself.
  EXPECT_EQ(BitsOf(timing.time2), 0x7FFFFFFFFFFFFFFFull);  // not set by the writer

  // Encoding and decoding again checks the byte layout of the record along with the way the
  // trigger is derived from the timing.
  const TriggerRecord trigger = DecodeTriggerInfoRecord(EncodeTriggerRecord(TriggerOfItem(timing)));
  EXPECT_EQ(trigger.time, 0.75);
  EXPECT_EQ(trigger.matchTime, 0.75);  // an absent second time matches the trigger time
  EXPECT_EQ(trigger.source, 7u);
  EXPECT_EQ(trigger.channel, 2u);

  const auto index = IndexRecordOfItem(timing);
  const SweepIndexRecord decoded = DecodeSweepIndexRecord(index);
  EXPECT_EQ(decoded.start, 1.25);
  EXPECT_EQ(decoded.interval, 0.5);
  EXPECT_EQ(decoded.count, 100);
  // This is the number GetTiming reports, not the item number 9, which is read from the raw bytes
  // below.
  EXPECT_EQ(decoded.storageNumber, 4);
  EXPECT_EQ(decoded.trigger.time, 0.75);
  EXPECT_EQ(Int64At(index.data() + 40), 9);  // the item number
  // The item number takes 8 bytes from offset 40, so the trigger source follows directly at 48.
  EXPECT_EQ(UInt32At(index.data() + 48), 7u);

  EXPECT_EQ(ReadWriterTiming(nullptr, &timing), E_POINTER);
}

// Timer/counter words: pairs at Original for the framework's decoding, the
// channel's settings handed on; angle words as read.
TEST(LiveDataReader, TimerCounterWords) {
  struct Case {
    int32_t channelType;
    uint32_t dataType;
    VARTYPE vt;
    USHORT dims;
  };
  // Data type 0x40001 gives two-dimensional pairs and 0x40004 plain one-dimensional words. Of the
  // channel types tried, 4 gives unsigned elements and 3 and 120 signed ones.
  for (const Case& c : {Case{3, 0x40001, VT_I4, 2}, Case{4, 0x40001, VT_UI4, 2}, Case{3, 0x40004, VT_I4, 1},
                        Case{120, 0x40001, VT_I4, 2}}) {
    FakeItem item;
    item.format = 0x20001;  // the item's own word; the channel's data type wins
    item.count = 4;
    // Four samples of 4 bytes each, sized by the channel's data type; by the item's own word they
    // would take only 8 bytes.
    item.bytes.resize(16, 0);
    item.bytes[0] = 5;
    CRefCountedPtr<DataReaderBase> reader;
    ASSERT_EQ(SZRFRWTimerCounterDataReader::Create(&item, 1, 0.0, c.channelType, c.dataType, 0.5, 3, &reader), S_OK);
    EXPECT_EQ(reader->GetSampleFormat(), c.dataType);
    EXPECT_EQ(reader->GetChannelType(), c.channelType);
    EXPECT_EQ(reader->GetGateTime(), 0.5);
    EXPECT_EQ(reader->GetPulseTimeout(), 3);
    ATL::Variant out;
    ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 1, 4, 1, 4, nullptr, &out), S_OK) << c.channelType;
    EXPECT_EQ(out.vt, VT_ARRAY | c.vt) << c.channelType;
    // Stops the test before parray is used when the result holds no array.
    ASSERT_TRUE(out.vt & VT_ARRAY);
    EXPECT_EQ(out.parray->cDims, c.dims) << c.channelType;
  }
}

TEST(LiveDataReader, AngleWords) {
  FakeItem item;
  item.count = 2;
  item.bytes = {1, 0, 0, 0, 2, 0, 0, 0};
  CRefCountedPtr<DataReaderBase> reader;
  ASSERT_EQ(SZRFRWTimerCounterAngleDataReader::Create(&item, 1, 0.0, 3, 0x40004, &reader), S_OK);
  // The factory returns the base type, so the cast verifies which class it really made.
  EXPECT_NE(dynamic_cast<SZRFRWTimerCounterAngleDataReader*>(reader.get()), nullptr);
  EXPECT_EQ(reader->GetSampleFormat(), 0x40004u);
  // This Create takes no gate time, and the reader reports that as NaN; isnan is needed since NaN
  // never compares equal.
  EXPECT_TRUE(std::isnan(reader->GetGateTime()));
  ATL::Variant out;
  ASSERT_EQ(reader->ReadData(DataSourceResultType_Original, 1, 2, 1, 2, nullptr, &out), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_I4);
  // Only the number of elements is compared, as Values does not decode int32 elements.
  EXPECT_EQ(Values(out).size(), 2u);
}

// Timestamped records: (time, value) with times 0, 1, 2 ... of which the
// first 2 are discarded.
TEST(LiveDataReader, TimestampedRecordsThroughTheExtent) {
  // Both ways of locating the records must give the same numbers. With the extent they follow from
  // bytes: (2 + 4) * 16 = 96 written and 2 * 16 = 32 as the start of the held ones, so 6 records
  // with the first held at index 2.
  for (const bool withExtent : {true, false}) {
    FakeItem item;
    item.withExtent = withExtent;
    item.format = 0;  // no IRWDataInfo: 0x100004
    item.count = 4;
    item.discarded = 2;
    item.start = 0;
    item.interval = 1;
    for (int i = 0; i < 6; ++i) {
      // The value is ten times the time, so a result between two records can be predicted: halfway
      // from 30 to 40 gives 35 at time 3.5.
      const double rec[2] = {static_cast<double>(i), 10.0 * i};
      item.bytes.insert(item.bytes.end(), reinterpret_cast<const uint8_t*>(rec),
                        reinterpret_cast<const uint8_t*>(rec) + 16);
    }
    CRefCountedPtr<DataReaderBase> reader;
    ASSERT_EQ(SZRFRWAsyncDataReader::Create(&item, 1, 0.0, &reader), S_OK);
    auto* live = static_cast<SZRFRWAsyncDataReader*>(reader.get());
    // One record is two doubles, time and value, of 8 bytes each.
    EXPECT_EQ(live->GetRecordSize(), 16);
    EXPECT_EQ(live->GetFirstSampleIndex(), 2) << withExtent;
    EXPECT_EQ(live->GetAsyncSampleCount(), 6) << withExtent;
    // The value at 3.5 lies between the records at 3 and 4.
    ATL::Variant value;
    ASSERT_EQ(live->GetValueAtTime(3.5, nullptr, &value), S_OK);
    ASSERT_EQ(value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(value.dblVal, 35.0);
  }

  // A record size the format word gives below 16 bytes is refused.
  class Info final : public t::FakeDispatch<IRWDataInfo> {
   public:
    STDMETHODIMP GetDataType(LONG, LONG* f, LONG* r) override {
      *f = 0x80004;
      *r = 0;
      return S_OK;
    }
  };
  // Static because a local class may not use automatic variables of the enclosing function, and
  // WithInfo refers to it.
  static Info info;
  struct WithInfo final : FakeItem {
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      // Only this interface is diverted to the separate info object; the other requests keep the
      // behaviour of FakeItem.
      if (riid == IID_IRWDataInfo) return info.QueryInterface(riid, ppv);
      return FakeItem::QueryInterface(riid, ppv);
    }
  };
  WithInfo withInfo;
  CRefCountedPtr<DataReaderBase> reader;
  // Unlike the unknown sample format above, a record that is too small is already refused at
  // creation, and the output stays null.
  EXPECT_EQ(SZRFRWAsyncDataReader::Create(&withInfo, 1, 0.0, &reader), RecordingError_BadSampleLayout);
  EXPECT_FALSE(reader);
}

}  // namespace
