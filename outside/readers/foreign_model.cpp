// The recording, its groups, norm sets and channel infos, and GetMuxData,
// of the stand-in readers' legacy model (foreign_nodes.h).
#include <algorithm>
#include <cmath>

#include "foreign_nodes.h"

namespace sorv::readers {
namespace {

constexpr uint32_t kCollectionGroups = 1;

// The bit number of a legacy Name call: 0 to 16, or -1.
int BitIndex(const VARIANT& bit) {
  if (bit.vt == VT_EMPTY || bit.vt == VT_ERROR) return 0;  // omitted
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &bit, 0, VT_I4))) return -1;
  return converted.lVal >= 0 && converted.lVal <= 16 ? converted.lVal : -1;
}

}  // namespace

class CHNorms;
class CChannelInfos;
class CVNorms;

class CHNorm : public Node<IHNorm> {
 public:
  CHNorm(Model* model, IHNorms* parent, LONG index, const ForeignHNorm& hnorm)
      : Node(model), parent_(parent), index_(index), hnorm_(hnorm) {}
  double EndTime() const { return hnorm_.startTime + Duration(); }
  // In double: a hostile file's length may be the lowest 32-bit number.
  double Duration() const { return hnorm_.xStep * (static_cast<double>(hnorm_.length) - 1.0); }
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override { return HandDouble(hnorm_.startTime, pVal); }
  STDMETHOD(get_Parent)(IHNorms** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Length)(LONG* pVal) override { return HandLong(hnorm_.length, pVal); }
  STDMETHOD(get_Index)(LONG* pVal) override { return HandLong(index_, pVal); }
  STDMETHOD(get_XStep)(DOUBLE* pVal) override { return HandDouble(hnorm_.xStep, pVal); }
  STDMETHOD(get_Duration)(DOUBLE* pVal) override { return HandDouble(Duration(), pVal); }
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override { return HandDouble(EndTime(), pVal); }
  const ForeignHNorm& hnorm() const { return hnorm_; }

 private:
  IHNorms* parent_;
  LONG index_;
  const ForeignHNorm& hnorm_;
};

class CHNorms : public Node<IHNorms> {
 public:
  CHNorms(Model* model, IChannelGroup* parent) : Node(model), parent_(parent) {}
  std::vector<CHNorm*> items;
  STDMETHOD(get_Item)(LONG Index, IHNorm** pVal) override {
    return Hand<IHNorm>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Parent)(IChannelGroup** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  STDMETHOD(GetFirstEndingAfter)(DOUBLE dTime, IHNorm** pVal) override {
    for (CHNorm* h : items) {
      if (dTime <= h->EndTime()) return Hand<IHNorm>(h, pVal);
    }
    return Hand<IHNorm>(nullptr, pVal);
  }
  STDMETHOD(GetLastStartingBefore)(DOUBLE dTime, IHNorm** pVal) override {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (dTime >= (*it)->hnorm().startTime) return Hand<IHNorm>(*it, pVal);
    }
    return Hand<IHNorm>(nullptr, pVal);
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    return model_->Enumerate({items.begin(), items.end()}, kTargetHNorms, pVal);
  }

 private:
  IChannelGroup* parent_;
};

class CVNorm : public Node<IVNorm> {
 public:
  CVNorm(Model* model, IVNorms* parent, LONG index, const ForeignVNorm& vnorm, double end)
      : Node(model), parent_(parent), index_(index), vnorm_(vnorm), end_(end) {}
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override { return HandDouble(vnorm_.startTime, pVal); }
  STDMETHOD(get_Parent)(IVNorms** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Index)(LONG* pVal) override { return HandLong(index_, pVal); }
  STDMETHOD(get_Y0)(DOUBLE* pVal) override { return HandDouble(vnorm_.y0, pVal); }
  STDMETHOD(get_YStep)(DOUBLE* pVal) override { return HandDouble(vnorm_.yStep, pVal); }
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override { return HandDouble(end_, pVal); }
  double end() const { return end_; }

 private:
  IVNorms* parent_;
  LONG index_;
  const ForeignVNorm& vnorm_;
  double end_;
};

class CVNorms : public Node<IVNorms> {
 public:
  CVNorms(Model* model, IChannelInfo* parent) : Node(model), parent_(parent) {}
  std::vector<CVNorm*> items;
  STDMETHOD(get_Item)(LONG Index, IVNorm** pVal) override {
    return Hand<IVNorm>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Parent)(IChannelInfo** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  STDMETHOD(GetFromTime)(DOUBLE dTime, IVNorm** pVal) override {
    for (CVNorm* v : items) {
      if (dTime < v->end()) return Hand<IVNorm>(v, pVal);
    }
    return Hand<IVNorm>(items.empty() ? nullptr : items.back(), pVal);
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    return model_->Enumerate({items.begin(), items.end()}, kTargetVNorms, pVal);
  }

 private:
  IChannelInfo* parent_;
};

class CChannelInfo : public Node<IChannelInfo> {
 public:
  CChannelInfo(Model* model, CGroup* group, IChannelInfos* parent, LONG index, const ForeignChannel& channel)
      : Node(model), group_(group), parent_(parent), index_(index), channel_(channel) {}
  void SetVNorms(CVNorms* vnorms) { vnorms_ = vnorms; }
  const ForeignChannel& channel() const { return channel_; }
  LONG index() const { return index_; }

  STDMETHOD(get_Name)(VARIANT BitNumber, BSTR* pVal) override;
  STDMETHOD(get_Parent)(IChannelInfos** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_EventChannel)(VARIANT_BOOL* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = channel_.event ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHOD(get_SystemEventMask)(zelSystemEvent, SHORT* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = 0;
    return S_OK;
  }
  STDMETHOD(get_VNorms)(IVNorms** pVal) override {
    return Hand<IVNorms>(model_->Find(Misbehaviour::kWithholdPart, kTargetVNorms) ? nullptr : vnorms_, pVal);
  }
  STDMETHOD(get_YUnits)(BSTR* pVal) override { return HandText(channel_.units, pVal); }
  STDMETHOD(GetSampleAtTime)(DOUBLE Time, SHORT* Value) override;
  STDMETHOD(GetValueAtTime)(DOUBLE Time, DOUBLE* Value) override;
  STDMETHOD(get_ChannelGroup)(IChannelGroup** pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override { return HandLong(index_, pVal); }

 private:
  CGroup* group_;
  IChannelInfos* parent_;
  LONG index_;
  const ForeignChannel& channel_;
  CVNorms* vnorms_ = nullptr;
};

class CChannelInfos : public Node<IChannelInfos> {
 public:
  CChannelInfos(Model* model, IChannelGroup* parent) : Node(model), parent_(parent) {}
  std::vector<CChannelInfo*> items;
  STDMETHOD(get_Item)(LONG Index, IChannelInfo** pVal) override {
    if (Index == 1 && model_->Find(Misbehaviour::kWithholdElement, kTargetChannelInfos)) {
      return Hand<IChannelInfo>(nullptr, pVal);
    }
    return Hand<IChannelInfo>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Parent)(IChannelGroup** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    return model_->Enumerate({items.begin(), items.end()}, kTargetChannelInfos, pVal);
  }

 private:
  IChannelGroup* parent_;
};

class CGroup : public Node<IChannelGroup> {
 public:
  CGroup(Model* model, IChannelGroups* parent, LONG index, const ForeignGroup& group)
      : Node(model), parent_(parent), index_(index), group_(group) {
    hnorms_ = model->Make<CHNorms>(this);
    channels_ = model->Make<CChannelInfos>(this);
    for (const ForeignHNorm& h : group.hnorms) {
      hnorms_->items.push_back(model->Make<CHNorm>(hnorms_, LONG(hnorms_->items.size() + 1), h));
    }
    for (const ForeignChannel& c : group.channels) {
      CChannelInfo* info = model->Make<CChannelInfo>(this, channels_, LONG(channels_->items.size() + 1), c);
      CVNorms* vnorms = model->Make<CVNorms>(info);
      for (size_t v = 0; v < c.vnorms.size(); ++v) {
        const double end = v + 1 < c.vnorms.size() ? c.vnorms[v + 1].startTime : EndTime() + 5.0;
        vnorms->items.push_back(model->Make<CVNorm>(vnorms, LONG(v + 1), c.vnorms[v], end));
      }
      info->SetVNorms(vnorms);
      channels_->items.push_back(info);
    }
  }
  double StartTime() const { return group_.hnorms.empty() ? 0.0 : group_.hnorms.front().startTime; }
  double EndTime() const {
    if (group_.hnorms.empty()) return 0.0;
    const ForeignHNorm& last = group_.hnorms.back();
    return last.startTime + last.xStep * (static_cast<double>(last.length) - 1.0);
  }
  const ForeignGroup& group() const { return group_; }
  CChannelInfo* channel(int32_t c) const {
    return c >= 1 && size_t(c) <= channels_->items.size() ? channels_->items[c - 1] : nullptr;
  }

  STDMETHOD(get_Parent)(IChannelGroups** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_HNorms)(IHNorms** pVal) override {
    return Hand<IHNorms>(model_->Find(Misbehaviour::kWithholdPart, kTargetHNorms) ? nullptr : hnorms_, pVal);
  }
  STDMETHOD(get_ChannelInfos)(IChannelInfos** pVal) override {
    return Hand<IChannelInfos>(model_->Find(Misbehaviour::kWithholdPart, kTargetChannelInfos) ? nullptr : channels_,
                               pVal);
  }
  STDMETHOD(GetBestReductionFactor)(LONG, LONG* ReductionFactor) override {
    if (ReductionFactor == nullptr) return E_POINTER;
    if (*ReductionFactor >= kStoredFactor) *ReductionFactor = *ReductionFactor / kStoredFactor * kStoredFactor;
    return S_OK;
  }
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override { return HandDouble(StartTime(), pVal); }
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override { return HandDouble(EndTime(), pVal); }
  STDMETHOD(get_Duration)(DOUBLE* pVal) override { return HandDouble(EndTime() - StartTime(), pVal); }
  STDMETHOD(GetMuxData)(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction,
                        SAFEARRAY** Result) override;
  STDMETHOD(GetScaledMuxData)(SAFEARRAY**, LONG, LONG, LONG, LONG, SAFEARRAY** Result) override {
    if (Result) *Result = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetResampledMuxData)(SAFEARRAY**, LONG, LONG, LONG, LONG, SAFEARRAY** Result) override {
    if (Result) *Result = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetDisplayData)(IChannelInfo*, DOUBLE, DOUBLE, LONG, SAFEARRAY** Result) override {
    if (Result) *Result = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(get_Recording)(IRecording** pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override { return HandLong(index_, pVal); }

 private:
  HRESULT ReadMuxData(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction,
                      LONG* channels, SAFEARRAY** Result);

  IChannelGroups* parent_;
  LONG index_;
  const ForeignGroup& group_;
  CHNorms* hnorms_;
  CChannelInfos* channels_;
};

class CGroups : public Node<IChannelGroups> {
 public:
  CGroups(Model* model, IRecording* parent) : Node(model), parent_(parent) {}
  std::vector<CGroup*> items;
  STDMETHOD(get_Item)(LONG Index, IChannelGroup** pVal) override {
    if (Index == 1 && model_->Find(Misbehaviour::kWithholdElement, kTargetChannelGroups)) {
      return Hand<IChannelGroup>(nullptr, pVal);
    }
    return Hand<IChannelGroup>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Parent)(IRecording** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    return model_->Enumerate({items.begin(), items.end()}, kTargetChannelGroups, pVal);
  }

 private:
  IRecording* parent_;
};

class CRecording : public Node<IRecording> {
 public:
  explicit CRecording(Model* model) : Node(model) {
    groups_ = model->Make<CGroups>(this);
    const ForeignFile& file = model->file();
    for (const ForeignGroup& g : file.groups) {
      groups_->items.push_back(model->Make<CGroup>(groups_, LONG(groups_->items.size() + 1), g));
    }
  }
  void SetCollections(const Collections& collections) { collections_ = collections; }
  CGroups* groups() const { return groups_; }

  STDMETHOD(get_Title)(BSTR* pVal) override { return HandText(model_->file().title, pVal); }
  STDMETHOD(put_Title)(BSTR) override { return S_OK; }
  STDMETHOD(get_Parent)(IDispatch** pVal) override { return Hand<IDispatch>(nullptr, pVal); }
  STDMETHOD(get_Location)(BSTR* pVal) override { return HandText(model_->file().location, pVal); }
  STDMETHOD(get_Extension)(BSTR* pVal) override { return HandText(model_->file().extension, pVal); }
  STDMETHOD(get_ChannelGroups)(IChannelGroups** pVal) override {
    return Hand<IChannelGroups>(model_->Find(Misbehaviour::kWithholdPart, kTargetChannelGroups) ? nullptr : groups_,
                                pVal);
  }
  STDMETHOD(get_WriteProtect)(VARIANT_BOOL* pVal) override { return Bool(true, pVal); }
  STDMETHOD(put_WriteProtect)(VARIANT_BOOL) override { return S_OK; }
  STDMETHOD(get_TotalSize)(LONG* pVal) override { return HandLong(0, pVal); }
  STDMETHOD(get_XUnits)(BSTR* pVal) override { return HandText(model_->file().xUnits, pVal); }
  STDMETHOD(get_UTCYear)(SHORT* pVal) override { return Short(model_->file().utcYear, pVal); }
  STDMETHOD(put_UTCYear)(SHORT) override { return S_OK; }
  STDMETHOD(get_UTCYearDay)(SHORT* pVal) override { return Short(model_->file().utcYearDay, pVal); }
  STDMETHOD(put_UTCYearDay)(SHORT) override { return S_OK; }
  STDMETHOD(get_UTCTimeOfDay)(DOUBLE* pVal) override { return HandDouble(model_->file().utcTimeOfDay, pVal); }
  STDMETHOD(put_UTCTimeOfDay)(DOUBLE) override { return S_OK; }
  STDMETHOD(get_Acquiring)(VARIANT_BOOL* pVal) override { return Bool(false, pVal); }
  STDMETHOD(get_CanBeReviewed)(VARIANT_BOOL* pVal) override { return Bool(true, pVal); }
  STDMETHOD(get_StartTime)(DOUBLE* pVal) override {
    double start = 1e200;
    for (CGroup* g : groups_->items) start = std::min(start, g->StartTime());
    return HandDouble(start, pVal);
  }
  STDMETHOD(get_EndTime)(DOUBLE* pVal) override {
    double end = -1e200;
    for (CGroup* g : groups_->items) end = std::max(end, g->EndTime());
    return HandDouble(end, pVal);
  }
  STDMETHOD(get_Duration)(DOUBLE* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    double start = 0, end = 0;
    get_StartTime(&start);
    get_EndTime(&end);
    *pVal = end - start;
    return S_OK;
  }
  STDMETHOD(get_TimePerDivisionHint)(DOUBLE* pVal) override { return HandDouble(1.0, pVal); }
  STDMETHOD(get_UTCDate)(DATE* pVal) override { return NotImplemented(pVal); }
  STDMETHOD(get_LocalDate)(DATE* pVal) override { return NotImplemented(pVal); }
  STDMETHOD(get_Comment)(BSTR* pVal) override { return HandText(model_->file().comment, pVal); }
  STDMETHOD(put_Comment)(BSTR) override { return S_OK; }
  STDMETHOD(get_Collection)(zelRecordingCollection rcType, IUnknown** pVal) override;
  STDMETHOD(Remove)() override {
    CountRemoveCall();
    return S_OK;
  }

 private:
  static HRESULT Bool(bool value, VARIANT_BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  static HRESULT Short(int32_t value, SHORT* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<SHORT>(value);
    return S_OK;
  }
  static HRESULT NotImplemented(DATE* out) {
    if (out == nullptr) return E_POINTER;
    *out = 0;
    return E_NOTIMPL;
  }

  CGroups* groups_;
  Collections collections_;
};

// ---- Methods that need later classes ----------------------------------------------

STDMETHODIMP CChannelInfo::get_Name(VARIANT BitNumber, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  const int bit = BitIndex(BitNumber);
  if (bit < 0) return E_INVALIDARG;
  return HandText(bit == 0 ? (channel_.event ? std::u16string() : channel_.name) : channel_.bitNames[bit - 1], pVal);
}

STDMETHODIMP CChannelInfo::get_ChannelGroup(IChannelGroup** pVal) { return Hand<IChannelGroup>(group_, pVal); }

STDMETHODIMP CChannelInfo::GetSampleAtTime(DOUBLE Time, SHORT* Value) {
  if (Value == nullptr) return E_POINTER;
  *Value = 0;
  const ForeignGroup& group = group_->group();
  const ForeignHNorm* found = nullptr;
  for (const ForeignHNorm& h : group.hnorms) {
    if (h.startTime <= Time) found = &h;
  }
  if (found == nullptr || found->length <= 0 || !(std::isfinite(found->xStep) && found->xStep > 0)) return E_FAIL;
  const double at = std::floor((Time - found->startTime) / found->xStep + 0.5);
  const int64_t frame = at >= found->length ? found->length - 1 : int64_t(at);
  *Value = found->frames[size_t(frame) * group.channels.size() + size_t(index_ - 1)];
  return S_OK;
}

STDMETHODIMP CChannelInfo::GetValueAtTime(DOUBLE Time, DOUBLE* Value) {
  if (Value == nullptr) return E_POINTER;
  *Value = 0;
  SHORT raw = 0;
  const HRESULT hr = GetSampleAtTime(Time, &raw);
  if (FAILED(hr)) return hr;
  if (channel_.event) {
    *Value = raw;
    return S_OK;
  }
  const ForeignVNorm* norm = channel_.vnorms.empty() ? nullptr : &channel_.vnorms.front();
  for (const ForeignVNorm& v : channel_.vnorms) {
    if (v.startTime <= Time) norm = &v;
  }
  *Value = norm ? norm->y0 + raw * norm->yStep : raw;
  return S_OK;
}

STDMETHODIMP CGroup::get_Recording(IRecording** pVal) { return Hand<IRecording>(model_->recording(), pVal); }

STDMETHODIMP CGroup::GetMuxData(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount,
                                LONG Reduction, SAFEARRAY** Result) {
  LONG channels = 0;
  const HRESULT hr = ReadMuxData(ChInfo, HNormIndex, FirstSample, ItemCount, Reduction, &channels, Result);
  LogMuxCall({index_, HNormIndex, FirstSample, ItemCount, Reduction, channels, hr});
  return hr;
}

HRESULT CGroup::ReadMuxData(SAFEARRAY** ChInfo, LONG HNormIndex, LONG FirstSample, LONG ItemCount, LONG Reduction,
                            LONG* channels, SAFEARRAY** Result) {
  if (Result == nullptr) return E_POINTER;
  *Result = nullptr;
  if (ChInfo == nullptr || *ChInfo == nullptr || FirstSample <= 0 || Reduction <= 0 || ItemCount <= 0) {
    return E_INVALIDARG;
  }
  SAFEARRAY* list = *ChInfo;
  VARTYPE vt = VT_EMPTY;
  if (SafeArrayGetDim(list) != 1 || FAILED(SafeArrayGetVartype(list, &vt)) || (vt != VT_DISPATCH && vt != VT_UNKNOWN)) {
    return E_INVALIDARG;
  }
  const ULONG count = list->rgsabound[0].cElements;
  *channels = LONG(count);
  if (const ForeignMisbehaviour* m = model_->Find(Misbehaviour::kFailMuxData, 0)) return m->result;
  if (const ForeignMisbehaviour* m = model_->Find(Misbehaviour::kFailMuxData, uint32_t(index_))) return m->result;
  if (HNormIndex < 1 || size_t(HNormIndex) > group_.hnorms.size() || count == 0) return E_INVALIDARG;
  const ForeignHNorm& set = group_.hnorms[HNormIndex - 1];
  if (FirstSample > set.length) return E_INVALIDARG;

  // The channel list as frame positions of this group.
  std::vector<size_t> positions;
  IUnknown** elements = nullptr;
  HRESULT hr = SafeArrayAccessData(list, reinterpret_cast<void**>(&elements));
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
    ATL::ComPtr<IUnknown> identity;
    if (elements[i] == nullptr || FAILED(elements[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) {
      hr = E_INVALIDARG;
      break;
    }
    hr = E_FAIL;  // a channel of another group
    for (size_t c = 0; c < channels_->items.size(); ++c) {
      if (identity.Get() == static_cast<IUnknown*>(channels_->items[c]->Interface())) {
        positions.push_back(c);
        hr = S_OK;
      }
    }
  }
  SafeArrayUnaccessData(list);
  if (FAILED(hr)) return hr;

  const size_t width = group_.channels.size();
  const int64_t left = int64_t(set.length) - FirstSample;
  const LONG items = LONG(std::min<int64_t>(ItemCount, left / Reduction + 1));
  const bool pairs = Reduction > 1;
  const ULONG rows = ULONG(positions.size() * (pairs ? 2 : 1));
  SAFEARRAY* array = nullptr;
  if (rows == 1) {
    array = SafeArrayCreateVector(VT_I2, 0, ULONG(items));
  } else {
    SAFEARRAYBOUND bounds[2] = {{rows, 1}, {ULONG(items), 1}};
    array = SafeArrayCreate(VT_I2, 2, bounds);
  }
  if (array == nullptr) return E_OUTOFMEMORY;
  int16_t* out = nullptr;
  SafeArrayAccessData(array, reinterpret_cast<void**>(&out));
  const int64_t first = FirstSample - 1;  // 0-based frame
  // Stored pairs serve reductions that are multiples of the stored factor
  // from an aligned first frame; other reductions reduce the frames.
  const bool stored = pairs && Reduction % kStoredFactor == 0 && first % kStoredFactor == 0;
  for (LONG item = 0; item < items; ++item) {
    const int64_t from = first + int64_t(item) * Reduction;
    const int64_t to = std::min<int64_t>(from + Reduction, set.length);  // exclusive
    for (size_t r = 0; r < positions.size(); ++r) {
      const size_t c = positions[r];
      const bool event = group_.channels[c].event;
      int16_t* slot = out + size_t(item) * rows + r * (pairs ? 2 : 1);
      if (!pairs) {
        slot[0] = set.frames[size_t(from) * width + c];
        continue;
      }
      int32_t high = event ? 0 : INT16_MIN, low = event ? -1 : INT16_MAX;
      auto fold = [&](int16_t maximum, int16_t minimum) {
        if (event) {
          high |= uint16_t(maximum);
          low &= uint16_t(minimum);
        } else {
          high = std::max<int32_t>(high, maximum);
          low = std::min<int32_t>(low, minimum);
        }
      };
      if (stored) {
        for (int64_t s = from / kStoredFactor; s * kStoredFactor < to; ++s) {
          const size_t at = (size_t(s) * width + c) * 2;
          fold(set.pairs[at], set.pairs[at + 1]);
        }
      } else {
        for (int64_t f = from; f < to; ++f) fold(set.frames[size_t(f) * width + c], set.frames[size_t(f) * width + c]);
      }
      slot[0] = int16_t(high);
      slot[1] = int16_t(low);
    }
  }
  SafeArrayUnaccessData(array);
  *Result = array;
  return S_OK;
}

STDMETHODIMP CRecording::get_Collection(zelRecordingCollection rcType, IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  const uint32_t target = static_cast<uint32_t>(rcType);
  if (model_->Find(Misbehaviour::kWithholdCollection, target)) return S_OK;
  if (const ForeignMisbehaviour* m = model_->Find(Misbehaviour::kFailCollectionQuery, target)) {
    return Hand<IUnknown>(static_cast<IDispatch*>(model_->Make<Stranger>(m->result)), pVal);
  }
  IUnknown* collection = nullptr;
  switch (target) {
    case kCollectionGroups: collection = groups_->Interface(); break;
    case zelRecColMarkers: collection = collections_.markers; break;
    case zelRecColBookmarks: collection = collections_.bookmarks; break;
    case zelRecColVoicemarks: collection = collections_.voiceMarks; break;
    case zelRecColTriggers: collection = collections_.triggers; break;
    case uint32_t(zelRecColPhysicalChannelConfig): collection = collections_.physical; break;
    case uint32_t(zelRecColDisplayPages): collection = collections_.pages; break;
    default: break;
  }
  return Hand(collection, pVal);
}

// ---- The model ----------------------------------------------------------------------

Model::Model(ForeignFile file) : file_(std::move(file)) {
  CountLiveRecording(1);
  recording_ = Make<CRecording>();
  recording_->SetCollections(MakeCollections(this));
}

Model::~Model() { CountLiveRecording(-1); }

CGroup* Model::group(int32_t g) const {
  const auto& items = recording_->groups()->items;
  return g >= 1 && size_t(g) <= items.size() ? items[g - 1] : nullptr;
}

CChannelInfo* Model::channel(int32_t g, int32_t c) const {
  CGroup* owner = group(g);
  return owner ? owner->channel(c) : nullptr;
}

HRESULT Model::Enumerate(const std::vector<IDispatch*>& items, uint32_t target, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::vector<ATL::Variant> values;
  values.reserve(items.size());
  for (IDispatch* item : items) values.emplace_back(item);
  if (const ForeignMisbehaviour* m = Find(Misbehaviour::kFailElementQuery, target); m && !values.empty()) {
    values.front() = ATL::Variant(static_cast<IDispatch*>(Make<Stranger>(m->result)));
  }
  ATL::ComPtr<IEnumVARIANT> enumerator;
  const HRESULT hr = ATL::CComEnumVariant::Create(values, &enumerator);
  if (FAILED(hr)) return hr;
  *out = enumerator.Detach();
  return S_OK;
}

IRecording* RecordingOf(Model* model) { return model->recording()->Interface(); }

IChannelInfo* ChannelInfoOf(Model* model, int32_t g, int32_t c) {
  CChannelInfo* info = model->channel(g, c);
  return info ? info->Interface() : nullptr;
}

HRESULT HandText(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

IRecording* BuildModel(ForeignFile file) {
  Model* model = new Model(std::move(file));
  IRecording* recording = model->recording()->Interface();
  recording->AddRef();
  return recording;
}

}  // namespace sorv::readers
