// szrfvideo: pulls the video of an SZRF recording into a file that any
// player plays, the way a player's graph would: the source filter is the
// class HKCR\Media Type\Extensions\.szrf names as "Source filter" (the
// platform's file-source lookup), made by CLSID; the stand-in graph's pull
// sink takes its output pin and pulls every byte, by requests or by
// SyncRead.
//
//   szrfvideo [--help] FILE OUT [--mark N] [--sync]
//
// Without --mark the recording's stored video (".VoiceVideo"/"Video01") is
// loaded by the filter itself (IFileSourceFilter::Load); with --mark N the
// recording is loaded by the SZRF Loader and video mark N (1-based) is
// served with FilterFromStream. Prints the media type and the length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DirectShow.h"
#include "MediaGraph.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNotFound = 2;
constexpr int kExitNoFilter = 3;
constexpr int kExitLoadFailed = 4;
constexpr int kExitNoVideo = 5;
constexpr int kExitPullFailed = 6;

constexpr char kUsage[] =
    "usage: szrfvideo [--help] FILE OUT [--mark N] [--sync]\n"
    "  Pulls the video of the SZRF recording FILE into OUT (or video mark N with --mark)\n"
    "  through the source filter registered for \".szrf\"; --sync reads with SyncRead.\n"
    "exit codes: 0 done, 1 bad arguments, 2 file not found, 3 no source filter for .szrf,\n"
    "  4 the load or the mark failed, 5 no video (length 0), 6 the pull or the write failed\n";

struct Options {
  std::string file;
  std::string out;
  long mark = 0;
  bool sync = false;
};

// 0, -1 for --help, or kExitUsage.
int ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") return -1;
    if (argument == "--sync") {
      options->sync = true;
    } else if (argument == "--mark") {
      if (i + 1 >= argc) return kExitUsage;
      char* end = nullptr;
      options->mark = std::strtol(argv[++i], &end, 10);
      if (*end != 0 || options->mark < 1) return kExitUsage;
    } else if (!argument.empty() && argument[0] == '-') {
      return kExitUsage;
    } else if (options->file.empty()) {
      options->file = argument;
    } else if (options->out.empty()) {
      options->out = argument;
    } else {
      return kExitUsage;
    }
  }
  return options->out.empty() ? kExitUsage : 0;
}

// OUT as a stream the pull sink writes to.
class FileStream final : public IStream {
 public:
  explicit FileStream(std::FILE* file) : file_(file) {}
  ~FileStream() { std::fclose(file_); }
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IStream) && !IsEqualIID(riid, IID_ISequentialStream))
      return E_NOINTERFACE;
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHOD(Read)(void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* done) override {
    const size_t n = std::fwrite(pv, 1, cb, file_);
    if (done) *done = static_cast<ULONG>(n);
    return n == cb ? S_OK : STG_E_WRITEFAULT;
  }
  STDMETHOD(Seek)(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return STG_E_INVALIDFUNCTION; }
  STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)(DWORD) override { return std::fflush(file_) == 0 ? S_OK : STG_E_WRITEFAULT; }
  STDMETHOD(Revert)() override { return S_OK; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Stat)(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }

 private:
  std::FILE* file_;
  ULONG refs_ = 1;
};

// The source filter registered for ".szrf"; null when none can be made.
ComPtr<IBaseFilter> SourceFilterForSzrf() {
  ComPtr<IBaseFilter> filter;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Media Type\\Extensions\\.szrf", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return filter;
  OLECHAR text[64] = {};
  DWORD size = sizeof text - sizeof(OLECHAR);
  const LONG got = RegQueryValueExW(key, u"Source filter", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  CLSID clsid{};
  if (got == ERROR_SUCCESS && SUCCEEDED(CLSIDFromString(text, &clsid)))
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  return filter;
}

// Serves video mark `number` of the recording through the filter.
HRESULT ServeMark(IBaseFilter* filter, const std::u16string& file, long number) {
  CLSID loaderClass{};
  HRESULT hr = CLSIDFromProgID(u"Sorvana.Loaders.SZRF", &loaderClass);
  if (FAILED(hr)) return hr;
  ComPtr<IRecordingLoader> loader;
  hr = CoCreateInstance(loaderClass, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                        reinterpret_cast<void**>(&loader));
  if (FAILED(hr)) return hr;
  ComPtr<IRecording> recording;
  if (FAILED(hr = loader->LoadRecording(Bstr(file.c_str()), &recording))) return hr;
  ComPtr<IMarkerCollections> collections;
  ComPtr<ITimeMarks> marks;
  ComPtr<ITimeMark> mark;
  ComPtr<IVideoMark> video;
  if (FAILED(hr = recording->QueryInterface(IID_IMarkerCollections, reinterpret_cast<void**>(&collections))) ||
      FAILED(hr = collections->GetCollection(TimeMarkType_VideoMark, &marks)) || !marks ||
      FAILED(hr = marks->get_Item(number, &mark)) || !mark ||
      FAILED(hr = mark->QueryInterface(IID_IVideoMark, reinterpret_cast<void**>(&video))))
    return FAILED(hr) ? hr : E_INVALIDARG;
  ComPtr<IUnknown> stream;
  VideoMarkFormat format{};
  if (FAILED(hr = video->get_Stream(&stream)) || FAILED(hr = video->get_VideoFormat(&format))) return hr;
  ComPtr<ISZRFVideoFilter> served;
  if (FAILED(hr = filter->QueryInterface(IID_ISZRFVideoFilter, reinterpret_cast<void**>(&served)))) return hr;
  ComPtr<IUnknown> asFilter, asPin;
  return served->FilterFromStream(stream, format, &asFilter, &asPin);
}

const char* SubtypeName(const GUID& subtype) {
  if (IsEqualGUID(subtype, MEDIASUBTYPE_Avi)) return "Avi";
  if (IsEqualGUID(subtype, MEDIASUBTYPE_MPEG1Video)) return "MPEG1Video";
  if (IsEqualGUID(subtype, MEDIASUBTYPE_QTMovie)) return "QTMovie";
  return "other";
}

int Pull(IBaseFilter* filter, const Options& options) {
  ComPtr<IPin> output;
  ComPtr<IAsyncReader> reader;
  if (FAILED(filter->FindPin(u"Output", &output)) || !output ||
      FAILED(filter->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader))))
    return kExitNoFilter;
  LONGLONG total = 0, available = 0;
  reader->Length(&total, &available);
  AM_MEDIA_TYPE type{};
  if (SUCCEEDED(output->ConnectionMediaType(&type))) {
    std::printf("media type: Stream/%s\n", SubtypeName(type.subtype));
    if (type.pbFormat) CoTaskMemFree(type.pbFormat);
    if (type.pUnk) type.pUnk->Release();
  }
  std::printf("length: %lld bytes\n", static_cast<long long>(total));
  if (total == 0) {
    std::fprintf(stderr, "szrfvideo: %s: no video\n", options.file.c_str());
    return kExitNoVideo;
  }
  std::FILE* file = std::fopen(options.out.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "szrfvideo: %s: cannot write\n", options.out.c_str());
    return kExitPullFailed;
  }
  ComPtr<IStream> out;
  out.Attach(new FileStream(file));
  ComPtr<IPullSink> sink;
  ComPtr<IPin> input;
  HRESULT hr = CoCreateInstance(CLSID_PullSink, nullptr, CLSCTX_INPROC_SERVER, IID_IPullSink,
                                reinterpret_cast<void**>(&sink));
  if (SUCCEEDED(hr)) hr = sink->Configure(65536, 4, options.sync ? 1 : 0);
  if (SUCCEEDED(hr)) hr = sink->SetOutput(out);
  if (SUCCEEDED(hr)) hr = sink->QueryInterface(IID_IPin, reinterpret_cast<void**>(&input));
  if (SUCCEEDED(hr)) hr = output->Connect(input, nullptr);
  SCODE result = hr;
  LONGLONG written = 0;
  if (SUCCEEDED(hr) && SUCCEEDED(hr = sink->Start())) sink->Wait(-1, &result, &written);
  if (sink) sink->Stop();
  output->Disconnect();
  if (FAILED(hr) || FAILED(result) || written != total || FAILED(out->Commit(0))) {
    std::fprintf(stderr, "szrfvideo: the pull failed (0x%08X), %lld of %lld bytes\n",
                 static_cast<unsigned>(FAILED(hr) ? hr : result), static_cast<long long>(written),
                 static_cast<long long>(total));
    return kExitPullFailed;
  }
  std::printf("written: %s (%s)\n", options.out.c_str(), options.sync ? "SyncRead" : "requests");
  return kExitOk;
}

int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed == -1) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (parsed != 0) {
    std::fputs(kUsage, stderr);
    return parsed;
  }
  const std::u16string file = platform::ToUtf16(options.file);
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "szrfvideo: %s: file not found\n", options.file.c_str());
    return kExitNotFound;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return kExitNoFilter;
  int result = kExitOk;
  {
    ComPtr<IBaseFilter> filter = SourceFilterForSzrf();
    if (!filter) {
      std::fprintf(stderr, "szrfvideo: no source filter is registered for .szrf\n");
      result = kExitNoFilter;
    } else {
      HRESULT hr = S_OK;
      if (options.mark > 0) {
        hr = ServeMark(filter, file, options.mark);
      } else {
        ComPtr<IFileSourceFilter> source;
        hr = filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
        if (SUCCEEDED(hr)) hr = source->Load(file.c_str(), nullptr);
      }
      if (FAILED(hr)) {
        std::fprintf(stderr, "szrfvideo: %s: the load failed (0x%08X)\n", options.file.c_str(),
                     static_cast<unsigned>(hr));
        result = kExitLoadFailed;
      } else {
        result = Pull(filter, options);
      }
    }
  }
  CoUninitialize();
  return result;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
