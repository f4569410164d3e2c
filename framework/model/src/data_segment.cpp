// Segments, their collection and its container. Compiled with
// -ffp-contract=off: scaled values are raw x YStep + Y0 as written.
#include "model/data_segment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "model/reader_arrays.h"
#include "runtime/critical_section_guard.h"
#include "runtime/sample_converter.h"

namespace sorv::model {

using detail::ArrayAccess;
using detail::ArrayHolder;
using detail::ArrayTypeOf;
using detail::ElementCount;

namespace {

// A new array with the element counts of source, every lower bound 0; null
// when it cannot be made.
SAFEARRAY* CreateZeroBasedLike(SAFEARRAY* source, VARTYPE vt) {
  // Array functions below are called with a descriptor that is still without data:
  // SafeArrayAllocData works out the size to allocate from cDims and the bounds, so all bounds
  // must be filled in before it is called.
  SAFEARRAY* array = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, source->cDims, &array))) return nullptr;
  for (USHORT i = 0; i < source->cDims; ++i) {
    array->rgsabound[i].cElements = source->rgsabound[i].cElements;
    array->rgsabound[i].lLbound = 0;
  }
  if (FAILED(SafeArrayAllocData(array))) {
    // No data was allocated at this point, so only the descriptor has to be freed.
    SafeArrayDestroyDescriptor(array);
    return nullptr;
  }
  return array;
}

// Replaces the array of data by a zero-based one of type vt whose values
// convert(source, target, n) writes; clears data when it cannot be made.
template <class Convert>
void Replace(VARIANT* data, VARTYPE vt, Convert&& convert) {
  // The target is made first and stays owned by the holder until release(), so each early return
  // frees it. Callers must have checked that data holds an array, because parray is read without a
  // test.
  ArrayHolder target(CreateZeroBasedLike(data->parray, vt));
  if (target.get() == nullptr) {
    VariantClear(data);
    return;
  }
  {
    // The inner block ends the access to the source before VariantClear below destroys the array
    // it refers to.
    ArrayAccess source(data->parray);
    if (source.data() == nullptr) {
      VariantClear(data);
      return;
    }
    convert(source.data(), target.get()->pvData, ElementCount(data->parray));
  }
  VariantClear(data);
  // The type is set after VariantClear, which resets it to VT_EMPTY. From here on the variant owns
  // the new array.
  data->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  data->parray = target.release();
}

// Integers to doubles by the runtime's converters.
void IntegersToDoubles(VARTYPE from, const void* in, double* out, size_t n, double y0, double yStep) {
  // Any type other than VT_I2 and VT_I4 is read as 64-bit, so callers must test with IsInteger
  // first.
  if (from == VT_I2)
    runtime::ConvertInt16ToDouble(static_cast<const int16_t*>(in), out, n, y0, yStep);
  else if (from == VT_I4)
    runtime::ConvertInt32ToDouble(static_cast<const int32_t*>(in), out, n, y0, yStep);
  else
    runtime::ConvertInt64ToDouble(static_cast<const int64_t*>(in), out, n, y0, yStep);
}

// Integers to floats: the value computed in double, then stored as float.
template <class T>
void IntegersToFloats(const void* in, float* out, size_t n, double y0, double yStep) {
  const T* raw = static_cast<const T*>(in);
  // With raw 3, yStep 0.5 and y0 1 the result is 2.5. A 64-bit value beyond 2^53 may already be
  // rounded by the conversion to double.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(raw[i]) * yStep + y0);
}

// The integer element types that ScaleSamples converts. An array of another integer type passes
// through it with its values unchanged.
bool IsInteger(VARTYPE vt) { return vt == VT_I2 || vt == VT_I4 || vt == VT_I8; }

// Scales the T values of data's array in place: v x yStep + y0, computed in
// double.
template <class T>
void ScaleInPlace(VARIANT* data, double y0, double yStep) {
  ArrayAccess values(data->parray);
  if (values.data() == nullptr) return;
  T* v = values.as<T>();
  const size_t n = ElementCount(data->parray);
  // Because yStep and y0 are double, a float element is widened for the arithmetic and rounded
  // just once, when it is stored.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(v[i] * yStep + y0);
}

// Lets the calculator replace the n doubles at values in place, through an
// array that borrows them. A calculator that answers with an array of its
// own has its values copied back.
void NormalizeInPlace(INormCalculator* calculator, double* values, size_t n) {
  if (n == 0) return;
  SAFEARRAY* view = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(VT_R8, 1, &view))) return;
  // Marks the data as not allocated by the array, so that array functions do not free memory that
  // belongs to the caller.
  view->fFeatures |= FADF_STATIC;
  view->pvData = values;
  view->rgsabound[0].cElements = static_cast<ULONG>(n);
  view->rgsabound[0].lLbound = 0;
  // The calculator gets its own copy of the pointer. If it puts another array there, view still
  // names our descriptor and can be freed at the end.
  SAFEARRAY* passed = view;
  calculator->NormalizeSamples(&passed);
  // An unchanged pointer means that any new values were written straight into the caller's memory,
  // so there is nothing to copy.
  if (passed != view && passed != nullptr) {
    {
      // The shorter of the two lengths is copied: for n = 4 and an answer of 3 elements, the first
      // three values are replaced and the fourth stays. A longer answer is cut off at n.
      ArrayAccess answer(passed);
      if (answer.data() != nullptr)
        std::memcpy(values, answer.data(), std::min(n, ElementCount(passed)) * sizeof(double));
    }
    // An array the calculator put in place of ours belongs to us after the call. It is destroyed
    // only after the block above has ended the access to it.
    SafeArrayDestroy(passed);
  }
  // The borrowed memory stays; the descriptor is ours to free.
  view->pvData = nullptr;
  view->fFeatures &= static_cast<USHORT>(~FADF_STATIC);
  SafeArrayDestroyDescriptor(view);
}

// The linearization of each chunk of a scaled read.
class LinearizeChunks final : public ScaledChunkHook {
 public:
  // Waveform also builds this hook when there is no calculator, but then does not pass it to the
  // reader; Apply needs a calculator that is not null.
  explicit LinearizeChunks(INormCalculator* calculator) : calculator_(calculator) {}
  void Apply(double* values, size_t count) override { NormalizeInPlace(calculator_, values, count); }

 private:
  // Borrowed without a reference. The hook lives on the stack of one call, while the segment's own
  // pointer keeps the calculator.
  INormCalculator* calculator_;
};

// The smallest and largest linearized value of a scaled read (NaN values
// left out).
class LinearizedExtremes final : public ScaledChunkHook {
 public:
  explicit LinearizedExtremes(INormCalculator* calculator) : calculator_(calculator) {}
  // May run several times for one scan: the members carry the extremes from chunk to chunk. Chunks
  // {3, 5} and {NaN, 2} give a minimum of 2 and a maximum of 5. The values in the chunk are
  // overwritten by the linearized ones.
  void Apply(double* values, size_t count) override {
    NormalizeInPlace(calculator_, values, count);
    for (size_t i = 0; i < count; ++i) {
      const double v = values[i];
      if (std::isnan(v)) continue;
      // Until any_ is set, the first number counts as both minimum and maximum. Without that test
      // the initial 0 would win over a minimum of 3.
      if (!any_ || v < min_) min_ = v;
      if (!any_ || v > max_) max_ = v;
      any_ = true;
    }
  }
  // NaN tells that no number was seen, either because nothing was read or because every value was
  // NaN.
  double min() const { return any_ ? min_ : std::numeric_limits<double>::quiet_NaN(); }
  double max() const { return any_ ? max_ : std::numeric_limits<double>::quiet_NaN(); }

 private:
  INormCalculator* calculator_;
  bool any_ = false;
  double min_ = 0;
  double max_ = 0;
};

// out := a one-element VT_R8 vector holding value (left empty when it cannot
// be made).
void SetSingle(VARIANT* out, double value) {
  // Frees the array the variant held so far, so out must be initialized before the call.
  VariantClear(out);
  SAFEARRAY* one = SafeArrayCreateVector(VT_R8, 0, 1);
  if (one == nullptr) return;
  static_cast<double*>(one->pvData)[0] = value;
  // Set only once the array exists, so a failed allocation leaves the variant as VT_EMPTY.
  out->vt = VT_ARRAY | VT_R8;
  out->parray = one;
}

// Used on output arguments at entry, whose content may be uninitialized. VariantInit does not look
// at the old content, whereas VariantClear would try to free it.
void Clear(VARIANT* v) {
  if (v) VariantInit(v);
}

}  // namespace

// ---- DataSegmentBase -------------------------------------------------------------

DataSegmentBase::DataSegmentBase(DataSegmentsBase* parent) : ParentChildDef<DataSegmentsBase>(parent) {}

// The references may already have been released by an earlier FinalRelease. Releasing empty
// pointers again does nothing.
DataSegmentBase::~DataSegmentBase() { FinalRelease(); }

void DataSegmentBase::FinalRelease() {
  reader_.Release();
  calculator_.Release();
}

HRESULT DataSegmentBase::GetSampleInterval(double* interval) {
  if (interval == nullptr) return E_POINTER;
  *interval = interval_;
  return S_OK;
}

void DataSegmentBase::SetDisplayRange(double from, double to) {
  displayFrom_ = from;
  displayTo_ = to;
}

// Of the three pairs, only y0 and yStep are used to scale samples here. The user and intern pairs
// are kept to be reported by YFullRange.
void DataSegmentBase::SetYScaling(double y0, double yStep, double y0User, double yStepUser, double y0Intern,
                                  double yStepIntern) {
  y0_ = y0;
  yStep_ = yStep;
  y0User_ = y0User;
  yStepUser_ = yStepUser;
  y0Intern_ = y0Intern;
  yStepIntern_ = yStepIntern;
}

// With kScaled, float and double samples go through y0_ and yStep_ as well; otherwise ScaleSamples
// takes them as finished values and at most changes their type.
void DataSegmentBase::SetFloatSamples(FloatSamples floats) { floats_ = floats; }

void DataSegmentBase::SetLinearization(LONG type, ULONG bytes, const void* values) {
  // Null values leave a calculator set earlier in place. Past this test the old one is dropped
  // first, so a failure in any later step leaves the segment without linearization.
  if (values == nullptr) return;
  calculator_.Release();
  // Created for IUnknown and run first, as for a context that may name an
  // out-of-process server.
  ATL::ComPtr<IUnknown> object;
  if (FAILED(CoCreateInstance(CLSID_ComNormCalculator, nullptr, CLSCTX_ALL, IID_IUnknown,
                              reinterpret_cast<void**>(&object))) ||
      !object || FAILED(OleRun(object)))
    return;
  ATL::ComPtr<INormCalculator> calculator;
  if (FAILED(object->QueryInterface(IID_INormCalculator, reinterpret_cast<void**>(&calculator))) || !calculator)
    return;
  // The length is given in bytes and only whole doubles are taken: 20 bytes give 2 values, and the
  // last 4 bytes are ignored.
  ArrayHolder info(SafeArrayCreateVector(VT_R8, 0, bytes / 8));
  if (info.get() == nullptr) return;
  if (bytes / 8 > 0) std::memcpy(info.get()->pvData, values, static_cast<size_t>(bytes / 8) * sizeof(double));
  if (FAILED(calculator->SetLinearizationInfo(static_cast<NormalizationType>(type), info.get()))) return;
  // Stored only after it has accepted its values, so calculator_ never holds one that failed to be
  // set up.
  calculator_ = calculator;
}

void DataSegmentBase::SetReader(DataReaderBase* reader) {
  if (reader_.get() != reader) reader_ = reader;
}

void DataSegmentBase::SetTimeShift(double shift) { timeShift_ = shift; }

// Call this after SetReader and SetTimeShift: the count is cut to what the reader holds, and the
// base sample depends on the shift. A later change of either does not cut the count again.
void DataSegmentBase::SetTiming(double start, double interval, LONG count) {
  start_ = start;
  interval_ = interval;
  samples_ = std::max<LONG>(count, 0);
  if (!reader_) return;
  int64_t held = 0;
  // If the reader cannot tell its sample count, the requested count stays uncut.
  if (!reader_->GetSampleCount(&held)) return;
  const int64_t base = BaseSample();
  // Base is the number of reader samples before the segment. With 100 samples held and a base of
  // 40, 60 are available, so a requested count of 80 becomes 60. A start the reader cannot place
  // leaves none.
  const int64_t available = base < 0 ? 0 : std::max<int64_t>(held - base, 0);
  if (available < samples_) samples_ = static_cast<LONG>(available);
}

void DataSegmentBase::SetRelationToPrevious(SegmentRelation relation) { relation_ = relation; }

void DataSegmentBase::DropLastSamples(LONG samples) {
  // Zero or negative arguments are ignored, so this cannot lengthen the segment, and dropping more
  // than it has leaves it empty.
  if (samples > 0) samples_ = std::max<LONG>(samples_ - samples, 0);
}

// The offset from segment sample numbers, which start at 1, to those of the reader: with a base of
// 40, segment sample 1 is reader sample 41. A base of 0 is valid; -1 means there is no reader or
// no sample for the start time. The shift turns segment time into reader time.
int64_t DataSegmentBase::BaseSample() {
  if (!reader_) return -1;
  const int64_t base = reader_->SampleIndexAtTime(start_ + timeShift_);
  return base < 0 ? -1 : base;
}

// ---- Scaling ------------------------------------------------------------------------

void DataSegmentBase::ScaleSamples(DataSourceResultType requested, VARIANT* data) {
  // The element type is read once and decides the branch, even though Replace changes the type of
  // data on the way. Each request ends in one of three ways: values scaled, values only converted,
  // or data left or cleared.
  const VARTYPE vt = ArrayTypeOf(*data);
  if (vt == VT_EMPTY) return;
  const double y0 = y0_, yStep = yStep_;
  const bool scaleFloats = floats_ == FloatSamples::kScaled;
  if (requested == DataSourceResultType_Double64) {
    // Integers are raw values and are scaled whatever floats_ says; that setting matters for VT_R4
    // and VT_R8 only.
    if (IsInteger(vt)) {
      Replace(data, VT_R8, [&](const void* in, void* out, size_t n) {
        IntegersToDoubles(vt, in, static_cast<double*>(out), n, y0, yStep);
      });
    } else if (vt == VT_R4 && scaleFloats) {
      Replace(data, VT_R8, [&](const void* in, void* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
          static_cast<double*>(out)[i] = static_cast<double>(static_cast<const float*>(in)[i]) * yStep + y0;
      });
    } else if (vt == VT_R4) {
      // These floats are already final values, so they are only widened.
      Replace(data, VT_R8, [](const void* in, void* out, size_t n) {
        for (size_t i = 0; i < n; ++i) static_cast<double*>(out)[i] = static_cast<const float*>(in)[i];
      });
    } else if (vt == VT_R8 && scaleFloats) {
      ScaleInPlace<double>(data, y0, yStep);
    }
    // Comes after scaling because the calculator works on scaled values. Of all requests handled
    // here, only this one is linearized.
    ApplyLinearization(data);
  } else if (requested == static_cast<DataSourceResultType>(VT_R4)) {
    if (vt == VT_R4 && scaleFloats) {
      ScaleInPlace<float>(data, y0, yStep);
    } else if (vt == VT_R8 && scaleFloats) {
      // Scaling is done on the double and the result narrowed afterwards, so precision is lost in
      // one place only.
      Replace(data, VT_R4, [&](const void* in, void* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
          static_cast<float*>(out)[i] = static_cast<float>(static_cast<const double*>(in)[i] * yStep + y0);
      });
    } else if (IsInteger(vt)) {
      Replace(data, VT_R4, [&](const void* in, void* out, size_t n) {
        float* target = static_cast<float*>(out);
        if (vt == VT_I2)
          IntegersToFloats<int16_t>(in, target, n, y0, yStep);
        else if (vt == VT_I4)
          IntegersToFloats<int32_t>(in, target, n, y0, yStep);
        else
          IntegersToFloats<int64_t>(in, target, n, y0, yStep);
      });
    } else if (vt == VT_R8) {
      Replace(data, VT_R4, [](const void* in, void* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
          static_cast<float*>(out)[i] = static_cast<float>(static_cast<const double*>(in)[i]);
      });
    }
  } else if (requested == DataSourceResultType_Int16) {
    // An integer array is handed out raw for this request. A floating-point array is dropped, and
    // the caller finds VT_EMPTY.
    if (vt == VT_R4 || vt == VT_R8) VariantClear(data);
  } else if (requested != DataSourceResultType_Original && scaleFloats) {
    // Other requests keep the element type; scaled floats are scaled in it.
    if (vt == VT_R4) ScaleInPlace<float>(data, y0, yStep);
    // At most one of these two tests holds, since vt is not read again, so no value is scaled
    // twice. Integer arrays stay raw here.
    if (vt == VT_R8) ScaleInPlace<double>(data, y0, yStep);
  }
}

void DataSegmentBase::ApplyLinearization(VARIANT* data) {
  // The calculator is given doubles only. This also covers a variant that Replace had to clear.
  if (!calculator_ || ArrayTypeOf(*data) != VT_R8) return;
  ArrayAccess values(data->parray);
  if (values.data() == nullptr) return;
  NormalizeInPlace(calculator_, values.as<double>(), ElementCount(data->parray));
}

// ---- IDataSegment -------------------------------------------------------------------

STDMETHODIMP DataSegmentBase::get_StartTime(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = start_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::get_EndTime(DOUBLE* pVal) {
  // The time of the last sample, not the end of its interval: start 2, interval 0.5 and 5 samples
  // give 4. With no samples the end lies one interval before the start.
  if (pVal) *pVal = start_ + static_cast<double>(samples_ - 1) * interval_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::get_SampleInterval(DOUBLE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = interval_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::get_NumberOfSamples(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = samples_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::get_RelationToPrevious(SegmentRelation* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = relation_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::XRange(DOUBLE* StartTime, DOUBLE* EndTime, DOUBLE* Duration, LONG* NumSamples) {
  const double end = start_ + static_cast<double>(samples_ - 1) * interval_;
  if (StartTime) *StartTime = start_;
  if (EndTime) *EndTime = end;
  // Counts the steps between samples: 5 samples at 0.5 last 2, not 2.5.
  if (Duration) *Duration = end - start_;
  if (NumSamples) *NumSamples = samples_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::XFullRange(DOUBLE* X0User, DOUBLE* XStepUser) {
  if (X0User) *X0User = x0User_;
  if (XStepUser) *XStepUser = xStepUser_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::YRange(DOUBLE* Y0, DOUBLE* YStep) {
  return YFullRange(Y0, YStep, nullptr, nullptr, nullptr, nullptr);
}

STDMETHODIMP DataSegmentBase::get_Y0(DOUBLE* pVal) { return YRange(pVal, nullptr); }

STDMETHODIMP DataSegmentBase::get_YStep(DOUBLE* pVal) { return YRange(nullptr, pVal); }

STDMETHODIMP DataSegmentBase::YFullRange(DOUBLE* Y0, DOUBLE* YStep, DOUBLE* Y0User, DOUBLE* YStepUser,
                                         DOUBLE* Y0Intern, DOUBLE* YStepIntern) {
  // Null outputs are skipped, which lets YRange, get_Y0 and get_YStep ask for just the values they
  // need.
  if (Y0) *Y0 = y0_;
  if (YStep) *YStep = yStep_;
  if (Y0User) *Y0User = y0User_;
  if (YStepUser) *YStepUser = yStepUser_;
  if (Y0Intern) *Y0Intern = y0Intern_;
  if (YStepIntern) *YStepIntern = yStepIntern_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::BestReductionFactor(LONG* Reduction) {
  if (Reduction == nullptr) return E_POINTER;
  // The argument works in both directions: the caller's value goes to the reader as the starting
  // point. Without a reader, or for a result below 1, the answer is 1, which Waveform treats as
  // full rate.
  int32_t reduction = *Reduction;
  if (reader_) reader_->BestReductionFactor(&reduction);
  *Reduction = reader_ && reduction > 0 ? reduction : 1;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::Waveform(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                                       LONG Reduction, VARIANT* Data) {
  if (Data == nullptr) return E_POINTER;
  VariantInit(Data);
  // The result of the guarded block is not passed on. A request outside the segment returns S_OK
  // too, so callers must look at the type of Data to see whether there are samples.
  ATL::ComGuard([&] {
    const int64_t base = BaseSample();
    // A first sample below 1 would lie in the samples before the segment.
    if (base < 0 || FirstSample < 1 || ResultCount < 1 || FirstSample > samples_) return;
    // FirstSample counts from 1 and base is the sample before the segment, so no correction is
    // needed. With base 40, 60 samples and FirstSample 11, first is 51 and last is 100.
    // ResultCount may reach past the end; last is handed on as the limit.
    const int64_t first = base + FirstSample;
    const int64_t last = base + samples_;
    if (Reduction == 1 && ResultDataType == DataSourceResultType_Double64) {
      // One pass: each chunk scaled (and linearized) straight into the result.
      LinearizeChunks linearize(calculator_);
      reader_->ReadScaled(first, ResultCount, last, this, y0_, yStep_, Data, calculator_ ? &linearize : nullptr,
                          floats_);
      return;
    }
    // Both of these reads deliver values that still have to be scaled, unlike ReadScaled above.
    // With a reduction, linearization is therefore applied to the reduced values.
    const HRESULT hr = Reduction == 1 ? reader_->ReadFullRate(ResultDataType, first, ResultCount, last, this, Data)
                                      : reader_->ReadData(ResultDataType, first, ResultCount, Reduction, last, this, Data);
    if (SUCCEEDED(hr)) ScaleSamples(ResultDataType, Data);
  });
  return S_OK;
}

STDMETHODIMP DataSegmentBase::WaveformWithTimes(DataSourceResultType ResultDataType, LONG FirstSample,
                                                LONG ResultCount, LONG Reduction, VARIANT* Data, VARIANT* Times) {
  // No times are delivered: Times is left empty and the caller has to derive them from the start
  // time and the sample interval.
  if (Times) VariantInit(Times);
  return Waveform(ResultDataType, FirstSample, ResultCount, Reduction, Data);
}

STDMETHODIMP DataSegmentBase::MathCalculations(LONG First, LONG ResultCount, LONG Reduction, VARIANT* Min,
                                               VARIANT* Max, VARIANT* Sum, VARIANT* SumOfSquares) {
  // All four outputs must be valid variants before the early returns below, and before
  // VariantClear and ArrayTypeOf look at them.
  Clear(Min);
  Clear(Max);
  Clear(Sum);
  Clear(SumOfSquares);
  ATL::ComGuard([&] {
    const int64_t base = BaseSample();
    if (base < 0 || First < 1) return;
    const int64_t first = base + First;
    const int64_t last = base + samples_;
    reader_->MathCalculations(first, ResultCount, Reduction, last, this, Min, Max, Sum, SumOfSquares);
    // Without linearization the reader's results stand as they are.
    if (!calculator_) return;
    // Sums of unlinearized values say nothing of the linearized ones; the
    // extremes are taken from the linearized samples themselves, since a
    // characteristic need not keep the order of its arguments.
    if (Sum) VariantClear(Sum);
    if (SumOfSquares) VariantClear(SumOfSquares);
    // The samples are read a second time only if the reader delivered at least one extreme.
    const bool extremes = (Min && ArrayTypeOf(*Min) != VT_EMPTY) || (Max && ArrayTypeOf(*Max) != VT_EMPTY);
    if (!extremes) return;
    LinearizedExtremes scan(calculator_);
    int64_t read = 0;
    reader_->ScanScaled(first, last - first + 1, last, this, y0_, yStep_, scan, &read, floats_);
    // Replaces the reader's array by a single value, which is NaN when the scan met no number.
    if (Min) SetSingle(Min, scan.min());
    if (Max) SetSingle(Max, scan.max());
  });
  return S_OK;
}

STDMETHODIMP DataSegmentBase::DisplayRange(DOUBLE* DisplayFrom, DOUBLE* DisplayTo) {
  if (DisplayFrom) *DisplayFrom = displayFrom_;
  if (DisplayTo) *DisplayTo = displayTo_;
  return S_OK;
}

STDMETHODIMP DataSegmentBase::get_DisplayFrom(DOUBLE* pVal) { return DisplayRange(pVal, nullptr); }

STDMETHODIMP DataSegmentBase::get_DisplayTo(DOUBLE* pVal) { return DisplayRange(nullptr, pVal); }

// ---- DataSegmentsBase ---------------------------------------------------------------

DataSegmentsBase::DataSegmentsBase(DataSegmentsContainerBase* parent)
    : ObjectCollectionDef<DataSegmentBase, DataSegmentsContainerBase, false>(parent) {}

STDMETHODIMP DataSegmentsBase::get__NewEnum(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    // A snapshot of the collection: each entry holds its own reference from QueryInterface, so
    // segments stay alive for the enumerator even if they are removed later.
    std::vector<ATL::Variant> items;
    {
      runtime::CriticalSectionGuard guard(collectionLock_);
      items.resize(static_cast<size_t>(items_.GetSize()));
      for (size_t i = 0; i < items.size(); ++i) {
        IDispatch* dispatch = nullptr;
        IDataSegment* segment = items_.GetAt(static_cast<int>(i));
        // A segment that does not give out IDispatch leaves its entry empty, and the positions of
        // the others do not move.
        if (SUCCEEDED(segment->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
          items[i].vt = VT_DISPATCH;
          items[i].pdispVal = dispatch;
        }
      }
    }
    // Created after the block has given up the lock, since the snapshot no longer depends on the
    // collection.
    return ATL::CComEnumVariant::Create(items, reinterpret_cast<IEnumVARIANT**>(pVal));
  });
}

STDMETHODIMP DataSegmentsBase::get_Item(LONG Index, IDataSegment** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The lock is held until QueryInterface has taken a reference, so the segment cannot be removed
  // between lookup and use.
  runtime::CriticalSectionGuard guard(collectionLock_);
  IDataSegment* segment = GetAtNumber(Index);
  // A number without a segment is not an error: the result is S_OK with a null pointer.
  return segment ? segment->QueryInterface(IID_IDataSegment, reinterpret_cast<void**>(pVal)) : S_OK;
}

STDMETHODIMP DataSegmentsBase::Positions(SAFEARRAY** StartTimes, SAFEARRAY** EndTimes, SAFEARRAY** SampleCounts) {
  // Outputs that were passed are set to null even if another one is missing and the call fails.
  if (StartTimes) *StartTimes = nullptr;
  if (EndTimes) *EndTimes = nullptr;
  if (SampleCounts) *SampleCounts = nullptr;
  if (StartTimes == nullptr || EndTimes == nullptr || SampleCounts == nullptr) return E_POINTER;
  // Held over the whole loop, so the count used for the array sizes still fits the items being
  // read.
  runtime::CriticalSectionGuard guard(collectionLock_);
  const ULONG count = static_cast<ULONG>(items_.GetSize());
  ArrayHolder starts(SafeArrayCreateVector(VT_R8, 0, count));
  ArrayHolder ends(SafeArrayCreateVector(VT_R8, 0, count));
  ArrayHolder samples(SafeArrayCreateVector(VT_I4, 0, count));
  // The holders free whichever arrays were made. The outputs are assigned only after all three are
  // filled, so the caller gets all of them or none.
  if (!starts.get() || !ends.get() || !samples.get()) return E_OUTOFMEMORY;
  for (ULONG k = 0; k < count; ++k) {
    DataSegmentBase* segment = items_.GetAt(static_cast<int>(k));
    IDataSegment* face = segment;
    // Each getter writes straight into its array, so element k of all three arrays describes the
    // same segment.
    face->get_StartTime(&static_cast<double*>(starts.get()->pvData)[k]);
    face->get_EndTime(&static_cast<double*>(ends.get()->pvData)[k]);
    face->get_NumberOfSamples(&static_cast<LONG*>(samples.get()->pvData)[k]);
  }
  *StartTimes = starts.release();
  *EndTimes = ends.release();
  *SampleCounts = samples.release();
  return S_OK;
}

STDMETHODIMP DataSegmentsBase::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(GetCount());
  return S_OK;
}

// ---- DataSegmentsContainerBase ------------------------------------------------------

HRESULT DataSegmentsContainerBase::FinalConstruct() {
  // The collection gets this container as its parent. The reference held here is given back in
  // FinalRelease.
  collection_ = ParentChildImpl<DataSegmentsBase, DataSegmentsContainerBase>::Create(this);
  return collection_ ? S_OK : E_OUTOFMEMORY;
}

void DataSegmentsContainerBase::FinalRelease() {
  DataSegmentsBase* collection = collection_;
  // The member is emptied before the release, so code that runs during the release does not find a
  // collection that is going away.
  collection_ = nullptr;
  InternalReleaseOf(collection);
}

}  // namespace sorv::model
