// Recordings built in memory for the model tests.
#include "test_recording.h"

namespace sorv::model::test {

namespace {

// The module whose lock count every model object takes.
class TestModule : public ATL::CAtlModule {
 public:
  // Registration answers E_NOTIMPL; the module is here for its lock count.
  HRESULT UpdateRegistryFromScript(LPCOLESTR, bool, const ATL::_ATL_REGMAP_ENTRY*) noexcept override {
    return E_NOTIMPL;
  }
} g_module;

}  // namespace

// CountedModelTest reads this before Build and again after Reset, so an object still holding a
// lock shows as a difference.
LONG ModuleLockCount() { return g_module.GetLockCount(); }

// No InternalRelease follows the store, unlike in AddRecorder and AddSweep: the reference from
// Create goes to the caller through *mark. On failure *mark stays null.
HRESULT TestRecording::CreateVoiceMark(double time, DataVoiceMarkBase** mark) {
  *mark = nullptr;
  auto* made = ParentChildImpl<TestVoiceMark, DataTimeMarksBase>::Create(GetVoiceMarks());
  if (made == nullptr) return E_OUTOFMEMORY;
  // The time is set before the mark is stored, because the collections keep their marks in time
  // order.
  made->SetTimeAndType(time, TimeMarkType_VoiceMark);
  AddVoiceMark(made);
  *mark = made;
  return S_OK;
}

// Works as CreateVoiceMark does, but the framework's own mark class is concrete enough to be made
// directly, and the mark goes straight into the collection.
HRESULT TestRecording::CreateVideoMark(double time, DataVideoMarkBase** mark) {
  *mark = nullptr;
  DataVideoMarksBase* marks = GetVideoMarks();
  auto* made = ParentChildImpl<DataVideoMarkBase, DataTimeMarksBase>::Create(marks);
  if (made == nullptr) return E_OUTOFMEMORY;
  made->SetTimeAndType(time, TimeMarkType_VideoMark);
  marks->AddMark(made);
  *mark = made;
  return S_OK;
}

ComPtr<TestRecordingObject> MakeRecording() {
  // CreateInstance gives an object with a count of 0. The ComPtr made from it below takes the
  // first reference, so the recording dies with its last ComPtr.
  TestRecordingObject* recording = nullptr;
  EXPECT_EQ(S_OK, TestRecordingObject::CreateInstance(&recording));
  return ComPtr<TestRecordingObject>(recording);
}

// The pointer returned is borrowed: it stays valid while the recording's collection holds the
// recorder, and the caller must not release it.
TestRecorder* AddRecorder(DataRecordingBase* recording, const OLECHAR* name, LONG mainframe, LONG index,
                          DataGroupBase* group) {
  DataRecordersBase* recorders = recording->GetOrCreateRecorders();
  auto* recorder = Recorder::Create(recorders);
  EXPECT_EQ(S_OK, recorder->CreateTimeMarksSourceName());
  EXPECT_EQ(S_OK, recorder->SetNames(name, name, group));
  recorder->SetMainframeAndIndex(mainframe, index);
  EXPECT_TRUE(recorders->Add(recorder));
  // Gives up the reference from Create; the collection keeps its own.
  recorder->InternalRelease();
  return recorder;
}

// The returned source belongs to the channel's slot, so there is no release here. The same type
// sets the source's own type and picks the slot.
TestDataSource* AddSource(DataChannelBase* channel, LONG type) {
  auto* source = DataSourceObject::Create(channel);
  source->SetSourceType(type);
  channel->SetDataSource(type, source);  // the slot takes the reference
  return source;
}

// The sweep returned is borrowed from the list. Timing is set before prepare runs, so prepare can
// add to it or replace it.
TestSweep* AddSweep(DataRecorderBase* recorder, LONG type, double start, double interval, int64_t count,
                    DataTriggerBase* trigger, const std::function<void(TestSweep*)>& prepare) {
  DataRecorderSweepsBase* list = recorder->GetSweepList(type);
  auto* sweep = Sweep::Create(list);
  sweep->SetTiming(start, interval, count, trigger);
  if (prepare) prepare(sweep);  // complete before other threads can see it
  EXPECT_TRUE(list->Add(sweep));
  sweep->InternalRelease();
  return sweep;
}

SampleRecording BuildSampleRecording() {
  SampleRecording sample;
  sample.recording = MakeRecording();
  TestRecording* recording = sample.recording;
  // Both recorders share this one group object, and the value "Gain" below names the same group by
  // its text.
  DataGroupBase* group = recording->GetOrAddGroup(u"G");
  sample.a = AddRecorder(recording, u"A", 1, 1, group);
  sample.b = AddRecorder(recording, u"B", 1, 2, group);
  sample.a1 = AddChannel(sample.a, 1, u"a1", u"V");
  sample.a2 = AddChannel(sample.a, 2, u"a2");
  sample.p3 = AddChannel<TestPhysicalChannel>(sample.a, 3, u"p3");
  sample.bit5 = AddChannel<TestLogicalChannel>(sample.a, 5, u"bit5");
  // The link needs both channels to exist, so it comes after p3 and bit5 are made.
  sample.bit5->SetPhysicalChannel(sample.p3);
  sample.b1 = AddChannel(sample.b, 1, u"b1");
  EXPECT_EQ(S_OK, recording->AddNumberValue(u"Gain", 2.5, u"dB", u"G"));
  EXPECT_EQ(S_OK, recording->AddStringValue(u"Comment", u"hello", nullptr));
  return sample;
}

// One pointer serves all three interfaces, because a dispinterface such as _IDataSrcEvents is
// called through IDispatch::Invoke. Any other IID leaves *ppv null.
STDMETHODIMP EventSink::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, DIID__IDataSrcEvents))
    return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP EventSink::GetTypeInfoCount(UINT* count) {
  *count = 0;
  return S_OK;
}

STDMETHODIMP EventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  *info = nullptr;
  return E_NOTIMPL;
}

// Records the event first and then answers failWith, so a sink told to fail still shows what it
// received.
STDMETHODIMP EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
  Event event{id, {}};
  // COM passes arguments last first, so counting down restores call order: with cArgs 3 the loop
  // reads 2, 1, 0. Testing before the decrement ends it cleanly at 0 for the unsigned index, and
  // null params give no turns.
  for (UINT i = params ? params->cArgs : 0; i-- > 0;) {
    Variant arg;
    arg.ChangeType(VT_R8, &params->rgvarg[i]);
    // An argument that does not convert to a number is kept as NaN, so those after it keep their
    // positions.
    event.args.push_back(arg.vt == VT_R8 ? arg.dblVal : std::numeric_limits<double>::quiet_NaN());
  }
  // The event is complete by now, so the lock covers just the append.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
  return failWith;
}

// Disconnects while the sink still exists, so the source is not left with a pointer to a dead
// object.
EventSink::~EventSink() {
  if (connected_) ATL::AtlUnadvise(connected_, DIID__IDataSrcEvents, cookie_);
}

HRESULT EventSink::Advise(IUnknown* object, DWORD* cookie) {
  const HRESULT hr = ATL::AtlAdvise(object, static_cast<IDispatch*>(this), DIID__IDataSrcEvents, cookie);
  if (SUCCEEDED(hr)) {
    // Held so that the destructor can disconnect. There is room for one connection, which is why
    // Advise is for a single call per sink.
    connected_ = object;
    cookie_ = *cookie;
  }
  return hr;
}

// Returns a copy made under the lock, so a test can walk it while other threads still report
// events.
std::vector<EventSink::Event> EventSink::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<EventSink::Event> EventSink::Events(DISPID id) {
  std::vector<Event> matching;
  // Events() takes the lock itself. Locking mutex_ here as well would deadlock, as std::mutex is
  // not recursive.
  for (const Event& event : Events())
    if (event.id == id) matching.push_back(event);
  return matching;
}

void EventSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

// Passing hr turns a failed lookup or call into a result the test can check; a null object fails
// the test either way and leaves *hr untouched.
Variant Invoke(IDispatch* object, const char16_t* name, std::vector<Variant> args, HRESULT* hr) {
  Variant result;
  if (object == nullptr) {
    ADD_FAILURE() << "no object to call";
    return result;
  }
  DISPID id = DISPID_UNKNOWN;
  auto* names = const_cast<LPOLESTR>(name);
  HRESULT found = object->GetIDsOfNames(IID_NULL, &names, 1, 0, &id);
  // An unknown name is reported here too, since the call then ends before Invoke.
  if (hr) *hr = found;
  if (FAILED(found)) {
    if (!hr) ADD_FAILURE() << "GetIDsOfNames failed: " << std::hex << found;
    return result;
  }
  // DISPPARAMS wants the last argument first: {a, b, c} becomes {c, b, a}. These are plain VARIANT
  // copies that own nothing, so args must live until the call returns.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // Both flags are given because the caller does not say whether name is a method or a property.
  const HRESULT invoked =
      object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &result, nullptr, nullptr);
  if (hr) *hr = invoked;
  if (FAILED(invoked) && !hr) ADD_FAILURE() << "Invoke failed: " << std::hex << invoked;
  return result;
}

// The ComPtr takes its own reference, so the object outlives the Variant it came from.
ComPtr<IDispatch> AsDispatch(const Variant& value) {
  return value.vt == VT_DISPATCH ? ComPtr<IDispatch>(value.pdispVal) : ComPtr<IDispatch>();
}

std::vector<Variant> Enumerate(IUnknown* enumerator) {
  std::vector<Variant> items;
  ComPtr<IEnumVARIANT> items_enum;
  // A null pointer or an object that is no IEnumVARIANT gives an empty list, not a test failure.
  if (enumerator == nullptr || FAILED(enumerator->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items_enum))))
    return items;
  for (;;) {
    // A new Variant for each turn, because Next writes over its output without freeing what was
    // there.
    Variant item;
    ULONG fetched = 0;
    if (items_enum->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
    items.push_back(item);
  }
  return items;
}

}  // namespace sorv::model::test
