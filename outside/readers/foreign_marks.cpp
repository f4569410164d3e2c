// The recording's collections of the stand-in readers' legacy model
// (foreign_nodes.h): trigger infos, markers, bookmarks, voice marks,
// physical channels and display pages.
#include <cstring>

#include "foreign_nodes.h"
#include "platform/storage.h"

namespace sorv::readers {
namespace {

// An item of a mark collection: its time and 1-based index (ITimemark).
template <class Itf>
class MarkItem : public Node<Itf> {
 public:
  MarkItem(Model* model, double time, LONG index) : Node<Itf>(model), time_(time), index_(index) {}
  STDMETHOD(get_Time)(DOUBLE* pVal) override { return HandDouble(time_, pVal); }
  STDMETHOD(get_Index)(LONG* pVal) override { return HandLong(index_, pVal); }

 protected:
  // Names the shared base interface as one more that the item answers to, besides Itf itself.
  bool AlsoAnswers(REFIID riid) const override { return riid == IID_ITimemark; }
  double time_;
  LONG index_;
};

// A collection of marks (ITimemarks and the interface derived from it).
template <class Itf, class Item>
class MarkList : public Node<Itf> {
 public:
  // The collection number is kept for Enumerate, which receives it together with the items.
  MarkList(Model* model, uint32_t collection) : Node<Itf>(model), collection_(collection) {}
  // items and times run in parallel: entry i of both belongs to the mark with index i + 1. Append
  // keeps them in step, and the positions IndicesFromTime finds in times are valid for get_Item
  // only as long as that holds. The list does not delete the items.
  std::vector<Item*> items;
  std::vector<double> times;
  STDMETHOD(get_Item)(LONG Index, IUnknown** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // The result pointer is already null here, so OutOfRange decides only the status. With 3
    // items, 1 to 3 are valid; a negative index stops at the first test, before the cast could
    // turn it into a large number.
    if (Index < 1 || size_t(Index) > items.size()) return OutOfRange();
    return Hand<IUnknown>(items[Index - 1]->Interface(), pVal);
  }
  STDMETHOD(get_Parent)(IRecording** pVal) override { return Hand<IRecording>(Recording(), pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  STDMETHOD(GetIndicesFromTime)(DOUBLE StartTime, DOUBLE EndTime, LONG* First, LONG* Last) override {
    return IndicesFromTime(times, StartTime, EndTime, First, Last);
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    // model_ needs this-> because the base class depends on the template parameter, so the plain
    // name would not be looked up there.
    return this->model_->Enumerate({items.begin(), items.end()}, collection_, pVal);
  }
  void Append(Item* item, double time) {
    items.push_back(item);
    times.push_back(time);
  }

 protected:
  bool AlsoAnswers(REFIID riid) const override { return riid == IID_ITimemarks; }
  // Markers and voice marks refuse an index out of range; triggers answer null.
  virtual HRESULT OutOfRange() const { return E_INVALIDARG; }
  IRecording* Recording() const;
  uint32_t collection_;
};

template <class Itf, class Item>
IRecording* MarkList<Itf, Item>::Recording() const {
  return RecordingOf(this->model_);
}

class CTriggerInfos;
class CMarkers;
class CVoiceMarks;

// Holds a reference to the parsed trigger, not a copy. The file's trigger list must therefore stay
// in place and unchanged for as long as this node is in use; the same goes for the other nodes
// below that keep a reference to their record.
class CTriggerInfo : public MarkItem<ITriggerInfo> {
 public:
  CTriggerInfo(Model* model, ITriggerInfos* parent, LONG index, const ForeignTrigger& trigger)
      : MarkItem(model, trigger.time, index), parent_(parent), trigger_(trigger) {}
  STDMETHOD(get_Parent)(ITriggerInfos** pVal) override { return Hand(parent_, pVal); }
  // The stored number is cast as it is, so a value outside the enumeration reaches the caller
  // unchanged.
  STDMETHOD(get_Source)(zelTriggerSource* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = static_cast<zelTriggerSource>(trigger_.source);
    return S_OK;
  }
  STDMETHOD(get_Name)(BSTR* pVal) override { return HandText(trigger_.name, pVal); }
  STDMETHOD(get_ChannelInfo)(IChannelInfo** pVal) override;

 private:
  ITriggerInfos* parent_;
  const ForeignTrigger& trigger_;
};

class CTriggerInfos : public MarkList<ITriggerInfos, CTriggerInfo> {
 public:
  explicit CTriggerInfos(Model* model) : MarkList(model, zelRecColTriggers) {}

 protected:
  // get_Item(0) on triggers thus answers S_OK with a null item, where markers answer E_INVALIDARG.
  HRESULT OutOfRange() const override { return S_OK; }
};

class CMarker : public MarkItem<IMarker> {
 public:
  CMarker(Model* model, IMarkers* parent, LONG index, double time) : MarkItem(model, time, index), parent_(parent) {}
  STDMETHOD(get_Parent)(IMarkers** pVal) override { return Hand(parent_, pVal); }

 private:
  IMarkers* parent_;
};

class CMarkers : public MarkList<IMarkers, CMarker> {
 public:
  explicit CMarkers(Model* model) : MarkList(model, zelRecColMarkers) {}
  STDMETHOD(Add)(DOUBLE) override { return E_NOTIMPL; }  // the model never changes
};

class CVoiceMark : public MarkItem<IVoiceMark> {
 public:
  CVoiceMark(Model* model, IVoiceMarks* parent, LONG index, const ForeignVoiceMark& mark)
      : MarkItem(model, mark.time, index), parent_(parent), mark_(mark) {}
  STDMETHOD(get_Parent)(IVoiceMarks** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Length)(LONG* pVal) override { return HandLong(mark_.length, pVal); }
  STDMETHOD(get_Channels)(LONG* pVal) override { return HandLong(mark_.channels, pVal); }
  STDMETHOD(get_SamplesPerSec)(LONG* pVal) override { return HandLong(mark_.samplesPerSec, pVal); }
  STDMETHOD(get_BitsPerSample)(LONG* pVal) override { return HandLong(mark_.bitsPerSample, pVal); }
  STDMETHOD(Remove)() override { return E_NOTIMPL; }
  STDMETHOD(Append)(VARIANT) override { return E_NOTIMPL; }
  // Frames FirstSample .. FirstSample + Count - 1 as the legacy library
  // gives them; frames past the stored bytes read as 0.
  STDMETHOD(GetData)(LONG FirstSample, LONG Count, VARIANT* Result) override {
    if (Result == nullptr) return E_POINTER;
    // Initialises without clearing, so whatever the VARIANT held before is not released. From here
    // on, every early return leaves it VT_EMPTY.
    VariantInit(Result);
    if (FirstSample <= 0) return E_INVALIDARG;
    // Limits a sample to one or two bytes and makes the cast of channels to size_t below keep its
    // value.
    if (mark_.bitsPerSample < 1 || mark_.bitsPerSample > 16 || mark_.channels < 1) return E_INVALIDARG;
    // Counted in 64 bits, as FirstSample + Count may pass the range of LONG. With length 100,
    // FirstSample 91 and Count 20 the last frame would be 110, so count becomes 100 - 91 + 1 = 10.
    int64_t count = Count;
    if (int64_t(FirstSample) + count - 1 > mark_.length) count = int64_t(mark_.length) - FirstSample + 1;
    // A start past the end, or a Count of zero or less, is no error: the caller gets S_OK and an
    // empty VARIANT.
    if (count <= 0) return S_OK;
    // 1 to 8 bits take one byte per sample, 9 to 16 bits take two.
    const size_t sample = mark_.bitsPerSample > 8 ? 2 : 1;
    const size_t frame = sample * size_t(mark_.channels);
    SAFEARRAY* array = nullptr;
    const VARTYPE vt = sample == 2 ? VT_I2 : VT_I1;
    // The shape depends on the channel count: one channel gives a vector indexed from 0, several
    // give a two-dimensional array indexed from 1 in both dimensions.
    if (mark_.channels == 1) {
      array = SafeArrayCreateVector(vt, 0, ULONG(count));
    } else {
      // The first dimension of a SAFEARRAY varies fastest in memory. With channels first, the
      // elements lie frame by frame, as in the stored bytes, and one block copy fills the array.
      SAFEARRAYBOUND bounds[2] = {{ULONG(mark_.channels), 1}, {ULONG(count), 1}};
      array = SafeArrayCreate(vt, 2, bounds);
    }
    if (array == nullptr) return E_OUTOFMEMORY;
    uint8_t* out = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&out));
    // Byte offset of the first frame. For FirstSample 11 and count 10 with two 16-bit channels, a
    // frame is 4 bytes, so from is 40 and want is 40.
    const uint64_t from = uint64_t(FirstSample - 1) * frame;
    const uint64_t want = uint64_t(count) * frame;
    std::memset(out, 0, want);
    // Tested before the subtraction, which would wrap if from lay past the stored bytes. In the
    // example above, 50 stored bytes give 10 copied ones, and the other 30 keep the zeros of the
    // memset.
    if (from < mark_.samples.size()) {
      std::memcpy(out, mark_.samples.data() + from, std::min<uint64_t>(want, mark_.samples.size() - from));
    }
    SafeArrayUnaccessData(array);
    // The array now belongs to the caller, who frees it with VariantClear.
    Result->vt = VT_ARRAY | vt;
    Result->parray = array;
    return S_OK;
  }

 private:
  IVoiceMarks* parent_;
  const ForeignVoiceMark& mark_;
};

class CVoiceMarks : public MarkList<IVoiceMarks, CVoiceMark> {
 public:
  explicit CVoiceMarks(Model* model) : MarkList(model, zelRecColVoicemarks) {}
  // Refuses like the other changing calls, but clears the result pointer first so the caller does
  // not read a stale one.
  STDMETHOD(Add)(DOUBLE, LONG, LONG, LONG, IVoiceMark** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return E_NOTIMPL;
  }
};

class CBookmarks;

class CBookmark : public Node<IBookmark> {
 public:
  CBookmark(Model* model, IBookmarks* parent, const std::pair<double, std::u16string>& mark)
      : Node(model), parent_(parent), mark_(mark) {}
  STDMETHOD(get_Name)(BSTR* pVal) override { return HandText(mark_.second, pVal); }
  STDMETHOD(get_Parent)(IBookmarks** pVal) override { return Hand(parent_, pVal); }
  STDMETHOD(get_Time)(DOUBLE* pVal) override { return HandDouble(mark_.first, pVal); }
  STDMETHOD(Remove)() override { return E_NOTIMPL; }

 private:
  IBookmarks* parent_;
  const std::pair<double, std::u16string>& mark_;
};

class CBookmarks : public Node<IBookmarks> {
 public:
  explicit CBookmarks(Model* model) : Node(model) {}
  // Parallel to times, as in MarkList. There is no Append here, so MakeCollections must push to
  // both vectors for each bookmark.
  std::vector<CBookmark*> items;
  std::vector<double> times;
  STDMETHOD(get_Item)(LONG Index, IBookmark** pVal) override {
    // An index outside 1..Count selects a null item for Hand; there is no OutOfRange hook as in
    // MarkList.
    return Hand<IBookmark>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Parent)(IRecording** pVal) override { return Hand(RecordingOf(model_), pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  STDMETHOD(Add)(DOUBLE, BSTR, IBookmark** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return E_NOTIMPL;
  }
  STDMETHOD(GetIndicesFromTime)(DOUBLE StartTime, DOUBLE EndTime, LONG* First, LONG* Last) override {
    return IndicesFromTime(times, StartTime, EndTime, First, Last);
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    return model_->Enumerate({items.begin(), items.end()}, zelRecColBookmarks, pVal);
  }
};

class CPhysicalChannels;

class CPhysicalChannel : public Node<IPhysicalChannel> {
 public:
  CPhysicalChannel(Model* model, CPhysicalChannels* parent, const ForeignPhysical& p)
      : Node(model), parent_(parent), p_(p) {}
  STDMETHOD(get_Channel)(LONG* pVal) override { return HandLong(p_.channel, pVal); }
  STDMETHOD(get_Board)(LONG* pVal) override { return HandLong(p_.board, pVal); }
  // The name of the stored channel (or its bit); empty when not stored.
  STDMETHOD(get_Name)(VARIANT BitNumber, BSTR* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    ATL::ComPtr<IChannelInfo> info;
    // The status is not needed: a null info alone tells that there is no stored channel to take
    // the name from.
    get_ChannelInfo(&info);
    if (!info) return HandText(u"", pVal);
    return info->get_Name(BitNumber, pVal);
  }
  STDMETHOD(get_Parent)(IPhysicalChannels** pVal) override;
  STDMETHOD(get_StorageEnabled)(VARIANT_BOOL* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = p_.channelIndex != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHOD(get_ChannelInfo)(IChannelInfo** pVal) override;

 private:
  CPhysicalChannels* parent_;
  const ForeignPhysical& p_;
};

class CPhysicalChannels : public Node<IPhysicalChannels> {
 public:
  explicit CPhysicalChannels(Model* model) : Node(model) {}
  std::vector<CPhysicalChannel*> items;
  STDMETHOD(get_Item)(LONG Index, IPhysicalChannel** pVal) override {
    return Hand<IPhysicalChannel>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Parent)(IRecording** pVal) override { return Hand(RecordingOf(model_), pVal); }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
  // The channel info of the first physical channel with these numbers;
  // null when there is none, it was not stored, or its group or channel
  // does not exist.
  STDMETHOD(FindChannelInfo)(LONG Board, LONG Channel, IChannelInfo** pVal) override {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // The optional is read without a test. That holds because MakeCollections makes this node only
    // when the file has a physical channel list.
    for (const ForeignPhysical& p : *model_->file().physicalChannels) {
      if (p.board == Board && p.channel == Channel) {
        // The first entry with matching numbers decides. If it is not stored, the answer is null
        // even when a later duplicate is stored.
        if (p.channelIndex <= 0) return S_OK;
        return Hand(ChannelInfoOf(model_, p.group, p.channelIndex), pVal);
      }
    }
    return S_OK;
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    return model_->Enumerate({items.begin(), items.end()}, uint32_t(zelRecColPhysicalChannelConfig), pVal);
  }
};

// Defined after CPhysicalChannels because converting parent_ to its interface, and calling
// FindChannelInfo on it, need the complete class.
STDMETHODIMP CPhysicalChannel::get_Parent(IPhysicalChannels** pVal) { return Hand<IPhysicalChannels>(parent_, pVal); }
STDMETHODIMP CPhysicalChannel::get_ChannelInfo(IChannelInfo** pVal) {
  // Searches by board and channel number rather than using its own entry, so of two entries with
  // the same numbers, both answer with the channel of the first.
  return parent_->FindChannelInfo(p_.board, p_.channel, pVal);
}

// A new memory stream holding bytes, positioned at its start.
HRESULT MemoryStream(const std::vector<uint8_t>& bytes, IUnknown** out) {
  ATL::ComPtr<IStream> stream;
  // TRUE ties the memory block to the stream: it is freed with the last release.
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  // Skipped for an empty vector, whose data() may be null; the result is then a stream of no
  // bytes.
  if (!bytes.empty()) hr = stream->Write(bytes.data(), ULONG(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER zero{};
  // Writing leaves the seek pointer behind the last byte, so without this step a reader would get
  // nothing.
  hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  *out = stream.Detach();
  return S_OK;
}

class CDisplayPage : public Node<IDisplayPage> {
 public:
  CDisplayPage(Model* model, const ForeignPage& page) : Node(model), page_(page) {}
  // A stream of its own for every call (an independent seek pointer).
  STDMETHOD(get_PageSetup)(IUnknown** pVal) override { return Stream(page_.pageSetup, pVal); }
  STDMETHOD(get_TraceAssignment)(IUnknown** pVal) override { return Stream(page_.traceAssignment, pVal); }

 private:
  static HRESULT Stream(const std::optional<std::vector<uint8_t>>& bytes, IUnknown** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // An absent part answers S_OK with null, while a present but empty one gives an empty stream.
    // On failure out stays null, as MemoryStream sets it only at its end.
    return bytes ? MemoryStream(*bytes, out) : S_OK;
  }
  const ForeignPage& page_;
};

class CDisplayPages : public Node<IDisplayPages> {
 public:
  explicit CDisplayPages(Model* model) : Node(model) {}
  std::vector<CDisplayPage*> items;
  STDMETHOD(get_Item)(LONG Index, IDisplayPage** pVal) override {
    return Hand<IDisplayPage>(Index >= 1 && size_t(Index) <= items.size() ? items[Index - 1] : nullptr, pVal);
  }
  STDMETHOD(get_Count)(LONG* pVal) override { return HandLong(LONG(items.size()), pVal); }
};

STDMETHODIMP CTriggerInfo::get_ChannelInfo(IChannelInfo** pVal) {
  // The channel is looked up at each call instead of being passed in at construction, so making a
  // trigger needs no channel node.
  return Hand(ChannelInfoOf(model_, trigger_.group, trigger_.channel), pVal);
}

}  // namespace

HRESULT IndicesFromTime(const std::vector<double>& times, double start, double end, LONG* first, LONG* last) {
  if (first == nullptr || last == nullptr) return E_POINTER;
  *first = -1;
  *last = -1;
  // Expects times in ascending order. The negated comparison also passes over NaN times, and a NaN
  // start passes over all of them, which leaves both results at -1.
  size_t i = 0;
  while (i < times.size() && !(times[i] >= start)) ++i;
  // Both ends are inclusive. For times 1, 2, 2, 5 and the range 2 to 4, the run covers positions 1
  // and 2, giving first 2 and last 3. For 3 to 4 the loop body does not run and both stay -1,
  // still with S_OK.
  for (size_t j = i; j < times.size() && times[j] <= end; ++j) {
    *first = LONG(i + 1);
    *last = LONG(j + 1);
  }
  return S_OK;
}

// Each collection is made before its items, as most items take it as their parent. The nodes refer
// into model->file(), so the file must be fully parsed and sorted by now and not change
// afterwards.
Collections MakeCollections(Model* model) {
  const ForeignFile& file = model->file();
  Collections made;
  auto* triggers = model->Make<CTriggerInfos>();
  // The loop variable must be a reference: the item keeps a reference to it, which would dangle if
  // it were a copy. This applies to the loops below too, except for markers, whose time is stored
  // by value.
  for (const ForeignTrigger& t : file.triggers) {
    // The index is taken before Append adds the item, so the first one gets 0 + 1 = 1.
    triggers->Append(model->Make<CTriggerInfo>(triggers, LONG(triggers->items.size() + 1), t), t.time);
  }
  made.triggers = static_cast<ITriggerInfos*>(triggers);
  auto* markers = model->Make<CMarkers>();
  for (double time : file.markers) {
    markers->Append(model->Make<CMarker>(markers, LONG(markers->items.size() + 1), time), time);
  }
  made.markers = static_cast<IMarkers*>(markers);
  auto* voices = model->Make<CVoiceMarks>();
  for (const ForeignVoiceMark& v : file.voiceMarks) {
    voices->Append(model->Make<CVoiceMark>(voices, LONG(voices->items.size() + 1), v), v.time);
  }
  made.voiceMarks = static_cast<IVoiceMarks*>(voices);
  auto* bookmarks = model->Make<CBookmarks>();
  for (const auto& b : file.bookmarks) {
    bookmarks->items.push_back(model->Make<CBookmark>(bookmarks, b));
    bookmarks->times.push_back(b.first);
  }
  made.bookmarks = static_cast<IBookmarks*>(bookmarks);
  // Made for a present but empty list as well, with a count of 0; without the list, made.physical
  // keeps its initial value. Display pages below follow the same rule.
  if (file.physicalChannels) {
    auto* physical = model->Make<CPhysicalChannels>();
    for (const ForeignPhysical& p : *file.physicalChannels) {
      physical->items.push_back(model->Make<CPhysicalChannel>(physical, p));
    }
    made.physical = static_cast<IPhysicalChannels*>(physical);
  }
  if (file.pages) {
    auto* pages = model->Make<CDisplayPages>();
    for (const ForeignPage& page : *file.pages) pages->items.push_back(model->Make<CDisplayPage>(page));
    made.pages = static_cast<IDisplayPages*>(pages);
  }
  return made;
}

}  // namespace sorv::readers
