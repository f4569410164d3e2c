/*
 * Builds a recording's tree in a storage container, answers queries on it, and finishes or deletes
 * the file at the end. Create opens the container first, since the storages of mainframes and
 * recorders are made beneath its root. Creating calls are logged, then pass the fault settings,
 * and only then change the tree under the lock of the shared WriterState. Methods ending in Locked
 * expect their caller to hold that lock. Events go out after the change is stored and the method's
 * own guard has ended. The last release of the recording triggers the final writing, closing and,
 * on request, deletion.
 */
#include "platform/com.h"
#include "writer_file.h"
#include "writer_log.h"
#include "writer_tree.h"

namespace sorv::writer {

// ---- Mainframes -------------------------------------------------------------------------

STDMETHODIMP CRWMainframe::SetMainframeNames(BSTR k, BSTR n, BSTR g) {
  LogCall(u"SetMainframeNames", {LogArg(k), LogArg(n), LogArg(g)});
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // A null first or third argument clears its field, whereas a null or empty name keeps the old
    // one, because FindMainframe looks mainframes up by name.
    kind = k ? k : u"";
    if (n && *n) name = n;
    group = g ? g : u"";
  });
}

STDMETHODIMP CRWMainframe::CreateRecorder(BSTR recorderName, IRWRecorder** recorder) {
  if (recorder == nullptr) return E_POINTER;
  *recorder = nullptr;
  // Logged before the fault check, so a call that a fault turns away still appears in the log; one
  // with a null out pointer does not.
  LogCall(u"CreateRecorder", {LogArg(recorderName)});
  return ComGuard([&]() -> HRESULT {
    const std::u16string n = recorderName ? recorderName : u"";
    HRESULT hr = CallFault(u"CreateRecorder", n);
    // S_FALSE from the fault check means answering success without an object: the caller gets S_OK
    // with a null recorder, and nothing is added to the tree.
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return hr;
    // The name doubles as the serial number, and the recorder takes the group the mainframe has at
    // this moment.
    return HandOut(AddRecorder(n, n, group), recorder);
  });
}

STDMETHODIMP CRWMainframe::GetRecorderCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(recorders.size());
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetRecorder(LONG number, IRWRecorder** recorder) {
  if (recorder == nullptr) return E_POINTER;
  *recorder = nullptr;
  // A configured fault answers S_OK with a null object even for a number that is out of range,
  // since it is asked before the range check.
  if (state->NullObject(u"GetRecorder", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  // Numbers are 1-based: with three recorders, 1 to 3 give indexes 0 to 2, while 0 and 4 are
  // refused.
  if (number < 1 || number > static_cast<LONG>(recorders.size())) return E_INVALIDARG;
  return HandOut(recorders[static_cast<size_t>(number - 1)], recorder);
}

// The caller holds the lock. Recorders appear in the order they were added, which is also the
// order GetRecorder numbers them.
std::u16string CRWMainframe::InfoLocked() const {
  std::u16string xml = std::u16string(kDeclaration) + u"<MainframeInfo><Recorders>";
  for (auto& r : recorders) xml += r->InfoElementLocked();
  return xml + u"</Recorders></MainframeInfo>";
}

STDMETHODIMP CRWMainframe::GetMainframeInfo(BSTR* info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  HRESULT hr = state->Failure(u"GetMainframeInfo");
  if (FAILED(hr)) return hr;
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    return ReturnText(InfoLocked(), info);
  });
}

STDMETHODIMP CRWMainframe::GetTriggerCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(triggers.size());
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetTrigger(LONG number, IRWTrigger** trigger) {
  if (trigger == nullptr) return E_POINTER;
  *trigger = nullptr;
  // As in GetRecorder, the fault wins over the range check and leaves the out pointer null with
  // S_OK.
  if (state->NullObject(u"GetTrigger", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(triggers.size())) return E_INVALIDARG;
  return HandOut(triggers[static_cast<size_t>(number - 1)], trigger);
}

STDMETHODIMP CRWMainframe::GetName(BSTR* n) {
  if (n == nullptr) return E_POINTER;
  *n = nullptr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  return ReturnText(name, n);
}

STDMETHODIMP CRWMainframe::SetMainframeUTCTime(LONG year, LONG day, double seconds) {
  // Clock calls are logged for a file writer only; the values are stored either way.
  if (state->fileWriter)
    LogCall(u"SetMainframeUTCTime", {LogArg(static_cast<long>(year)), LogArg(static_cast<long>(day)), LogArg(seconds)});
  SetUtc(year, day, seconds);
  return S_OK;
}

// Sets the three values under one lock, so that InfoLocked never combines an old day with new
// seconds. A year of 0 counts as not set: FinalRelease then fills in the recording's time for a
// file writer.
void CRWMainframe::SetUtc(LONG year, LONG day, double seconds) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  utcYear = year;
  utcDay = day;
  utcSeconds = seconds;
}

STDMETHODIMP CRWMainframe::GetEventCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(events.size());
  return S_OK;
}

STDMETHODIMP CRWMainframe::GetEvent(LONG number, double* time, double* time2, LONG* k, VARIANT* value) {
  // Initialised before the range check, so the caller can clear the variant after a failure too.
  // VariantInit does not free earlier contents; the caller must pass a variant that owns nothing.
  if (value) VariantInit(value);
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(events.size())) return E_INVALIDARG;
  // The reference stays valid only while the lock is held, as AddEvent may move the vector's
  // elements when it grows.
  const Event& e = events[static_cast<size_t>(number - 1)];
  if (time) *time = e.time;
  if (time2) *time2 = e.time2;
  if (k) *k = e.kind;
  // VariantCopy gives the caller its own copy of a string or its own reference to an object, to be
  // released with VariantClear.
  return value ? VariantCopy(value, &e.value) : S_OK;
}

// Can throw from creating the object or its storages, so callers need a ComGuard around it, as
// CreateRecorder has.
ComPtr<CComObject<CRWRecorder>> CRWMainframe::AddRecorder(const std::u16string& recorderName,
                                                          const std::u16string& serial, const std::u16string& g) {
  auto recorder = NewObject<CRWRecorder>();
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  recorder->state = state;
  recorder->name = recorderName;
  recorder->physicalName = recorderName;
  recorder->serial = serial;
  recorder->group = g;
  // A copy of the mainframe's present name: a later SetMainframeNames does not reach recorders
  // that already exist.
  recorder->mainframeName = name;
  // A mainframe without a storage still gets working recorders; they simply have no place in a
  // container.
  if (storage) {
    recorder->storage = MakeStorage(storage, recorderName);
    // Kept in the recorder, unlike the Parameters storages below, which only have to exist in the
    // container. The nested calls make each parent before its child.
    recorder->administration = MakeStorage(recorder->storage, u"Administration");
    MakeStorage(MakeStorage(recorder->storage, u"Continuous Data"), u"Parameters");
    MakeStorage(MakeStorage(recorder->storage, u"Sweeps"), u"Parameters");
  }
  // Added last, so a storage that cannot be made leaves the list without a half-built recorder.
  recorders.push_back(recorder);
  return recorder;
}

// Compares names exactly and returns the first match in order of creation, or an empty pointer
// when there is none.
ComPtr<CComObject<CRWRecorder>> CRWMainframe::FindRecorder(const std::u16string& recorderName) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  for (auto& r : recorders)
    if (r->name == recorderName) return r;
  return {};
}

// Stores the trigger, then announces it. The guard ends with the lambda, so this method does not
// hold the lock while handlers run, and a handler can already fetch the trigger through
// GetTrigger.
HRESULT CRWMainframe::AddTrigger(double time, double time2, LONG source, LONG channel) {
  ComPtr<CComObject<CRWTrigger>> trigger;
  HRESULT hr = ComGuard([&] {
    trigger = NewObject<CRWTrigger>();
    trigger->time = time;
    trigger->time2 = time2;
    trigger->triggerValue = time;
    trigger->source = source;
    trigger->channel = channel;
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // Counting and appending share one lock, so no two triggers get the same number. With two
    // triggers present the new one becomes 3, the number under which GetTrigger finds it.
    trigger->itemNumber = static_cast<LONGLONG>(triggers.size() + 1);
    triggers.push_back(trigger);
  });
  if (FAILED(hr)) return hr;
  return FireDispEvent<_IRWMainframeEvents>(this, 5, {Variant(static_cast<IDispatch*>(static_cast<IRWTrigger*>(trigger)))});
}

HRESULT CRWMainframe::AddEvent(double time, double time2, LONG k, const VARIANT& value) {
  HRESULT hr = ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    Event e;
    e.time = time;
    e.time2 = time2;
    e.kind = k;
    // The event keeps its own copy, as the caller may clear its variant once the call returns. A
    // failed copy throws before the event is added, so nothing is stored or fired.
    ThrowIfFailed(VariantCopy(&e.value, &value));
    events.push_back(std::move(e));
  });
  if (FAILED(hr)) return hr;
  return FireDispEvent<_IRWMainframeEvents>(this, 8, {Variant(time), Variant(time2), Variant(static_cast<int>(k)), Variant(value)});
}

// The mainframe does not store this object: after the event it lives on only if a handler kept a
// reference.
HRESULT CRWMainframe::TopDeadCenter(double value) {
  ComPtr<CComObject<CRWTopDeadCenter>> tdc;
  HRESULT hr = ComGuard([&] {
    tdc = NewObject<CRWTopDeadCenter>();
    tdc->value = value;
  });
  if (FAILED(hr)) return hr;
  return FireDispEvent<_IRWMainframeEvents>(this, 7,
                                     {Variant(static_cast<IDispatch*>(static_cast<IRWTopDeadCenter*>(tdc)))});
}

HRESULT CRWMainframe::UtcStart(LONG year, LONG day, double seconds) {
  // Stored before the event, so a handler that asks for the recording's information sees the new
  // time. Going through SetUtc keeps this call out of the log.
  SetUtc(year, day, seconds);
  return FireDispEvent<_IRWMainframeEvents>(this, 6,
                                     {Variant(static_cast<int>(year)), Variant(static_cast<int>(day)), Variant(seconds)});
}

// The caller holds the lock, as WriteAll does. Without an administration storage nothing is
// written, not even for the recorders below.
HRESULT CRWMainframe::WriteAdministrationLocked() {
  if (!administration) return S_OK;
  return ComGuard([&] {
    WriteStream(administration, u"MainframeInfo.xml", Utf16Bytes(InfoLocked()));
    std::vector<uint8_t> records;
    // Records follow the order of the trigger list. With no triggers the stream is still written,
    // with no records in it.
    for (auto& t : triggers) PutTrigger(records, t->time, t->itemNumber, t->source, t->channel, t->time2, t->triggerValue);
    std::vector<uint8_t> properties;
    Put<int32_t>(properties, 40);
    WriteStream(administration, u"TriggerInfo", records, kTagTRGI, properties);
    // The mainframe's own streams come first; a recorder that fails ends the loop, so later
    // recorders are not written and the failure reaches WriteAll.
    for (auto& r : recorders) ThrowIfFailed(r->WriteAdministrationLocked());
  });
}

// ---- The recording ------------------------------------------------------------------------

HRESULT CRWRecording::Create(const std::u16string& target, LONG flags) {
  // Uses COM to create the container, so the calling thread must have COM initialised.
  return ComGuard([&]() -> HRESULT {
    ComPtr<IZSSFiles> files;
    HRESULT hr = CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IZSSFiles, reinterpret_cast<void**>(&files));
    if (FAILED(hr)) return hr;
    // Large files are always asked for; bit 0x40000000 of flags adds the minimum number of files.
    // Flags of 0 therefore give zssFlags_CreateLargeFile alone.
    const int zssFlags = zssFlags_CreateLargeFile | ((flags & 0x40000000) ? zssFlags_MinimumNumberOfFiles : 0);
    ComPtr<IZSSStorage> created;
    hr = files->CreateStorage(Bstr(target), static_cast<enum zssFlags>(zssFlags), &created);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // Set only once the container exists: after a failed creation the path stays empty, and
    // FinalRelease has no file to delete.
    path = target;
    root = created;
    system = MakeStorage(root, u"System");
    return S_OK;
  });
}

STDMETHODIMP CRWRecording::GetName(BSTR* n) {
  if (n == nullptr) return E_POINTER;
  *n = nullptr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  return ReturnText(path, n);
}

STDMETHODIMP CRWRecording::CreateMainframe(BSTR groupName, IRWMainframe** mainframe) {
  if (mainframe == nullptr) return E_POINTER;
  *mainframe = nullptr;
  LogCall(u"CreateMainframe", {LogArg(groupName)});
  return ComGuard([&]() -> HRESULT {
    HRESULT hr = CallFault(u"CreateMainframe");
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return hr;
    const std::u16string g = groupName ? groupName : u"";
    // The group name serves as the mainframe's name, so asking twice for the same one hands out
    // the same mainframe instead of a second. The search goes by name, not by the group field.
    auto m = FindMainframe(g);
    if (!m) m = AddMainframe(g);
    m->group = g;
    return HandOut(m, mainframe);
  });
}

STDMETHODIMP CRWRecording::GetMainframeCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  *count = static_cast<LONG>(mainframes.size());
  return S_OK;
}

STDMETHODIMP CRWRecording::GetMainframe(LONG number, IRWMainframe** mainframe) {
  if (mainframe == nullptr) return E_POINTER;
  *mainframe = nullptr;
  // Asked before the range check, so a configured fault gives S_OK and a null mainframe for any
  // number it covers.
  if (state->NullObject(u"GetMainframe", number)) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  if (number < 1 || number > static_cast<LONG>(mainframes.size())) return E_INVALIDARG;
  return HandOut(mainframes[static_cast<size_t>(number - 1)], mainframe);
}

STDMETHODIMP CRWRecording::SetUTCTime(LONG year, LONG day, double seconds) {
  if (state->fileWriter)
    LogCall(u"SetUTCTime", {LogArg(static_cast<long>(year)), LogArg(static_cast<long>(day)), LogArg(seconds)});
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  utcYear = year;
  utcDay = day;
  utcSeconds = seconds;
  return S_OK;
}

// The caller holds the lock. The text is built anew from the tree on each call, so it reflects
// later name and time changes.
std::u16string CRWRecording::InfoLocked() const {
  std::u16string xml = std::u16string(kDeclaration) + u"<RecordingInfo>" + Element(u"Role", 0L) +
                       Element(u"UTCYear", static_cast<long>(utcYear)) + Element(u"UTCDay", static_cast<long>(utcDay)) +
                       Element(u"UTCTime", Text(utcSeconds)) + u"<Mainframes>";
  for (auto& m : mainframes) {
    xml += u"<Mainframe>" + Element(u"NetworkName", m->name) + Element(u"Role", 0L) +
           Element(u"UTCYear", static_cast<long>(m->utcYear)) + Element(u"UTCDay", static_cast<long>(m->utcDay)) +
           Element(u"UTCTime", Text(m->utcSeconds)) + u"<StorageInfo>" + Element(u"Location", u"Internal") +
           Element(u"Storage", ElementName(m->name)) + u"</StorageInfo><Groups>";
    // Writes one Group element per recorder without merging: two recorders in group "A" give two
    // Group elements named "A", each with a single Recorder.
    for (auto& r : m->recorders)
      xml += u"<Group>" + Element(u"GroupName", r->group) + u"<Recorder>" + Element(u"SerialNumber", r->serial) +
             Element(u"MainframeNetworkName", m->name) + Element(u"PhysicalName", r->physicalName) +
             u"</Recorder></Group>";
    xml += u"</Groups></Mainframe>";
  }
  return xml + u"</Mainframes></RecordingInfo>";
}

STDMETHODIMP CRWRecording::GetRecordingInfo(BSTR* info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  HRESULT hr = state->Failure(u"GetRecordingInfo");
  if (FAILED(hr)) return hr;
  return ComGuard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    // Success with a null string, for readers that must cope with missing information. This
    // setting wins when both faults are on.
    if (state->faults.emptyInfo) return S_OK;
    // Deliberately malformed: Mainframes is opened but never closed, so an XML parser rejects the
    // text.
    if (state->faults.badInfo) return ReturnText(u"<RecordingInfo>\n<Mainframes>\n</RecordingInfo>\n", info);
    return ReturnText(InfoLocked(), info);
  });
}

STDMETHODIMP CRWRecording::CreateGroup(BSTR name, IRWGroup** group) {
  // A null out pointer is accepted here: the call is still logged and subject to faults, and the
  // new group is dropped on return. The recording keeps no list of groups, so a group lives only
  // as long as its client holds it.
  if (group) *group = nullptr;
  LogCall(u"CreateGroup", {LogArg(name)});
  return ComGuard([&]() -> HRESULT {
    HRESULT hr = CallFault(u"CreateGroup");
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return hr;
    auto object = NewObject<CRWGroup>();
    object->state = state;
    object->name = name ? name : u"";
    return group ? HandOut(object, group) : S_OK;
  });
}

STDMETHODIMP CRWRecording::AllRecordersFinished() {
  // Only counts the notice; the atomic add needs no lock.
  endNotices.fetch_add(1);
  return S_OK;
}

STDMETHODIMP CRWRecording::ReaderClosed() {
  closeNotices.fetch_add(1);
  return S_OK;
}

STDMETHODIMP CRWRecording::RequestDiscard(LONG flags) {
  LogCall(u"RequestDiscard", {LogHex(flags)});
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  // Only a mark. The container stays usable until FinalRelease, which then skips the final writing
  // and deletes the file.
  discardRequested = true;
  return S_OK;
}

STDMETHODIMP CRWRecording::GetStorages(IUnknown** rootOut, IUnknown** systemOut) {
  if (rootOut) *rootOut = nullptr;
  if (systemOut) *systemOut = nullptr;
  HRESULT hr = state->Failure(u"GetStorages");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  // Either pointer may be null when the caller wants just one storage. Fault number 1 withholds
  // the root and 2 the system storage; the call still succeeds, with that pointer left null.
  if (rootOut && root && !state->NullObject(u"GetStorages", 1))
    root->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(rootOut));
  if (systemOut && system && !state->NullObject(u"GetStorages", 2))
    system->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(systemOut));
  return S_OK;
}

// Can throw, so it belongs inside a ComGuard. The mainframe joins the list last, once both
// storages are made, so a failure leaves the list as it was.
ComPtr<CComObject<CRWMainframe>> CRWRecording::AddMainframe(const std::u16string& name) {
  auto mainframe = NewObject<CRWMainframe>();
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  mainframe->state = state;
  mainframe->name = name;
  mainframe->storage = MakeStorage(root, name);
  mainframe->administration = MakeStorage(mainframe->storage, u"Administration");
  mainframes.push_back(mainframe);
  return mainframe;
}

ComPtr<CComObject<CRWMainframe>> CRWRecording::FindMainframe(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(state->lock);
  for (auto& m : mainframes)
    if (m->name == name) return m;
  return {};
}

HRESULT CRWRecording::UtcStart(LONG year, LONG day, double seconds) {
  // Stores the time before firing, so handlers read the new values. For a file writer this also
  // logs a SetUTCTime call.
  SetUTCTime(year, day, seconds);
  return FireDispEvent<_IRWRecordingEvents>(this, 4,
                                     {Variant(static_cast<int>(year)), Variant(static_cast<int>(day)), Variant(seconds)});
}

// Holds the lock throughout, so the streams describe one state of the tree. The first failure
// stops the rest: if the second of three mainframes fails, the third, RecordingInfo.xml and the
// flush are left out.
HRESULT CRWRecording::WriteAll() {
  return ComGuard([&] {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    for (auto& m : mainframes) ThrowIfFailed(m->WriteAdministrationLocked());
    WriteStream(system, u"RecordingInfo.xml", Utf16Bytes(InfoLocked()));
    if (root) ThrowIfFailed(root->Flush());
  });
}

void CRWRecording::FinalRelease() {
  // A file writer's recording is complete when its client lets it go: its
  // mainframes start when it does, unless told otherwise.
  if (state->fileWriter) {
    bool discard = false;
    {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      discard = discardRequested;
      for (auto& m : mainframes) {
        // Year 0 marks a mainframe that was never given a time. With the recording at day 60 and
        // 3.5 seconds, such a mainframe takes the recording's year, 60 and 3.5; one with a year of
        // its own keeps all three values. This must precede WriteAll, which writes them out.
        if (m->utcYear != 0) continue;
        m->utcYear = utcYear;
        m->utcDay = utcDay;
        m->utcSeconds = utcSeconds;
      }
    }
    // The "Complete" fault stands for a file that could not be finished:
    // its administration and "RecordingInfo.xml" are never written.
    if (!discard && system && SUCCEEDED(CallFault(u"Complete"))) WriteAll();
  }
  // The container is closed before the file goes.
  std::u16string file;
  bool remove = false;
  {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    file = path;
    remove = discardRequested;
    // References go from the leaves to the root: the mainframes with their storages, then the
    // system storage, then the root. A mainframe that a client still holds stays alive, but no
    // longer through the recording.
    mainframes.clear();
    system = nullptr;
    root = nullptr;
  }
  // Deletion applies to both kinds of writer. The path was copied under the lock, so the container
  // calls below run without it.
  if (!remove || file.empty()) return;
  ComPtr<IZSSFiles> files;
  if (SUCCEEDED(CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_ALL, IID_IZSSFiles, reinterpret_cast<void**>(&files))))
    files->DeleteStorage(Bstr(file));
}

}  // namespace sorv::writer
