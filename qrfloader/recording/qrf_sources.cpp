// Channels, data sources, sweeps and voice marks of a QRF recording: the
// sources' sweeps, their segments and values, and the voice samples.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ErrorCodes.h"
#include "QRFLoader.h"
#include "jss_access.h"
#include "runtime/error_reporting.h"
#include "model/data_segment.h"
#include "model/reader_arrays.h"
#include "model/recorder_sweeps.h"
#include "model/vnorm.h"
#include "qrf_recording.h"

namespace sorv::qrf {

using model::CModelPtr;
using model::CRefCountedPtr;
using model::CDataVNorm;

namespace {

// Samples closer than this (in intervals) to a grid point count as on it.
constexpr double kGridTolerance = 1e-5;

// The entry of source in force at time t (its index in *index): the last
// whose start is not after t; the first entry when every entry starts
// after t.
const CDataVNorm* EntryAt(model::DataSourceBase& source, double t, int* index) {
  const CDataVNorm* found = source.GetVNorm(0);
  *index = 0;
  for (int i = 1;; ++i) {
    const CDataVNorm* entry = source.GetVNorm(i);
    if (entry == nullptr || !(entry->StartTime <= t)) return found;
    found = entry;
    *index = i;
  }
}

// The 0-based sample of a sweep at or before t (floor), within tolerance.
int64_t SampleAtOrBefore(const CQRFDataSweep& sweep, double t) {
  const double k = std::floor((t - sweep.start) / sweep.interval + kGridTolerance);
  if (!(k >= 0)) return 0;
  if (k >= static_cast<double>(sweep.count - 1)) return sweep.count - 1;
  return static_cast<int64_t>(k);
}

int64_t SampleAtOrAfter(const CQRFDataSweep& sweep, double t) {
  const double k = std::ceil((t - sweep.start) / sweep.interval - kGridTolerance);
  if (!(k >= 0)) return 0;
  if (k >= static_cast<double>(sweep.count - 1)) return sweep.count - 1;
  return static_cast<int64_t>(k);
}

double EndOf(const CQRFDataSweep& sweep) {
  return sweep.count > 0 ? sweep.start + static_cast<double>(sweep.count - 1) * sweep.interval : sweep.start;
}

// The scaled value of raw: raw x (U x gain) + (U x offset + user offset).
double Scaled(const CDataVNorm& entry, double raw) {
  const double u = entry.YStepUser;
  return raw * (u * entry.YStep) + (u * entry.Y0 + entry.Y0User);
}

}  // namespace

// ---- Channel ------------------------------------------------------------------------

HRESULT CQRFChannel::FinalConstruct() {
  for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
    CQRFDataSource* source = CQRFDataSourceObject::Create(this);
    if (source == nullptr) return E_OUTOFMEMORY;
    source->SetSourceType(type);
    SetDataSource(type, source);  // the slot takes the creation reference
  }
  return S_OK;
}

CQRFDataSource* CQRFChannel::Continuous() {
  CModelPtr<model::DataSourceBase> source = GetDataSourceSlot(DataSourceSelect_Continuous);
  return dynamic_cast<CQRFDataSource*>(source.get());
}

// ---- Segment ------------------------------------------------------------------------

namespace {

// Scales float samples, which the framework converts without scaling, in
// the same pass as the conversion.
class FloatScaling final : public model::ScaledChunkHook {
 public:
  FloatScaling(double y0, double yStep) : y0_(y0), yStep_(yStep) {}
  void Apply(double* values, size_t count) override {
    for (size_t i = 0; i < count; ++i) values[i] = values[i] * yStep_ + y0_;
  }

 private:
  double y0_, yStep_;
};

}  // namespace

STDMETHODIMP CQRFDataSegment::Waveform(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount,
                                       LONG Reduction, VARIANT* Data) {
  if (Data == nullptr) return E_POINTER;
  VariantInit(Data);
  auto fail = [](HRESULT hr) { return runtime::ReportErrorInfo(hr, CLSID_CQRFRecordingLoader, IID_IDataSegment); };
  if (Reduction < 1 || ResultCount < 0) return fail(E_INVALIDARG);
  auto* reader = dynamic_cast<CQRFDataReader*>(GetReader());
  if (reader && !reader->IsReadable()) return fail(RecordingError_SampleTypeNotReadable);
  const bool floats = reader && reader->GetSampleFormat() == kFloatFormat;
  double y0 = 0, yStep = 1;
  YRange(&y0, &yStep);
  if (floats && Reduction == 1 && ResultDataType == DataSourceResultType_Double64) {
    return ATL::ComGuard([&]() -> HRESULT {
      const int64_t base = reader->SampleIndexAtTime(GetStart() + GetTimeShift());
      if (base < 0 || FirstSample < 1 || ResultCount < 1 || FirstSample > GetSampleCount()) return S_OK;
      FloatScaling scaling(y0, yStep);
      reader->ReadScaled(base + FirstSample, ResultCount, base + GetSampleCount(), this, 0.0, 1.0, Data, &scaling);
      return S_OK;
    });
  }
  const HRESULT hr = DataSegmentBase::Waveform(ResultDataType, FirstSample, ResultCount, Reduction, Data);
  if (FAILED(hr) || !floats || ResultDataType == DataSourceResultType_Original || (Data->vt & VT_ARRAY) == 0 ||
      Data->parray == nullptr)
    return hr;
  const size_t n = model::detail::ElementCount(Data->parray);
  model::detail::ArrayAccess access(Data->parray);
  if (access.data() == nullptr) return hr;
  if ((Data->vt & VT_TYPEMASK) == VT_R8) {
    auto* values = static_cast<double*>(access.data());
    for (size_t i = 0; i < n; ++i) values[i] = values[i] * yStep + y0;
  } else if ((Data->vt & VT_TYPEMASK) == VT_R4) {
    auto* values = static_cast<float*>(access.data());
    for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(values[i] * yStep + y0);
  }
  return hr;
}

// ---- Data source ------------------------------------------------------------------

model::DataSegmentBase* CQRFDataSource::CreateSegment(model::DataSegmentsBase* segments) {
  return CQRFDataSegmentObject::Create(segments);
}

bool CQRFDataSource::AddSweep(double start, double interval, int64_t count, double triggerTime,
                              TriggerSourceInfo triggerSource, model::DataReaderBase* reader) {
  if (dynamic_cast<CQRFDataReader*>(reader) == nullptr) return false;
  model::DataSweepsBase* sweeps = GetOwnSweeps();
  if (sweeps == nullptr) return false;
  CModelPtr<CQRFDataSweep> sweep = CModelPtr<CQRFDataSweep>::Adopt(CQRFDataSweepObject::Create(sweeps));
  if (!sweep) return false;
  sweep->SetInfo(start, interval, count, 0, triggerTime, triggerSource, true);
  sweep->SetReader(reader);
  sweep->start = start;
  sweep->interval = interval;
  sweep->count = count;
  if (!sweeps->Add(sweep.get())) return false;
  if (count > 0) OnDataAdded(start, EndOf(*sweep));
  return true;
}

STDMETHODIMP CQRFDataSource::Data(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  if (!(StartTime <= EndTime) || !HasOwnSweeps() || GetVNorm(0) == nullptr) return S_OK;
  return ATL::ComGuard([&]() -> HRESULT {
    model::DataSweepsBase* sweeps = GetOwnSweeps();
    if (sweeps == nullptr) return S_OK;
    model::DataSourceSegmentsContainer* container = model::DataSourceSegmentsContainer::Create(this);
    if (container == nullptr) return E_OUTOFMEMORY;
    std::unique_ptr<model::DataSegmentsContainerBase, void (*)(model::DataSegmentsContainerBase*)> created(
        container, [](model::DataSegmentsContainerBase* c) { c->ReleaseCreation(); });
    model::DataSegmentsBase* segments = container->GetCollection();
    double previousEnd = std::numeric_limits<double>::quiet_NaN();
    double previousInterval = 0;
    for (long i = 1; i <= sweeps->GetCount(); ++i) {
      auto* sweep = dynamic_cast<CQRFDataSweep*>(sweeps->GetSweep(i));
      if (sweep == nullptr || sweep->count < 1) continue;
      const double f = sweep->start, dt = sweep->interval, g = EndOf(*sweep);
      if (f > EndTime) break;
      // A sweep that meets the range (a one-sample sweep too) gives its
      // samples from the one at or before the range's start to the one at
      // or after its end.
      if (StartTime > g || EndTime < f) continue;
      const int64_t k0 = SampleAtOrBefore(*sweep, std::max(StartTime, f));
      const int64_t k1 = SampleAtOrAfter(*sweep, std::min(EndTime, g));
      if (k1 < k0) continue;
      CRefCountedPtr<model::DataReaderBase> reader = sweep->GetReader();
      // Pieces of at most kMaxSegmentSamples samples, cut where the next
      // scaling entry comes into force; each scaled by the entry in force
      // at its first sample. A piece whose entry is not valid gives no
      // segment: no data is offered while such an entry applies.
      int64_t first = k0;
      bool follows = false;  // the piece before this one made a segment
      while (first <= k1) {
        const double h = f + static_cast<double>(first) * dt;
        int index = 0;
        const CDataVNorm* entry = EntryAt(*this, h, &index);
        int64_t last = k1;
        if (const CDataVNorm* next = GetVNorm(index + 1); next && next->StartTime > h) {
          const double before = std::ceil((next->StartTime - f) / dt - kGridTolerance) - 1;
          if (before < static_cast<double>(last)) last = std::max<int64_t>(first, static_cast<int64_t>(before));
        }
        if (entry->Valid == 0) {
          first = last + 1;
          follows = false;
          continue;
        }
        last = std::min(last, first + model::kMaxSegmentSamples - 1);
        const int64_t m = last - first + 1;
        model::DataSegmentBase* segment = CreateSegment(segments);
        if (segment == nullptr) return E_OUTOFMEMORY;
        CModelPtr<model::DataSegmentBase> made = CModelPtr<model::DataSegmentBase>::Adopt(segment);
        if (!segments->Add(segment)) return E_OUTOFMEMORY;
        const double u = entry->YStepUser;
        segment->SetDisplayRange(entry->DisplayFrom, entry->DisplayTo);
        segment->SetYScaling(u * entry->Y0 + entry->Y0User, u * entry->YStep, entry->Y0User, u, entry->Y0Intern,
                             entry->YStepIntern);
        segment->SetReader(reader.get());
        segment->SetTimeShift(0.0);
        segment->SetTiming(h, dt, static_cast<LONG>(m));
        if (follows) {
          segment->SetRelationToPrevious(SegmentRelation_Continuous);
        } else if (!std::isnan(previousEnd) && h - previousEnd <= 2 * std::max(previousInterval, dt)) {
          segment->SetRelationToPrevious(previousEnd < h ? SegmentRelation_Continuous : SegmentRelation_Overlapped);
        }
        previousEnd = f + static_cast<double>(last) * dt;
        previousInterval = dt;
        follows = true;
        first = last + 1;
      }
    }
    IDataSegments* face = segments;
    IDataSegments* result = nullptr;
    const HRESULT hr = face->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&result));
    if (FAILED(hr)) return hr;
    Data->vt = VT_DISPATCH;
    Data->pdispVal = result;
    return S_OK;
  });
}

STDMETHODIMP CQRFDataSource::GetValueAtTime(DOUBLE Time, VARIANT* Data) {
  if (Data == nullptr) return ReportError(E_POINTER);
  VariantInit(Data);
  if (!HasOwnSweeps() || std::isnan(Time)) return S_OK;
  return ATL::ComGuard([&]() -> HRESULT {
    model::DataSweepsBase* sweeps = GetOwnSweeps();
    ATL::ComPtr<IDataSweep> found;
    if (sweeps == nullptr || FAILED(sweeps->FindFirstEndingAfter(Time, &found)) || !found) return S_OK;
    ATL::ComPtr<CQRFDataSweep> sweep;
    for (long i = 1; i <= sweeps->GetCount() && !sweep; ++i)
      if (auto* item = dynamic_cast<CQRFDataSweep*>(sweeps->GetSweep(i));
          item && static_cast<IDataSweep*>(item) == found.Get())
        sweep = item;
    if (!sweep || sweep->count < 1 || Time < sweep->start) return S_OK;
    const int64_t k = SampleAtOrBefore(*sweep, Time);
    const double t1 = sweep->start + static_cast<double>(k) * sweep->interval;
    const CDataVNorm* entry = nullptr;
    for (int i = 0;; ++i) {
      const CDataVNorm* e = GetVNorm(i);
      if (e == nullptr || !(e->StartTime <= Time)) break;
      entry = e;
    }
    if (entry == nullptr || entry->Valid == 0 || t1 < entry->StartTime) return S_OK;
    CRefCountedPtr<model::DataReaderBase> reader = sweep->GetReader();
    if (!reader) return S_OK;
    const int64_t base = reader->SampleIndexAtTime(sweep->start);
    if (base == model::kNoSample) return S_OK;
    const int32_t count = k + 1 < sweep->count ? 2 : 1;
    const int64_t number = base + k + 1;
    VARIANT read;
    VariantInit(&read);
    if (FAILED(reader->ReadData(DataSourceResultType_Double64, number, count, 1, number + count - 1, nullptr, &read)))
      return S_OK;
    double values[2] = {0, 0};
    size_t got = 0;
    if (model::detail::ArrayTypeOf(read) != VT_EMPTY) {
      model::detail::ArrayAccess access(read.parray);
      const size_t n = std::min<size_t>(2, model::detail::ElementCount(read.parray));
      const VARTYPE vt = model::detail::ArrayTypeOf(read);
      for (size_t i = 0; i < n && access.data(); ++i) {
        switch (vt) {
          case VT_R4: values[i] = static_cast<const float*>(access.data())[i]; break;
          case VT_I4: values[i] = static_cast<const int32_t*>(access.data())[i]; break;
          case VT_I2: values[i] = static_cast<const int16_t*>(access.data())[i]; break;
          case VT_R8: values[i] = static_cast<const double*>(access.data())[i]; break;
          default: continue;
        }
        ++got;
      }
    }
    VariantClear(&read);
    if (got == 0) return S_OK;
    double value = Scaled(*entry, values[0]);
    if (got == 2) value += (Scaled(*entry, values[1]) - value) * (Time - t1) / sweep->interval;
    Data->vt = VT_R8;
    Data->dblVal = value;
    return S_OK;
  });
}

// ---- Voice marks --------------------------------------------------------------------

void CQRFDataVoiceMark::FinalRelease() {
  stream.Reset();
  DataVoiceMarkBase::FinalRelease();
}

HRESULT CQRFDataVoiceMark::GetSamples(LONG firstSample, LONG count, VARIANT* result) {
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  if (firstSample < 0 || count < 0) return E_INVALIDARG;
  // Samples of up to 8 bits take one byte, of up to 16 bits two.
  const int32_t bytes = bitsPerSample >= 1 && bitsPerSample <= 8 ? 1 : bitsPerSample > 8 && bitsPerSample <= 16 ? 2 : 0;
  if (bytes == 0) return S_FALSE;
  if (!stream.IsBound() || count == 0) return S_OK;
  StreamFacts facts;
  if (FAILED(ReadStreamFacts(stream.Jss(), &facts))) return S_OK;
  const int64_t there = facts.Payload() / bytes - firstSample;
  const int64_t n = std::min<int64_t>(count, std::max<int64_t>(0, there));
  if (n <= 0) return S_OK;
  const VARTYPE vt = bytes == 1 ? VT_I1 : VT_I2;
  model::detail::ArrayHolder array(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n)));
  if (array.get() == nullptr) return E_OUTOFMEMORY;
  int64_t read = 0;
  {
    model::detail::ArrayAccess access(array.get());
    if (access.data() == nullptr) return E_OUTOFMEMORY;
    std::vector<uint8_t> raw(static_cast<size_t>(n * bytes));
    stream.ReadAt(facts.discarded + static_cast<int64_t>(firstSample) * bytes, raw.data(), n * bytes, &read);
    read /= bytes;
    if (bytes == 1) {
      std::copy(raw.begin(), raw.begin() + read, static_cast<uint8_t*>(access.data()));
    } else {
      auto* out = static_cast<int16_t*>(access.data());
      for (int64_t i = 0; i < read; ++i) out[i] = Int16At(raw.data() + 2 * i);
    }
  }
  if (read <= 0) return S_OK;
  if (read < n && FAILED(model::detail::ShrinkItems(array.get(), static_cast<uint32_t>(read)))) return E_OUTOFMEMORY;
  result->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  result->parray = array.release();
  return S_OK;
}

}  // namespace sorv::qrf
