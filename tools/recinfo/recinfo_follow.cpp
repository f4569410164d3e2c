// recinfo --follow SCRIPT FILE: runs the recording writer stand-in on SCRIPT
// in this process (servers are in-process only), attaches to the recording
// it writes into FILE through the first loader that follows a writer's
// recording (LoadRecordingFromInterface), prints each announcement as it
// comes, then the tree. Ctrl-C ends following (ITearDown) and stops the
// script.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "recinfo.h"

namespace recinfo {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Announcements come on the writer's threads and the loader's worker: one
// line at a time.
std::mutex& OutputLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(OutputLock());
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

double AsDouble(const VARIANTARG& value) {
  Variant converted;
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8))) return NAN;
  return converted.dblVal;
}

// A sink on one data source (a channel's Mixed source, or a recorder's time
// marks): prints its events, named by `label`. Lives until the follow ends
// (the sources it is advised on hold it without counting).
class AnnouncementSink : public IDispatch {
 public:
  AnnouncementSink(std::string label, bool marks) : label_(std::move(label)), marks_(marks) {}
  virtual ~AnnouncementSink() = default;

  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IDataSrcEvents) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // _IDataSrcEvents: 1 DataChanged, 2 DataAdded(start, end), 4
  // InfoChanged(mask); arguments stand in reverse order.
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    const UINT count = params ? params->cArgs : 0;
    if (id == 1) {
      Say((marks_ ? "marks " : "changed ") + label_);
    } else if (id == 2 && count == 2) {
      Say((marks_ ? "marks " : "data ") + label_ + ": " + Number(AsDouble(params->rgvarg[1])) + " .. " +
          Number(AsDouble(params->rgvarg[0])) + " s");
    } else if (id == 4 && count == 1) {
      const double mask = AsDouble(params->rgvarg[0]);
      const long bits = mask == mask ? static_cast<long>(mask) : 0;
      if (bits & DataSrcInfoMaskItem_SweepCount) Say("sweeps " + label_);
      if (bits & DataSrcInfoMaskItem_Status) Say("static " + label_);
    }
    return S_OK;
  }

 private:
  std::string label_;
  bool marks_;
};

// One advised sink and the connection to take back.
struct Subscription {
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  ComPtr<IDataSrc> source;
};

bool Subscribe(IDataSrc* source, AnnouncementSink* sink, std::vector<Subscription>* subscriptions) {
  if (source == nullptr) return false;
  ComPtr<IConnectionPointContainer> container;
  Subscription subscription;
  if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
      !container || FAILED(container->FindConnectionPoint(DIID__IDataSrcEvents, &subscription.point)) ||
      !subscription.point || FAILED(subscription.point->Advise(sink, &subscription.cookie)))
    return false;
  subscription.source = source;
  subscriptions->push_back(std::move(subscription));
  return true;
}

bool IsStatic(IDataSrc* source) {
  DataSourceStatus status = DataSourceStatus_Dynamic;
  return source && SUCCEEDED(source->get_Status(&status)) && status == DataSourceStatus_Static;
}

// The script file as UTF-16 text; false when it cannot be read.
bool ReadScript(const std::string& path, std::u16string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *text = platform::ToUtf16(bytes);
  return true;
}

// The first registered loader that follows the writer's recording.
HRESULT AttachWithALoader(IUnknown* writer, ComPtr<IRecording>& recording) {
  HRESULT last = E_NOTIMPL;
  for (const CLSID& clsid : FindLoaderClasses()) {
    ComPtr<IRecordingLoader> loader;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                reinterpret_cast<void**>(&loader))) ||
        !loader)
      continue;
    const HRESULT hr = loader->LoadRecordingFromInterface(writer, &recording);
    if (SUCCEEDED(hr) && recording) return S_OK;
    recording = nullptr;
    // Loaders that follow no writer answer E_NOTIMPL; a real failure counts.
    if (hr != E_NOTIMPL) return hr;
    last = hr;
  }
  return last;
}

// Subscribes to every recorder's time marks and every channel's Mixed
// source; the Mixed sources in *sources.
void SubscribeAll(IRecording* recording, std::vector<std::unique_ptr<AnnouncementSink>>* sinks,
                  std::vector<Subscription>* subscriptions, std::vector<ComPtr<IDataSrc>>* sources) {
  ComPtr<IDataRecorders> recorders;
  LONG recorderCount = 0;
  if (FAILED(recording->get_Recorders(&recorders)) || !recorders) return;
  recorders->get_Count(&recorderCount);
  for (LONG r = 1; r <= recorderCount; ++r) {
    ComPtr<IDataRecorder> recorder;
    if (FAILED(recorders->get_Item(Variant(r), &recorder)) || !recorder) continue;
    Bstr recorderName;
    recorder->get_Name(&recorderName);
    ComPtr<IDataChannels> channels;
    LONG channelCount = 0;
    if (FAILED(recorder->get_Channels(&channels)) || !channels) continue;
    // The time marks source is made with the channels.
    ComPtr<IDataSrc> marks;
    recorder->get_DataSource(DataSourceSelect_Timemarks, &marks);
    sinks->push_back(std::make_unique<AnnouncementSink>(Text(recorderName), true));
    Subscribe(marks.Get(), sinks->back().get(), subscriptions);
    channels->get_Count(&channelCount);
    for (LONG c = 1; c <= channelCount; ++c) {
      ComPtr<IDataChannel> channel;
      if (FAILED(channels->get_Item(Variant(c), &channel)) || !channel) continue;
      Bstr channelName;
      channel->get_Name(&channelName);
      ComPtr<IDataSrc> source;
      channel->get_DataSource(DataSourceSelect_Mixed, &source);
      sinks->push_back(std::make_unique<AnnouncementSink>(Text(recorderName) + "/" + Text(channelName), false));
      if (Subscribe(source.Get(), sinks->back().get(), subscriptions)) sources->push_back(source);
    }
  }
}

}  // namespace

int RunFollow(const std::string& scriptPath, const std::string& file) {
  std::u16string script;
  if (!ReadScript(scriptPath, &script)) {
    std::fprintf(stderr, "recinfo: %s: file not found\n", scriptPath.c_str());
    return kExitNotFound;
  }
  ComPtr<IRWScriptControl> control;
  if (FAILED(CoCreateInstance(CLSID_RWFileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IRWScriptControl,
                              reinterpret_cast<void**>(&control))) ||
      !control) {
    std::fprintf(stderr, "recinfo: the recording writer is not registered\n");
    return kExitNoLoader;
  }
  LONG line = 0;
  HRESULT hr = control->Load(Bstr(script.c_str()), &line);
  if (FAILED(hr)) {
    const std::string reason = ErrorText();
    std::fprintf(stderr, "recinfo: %s: %s\n", scriptPath.c_str(), reason.empty() ? "cannot be run" : reason.c_str());
    return kExitUsage;
  }
  ComPtr<IUnknown> writer;
  hr = control->Begin(Bstr(platform::ToUtf16(file).c_str()), &writer);
  if (FAILED(hr) || !writer) {
    const std::string reason = ErrorText();
    std::fprintf(stderr, "recinfo: writing %s failed: 0x%08X%s%s\n", file.c_str(), static_cast<unsigned>(hr),
                 reason.empty() ? "" : " ", reason.c_str());
    return kExitLoadFailed;
  }
  int result = kExitOk;
  std::vector<std::unique_ptr<AnnouncementSink>> sinks;
  {
    ComPtr<IRecording> recording;
    hr = AttachWithALoader(writer.Get(), recording);
    if (FAILED(hr)) {
      const std::string reason = ErrorText();
      std::fprintf(stderr, "recinfo: following %s failed: 0x%08X%s%s\n", file.c_str(), static_cast<unsigned>(hr),
                   reason.empty() ? "" : " ", reason.c_str());
      control->Stop();
      return kExitLoadFailed;
    }
    std::vector<Subscription> subscriptions;
    std::vector<ComPtr<IDataSrc>> sources;
    SubscribeAll(recording.Get(), &sinks, &subscriptions, &sources);
    Say("following " + file);
    g_interrupted = 0;
    void (*previous)(int) = std::signal(SIGINT, &OnInterrupt);
    hr = control->Run();
    VARIANT_BOOL finished = VARIANT_FALSE;
    while (SUCCEEDED(hr) && !g_interrupted && finished == VARIANT_FALSE) hr = control->Wait(100, &finished);
    if (SUCCEEDED(hr) && !g_interrupted) {
      // The finish reaches the sources through the loader's worker.
      bool allStatic = false;
      for (int i = 0; i < 1000 && !allStatic && !g_interrupted; ++i) {
        allStatic = true;
        for (const auto& source : sources) allStatic = allStatic && IsStatic(source.Get());
        if (!allStatic) Sleep(10);
      }
      Say(allStatic ? "end" : "end (still growing)");
    }
    if (g_interrupted || FAILED(hr)) {
      ComPtr<ITearDown> teardown;
      if (SUCCEEDED(recording->QueryInterface(IID_ITearDown, reinterpret_cast<void**>(&teardown))) && teardown)
        teardown->TearDown();
      control->Stop();
      Say(g_interrupted ? "interrupted: following ended" : "the script failed: following ended");
      if (FAILED(hr)) {
        std::fprintf(stderr, "recinfo: %s: 0x%08X %s\n", scriptPath.c_str(), static_cast<unsigned>(hr),
                     ErrorText().c_str());
        result = kExitLoadFailed;
      }
    }
    std::signal(SIGINT, previous);
    for (const auto& subscription : subscriptions) subscription.point->Unadvise(subscription.cookie);
    // The tree is read without the output lock and written under it: the
    // model fires its announcements under its own lock, which the read takes.
    char* text = nullptr;
    size_t length = 0;
    if (FILE* memory = open_memstream(&text, &length)) {
      PrintTree(recording.Get(), memory);
      std::fclose(memory);
      std::lock_guard<std::mutex> guard(OutputLock());
      std::fwrite(text, 1, length, stdout);
      std::fflush(stdout);
    } else {
      PrintTree(recording.Get(), stdout);
      std::fflush(stdout);
    }
    std::free(text);
  }
  writer = nullptr;
  control = nullptr;
  // The writer completes its file when its last object goes, which may
  // happen on the loader's worker after this: wait (bounded) until neither
  // server holds an object, so that the file is whole when recinfo ends.
  for (int i = 0; i < 1000; ++i) {
    bool idle = true;
    for (const char16_t* name : {u"libsorvSZRFLoader.so", u"libSZRFRecordingWriter.so"}) {
      const HMODULE module = GetModuleHandleW(name);
      const auto canUnload =
          module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow")) : nullptr;
      if (canUnload && canUnload() != S_OK) idle = false;
    }
    if (idle) break;
    Sleep(10);
  }
  // A source may still be firing over its snapshot of sinks: the sinks stay
  // until the process ends.
  static auto* kept = new std::vector<std::unique_ptr<AnnouncementSink>>;
  for (auto& sink : sinks) kept->push_back(std::move(sink));
  return result;
}

}  // namespace recinfo
