// QRF recordings as a client meets them.
#include "testing/qrf_fixture.h"

#include <cstdlib>
#include <memory>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"
#include "testing/szrf_fixture.h"

namespace sorv::testing {

using ATL::ComPtr;
using ATL::Variant;

// Collects registration failures in log_ and carries on with the next library; SetUp then fails
// each test while log_ is not empty.
QrfServers::QrfServers() {
  setenv("SORV_DIAGNOSTICS_DIR", diagnostics_.path().c_str(), 1);
  for (const char* library : {"sorvRecordingInterface.olb", "libJssDriver.so", "libQRFLoader.so"}) {
    const ChildResult result = RunRegsvr({"/s", BinFolder() + "/" + library});
    if (result.exitCode != 0) log_ += std::string(library) + ": " + result.out + result.err + "\n";
  }
}

QrfServers::~QrfServers() { unsetenv("SORV_DIAGNOSTICS_DIR"); }

// Registration runs once per suite, and its tests share the result through servers_.
void QrfLoaderTest::SetUpTestSuite() { servers_ = new QrfServers(); }

void QrfLoaderTest::TearDownTestSuite() {
  delete servers_;
  servers_ = nullptr;
}

void QrfLoaderTest::SetUp() {
  ASSERT_EQ("", servers_->log());
  // Has to precede the class lookup and creation below. S_FALSE, for a thread already initialized,
  // also passes and equally needs the CoUninitialize in TearDown.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  CLSID clsid{};
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Loaders.QRF", &clsid));
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                   reinterpret_cast<void**>(&loader_)));
}

void QrfLoaderTest::TearDown() {
  // Releases the loader while COM is still initialized, which has to happen before CoUninitialize.
  loader_ = nullptr;
  CoUninitialize();
}

std::string QrfLoaderTest::Write(const QrfRecording& recording, const std::string& name) {
  const std::string path = dir_.File(name);
  recording.Write(path);
  return path;
}

HRESULT QrfLoaderTest::TryLoad(const std::string& path, ComPtr<IRecording>* recording) {
  ComPtr<IRecording> loaded;
  const HRESULT hr = loader_->LoadRecording(ATL::Bstr(platform::ToUtf16(path).c_str()), &loaded);
  // Handed over even when hr is a failure, so a test can inspect what came back. A null recording
  // means the caller wants only the result code.
  if (recording) *recording = loaded;
  return hr;
}

ComPtr<IRecording> QrfLoaderTest::Load(const QrfRecording& recording) {
  ComPtr<IRecording> loaded;
  // ComPtr's own operator& yields the address of the raw interface pointer, so std::addressof is
  // needed to get a ComPtr pointer.
  EXPECT_EQ(S_OK, TryLoad(Write(recording), std::addressof(loaded)));
  return loaded;
}

// Returns a null pointer when a step fails or no segment is found, so callers must test the
// result.
ComPtr<IDataSegment> FirstSegmentOf(IDataChannel* channel, double t0, double t1) {
  ComPtr<IDataSrc> source;
  ComPtr<IDataSegment> segment;
  if (channel == nullptr || FAILED(channel->get_DataSource(DataSourceSelect_Continuous, &source)) || !source)
    return segment;
  Variant data;
  if (FAILED(source->Data(t0, t1, &data)) || data.vt != VT_DISPATCH || !data.pdispVal) return segment;
  ComPtr<IDataSegments> segments;
  // Takes its own reference, so segments no longer depends on the Variant.
  data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
  if (segments) segments->get_Item(1, &segment);
  return segment;
}

// Flattens an array of any rank into doubles in storage order; 2 by 500 elements give 1000 values.
// A non-array, a null array or an unsupported element type gives an empty vector.
std::vector<double> ArrayValues(const VARIANT& value) {
  std::vector<double> values;
  if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) return values;
  size_t n = 1;
  for (USHORT d = 0; d < value.parray->cDims; ++d) n *= value.parray->rgsabound[d].cElements;
  const void* data = value.parray->pvData;
  for (size_t i = 0; i < n; ++i) {
    switch (value.vt & VT_TYPEMASK) {
      case VT_R8: values.push_back(static_cast<const double*>(data)[i]); break;
      case VT_R4: values.push_back(static_cast<const float*>(data)[i]); break;
      case VT_I4: values.push_back(static_cast<const int32_t*>(data)[i]); break;
      case VT_I2: values.push_back(static_cast<const int16_t*>(data)[i]); break;
      case VT_I1: values.push_back(static_cast<const int8_t*>(data)[i]); break;
      default: return {};
    }
  }
  return values;
}

// Calls through the recording's interfaces and ignores the results, so it suits damaged input as
// well. recording itself must not be null.
void WalkRecording(IRecording* recording) {
  ATL::Bstr text;
  recording->get_Comment(&text);
  ComPtr<IDataGroups> groups;
  recording->get_Groups(&groups);
  ComPtr<IDataChannels> all;
  recording->get_Channels(&all);
  for (const auto& recorder : RecordersOf(recording)) {
    MarksOf(recorder);
    TriggersOf(recorder);
    for (const auto& channel : ChannelsOf(recorder)) {
      for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Mixed}) {
        SweepsOf(channel, type);
        SamplesOf(channel, type, -1e9, 1e9);
        ComPtr<IDataSrc> source;
        if (SUCCEEDED(channel->get_DataSource(type, &source)) && source) {
          Variant at;
          source->GetValueAtTime(0.0, &at);
        }
      }
      if (ComPtr<IDataSegment> segment = FirstSegmentOf(channel, -1e9, 1e9)) {
        // Mixes ordinary reductions with 0 and -5, and the calls below add a start of 0 and a
        // count of -1, so out-of-range arguments are exercised too.
        for (LONG reduction : {1, 2, 10, 30, 100, 1000, 0, -5}) {
          Variant many, none, negative;
          segment->Waveform(DataSourceResultType_Double64, 1, 1000, reduction, &many);
          segment->Waveform(DataSourceResultType_Double64, 0, 10, reduction, &none);
          segment->Waveform(DataSourceResultType_Int16, 1, -1, reduction, &negative);
          // The argument is read and overwritten, so each call gets a fresh copy of reduction.
          LONG best = reduction;
          segment->BestReductionFactor(&best);
        }
      }
    }
  }
}

}  // namespace sorv::testing
