// The recording writer stand-in as its clients use it: registered by regsvr
// with its type library, created by CLSID, driven by a script; what it writes
// read back through the writer's interfaces, its events received by
// dispinterface sinks, its faults on demand, and its finished file loaded by
// the SZRF Loader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/szrf_fixture.h"
#include "testing/writer_stand_in.h"

namespace {

using sorv::testing::BinFolder;
using sorv::testing::RunTool;

// The script's pattern (SampleValue of the writer): sample i of channel c.
constexpr auto Pattern = sorv::testing::WriterPattern;

// Receives a recorder's events and its items' DataAdded ranges.
class ATL_NO_VTABLE CRecorderSink
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<1, CRecorderSink, &DIID__IRWRecorderEvents, &LIBID_SZRFRecordingWriter, 1, 0>,
      public IDispEventImpl<2, CRecorderSink, &DIID__IRWDataEvents, &LIBID_SZRFRecordingWriter, 1, 0>,
      public ITearDown {
 public:
  // The source ids 1 and 2 keep the two event interfaces apart: both use event numbers 3 and 6, so
  // 3 from source 1 reaches OnSweeps and 3 from source 2 reaches OnDataAdded.
  BEGIN_COM_MAP(CRecorderSink)
  COM_INTERFACE_ENTRY(ITearDown)
  END_COM_MAP()
  BEGIN_SINK_MAP(CRecorderSink)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 3, &CRecorderSink::OnSweeps)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 4, &CRecorderSink::OnSegments)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 6, &CRecorderSink::OnFinished)
  SINK_ENTRY_EX(1, DIID__IRWRecorderEvents, 7, &CRecorderSink::OnProcessed)
  SINK_ENTRY_EX(2, DIID__IRWDataEvents, 3, &CRecorderSink::OnDataAdded)
  SINK_ENTRY_EX(2, DIID__IRWDataEvents, 6, &CRecorderSink::OnDiscarded)
  END_SINK_MAP()
  STDMETHOD(TearDown)() override { return S_OK; }

  using Recorder = IDispEventImpl<1, CRecorderSink, &DIID__IRWRecorderEvents, &LIBID_SZRFRecordingWriter, 1, 0>;
  using Item = IDispEventImpl<2, CRecorderSink, &DIID__IRWDataEvents, &LIBID_SZRFRecordingWriter, 1, 0>;

  HRESULT OnSweeps() { return Note("sweeps"); }
  // Pushes its entry directly and not through Note, which would lock the same non-recursive mutex
  // again. Only a count of exactly 1 leads to an advise, so the sink follows the first segment and
  // no later one.
  HRESULT OnSegments() {
    // Follows the newest segment's data from its start.
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("segments");
    ComPtr<IUnknown> item;
    LONG count = 0;
    recorder->GetSegmentCount(&count);
    if (count == 1 && SUCCEEDED(recorder->GetSegment(1, &item))) {
      segment = item;
      return static_cast<Item*>(this)->DispEventAdvise(item);
    }
    return S_OK;
  }
  HRESULT OnFinished() { return Note("finished"); }
  // std::to_string prints six decimals, so 1.2 is noted as "processed 1.200000", the form the test
  // compares with.
  HRESULT OnProcessed(double time) { return Note("processed " + std::to_string(time)); }
  // The count comes as two 32-bit halves. The cast to ULONG keeps a set top bit of low out of the
  // high half: low = -1 with high = 0 gives 4294967295, not -1. A new channel starts from 0 in the
  // map, so its first count must be above 0.
  HRESULT OnDataAdded(LONG channel, LONG low, LONG high) {
    std::lock_guard<std::mutex> guard(mutex);
    const int64_t count = (static_cast<int64_t>(high) << 32) | static_cast<ULONG>(low);
    EXPECT_GT(count, lastCount[channel]) << "ranges grow without overlap";
    lastCount[channel] = count;
    return S_OK;
  }
  HRESULT OnDiscarded(LONG low, LONG, double time) { return Note("discarded " + std::to_string(low) + " " + std::to_string(time)); }

  HRESULT Note(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(text);
    return S_OK;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  // By channel, the end of the last announced range; after the run it must equal the samples
  // written, discarded ones included.
  std::map<LONG, int64_t> lastCount;
  // Must be set before the sink is advised, because OnSegments calls through it.
  ComPtr<IRWRecorder> recorder;
  ComPtr<IUnknown> segment;
};

// The servers registered machine-wide by regsvr (the storage server, the
// loader library and the recording interface library by SzrfLoaderTest, the
// writer here), COM for the test thread and the writer's control by CLSID.
class WriterTest : public sorv::testing::WriterStandInTest {
 protected:

  // Loads and begins the script; the recording.
  ComPtr<IRWRecording> Begin(const char16_t* script) {
    // ASSERT macros cannot be used in a function that returns a value, so EXPECT records the
    // failures and callers test the recording for null before they go on.
    LONG line = -1;
    EXPECT_EQ(S_OK, control_->Load(Bstr(script), &line));
    ComPtr<IUnknown> object;
    EXPECT_EQ(S_OK, control_->Begin(Bstr(platform::ToUtf16(dir_.File("rec.szrf"))), &object));
    ComPtr<IRWRecording> recording;
    if (object) {
      EXPECT_EQ(S_OK, object.QueryInterface(&recording));
    }
    return recording;
  }
  // Run starts the script and Wait reports its end. Wait also answers S_OK while the script is
  // still running, so the flag has to be checked on its own.
  void RunToEnd() {
    ASSERT_EQ(S_OK, control_->Run());
    VARIANT_BOOL finished = VARIANT_FALSE;
    ASSERT_EQ(S_OK, control_->Wait(20000, &finished));
    ASSERT_EQ(VARIANT_TRUE, finished);
  }
  // Mainframes and recorders are numbered from 1. The result can be null even when the calls
  // answer S_OK, as the GetRecorder fault shows.
  static ComPtr<IRWRecorder> Recorder(IRWRecording* recording, LONG mainframe, LONG number) {
    ComPtr<IRWMainframe> m;
    EXPECT_EQ(S_OK, recording->GetMainframe(mainframe, &m));
    ComPtr<IRWRecorder> r;
    if (m) {
      EXPECT_EQ(S_OK, m->GetRecorder(number, &r));
    }
    return r;
  }
  static ComPtr<IRWData> Item(IRWRecorder* recorder, bool sweep, LONG number) {
    ComPtr<IUnknown> item;
    EXPECT_EQ(S_OK, sweep ? recorder->GetSweep(number, &item) : recorder->GetSegment(number, &item));
    ComPtr<IRWData> data;
    if (item) {
      EXPECT_EQ(S_OK, item.QueryInterface(&data));
    }
    return data;
  }
  // A variant that is no byte array gives an empty vector, so a size check in the caller also
  // catches a wrong type.
  static std::vector<uint8_t> Bytes(const VARIANT& v) {
    std::vector<uint8_t> out;
    if (v.vt != (VT_ARRAY | VT_UI1)) return out;
    out.resize(v.parray->rgsabound[0].cElements);
    if (!out.empty()) std::memcpy(out.data(), v.parray->pvData, out.size());
    return out;
  }
};

// The numbers checked below come from here. R1 gets 500 + 700 = 1200 samples per channel and
// discards 200, which leaves 1000 from 200 * 0.001 = 0.2 on. R2 gets one sweep of 40 samples in
// three formats. Thread B waits for the signal that thread A gives after its blocks.
constexpr char16_t kTwoRecorders[] =
    u"# two recorders, continuous data and sweeps\n"
    u"mainframe MF1\n"
    u"recorder MF1 R1 serial=S1 group=G1\n"
    u"channel R1 Volt unit=V\n"
    u"channel R1 Amp unit=A\n"
    u"reduce R1 10 100:30\n"
    u"recorder MF1 R2 serial=S2 duration=0.5\n"
    u"channel R2 Force type=0 format=0x80002\n"
    u"channel R2 Calc type=5\n"
    u"channel R2 Harmonics type=5 format=0x1B00010\n"
    u"thread A\n"
    u"tdc MF1 0\n"
    u"segment R1 0 0.001\n"
    u"block R1 500\n"
    u"vnorm R1 1 0 0 0.5\n"
    u"block R1 700\n"
    u"discard R1 200 0.2\n"
    u"processed R1 1.2\n"
    u"signal half\n"
    u"finish R1\n"
    u"thread B\n"
    u"wait half\n"
    u"sweep R2 1.0 0.01 1.25\n"
    u"block R2 40 sweep\n"
    u"endsweep R2\n"
    u"trigger MF1 1.25\n"
    u"event MF1 1.5 1 \"a note\"\n"
    u"finish R2\n"
    u"end\n";

TEST_F(WriterTest, RegisteredWithItsTypeLibrary) {
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_SZRFRecordingWriter, 1, 0, 0, &lib));
  ComPtr<IRWFileWriter> writer;
  EXPECT_EQ(S_OK, control_.QueryInterface(&writer));
  // Outside its family of IIDs.
  EXPECT_NE(0, std::memcmp(&IID_IRWScriptControl, &IID_IRWRecording, 6));
}

// Each script goes wrong at one line, counted from 1, and Load must refuse it and name that line.
TEST_F(WriterTest, ScriptErrorsNameTheirLine) {
  struct Case {
    const char16_t* script;
    LONG line;
  };
  // Among the cases are an unknown word, a missing name, a declaration after a thread, an
  // undeclared recorder, a negative sleep, a signal that is never given and an unclosed quote.
  const Case cases[] = {
      {u"mainframe MF1\nbogus x\n", 2},
      {u"mainframe\n", 1},
      {u"thread A\nmainframe MF1\n", 2},
      {u"segment R1 0 0.001\n", 1},
      {u"mainframe MF1\nthread A\nblock R1 99999999999\n", 3},
      {u"thread A\nsleep -1\n", 2},
      {u"thread A\nwait never\n", 2},
      {u"event MF1 \"open\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.script));
    LONG line = -1;
    EXPECT_EQ(E_INVALIDARG, control_->Load(Bstr(c.script), &line));
    EXPECT_EQ(c.line, line);
    EXPECT_NE(std::u16string::npos, sorv::testing::TakeErrorInfo().description.find(u"line "));
  }
  // Nothing is kept: Begin needs a script that loaded.
  ComPtr<IUnknown> recording;
  EXPECT_EQ(E_UNEXPECTED, control_->Begin(Bstr(u"x"), &recording));
}

// One run of the long script, checked from several sides: structure, samples held and discarded,
// reduced streams, other formats and the order of events. The sink is connected after Begin, which
// makes the recorder, and before Run, so the first event is caught too.
TEST_F(WriterTest, WritesWhatTheScriptSaysAndFiresItsEvents) {
  ComPtr<IRWRecording> recording = Begin(kTwoRecorders);
  ASSERT_TRUE(recording);
  ComPtr<IRWRecorder> r1 = Recorder(recording, 1, 1);
  ASSERT_TRUE(r1);
  ComPtr<CComObject<CRecorderSink>> sink;
  {
    // CreateInstance gives an object with a reference count of zero; assigning it to the smart
    // pointer takes the first reference.
    CComObject<CRecorderSink>* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CRecorderSink>::CreateInstance(&p));
    sink = p;
  }
  sink->recorder = r1;
  // The sink has two IDispEventImpl bases with the same method names, so the cast says which
  // connection is meant.
  ASSERT_EQ(S_OK, static_cast<CRecorderSink::Recorder*>(sink)->DispEventAdvise(r1));
  RunToEnd();

  // Identity and structure.
  Bstr name, serial, physical;
  ASSERT_EQ(S_OK, r1->GetIdentity(&name, &serial, &physical));
  EXPECT_EQ(std::u16string(u"S1"), std::u16string(serial));
  LONG count = 0;
  r1->GetChannelCount(&count);
  EXPECT_EQ(2, count);
  r1->GetVNormCount(&count);
  EXPECT_EQ(1, count);

  // The segment: 1200 samples of the pattern per channel written, 200 of
  // them discarded: 1000 held, read from byte 400 on.
  ComPtr<IRWData> segment = Item(r1, false, 1);
  ASSERT_TRUE(segment);
  double start = -1, interval = 0;
  LONGLONG samples = 0;
  ASSERT_EQ(S_OK, segment->GetTiming(&start, &interval, &samples, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
  EXPECT_EQ(1000, samples);
  EXPECT_DOUBLE_EQ(0.2, start) << "the start moves to the first held sample, as the discard event says";
  LONGLONG discarded = 0;
  segment->GetDiscardedCount(&discarded);
  EXPECT_EQ(200, discarded);
  Variant bytes;
  // Offsets count bytes from the first sample ever written, not from the first one held: sample
  // 1000, at two bytes each, sits at 2000, inside the held range 200 to 1199.
  ASSERT_EQ(S_OK, segment->ReadData(2, 1000 * 2, 4 * 2, &bytes));
  std::vector<uint8_t> got = Bytes(bytes);
  ASSERT_EQ(8u, got.size());
  for (int i = 0; i < 4; ++i) {
    int16_t v;
    std::memcpy(&v, got.data() + 2 * i, 2);
    EXPECT_EQ(Pattern(2, 1000 + i), v);
  }
  Variant gone;
  // Bytes 0 and 1 are sample 0, below the first held sample 200; the read fails instead of
  // returning other data.
  EXPECT_EQ(E_INVALIDARG, segment->ReadData(2, 0, 2, &gone)) << "discarded samples are gone";

  // Pre-reduced streams: factor 10, and factor 100 with a first pair of 30.
  LONG reducedCount = 0;
  segment->GetReducedDataCount(&reducedCount);
  ASSERT_EQ(2, reducedCount);
  ComPtr<IRWReducedData> reduced;
  ASSERT_EQ(S_OK, segment->GetReducedData(2, &reduced));
  LONG factor = 0, alignment = 0;
  reduced->GetFactor(&factor);
  reduced->GetAlignment(&alignment);
  EXPECT_EQ(100, factor);
  EXPECT_EQ(30, alignment);
  Variant pairs;
  // A pair is two int16 values, so offset 4 skips pair 0 (samples 0-29) and 8 bytes cover two
  // pairs. Samples 30 to 129 are already discarded from the segment here, so this also shows that
  // reduced pairs outlive the samples they were made from.
  ASSERT_EQ(S_OK, reduced->ReadData(1, 4, 8, &pairs));  // pairs 1 and 2 (from 0): samples 30-129, 130-229
  got = Bytes(pairs);
  ASSERT_EQ(8u, got.size());
  int16_t values[4];
  // The pattern rises over these samples, so a pair's minimum is its first sample and its maximum
  // its last: 1030 and 1129 for pair 1.
  std::memcpy(values, got.data(), 8);
  // (minimum, maximum) records of the int16 pair layout.
  EXPECT_EQ(Pattern(1, 30), values[0]);
  EXPECT_EQ(Pattern(1, 129), values[1]);
  EXPECT_EQ(Pattern(1, 130), values[2]);
  EXPECT_EQ(Pattern(1, 229), values[3]);
  LONG layout = 0;
  reduced->GetDataType(&layout);
  EXPECT_EQ(0x40001, layout);

  // The sweep of the second recorder, in doubles.
  ComPtr<IRWRecorder> r2 = Recorder(recording, 1, 2);
  ComPtr<IRWData> sweep = Item(r2, true, 1);
  ASSERT_TRUE(sweep);
  LONG format = 0;
  sweep->GetDataType(&format);
  EXPECT_EQ(0x80002, format);
  double triggerTime = 0;
  ASSERT_EQ(S_OK, sweep->GetTiming(&start, &interval, &samples, nullptr, &triggerTime, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  EXPECT_EQ(1.0, start);
  EXPECT_EQ(40, samples);
  EXPECT_EQ(1.25, triggerTime);
  double duration = 0, pre = 0;
  LONG mode = -1;
  r2->GetSweepSettings(&duration, &pre, &mode);
  EXPECT_EQ(0.5, duration);
  // Timestamped and harmonic-analysis records: their format on the channel,
  // each record its time and then the pattern's value.
  const struct {
    LONG channel;
    LONG format;
  } timestamped[] = {{2, 0x100004}, {3, 0x1B00010}};
  for (const auto& t : timestamped) {
    ComPtr<IRWChannelBase> channel;
    ASSERT_EQ(S_OK, r2->GetChannel(t.channel, &channel));
    ComPtr<IRWDataInfo> dataInfo;
    ASSERT_EQ(S_OK, channel.QueryInterface(&dataInfo));
    LONG channelFormat = 0, reducedFormat = 0;
    ASSERT_EQ(S_OK, dataInfo->GetDataType(0, &channelFormat, &reducedFormat));
    EXPECT_EQ(t.format, channelFormat);
    // The upper half of the format is the record size: 0x100004 gives 16 bytes and 0x1B00010 gives
    // 432, so record 3 starts at 48 or at 1296.
    const LONG size = t.format >> 16;
    Variant record;
    ASSERT_EQ(S_OK, sweep->ReadData(t.channel, 3LL * size, 16, &record));
    got = Bytes(record);
    ASSERT_EQ(16u, got.size());
    double fields[2];
    std::memcpy(fields, got.data(), 16);
    EXPECT_DOUBLE_EQ(1.0 + 3 * 0.01, fields[0]);
    EXPECT_EQ(Pattern(t.channel, 3), fields[1]);
  }

  // Mainframe triggers and events.
  ComPtr<IRWMainframe> m;
  ASSERT_EQ(S_OK, recording->GetMainframe(1, &m));
  m->GetTriggerCount(&count);
  EXPECT_EQ(1, count);
  double t = 0, t2 = 0;
  LONG kind = 0;
  Variant value;
  ASSERT_EQ(S_OK, m->GetEvent(1, &t, &t2, &kind, &value));
  EXPECT_EQ(1, kind);
  ASSERT_EQ(VT_BSTR, value.vt);
  EXPECT_EQ(std::u16string(u"a note"), std::u16string(value.bstrVal));

  // Events, in the writer's order, and DataAdded ranges that only grow.
  {
    std::lock_guard<std::mutex> guard(sink->mutex);
    const std::vector<std::string> expected = {"segments", "discarded 200 0.200000", "processed 1.200000",
                                               "finished"};
    // There is no "sweeps" entry, because the sink is connected to R1 alone and only R2 has a
    // sweep. DataAdded leaves no text here; its ranges are in lastCount.
    EXPECT_EQ(expected, sink->events);
    // The announced count includes the 200 samples discarded later, so it ends at 1200 and not at
    // the 1000 held.
    EXPECT_EQ(1200, sink->lastCount[1]);
    EXPECT_EQ(1200, sink->lastCount[2]);
  }
  // Both connections are cut before the sink's last reference goes; each unadvise names the same
  // base and object as its advise.
  EXPECT_EQ(S_OK, static_cast<CRecorderSink::Item*>(sink)->DispEventUnadvise(sink->segment));
  EXPECT_EQ(S_OK, static_cast<CRecorderSink::Recorder*>(sink)->DispEventUnadvise(r1));

  // The storages of the file being written.
  ComPtr<IUnknown> root, system;
  ASSERT_EQ(S_OK, recording->GetStorages(&root, &system));
  EXPECT_TRUE(root);
  EXPECT_TRUE(system);
}

// Runs one small script per case and checks how the fault looks to a client. The check gets the
// objects already fetched and ignores those it does not need.
TEST_F(WriterTest, FaultsOnDemand) {
  struct Case {
    const char16_t* fault;
    std::function<void(IRWRecording*, IRWRecorder*, IRWData*)> check;
  };
  const Case cases[] = {
      {u"fault null GetRecorder 1",
       [](IRWRecording* recording, IRWRecorder*, IRWData*) {
         ComPtr<IRWMainframe> m;
         ASSERT_EQ(S_OK, recording->GetMainframe(1, &m));
         ComPtr<IRWRecorder> r;
         EXPECT_EQ(S_OK, m->GetRecorder(1, &r));
         EXPECT_FALSE(r);
       }},
      {u"fault fail GetTiming 0x80004005",
       [](IRWRecording*, IRWRecorder*, IRWData* item) {
         // The code given in the script comes back as the call's result: 0x80004005 is E_FAIL.
         LONGLONG count = 0;
         EXPECT_EQ(E_FAIL, item->GetTiming(nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr));
       }},
      {u"fault short on",
       [](IRWRecording*, IRWRecorder*, IRWData* item) {
         // The block of 10 two-byte samples holds exactly 20 bytes, so the request is within range
         // and the 10 bytes returned are due to the fault alone.
         Variant bytes;
         ASSERT_EQ(S_OK, item->ReadData(1, 0, 20, &bytes));
         EXPECT_EQ(10u, Bytes(bytes).size());
       }},
      {u"fault wrongtypes on",
       [](IRWRecording*, IRWRecorder* recorder, IRWData* item) {
         Variant bytes;
         ASSERT_EQ(S_OK, item->ReadData(1, 0, 20, &bytes));
         EXPECT_EQ(VT_ARRAY | VT_BSTR, bytes.vt);
         Variant vnorms;
         ASSERT_EQ(S_OK, recorder->GetVNorms(1, 1, &vnorms));
         EXPECT_EQ(VT_ARRAY | VT_I2, vnorms.vt);
       }},
      {u"fault emptyinfo on",
       [](IRWRecording* recording, IRWRecorder*, IRWData*) {
         Bstr info;
         EXPECT_EQ(S_OK, recording->GetRecordingInfo(&info));
         EXPECT_EQ(nullptr, static_cast<BSTR>(info));
       }},
      {u"# an interval-0 item",
       [](IRWRecording*, IRWRecorder*, IRWData* item) {
         // No fault is switched on: the line is a script comment. The interval 0 comes from the
         // segment line that all cases share.
         double interval = -1;
         EXPECT_EQ(S_OK, item->GetTiming(nullptr, &interval, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
         EXPECT_EQ(0.0, interval);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.fault));
    // Each case gets a control object of its own, so none runs on an object that has already
    // carried another script.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWScriptControl,
                                     reinterpret_cast<void**>(&control_)));
    // The fault line stands among the declarations, before the first thread. The tail gives one
    // segment of 10 samples with interval 0, which the checks read.
    const std::u16string script = u"mainframe MF1\nrecorder MF1 R1\nchannel R1 C\n" + std::u16string(c.fault) +
                                  u"\nthread A\nsegment R1 0 0\nblock R1 10\nvnorm R1 1 0 0 1\n";
    ComPtr<IRWRecording> recording = Begin(script.c_str());
    ASSERT_TRUE(recording);
    RunToEnd();
    // The objects are reached before the null-object fault can hide them.
    ComPtr<IRWMainframe> m;
    ASSERT_EQ(S_OK, recording->GetMainframe(1, &m));
    LONG count = 0;
    m->GetRecorderCount(&count);
    ASSERT_EQ(1, count);
    ComPtr<IRWRecorder> r = Recorder(recording, 1, 1);
    // The null GetRecorder case comes this way: without a recorder there is no item to fetch, so
    // its check works from the recording alone.
    if (!r) {
      c.check(recording, nullptr, nullptr);
      continue;
    }
    ComPtr<IRWData> item = Item(r, false, 1);
    ASSERT_TRUE(item);
    c.check(recording, r, item);
  }
}

// Reads the newest sample of both recorders while their threads are still adding to them. A count
// that GetTiming reports must already be backed by readable, correct samples.
TEST_F(WriterTest, ReadWhileTwoThreadsWrite) {
  std::u16string script =
      u"mainframe MF1\nrecorder MF1 R1\nchannel R1 A\nrecorder MF1 R2\nchannel R2 B\nreduce R2 10\n"
      u"thread one\nsegment R1 0 0.001\n";
  std::u16string second = u"thread two\nsegment R2 0 0.001\n";
  // Each thread writes 50 * 100 = 5000 samples; the sleeps stretch the run so that reads can fall
  // in between.
  for (int i = 0; i < 50; ++i) {
    script += u"block R1 100\nsleep 1\n";
    second += u"block R2 100\nsleep 1\n";
  }
  ComPtr<IRWRecording> recording = Begin((script + second).c_str());
  ASSERT_TRUE(recording);
  ASSERT_EQ(S_OK, control_->Run());
  VARIANT_BOOL finished = VARIANT_FALSE;
  int reads = 0;
  while (finished == VARIANT_FALSE) {
    for (LONG r = 1; r <= 2; ++r) {
      ComPtr<IRWRecorder> recorder = Recorder(recording, 1, r);
      LONG segments = 0;
      recorder->GetSegmentCount(&segments);
      // The reader may come before the thread has opened its segment; the next pass tries again.
      if (segments == 0) continue;
      ComPtr<IRWData> item = Item(recorder, false, 1);
      LONGLONG count = 0;
      ASSERT_EQ(S_OK, item->GetTiming(nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
      if (count == 0) continue;
      Variant last;
      // The last of count samples starts at byte (count - 1) * 2, so with 300 samples the read is
      // at 598. Blocks added since then do not move it.
      ASSERT_EQ(S_OK, item->ReadData(1, (count - 1) * 2, 2, &last));
      const std::vector<uint8_t> bytes = Bytes(last);
      ASSERT_EQ(2u, bytes.size());
      int16_t v;
      std::memcpy(&v, bytes.data(), 2);
      EXPECT_EQ(Pattern(1, count - 1), v);
      ++reads;
    }
    // The short wait paces the loop and leaves finished false until the script has ended.
    ASSERT_EQ(S_OK, control_->Wait(1, &finished));
  }
  // Without this the test would pass even if the script ended before a single sample was compared.
  EXPECT_GT(reads, 0);
  LONGLONG count = 0;
  Item(Recorder(recording, 1, 2), false, 1)
      ->GetTiming(nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(5000, count);
}

// The calls a save makes: a recording, a mainframe and recorder, a channel
// by name, an item with its format, and blocks of doubles.
TEST_F(WriterTest, WrittenThroughTheWritersMethods) {
  // No script is loaded here: the objects are made from the top down, then an item, its format and
  // its samples, in that order.
  ComPtr<IRWFileWriter> writer;
  ASSERT_EQ(S_OK, control_.QueryInterface(&writer));
  ComPtr<IRWRecording> recording;
  ASSERT_EQ(S_OK, writer->CreateRecording(Bstr(platform::ToUtf16(dir_.File("copy.szrf"))), 3, &recording));
  ComPtr<IRWGroup> group;
  ASSERT_EQ(S_OK, recording->CreateGroup(Bstr(u"G"), &group));
  ComPtr<IRWMainframe> mainframe;
  ASSERT_EQ(S_OK, recording->CreateMainframe(Bstr(u"G"), &mainframe));
  ComPtr<IRWRecorder> recorder;
  ASSERT_EQ(S_OK, mainframe->CreateRecorder(Bstr(u"Rec"), &recorder));
  ASSERT_EQ(S_OK, group->AddRecorder(recorder));
  ComPtr<IRWChannelBase> channel;
  ASSERT_EQ(S_OK, recorder->GetChannelByName(Bstr(u"Ch"), 0, &channel));
  ComPtr<IRWChannelBase> again;
  ASSERT_EQ(S_OK, recorder->GetChannelByName(Bstr(u"Ch"), 0, &again));
  EXPECT_EQ(channel.p, again.p) << "made on the first request only";
  ComPtr<IUnknown> items;
  // The list of segments answers to IRWData as well; after AddItem the format and data calls on it
  // go to the new item.
  ASSERT_EQ(S_OK, recorder->GetSegmentItems(&items));
  ComPtr<IRWData> list;
  ASSERT_EQ(S_OK, items.QueryInterface(&list));
  ASSERT_EQ(S_OK, list->AddItem(2.0, 0.5, 0, 1, 0, 0, 0, 1, 0, 0));
  // The format has to come before the first block; afterwards it cannot change, as the second
  // SetSampleFormat shows.
  ASSERT_EQ(S_OK, list->SetSampleFormat(0x80002));
  SAFEARRAY* block = SafeArrayCreateVector(VT_R8, 0, 3);
  ASSERT_NE(nullptr, block);
  for (LONG i = 0; i < 3; ++i) static_cast<double*>(block->pvData)[i] = 1.5 * i;
  Variant data;
  data.vt = VT_ARRAY | VT_R8;
  data.parray = block;
  LONG written = 0;
  ASSERT_EQ(S_OK, list->WriteChannelData(1, data, &written));
  // Counts samples, not bytes: 3 and not 24.
  EXPECT_EQ(3, written);
  EXPECT_EQ(E_INVALIDARG, list->WriteChannelData(2, data, &written)) << "no channel 2";
  EXPECT_EQ(E_UNEXPECTED, list->SetSampleFormat(0x20001)) << "the format is fixed once samples are in";
  Variant bytes;
  // Offset 8 skips the first double and 16 bytes take the other two.
  ASSERT_EQ(S_OK, list->ReadData(1, 8, 16, &bytes));
  const std::vector<uint8_t> got = Bytes(bytes);
  ASSERT_EQ(16u, got.size());
  double values[2];
  std::memcpy(values, got.data(), 16);
  EXPECT_EQ(1.5, values[0]);
  EXPECT_EQ(3.0, values[1]);
  double start = 0;
  LONGLONG count = 0;
  ASSERT_EQ(S_OK, list->GetTiming(&start, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr));
  EXPECT_EQ(2.0, start);
  EXPECT_EQ(3, count);
}

TEST_F(WriterTest, ObjectsAreFreedWithTheirLastReference) {
  // Already includes the fixture's own control object, so the count at the end must be taken with
  // exactly one control object alive again.
  LONG before = 0;
  control_->GetLiveObjectCount(&before);
  {
    ComPtr<IRWRecording> recording = Begin(kTwoRecorders);
    RunToEnd();
    LONG during = 0;
    control_->GetLiveObjectCount(&during);
    EXPECT_GT(during, before);
  }
  // The control object holds the recording until it goes.
  ComPtr<IRWFileWriter> other;
  // Created before the old control object is released, so that something is left to ask for the
  // count.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_ALL, IID_IRWFileWriter,
                                   reinterpret_cast<void**>(&other)));
  control_ = nullptr;
  ComPtr<IRWScriptControl> probe;
  ASSERT_EQ(S_OK, other.QueryInterface(&probe));
  LONG after = 0;
  probe->GetLiveObjectCount(&after);
  EXPECT_EQ(before, after) << "the new control object stands for the old one";
}

TEST_F(WriterTest, TheFinishedFileLoadsAsAStoredRecording) {
  const std::string path = dir_.File("written.szrf");
  {
    // Moves the reference out of the fixture, so the end of this block releases the control
    // object, and with it the recording, before the file is loaded.
    ComPtr<IRWScriptControl> control = control_;
    control_ = nullptr;
    LONG line = 0;
    // R1 writes 110 samples and discards 10, which leaves 100 from 10 * 0.001 = 0.01 to 0.109.
    ASSERT_EQ(S_OK, control->Load(Bstr(u"mainframe MF1\n"
                                       u"recorder MF1 R1 serial=S1 group=G1\n"
                                       u"channel R1 Volt unit=V\n"
                                       u"recorder MF1 R2 serial=S2 group=G2\n"
                                       u"channel R2 Force unit=N\n"
                                       u"thread A\n"
                                       u"segment R1 0 0.001\n"
                                       u"block R1 110\n"
                                       u"discard R1 10 0.01\n"
                                       u"vnorm R1 1 -1e20 0 0.5\n"
                                       u"sweep R2 1 0.01 1.2\n"
                                       u"block R2 20 sweep\n"
                                       u"finish R1\n"
                                       u"finish R2\n"
                                       u"end\n"),
                                  &line));
    ComPtr<IUnknown> recording;
    ASSERT_EQ(S_OK, control->Begin(Bstr(platform::ToUtf16(path)), &recording));
    ASSERT_EQ(S_OK, control->Run());
    VARIANT_BOOL finished = VARIANT_FALSE;
    ASSERT_EQ(S_OK, control->Wait(20000, &finished));
  }
  ComPtr<IRecording> recording = Load(path);
  ASSERT_TRUE(recording);
  const auto recorders = sorv::testing::RecordersOf(recording);
  ASSERT_EQ(2u, recorders.size());
  EXPECT_EQ(u"R1", sorv::testing::NameOf(recorders[0]));
  EXPECT_EQ(u"G2", sorv::testing::GroupNameOf(recorders[1]));
  const auto volt = sorv::testing::ChannelsOf(recorders[0]);
  ASSERT_EQ(1u, volt.size());
  EXPECT_EQ(u"Volt", sorv::testing::NameOf(volt[0]));
  // The pattern's samples 1010, 1011, ... of channel 1 (the first ten
  // discarded), scaled by 0.5, from 0.01 s on.
  const std::vector<double> samples = sorv::testing::SamplesOf(volt[0], DataSourceSelect_Continuous, 0.0, 0.109);
  // The request starts at 0.0, before the first held sample; the discarded part adds nothing and
  // is not filled in.
  ASSERT_EQ(100u, samples.size());
  // Sample 0 must be 1010 * 0.5 = 505 and sample 99 must be 554.5, both exact in a double.
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(0.5 * (1010 + static_cast<double>(i)), samples[i]);
  const auto force = sorv::testing::ChannelsOf(recorders[1]);
  ASSERT_EQ(1u, force.size());
  const auto sweeps = sorv::testing::SweepsOf(force[0], DataSourceSelect_Sweeps);
  ASSERT_EQ(1u, sweeps.size());
}

}  // namespace
