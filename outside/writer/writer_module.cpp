// libSZRFRecordingWriter.so: a stand-in for the outside recording writer that
// really writes. Its file-writer class makes recordings (IRWFileWriter) that
// callers fill through the writer's interfaces, and answers IRWScriptControl,
// through which one script makes a recording and writes it on threads of its
// own (writer_script.h). Registered like any server (regsvr, DllInstall
// "user"), with its type library; free-threaded.
#include <thread>

#include "RecordingWriter.h"
#include "RecordingWriterControl.h"
#include "peruser/server_module.h"
#include "platform/atl.h"
#include "platform/utf.h"
#include "writer_file.h"
#include "writer_log.h"
#include "writer_script.h"
#include "writer_tree.h"

namespace sorv::writer {
namespace {

// The script path has a fixed order: Load, Begin, Run, then Wait or Stop. Load, Begin and Run
// check the flags below and answer E_UNEXPECTED out of turn. CreateRecording stands apart from it
// and leaves no trace in this object.
class ATL_NO_VTABLE CRWFileWriter : public CComObjectRootEx<CComMultiThreadModel>,
                                    public CComCoClass<CRWFileWriter, &CLSID_RWFileWriter>,
                                    public RW_DISPATCH(IRWFileWriter),
                                    public IRWScriptControl,
                                    public IRWCallLog {
 public:
  DECLARE_REGISTRY_SCRIPT(
      u"HKCR\n"
      u"{\n"
      u"  NoRemove CLSID\n"
      u"  {\n"
      u"    ForceRemove %CLSID% = s 'Recording file writer'\n"
      u"    {\n"
      u"      InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' }\n"
      u"      TypeLib = s '{8098371E-98AD-01B0-BEF3-21B9A51D6B3E}'\n"
      u"    }\n"
      u"  }\n"
      u"}\n")

  BEGIN_COM_MAP(CRWFileWriter)
  COM_INTERFACE_ENTRY(IRWFileWriter)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IRWScriptControl)
  COM_INTERFACE_ENTRY(IRWCallLog)
  END_COM_MAP()

  // A new recording at path (a ZSS container); the container's failure.
  STDMETHOD(CreateRecording)(BSTR path, LONG flags, IRWRecording** recording) override {
    if (recording == nullptr) return E_POINTER;
    *recording = nullptr;
    // Logged before the fault is asked for, so a call that is made to fail still shows in the log.
    LogCall(u"CreateRecording", {LogArg(path), LogHex(flags)});
    return Guard(IID_IRWFileWriter, [&]() -> HRESULT {
      HRESULT hr = CallFault(u"CreateRecording");
      if (FAILED(hr)) return Error(u"The recording writer could not create the file.", IID_IRWFileWriter, hr);
      auto object = NewObject<CRWRecording>();
      // Set before Create and the first item: with it, items keep their samples in the file's
      // streams and not in memory. Begin leaves it alone.
      object->state->fileWriter = true;
      hr = object->Create(path ? path : u"", flags);
      if (FAILED(hr)) return hr;
      return object->QueryInterface(IID_IRWRecording, reinterpret_cast<void**>(recording));
    });
  }

  STDMETHOD(Load)(BSTR text, LONG* line) override {
    if (line) *line = 0;
    std::lock_guard<std::mutex> guard(mutex_);
    // The threads of Run hold references into script_, so a new script is refused once a recording
    // exists.
    if (recording_) return E_UNEXPECTED;
    int at = 0;
    std::u16string message;
    HRESULT hr = ParseScript(text ? text : u"", &script_, &at, &message);
    // A failed parse also withdraws a script loaded before, and Begin then refuses until one
    // parses.
    loaded_ = SUCCEEDED(hr);
    if (FAILED(hr)) {
      if (line) *line = at;
      const std::u16string description = u"line " + platform::ToUtf16(std::to_string(at)) + u": " + message;
      return Error(description.c_str(), IID_IRWScriptControl, hr);
    }
    return S_OK;
  }

  STDMETHOD(Begin)(BSTR path, IUnknown** recording) override {
    if (recording == nullptr) return E_POINTER;
    *recording = nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!loaded_ || recording_) return E_UNEXPECTED;
    return Guard(IID_IRWScriptControl, [&]() -> HRESULT {
      auto object = NewObject<CRWRecording>();
      HRESULT hr = object->Create(path ? path : u"", 3);
      if (FAILED(hr)) return hr;
      // Setup commands run on the caller's thread, in script order and under mutex_. The first
      // failure ends Begin while recording_ is still empty, so Begin may be called again.
      for (const Command& command : script_.setup) {
        std::u16string message;
        hr = RunCommand(command, object, signals_, &message);
        if (FAILED(hr)) return Failed(command, message, hr);
      }
      hr = object->WriteAll();
      if (FAILED(hr)) return hr;
      recording_ = object;
      return object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(recording));
    });
  }

  STDMETHOD(Run)() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!recording_ || started_) return E_UNEXPECTED;
    started_ = true;
    return Guard(IID_IRWScriptControl, [&] {
      // The full count is stored before the first thread starts; stored later, it would overwrite
      // the decrement of a thread that had already finished.
      running_ = static_cast<int>(script_.threads.size());
      for (const Script::Thread& thread : script_.threads) {
        // The thread keeps its own reference to the recording, but uses its commands in place from
        // script_.
        threads_.emplace_back([this, recording = recording_, &thread] {
          for (const Command& command : thread.commands) {
            std::u16string message;
            HRESULT hr = RunCommand(command, recording, signals_, &message);
            if (FAILED(hr)) {
              // A failure ends this thread's commands only; the other threads run on, and Wait
              // reports it.
              NoteFailure(command, message, hr);
              break;
            }
          }
          running_.fetch_sub(1);
        });
      }
    });
  }

  // Polls about every millisecond. A negative time waits without limit, 0 looks once, and a time
  // that runs out returns S_OK with finished still false. Before Run there are no threads, which
  // counts as finished.
  STDMETHOD(Wait)(LONG milliseconds, VARIANT_BOOL* finished) override {
    if (finished) *finished = VARIANT_FALSE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      {
        // Held for the check only, since a worker needs the same mutex to note a failure.
        std::lock_guard<std::mutex> guard(mutex_);
        if (running_.load() == 0 || threads_.empty()) break;
      }
      if (milliseconds >= 0 && std::chrono::steady_clock::now() >= deadline) return S_OK;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Join();
    if (finished) *finished = VARIANT_TRUE;
    std::lock_guard<std::mutex> guard(mutex_);
    if (FAILED(failure_)) return Error(failureText_.c_str(), IID_IRWScriptControl, failure_);
    return S_OK;
  }

  STDMETHOD(Stop)() override {
    // The signal goes out before the join, which waits for every script thread to end.
    signals_.Stop();
    Join();
    return S_OK;
  }

  STDMETHOD(GetLiveObjectCount)(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(g_liveObjects.load());
    return S_OK;
  }

  // IRWCallLog.
  STDMETHOD(GetCallLog)(BSTR* log) override {
    if (log == nullptr) return E_POINTER;
    *log = nullptr;
    return Guard(IID_IRWCallLog, [&] { return ReturnText(CallLogText(), log); });
  }
  STDMETHOD(ClearCallLog)() override {
    // The qualifier picks the namespace's function; the plain name would find this method and call
    // itself.
    writer::ClearCallLog();
    return S_OK;
  }
  STDMETHOD(SetCallFault)(BSTR call, LONG result) override {
    return Guard(IID_IRWCallLog, [&] { writer::SetCallFault(call ? call : u"", result); });
  }
  STDMETHOD(GetReaderNotices)(LONG* endNotices, LONG* closeNotices) override {
    if (endNotices == nullptr || closeNotices == nullptr) return E_POINTER;
    // Both counts belong to the script's recording and stay 0 until Begin has succeeded.
    std::lock_guard<std::mutex> guard(mutex_);
    *endNotices = recording_ ? static_cast<LONG>(recording_->endNotices.load()) : 0;
    *closeNotices = recording_ ? static_cast<LONG>(recording_->closeNotices.load()) : 0;
    return S_OK;
  }

  // The threads use this object's members, so they must end before it is destroyed. Destroying a
  // thread object that is still joinable would also terminate the process.
  void FinalRelease() {
    signals_.Stop();
    Join();
  }

 private:
  // For a client's own call, made with mutex_ held: Error leaves its text on the calling thread. A
  // worker uses NoteFailure, which takes mutex_ itself and stores the text for Wait to raise on
  // the client's thread.
  HRESULT Failed(const Command& command, const std::u16string& message, HRESULT hr) {
    const std::u16string text = u"line " + platform::ToUtf16(std::to_string(command.line)) + u": " +
                                command.words.at(0) + (message.empty() ? u"" : u": " + message);
    return Error(text.c_str(), IID_IRWScriptControl, hr);
  }
  void NoteFailure(const Command& command, const std::u16string& message, HRESULT hr) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the first failure is kept; later ones do not replace it.
    if (SUCCEEDED(failure_)) {
      failure_ = hr;
      failureText_ = u"line " + platform::ToUtf16(std::to_string(command.line)) + u": " + command.words.at(0) +
                     (message.empty() ? u"" : u": " + message);
    }
  }
  // Takes the threads out under mutex_ and joins them without it. Joining under the mutex would
  // deadlock with a worker inside NoteFailure, and the swap keeps two callers from joining the
  // same thread.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  std::mutex mutex_;  // guards everything below but the signals
  Script script_;
  bool loaded_ = false;
  bool started_ = false;
  ComPtr<CComObject<CRWRecording>> recording_;
  std::vector<std::thread> threads_;
  // Atomic because workers count it down without taking mutex_.
  std::atomic<int> running_{0};
  HRESULT failure_ = S_OK;
  std::u16string failureText_;
  ScriptSignals signals_;
  LiveObject counted_;
};

OBJECT_ENTRY_AUTO(CLSID_RWFileWriter, CRWFileWriter)

class CWriterModule : public sorv::peruser::CServerModuleT<CWriterModule> {
 public:
  DECLARE_LIBID(LIBID_SZRFRecordingWriter)
};

CWriterModule g_module;

}  // namespace
}  // namespace sorv::writer

SORV_SERVER_EXPORTS(sorv::writer::g_module)
