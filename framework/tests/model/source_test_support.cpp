// Test support of the data path's sources and segments.
#include "source_test_support.h"

#include <cmath>
#include <cstring>
#include <ostream>

namespace sorv::model::test {

// Gives the data path tests a COM calculator, a recording to build on and short ways to read
// answers. RegisteredNormCalculator registers a static class factory, which makes a
// TestNormCalculator for each request; SetLinearizationInfo must come before its conversions,
// which fail without a characteristic. On the reading side SegmentsOf unpacks a Data answer for
// Rows and SegmentOf, and WaveformOf passes its array to NumbersOf. The call counter is shared by
// all calculators and is not reset here, so a test should compare it with an earlier reading.
std::atomic<int> TestNormCalculator::normalizeCalls{0};

STDMETHODIMP TestNormCalculator::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, IID_INormCalculator))
    return E_NOINTERFACE;
  *ppv = static_cast<INormCalculator*>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) TestNormCalculator::Release() {
  // The count is copied first because refs_ no longer exists after the delete.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP TestNormCalculator::GetTypeInfoCount(UINT* count) {
  *count = 0;
  return S_OK;
}

STDMETHODIMP TestNormCalculator::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  *info = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP TestNormCalculator::SetLinearizationInfo(NormalizationType normType, SAFEARRAY* info) {
  // A null array counts as zero numbers. CreateLinearization takes its size in bytes, so three
  // doubles are passed as 24.
  const size_t n = info ? info->rgsabound[0].cElements : 0;
  linearization_ = CreateLinearization(normType, info ? info->pvData : nullptr, n * sizeof(double));
  return S_OK;
}

STDMETHODIMP TestNormCalculator::NormalizeSamples(SAFEARRAY** pVals) {
  // Counted before the checks, so calls that fail count too.
  ++normalizeCalls;
  if (!linearization_ || pVals == nullptr || *pVals == nullptr) return E_FAIL;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(*pVals, &data))) return E_FAIL;
  size_t n = 1;
  // Multiplies all dimensions, so a 2 x 100 array is converted as 200 doubles in one run.
  for (USHORT i = 0; i < (*pVals)->cDims; ++i) n *= (*pVals)->rgsabound[i].cElements;
  // Source and target are the same buffer: the caller's array is overwritten with the results.
  linearization_->ForwardArray(static_cast<double*>(data), static_cast<double*>(data), n);
  // Pairs with SafeArrayAccessData; an array left locked could not be destroyed by its owner.
  SafeArrayUnaccessData(*pVals);
  return S_OK;
}

STDMETHODIMP TestNormCalculator::NormalizeSample(double dSample, double* dResult) {
  if (!linearization_) return E_FAIL;
  *dResult = linearization_->Forward(dSample);
  return S_OK;
}

STDMETHODIMP TestNormCalculator::DenormalizeSamples(SAFEARRAY**) { return E_NOTIMPL; }

STDMETHODIMP TestNormCalculator::DenormalizeSample(double dSample, double* dResult) {
  if (!linearization_) return E_FAIL;
  *dResult = linearization_->Inverse(dSample);
  return S_OK;
}

namespace {

// The factory is a static object, so its reference counts are constants and Release deletes
// nothing. That is also why QueryInterface hands out the pointer without calling AddRef.
class TestNormCalculatorFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* calculator = new TestNormCalculator;
    // A new calculator starts at zero references. This one holds it through QueryInterface: on
    // success the count goes 1, 2, 1 and the caller owns the last; on failure Release takes it to
    // 0 and deletes it.
    calculator->AddRef();
    const HRESULT hr = calculator->QueryInterface(riid, ppv);
    calculator->Release();
    return hr;
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

TestNormCalculatorFactory g_calculatorFactory;

}  // namespace

RegisteredNormCalculator::RegisteredNormCalculator() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  EXPECT_EQ(S_OK, CoRegisterClassObject(CLSID_ComNormCalculator, &g_calculatorFactory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_));
}

RegisteredNormCalculator::~RegisteredNormCalculator() {
  // Undoes the constructor in reverse: the class object is revoked by its cookie while COM is
  // still initialised on the thread.
  CoRevokeClassObject(cookie_);
  CoUninitialize();
}

std::vector<int16_t> Ramp(int n, int16_t from, int16_t step) {
  std::vector<int16_t> values(static_cast<size_t>(n));
  // The sum is formed as int and then narrowed: Ramp(4, 10, -2) gives 10, 8, 6, 4.
  for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = static_cast<int16_t>(from + i * step);
  return values;
}

void ExpectUnsetUtc(IDataSrc* source) {
  // The starting values differ from every expected one, so an output left unwritten fails the
  // test.
  LONG year = 7, day = 7;
  double time = 7;
  VARIANT_BOOL valid = VARIANT_TRUE;
  EXPECT_EQ(S_OK, source->GetUTCTime(&year, &day, &time, &valid));
  EXPECT_EQ(0, year);
  EXPECT_EQ(0, day);
  EXPECT_TRUE(std::isnan(time));
  EXPECT_EQ(VARIANT_FALSE, valid);
}

std::vector<BYTE> LinearizationRecord(LONG type, const std::vector<double>& values) {
  // Type 1 counts single numbers, other types groups of four. Eight values of type 2 give a count
  // of 2 and a length of 16 + 64 = 80 bytes, the four LONGs of the head included.
  const LONG count = static_cast<LONG>(type == 1 ? values.size() : values.size() / 4);
  const LONG length = static_cast<LONG>(16 + values.size() * sizeof(double));
  const LONG head[4] = {length, 7, type, count};
  std::vector<BYTE> record(static_cast<size_t>(length));
  std::memcpy(record.data(), head, sizeof head);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(record.data() + 16, values.data(), values.size() * sizeof(double));
  return record;
}

// Lets a failed comparison of rows print their fields; it sits in SegmentRow's namespace so that
// gtest finds it.
std::ostream& operator<<(std::ostream& out, const SegmentRow& row) {
  return out << "{" << row.start << ", " << row.end << ", " << row.count << ", " << row.relation << "}";
}

ComPtr<IDataSegments> SegmentsOf(IDataSrc* source, double a, double b, bool* empty) {
  Variant answer;
  EXPECT_EQ(S_OK, source->Data(a, b, &answer));
  if (empty) *empty = answer.vt == VT_EMPTY;
  ComPtr<IDataSegments> segments;
  // QueryInterface takes a reference of its own, so the collection outlives the answer it came in.
  if (answer.vt == VT_DISPATCH && answer.pdispVal)
    answer.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
  return segments;
}

std::vector<SegmentRow> Rows(IDataSrc* source, double a, double b) {
  std::vector<SegmentRow> rows;
  ComPtr<IDataSegments> segments = SegmentsOf(source, a, b);
  if (!segments) return rows;
  LONG count = 0;
  segments->get_Count(&count);
  // Items are numbered from 1, so the last index is count itself.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    segments->get_Item(i, &segment);
    SegmentRow row{};
    segment->XRange(&row.start, &row.end, nullptr, &row.count);
    segment->get_RelationToPrevious(&row.relation);
    rows.push_back(row);
  }
  return rows;
}

ComPtr<IDataSegment> SegmentOf(IDataSrc* source, double a, double b, LONG n) {
  ComPtr<IDataSegment> segment;
  if (ComPtr<IDataSegments> segments = SegmentsOf(source, a, b)) segments->get_Item(n, &segment);
  return segment;
}

std::vector<double> NumbersOf(const VARIANT& value) {
  // Dropping the array flag leaves the element type, which picks the matching ValuesOf. An empty
  // VARIANT or a type not listed gives no numbers.
  switch (value.vt & ~VT_ARRAY) {
    case VT_I2: {
      auto v = ValuesOf<int16_t>(value);
      return std::vector<double>(v.begin(), v.end());
    }
    case VT_I4: {
      auto v = ValuesOf<int32_t>(value);
      return std::vector<double>(v.begin(), v.end());
    }
    case VT_I8: {
      auto v = ValuesOf<int64_t>(value);
      return std::vector<double>(v.begin(), v.end());
    }
    case VT_R4: {
      auto v = ValuesOf<float>(value);
      return std::vector<double>(v.begin(), v.end());
    }
    case VT_R8: return ValuesOf<double>(value);
    default: return {};
  }
}

std::vector<double> WaveformOf(IDataSegment* segment, DataSourceResultType type, LONG first, LONG count,
                               LONG reduction) {
  Variant data;
  EXPECT_EQ(S_OK, segment->Waveform(type, first, count, reduction, &data));
  return NumbersOf(data);
}

void SourceTest::Build() {
  // The order matters: the recorder needs the recording and the channel needs the recorder. Only
  // recording_ is a counted pointer, so Reset has just that one to let go.
  recording_ = MakeRecording();
  recorder_ = AddRecorder(recording_, u"R");
  channel_ = AddChannel(recorder_, 1, u"c", u"V");
}

void SourceTest::Reset() { recording_ = nullptr; }

void SourceTest::AddEntry(double start, double y0, double yStep, bool valid, const std::vector<BYTE>& linearization,
                          DataChannelBase* channel) {
  channel = channel ? channel : channel_;
  // Validity is passed as -1 or 0, the COM booleans. An empty linearization goes in as a null
  // pointer with size 0.
  EXPECT_EQ(S_OK, channel->AddVNorm(valid ? -1 : 0, start, 0.0, 1.0, 0.0, 1.0, y0, yStep, 5.0, -5.0,
                                    linearization.empty() ? nullptr : linearization.data(), linearization.size()));
}

}  // namespace sorv::model::test
