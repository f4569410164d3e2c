// recinfo --save: saves a loaded recording into a new SZRF file through the
// loader library's Save Recording class (by CLSID), which drives the
// recording's own saver or, for a recording that cannot save itself, the
// copier through the outside recording writer. Progress goes to stderr.
#include <cstdio>

#include "platform/com.h"
#include "platform/utf.h"
#include "recinfo.h"

namespace recinfo {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

// The Save Recording class of the loader library.
constexpr CLSID kSaveRecordingClass = {
    0xEC8A08C8, 0x998F, 0x4092, {0x8D, 0x73, 0x22, 0xC9, 0x6E, 0xFB, 0x78, 0xEA}};

// Prints the processed share whenever it moves on by a tenth.
class ATL_NO_VTABLE ProgressPrinter : public CComObjectRootEx<CComMultiThreadModel>,
                                      public IDispatchImpl<ISaveRecordingCallback, &IID_ISaveRecordingCallback,
                                                           &LIBID_RecordingInterface, 1, 0> {
 public:
  BEGIN_COM_MAP(ProgressPrinter)
  COM_INTERFACE_ENTRY(ISaveRecordingCallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  STDMETHOD(Increment)(SaveStatusValue value, LONGLONG increment) override {
    if (value == SaveStatusValue_ToProcess) toProcess_ += static_cast<double>(increment);
    if (value != SaveStatusValue_Processed) return S_OK;
    processed_ += static_cast<double>(increment);
    const int tenth = toProcess_ > 0 ? static_cast<int>(processed_ * 10 / toProcess_) : 0;
    if (tenth > printed_) {
      printed_ = tenth;
      std::fprintf(stderr, "recinfo: saved %d%%\n", tenth > 10 ? 100 : tenth * 10);
    }
    return S_OK;
  }

 private:
  double toProcess_ = 0, processed_ = 0;
  int printed_ = 0;
};

}  // namespace

int SaveRecordingTo(IRecording* recording, const SaveOptions& options) {
  ComPtr<ISaveRecording> save;
  HRESULT hr = CoCreateInstance(kSaveRecordingClass, nullptr, CLSCTX_INPROC_SERVER, IID_ISaveRecording,
                                reinterpret_cast<void**>(&save));
  if (FAILED(hr) || !save) {
    std::fprintf(stderr, "recinfo: the Save Recording class is not available: 0x%08X\n", static_cast<unsigned>(hr));
    return kExitSaveFailed;
  }
  save->put_Filename(Bstr(platform::ToUtf16(options.target).c_str()));
  save->put_DataType(static_cast<SaveDataType>(options.dataType));
  save->put_Flags(options.singleFile ? SaveRecordingFlags_SingleFile : SaveRecordingFlags_Default);
  ComPtr<ISaveSegment> segment;
  if (options.sweep > 0) {
    save->CreateSegment(SaveSegmentType_Sweep, &segment);
    if (segment) segment->put_SweepNumber(options.sweep);
  } else {
    save->CreateSegment(SaveSegmentType_TimeArea, &segment);
    if (segment) {
      segment->put_AreaStartTime(options.from);
      segment->put_AreaEndTime(options.to);
    }
  }
  CComObject<ProgressPrinter>* printer = nullptr;
  ComPtr<ISaveRecordingCallback> callback;
  if (SUCCEEDED(CComObject<ProgressPrinter>::CreateInstance(&printer)))
    printer->QueryInterface(IID_ISaveRecordingCallback, reinterpret_cast<void**>(&callback));
  hr = save->Save(recording, callback);
  if (FAILED(hr)) {
    const std::string reason = ErrorText();
    std::fprintf(stderr, "recinfo: saving to %s failed: 0x%08X%s%s\n", options.target.c_str(),
                 static_cast<unsigned>(hr), reason.empty() ? "" : " ", reason.c_str());
    return kExitSaveFailed;
  }
  std::fprintf(stderr, "recinfo: saved %s\n", options.target.c_str());
  return kExitOk;
}

}  // namespace recinfo
