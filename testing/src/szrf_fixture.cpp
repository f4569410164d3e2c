// SZRF recordings as a client meets them.
#include "testing/szrf_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"

namespace sorv::testing {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

std::string LoaderLibraryPath() { return BinFolder() + "/libsorvSZRFLoader.so"; }
std::string StorageLibraryPath() { return BinFolder() + "/libsorvStructuredStorage.so"; }
std::string InterfaceLibraryPath() { return BinFolder() + "/sorvRecordingInterface.olb"; }
std::string HostMessagesLibraryPath() { return BinFolder() + "/libsorvHostMessages.so"; }
std::string MediaGraphLibraryPath() { return BinFolder() + "/libsorvMediaGraph.so"; }

// Registers the product's libraries and then the caller's, one run of the tool for each. Failures
// are collected in ok_ and log_ instead of thrown, so the caller must check ok() before using the
// servers.
SzrfServers::SzrfServers(Scope scope, const std::vector<std::string>& more) {
  // Set before the first run, so the registration tool inherits it as well as the code loaded into
  // this process.
  setenv("SORV_DIAGNOSTICS_DIR", diagnostics_.path().c_str(), 1);
  std::vector<std::string> libraries = {InterfaceLibraryPath(), StorageLibraryPath(), LoaderLibraryPath(),
                                        HostMessagesLibraryPath(), MediaGraphLibraryPath()};
  libraries.insert(libraries.end(), more.begin(), more.end());
  for (const std::string& library : libraries) {
    std::vector<std::string> arguments = {"/s"};
    // Switches go before the library path. By regsvr32's convention, this pair calls DllInstall
    // with "user" in place of DllRegisterServer.
    if (scope == Scope::kUser) arguments.insert(arguments.end(), {"/i:user", "/n"});
    arguments.push_back(library);
    const ChildResult result = RunRegsvr(arguments);
    if (result.exitCode != 0) {
      // The loop goes on after a failure, so the log names every library that failed.
      ok_ = false;
      log_ += library + ": " + std::to_string(result.exitCode) + " " + result.out + result.err + "\n";
    }
  }
}

// The body runs before the members are destroyed, so the variable no longer names the diagnostics
// folder when diagnostics_ goes.
SzrfServers::~SzrfServers() { unsetenv("SORV_DIAGNOSTICS_DIR"); }

// Done once for the suite, not for each test, because it runs the tool once a library.
void SzrfLoaderTest::SetUpTestSuite() { servers_ = new SzrfServers(); }

void SzrfLoaderTest::TearDownTestSuite() {
  delete servers_;
  // SetUp tests this pointer, so it must not keep the address of the deleted object.
  servers_ = nullptr;
}

void SzrfLoaderTest::SetUp() {
  // A failed assertion leaves SetUp and GoogleTest then skips the test body, so a broken
  // registration shows its log here and not as a puzzling load failure.
  ASSERT_TRUE(servers_ && servers_->ok()) << (servers_ ? servers_->log() : "");
  // SUCCEEDED also accepts S_FALSE, which COM returns when the thread was already initialized;
  // that result needs its CoUninitialize too.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                   reinterpret_cast<void**>(&loader_)));
}

void SzrfLoaderTest::TearDown() {
  // The loader must be released while COM is still up, so this comes before CoUninitialize.
  loader_ = nullptr;
  CoUninitialize();
}

// For a recording that needs no edits; a test that alters streams builds the tree itself and calls
// the other overload.
std::string SzrfLoaderTest::Write(const SzrfRecording& recording, const std::string& name) {
  return Write(BuildSzrfTree(recording), name);
}

std::string SzrfLoaderTest::Write(const SzrfTree& tree, const std::string& name) {
  const std::string path = dir_.File(name);
  tree.Write(path);
  return path;
}

// Returns the loader's result without judging it, for tests that expect a failure. The recording
// pointer may be null when only the result matters.
HRESULT SzrfLoaderTest::TryLoad(const std::string& path, IRecording** recording) {
  ComPtr<IRecording> loaded;
  const HRESULT hr = loader_->LoadRecording(Bstr(platform::ToUtf16(path).c_str()), &loaded);
  // Detach passes the reference on to the caller. After a failure the caller gets whatever the
  // loader left there, null if it set nothing.
  if (recording) *recording = loaded.Detach();
  return hr;
}

// For files that should load. A failure is recorded but doesn't stop the test, so the result can
// be null; most of the walking functions below accept that and return something empty.
ComPtr<IRecording> SzrfLoaderTest::Load(const std::string& path) {
  ComPtr<IRecording> recording;
  EXPECT_EQ(S_OK, TryLoad(path, &recording)) << path;
  return recording;
}

LONG SzrfLoaderTest::Confidence(const std::string& path) {
  // Starts at -1, so a loader that leaves the value untouched can be told from one that answers 0.
  LONG result = -1;
  EXPECT_EQ(S_OK, loader_->CanLoadRecording(Bstr(platform::ToUtf16(path).c_str()), &result));
  return result;
}

// ---- Walking ----------------------------------------------------------------------------

FileState StateOf(const std::string& path) {
  FileState state;
  // Bytes and modification time together let a test compare the state before and after a call: a
  // file rewritten with the same content still differs in time.
  state.bytes = FileBytes(path);
  struct stat status{};
  if (stat(path.c_str(), &status) == 0) {
    state.modifiedSeconds = status.st_mtim.tv_sec;
    state.modifiedNanoseconds = status.st_mtim.tv_nsec;
  }
  return state;
}

// A null recording gives the initial values of UtcSeen.
UtcSeen UtcOf(IRecording* recording) {
  UtcSeen seen;
  if (recording) recording->GetUTCTime(&seen.year, &seen.day, &seen.seconds);
  return seen;
}

// Collections here count from 1, as usual in COM automation, so the loop runs from 1 to count
// inclusive.
std::vector<ComPtr<IDataRecorder>> RecordersOf(IRecording* recording) {
  std::vector<ComPtr<IDataRecorder>> result;
  ComPtr<IDataRecorders> recorders;
  if (recording == nullptr || FAILED(recording->get_Recorders(&recorders)) || !recorders) return result;
  LONG count = 0;
  recorders->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataRecorder> recorder;
    recorders->get_Item(Variant(i), &recorder);
    // Added even if get_Item failed, as a null pointer, so that entry i of the result stays item i
    // + 1 of the collection. ChannelsOf does the same.
    result.push_back(recorder);
  }
  return result;
}

std::vector<ComPtr<IDataChannel>> ChannelsOf(IDataRecorder* recorder) {
  std::vector<ComPtr<IDataChannel>> result;
  ComPtr<IDataChannels> channels;
  if (recorder == nullptr || FAILED(recorder->get_Channels(&channels)) || !channels) return result;
  LONG count = 0;
  channels->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataChannel> channel;
    channels->get_Item(Variant(i), &channel);
    result.push_back(channel);
  }
  return result;
}

// A null recorder gives an empty name, so entries that RecordersOf couldn't fill are harmless
// here.
std::u16string NameOf(IDataRecorder* recorder) {
  Bstr name;
  if (recorder) recorder->get_Name(&name);
  return std::u16string(name.View());
}

std::u16string NameOf(IDataChannel* channel) {
  Bstr name;
  if (channel) channel->get_Name(&name);
  return std::u16string(name.View());
}

// Empty when the recorder has no group or can't give one.
std::u16string GroupNameOf(IDataRecorder* recorder) {
  ComPtr<IDataGroup> group;
  Bstr name;
  if (recorder && SUCCEEDED(recorder->get_Group(&group)) && group) group->get_Name(&name);
  return std::u16string(name.View());
}

// Reads the marks through the recorder's time mark source over a span wide enough for any real
// time, and returns a plain copy of each, so a test can compare them without holding interfaces.
std::vector<MarkSeen> MarksOf(IDataRecorder* recorder) {
  std::vector<MarkSeen> result;
  ComPtr<IDataSrc> source;
  if (recorder == nullptr || FAILED(recorder->get_DataSource(DataSourceSelect_Timemarks, &source)) || !source)
    return result;
  Variant data;
  // The union member pdispVal is valid only for VT_DISPATCH, so the type has to be checked before
  // the pointer is used.
  if (FAILED(source->Data(-1e30, 1e30, &data)) || data.vt != VT_DISPATCH || !data.pdispVal) return result;
  ComPtr<ITimeMarks> marks;
  if (FAILED(data.pdispVal->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks))) || !marks) return result;
  LONG count = 0;
  marks->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<ITimeMark> mark;
    if (FAILED(marks->get_Item(i, &mark)) || !mark) continue;
    // Default values for a mark that is neither an event nor a bookmark: it keeps an event type of
    // 0 and an empty text.
    MarkSeen seen{0, TimeMarkType_Trigger, 0, {}};
    mark->Info(&seen.time, &seen.type);
    Bstr text;
    ComPtr<IEventMark> event;
    ComPtr<IBookMark> book;
    // The kind is found by asking for interfaces, the event first, so a mark offering both would
    // be read as an event.
    if (SUCCEEDED(mark->QueryInterface(IID_IEventMark, reinterpret_cast<void**>(&event))) && event) {
      EventMarkType type{};
      event->get_EventType(&type);
      seen.eventType = type;
      event->get_EventInfo(&text);
    } else if (SUCCEEDED(mark->QueryInterface(IID_IBookMark, reinterpret_cast<void**>(&book))) && book) {
      book->get_Text(&text);
    }
    seen.text = text.View();
    result.push_back(seen);
  }
  return result;
}

// Lists the sweeps of the chosen data source. Items that can't be read are skipped, so unlike in
// RecordersOf a position in the result need not match the item number.
std::vector<SweepSeen> SweepsOf(IDataChannel* channel, DataSourceSelect type) {
  std::vector<SweepSeen> result;
  ComPtr<IDataSrc> source;
  ComPtr<IDataSweeps> sweeps;
  if (channel == nullptr || FAILED(channel->get_DataSource(type, &source)) || !source ||
      FAILED(source->get_Sweeps(&sweeps)) || !sweeps)
    return result;
  LONG count = 0;
  sweeps->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSweep> sweep;
    if (FAILED(sweeps->get_Item(Variant(i), &sweep)) || !sweep) continue;
    SweepSeen seen{};
    VARIANT_BOOL finished = VARIANT_FALSE;
    sweep->GetInfo(&seen.start, &seen.end, &seen.triggerTime, nullptr, &finished);
    // VARIANT_TRUE is -1, not 1, so the value is compared with VARIANT_FALSE.
    seen.finished = finished != VARIANT_FALSE;
    result.push_back(seen);
  }
  return result;
}

// The collection hands out time marks, and each must then be asked for ITrigger; one that doesn't
// offer it is skipped.
std::vector<TriggerSeen> TriggersOf(IDataRecorder* recorder) {
  std::vector<TriggerSeen> result;
  ComPtr<ITriggers> triggers;
  if (recorder == nullptr || FAILED(recorder->get_Triggers(&triggers)) || !triggers) return result;
  LONG count = 0;
  triggers->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<ITimeMark> mark;
    ComPtr<ITrigger> trigger;
    if (FAILED(triggers->get_Item(i, &mark)) || !mark ||
        FAILED(mark->QueryInterface(IID_ITrigger, reinterpret_cast<void**>(&trigger))) || !trigger)
      continue;
    TriggerSeen seen{0, 0, {}};
    TriggerSourceInfo source{};
    Bstr name;
    trigger->TriggerInfo(&seen.time, &source, &name);
    TimeMarkType type{};
    mark->get_MarkType(&type);
    // Folds the annotation mark type into the source as the TriggerSource_NoData bit, so a test
    // sees from one number whether the trigger came with data.
    seen.source = static_cast<LONG>(source) |
                  (type == TimeMarkType_TriggerAnnotation ? static_cast<LONG>(TriggerSource_NoData) : 0);
    seen.name = name.View();
    result.push_back(seen);
  }
  return result;
}

// Keyed by name, so a lookup needs no item order, but of two values with the same name only the
// later one remains.
std::map<std::u16string, ValueSeen> ValuesOf(IRecording* recording) {
  std::map<std::u16string, ValueSeen> result;
  ComPtr<IDataValues> values;
  if (recording == nullptr || FAILED(recording->get_DataValues(&values)) || !values) return result;
  LONG count = 0;
  values->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataValue> value;
    if (FAILED(values->get_Item(Variant(i), &value)) || !value) continue;
    Bstr name, units;
    ValueSeen seen;
    value->get_Name(&name);
    value->get_Units(&units);
    value->get_Value(&seen.value);
    seen.units = units.View();
    ComPtr<IDataSrc> source;
    ComPtr<IProperties> properties;
    ComPtr<IProperty> property;
    Variant group;
    // The group isn't part of IDataValue: it is the "Group" property of the value's data source.
    // If a step on the way fails, or the property isn't a string, the value is still returned,
    // without a group.
    if (SUCCEEDED(value->QueryInterface(IID_IDataSrc, reinterpret_cast<void**>(&source))) && source &&
        SUCCEEDED(source->get_Properties(&properties)) && properties &&
        SUCCEEDED(properties->get_Item(Variant(u"Group"), &property)) && property &&
        SUCCEEDED(property->get_Value(&group)) && group.vt == VT_BSTR && group.bstrVal)
      seen.group = group.bstrVal;
    result[std::u16string(name.View())] = seen;
  }
  return result;
}

// Puts the samples of all segments between t0 and t1 one after another at full resolution. Gaps
// between segments leave no trace in the result, so a test that cares about times has to look at
// the segments.
std::vector<double> SamplesOf(IDataChannel* channel, DataSourceSelect type, double t0, double t1) {
  std::vector<double> values;
  ComPtr<IDataSrc> source;
  if (channel == nullptr || FAILED(channel->get_DataSource(type, &source)) || !source) return values;
  Variant data;
  if (FAILED(source->Data(t0, t1, &data)) || data.vt != VT_DISPATCH || !data.pdispVal) return values;
  ComPtr<IDataSegments> segments;
  if (FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) || !segments)
    return values;
  LONG count = 0;
  segments->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    LONG samples = 0;
    if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples))) continue;
    Variant wave;
    // Asks for all samples from number 1 with a reduction of 1. The type check matters because the
    // array is read as doubles below.
    if (samples <= 0 || FAILED(segment->Waveform(DataSourceResultType_Double64, 1, samples, 1, &wave)) ||
        wave.vt != (VT_ARRAY | VT_R8))
      continue;
    // Reads the array's own element count, not the number asked for, so a shorter answer isn't
    // overrun.
    const auto* data = static_cast<const double*>(wave.parray->pvData);
    values.insert(values.end(), data, data + wave.parray->rgsabound[0].cElements);
  }
  return values;
}

// Keys have the form "recorder/channel". Channels without samples in the range are left out, so a
// missing key means no data; equal names would overwrite each other.
std::map<std::u16string, std::vector<double>> AllSamples(IRecording* recording, DataSourceSelect type, double t0,
                                                         double t1) {
  std::map<std::u16string, std::vector<double>> all;
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& channel : ChannelsOf(recorder))
      if (auto samples = SamplesOf(channel, type, t0, t1); !samples.empty())
        all[NameOf(recorder) + u"/" + NameOf(channel)] = std::move(samples);
  return all;
}

// In recorder order and not sorted by time; a trigger that two recorders report appears twice.
std::vector<double> TriggerTimes(IRecording* recording) {
  std::vector<double> times;
  for (const auto& recorder : RecordersOf(recording))
    for (const auto& trigger : TriggersOf(recorder)) times.push_back(trigger.time);
  return times;
}

// Calls the reading functions of a channel in many ways and ignores what they return: the point is
// that they run, for instance on damaged files. The channel must not be null. Fixed limits on
// segments and samples keep the time short whatever sizes the file claims.
void ReadSomeSamples(IDataChannel* channel) {
  for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed}) {
    ComPtr<IDataSrc> source;
    Variant data;
    ComPtr<IDataSegments> segments;
    if (FAILED(channel->get_DataSource(type, &source)) || !source || FAILED(source->Data(-1e12, 1e12, &data)) ||
        data.vt != VT_DISPATCH || !data.pdispVal ||
        FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) || !segments)
      continue;
    LONG count = 0;
    segments->get_Count(&count);
    // At most four segments a source, even if the count is huge.
    for (LONG i = 1; i <= std::min<LONG>(count, 4); ++i) {
      ComPtr<IDataSegment> segment;
      LONG samples = 0;
      if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples)) ||
          samples <= 0)
        continue;
      Variant raw, reduced, value;
      segment->Waveform(DataSourceResultType_Double64, 1, std::min<LONG>(samples, 256), 1, &raw);
      // Two points that together span the segment, if it isn't too long: 1000 samples give a
      // reduction of 500, 100000 are held to 4096, and a single sample gives 1, not 0.
      segment->Waveform(DataSourceResultType_Int16, 1, 2, std::max<LONG>(1, std::min<LONG>(samples / 2, 4096)),
                        &reduced);
      // Reductions that stored levels serve, whole or in part, from an
      // aligned and an unaligned first sample.
      for (LONG reduction : {10, 20, 100, 150}) {
        // Starts at sample 1 and at sample 7, or at the last one in a shorter segment: 3 samples
        // give 1 and 3.
        for (LONG first : {LONG{1}, std::min<LONG>(samples, 7)}) {
          Variant stored;
          segment->Waveform(DataSourceResultType_Double64, first, 4, reduction, &stored);
        }
      }
      LONG best = 150;
      segment->BestReductionFactor(&best);
      double start = 0;
      segment->get_StartTime(&start);
      // The start time is the segment's own, so the lookup aims at a moment where there should be
      // data.
      source->GetValueAtTime(start, &value);
    }
  }
}


}  // namespace sorv::testing
