// Named properties of data sources and values.
#include "model/source_properties.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/oleauto.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

// ---- PropertyPairs ------------------------------------------------------------------

namespace {

// Room of a new list: the few properties a source has (colours, the
// recording's file and time marks) without growing.
constexpr uint32_t kTypicalPairs = 4;
// Counted in UTF-16 units and shared by the names of all pairs in a list, so four pairs have 16
// units each on average.
constexpr uint32_t kTypicalChars = 64;
// Past this a list is not grown (the block would not be addressable with
// 32-bit offsets).
constexpr uint64_t kMostRoom = std::numeric_limits<uint32_t>::max() / 2;

// Whether a VARIANT of type vt holds its value in itself: no text, array,
// interface or reference to free or copy.
bool OwnsNothing(VARTYPE vt) {
  // A type left out of this list merely takes the slower VariantCopy and VariantClear path. One
  // wrongly added would have its pointer shared on copying and never freed.
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_ERROR:
      return true;
    default:
      return false;
  }
}

// The room that holds need, doubling from have.
bool RoomFor(uint64_t need, uint32_t have, uint32_t* room) {
  if (need > kMostRoom) return false;
  // Starts from at least 1, because doubling zero would never end. In 64 bits the doubling cannot
  // wrap: need 5 with have 4 gives 8, and a result past kMostRoom is cut to it, which still holds
  // need.
  uint64_t grown = std::max<uint64_t>(have, 1);
  while (grown < need) grown *= 2;
  *room = static_cast<uint32_t>(std::min(grown, kMostRoom));
  return true;
}

}  // namespace

// Makes an empty list in one allocation: the header, the pair slots from kPairsAt on, then room
// for the name characters. Returns null when memory runs out.
PropertyPairs* PropertyPairs::Create(uint32_t capacity, uint32_t charCapacity) noexcept {
  static_assert(sizeof(PropertyPairs) <= kPairsAt, "the pairs follow the header");
  const size_t bytes = kPairsAt + size_t{capacity} * sizeof(Pair) + size_t{charCapacity} * sizeof(char16_t);
  void* block = ::operator new(bytes, std::nothrow);
  // Only the header is constructed. The slots stay raw memory until a pair is placed in them, so
  // count_ marks how many may be read or destroyed.
  return block ? new (block) PropertyPairs(capacity, charCapacity) : nullptr;
}

void PropertyPairs::Release() const noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
  // acquire side makes the other holders' writes visible before the teardown.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* self = const_cast<PropertyPairs*>(this);
  for (uint32_t i = 0; i < count_; ++i) {
    Pair& pair = self->PairsAt()[i];
    if (!OwnsNothing(V_VT(&pair.value))) VariantClear(&pair.value);  // a text pair's value is empty
    pair.~Pair();
  }
  self->~PropertyPairs();
  ::operator delete(static_cast<void*>(self));
}

// Finds the pair of that name, or appends an empty one, in a list that this holder alone owns: a
// shared list is copied before it is changed, so other holders keep what they had. Success may
// replace *list, which makes earlier Pair pointers stale. Null means a lack of room or a failed
// copy, and *list is then unchanged.
PropertyPairs::Pair* PropertyPairs::FindOrAppend(PropertyPairs** list, std::u16string_view name) noexcept {
  PropertyPairs* current = *list;
  uint32_t found = current ? current->count_ : 0;
  // Names equal without regard to case have one length (case folds unit
  // by unit), so only those of the name's length are compared.
  for (uint32_t i = 0; current && i < current->count_; ++i)
    if (current->PairsAt()[i].nameLength == name.size() &&
        platform::CompareIgnoreCase(current->NameOf(current->PairsAt()[i]), name) == 0) {
      found = i;
      break;
    }
  // found still equals count_ when no name matched.
  const bool append = current == nullptr || found == current->count_;
  const bool shared = current && current->refs_.load(std::memory_order_acquire) > 1;
  // Overwriting needs no room; appending needs both a free slot and space for the name. With 60 of
  // 64 characters used, a name of 6 does not fit, and RoomFor then doubles the character room to
  // 128.
  const bool room = current && (!append || (current->count_ < current->capacity_ &&
                                            current->charCapacity_ - current->charsUsed_ >= name.size()));
  if (current == nullptr || shared || !room) {
    // This holder's own list with room for the pair: the shared one is
    // copied, an own one too small is moved.
    const uint64_t count = current ? current->count_ : 0;
    const uint64_t chars = current ? current->charsUsed_ : 0;
    uint32_t capacity = 0, charCapacity = 0;
    if (!RoomFor(count + (append ? 1 : 0), current ? current->capacity_ : kTypicalPairs, &capacity) ||
        !RoomFor(chars + (append ? name.size() : 0), current ? current->charCapacity_ : kTypicalChars, &charCapacity))
      return nullptr;
    PropertyPairs* made = Create(capacity, charCapacity);
    if (made == nullptr) return nullptr;
    if (current) {
      Pair* from = current->PairsAt();
      Pair* to = made->PairsAt();
      for (uint32_t i = 0; i < current->count_; ++i) {
        new (&to[i]) Pair{VARIANT{}, shared ? from[i].text : std::move(from[i].text), from[i].nameAt,
                          from[i].nameLength, from[i].isText};
        // Counted before its value is copied, so that made->Release() on a failed copy also
        // destroys this pair and its text.
        made->count_ = i + 1;
        if (!shared) {
          to[i].value = from[i].value;  // moved: the old pair is left VT_EMPTY
          // The bits now belong to the new pair; without this reset, releasing the old block would
          // free the same value a second time.
          VariantInit(&from[i].value);
          continue;
        }
        VariantInit(&to[i].value);
        if (FAILED(VariantCopy(&to[i].value, &from[i].value))) {
          made->Release();
          return nullptr;
        }
      }
      // Pairs refer to their names by offset, so copying the characters in one piece keeps every
      // nameAt valid in the new block.
      std::memcpy(made->CharsAt(), current->CharsAt(), current->charsUsed_ * sizeof(char16_t));
      made->charsUsed_ = current->charsUsed_;
      // Frees the old block if it was this holder's own; otherwise it only gives up this holder's
      // reference.
      current->Release();
    }
    *list = current = made;
  }
  Pair* pairs = current->PairsAt();
  if (!append) {
    // Cleared for Set; SetText turns it on again once its text is in place.
    pairs[found].isText = false;
    return &pairs[found];
  }
  // The name will start where the used characters now end, so nameAt must be taken before
  // charsUsed_ grows.
  Pair* pair = new (&pairs[current->count_])
      Pair{VARIANT{}, nullptr, current->charsUsed_, static_cast<uint32_t>(name.size()), false};
  VariantInit(&pair->value);
  std::memcpy(current->CharsAt() + current->charsUsed_, name.data(), name.size() * sizeof(char16_t));
  current->charsUsed_ += static_cast<uint32_t>(name.size());
  ++current->count_;
  return pair;
}

// Stores a VARIANT under the name, replacing a value or text already there. A null name counts as
// the empty name.
HRESULT PropertyPairs::Set(PropertyPairs** list, const OLECHAR* name, const VARIANT& value) {
  Pair* pair = FindOrAppend(list, name ? std::u16string_view(name) : std::u16string_view());
  if (pair == nullptr) return E_OUTOFMEMORY;
  pair->text.reset();  // a text set before gives way
  // A value that owns nothing (a number, a date, a flag) into a pair that
  // holds nothing is copied as it stands, as VariantCopy would.
  if (OwnsNothing(V_VT(&value)) && V_VT(&pair->value) == VT_EMPTY) {
    pair->value = value;
    return S_OK;
  }
  // As DataSourceProperty::SetValue: a failed copy leaves VT_ERROR.
  const HRESULT hr = VariantCopy(&pair->value, &value);
  if (FAILED(hr)) {
    VariantClear(&pair->value);
    V_VT(&pair->value) = VT_ERROR;
    V_ERROR(&pair->value) = hr;
  }
  return hr;
}

// Stores a shared text under the name. The pair's VARIANT is emptied, so a pair holds either a
// text or a value, not both.
HRESULT PropertyPairs::SetText(PropertyPairs** list, const OLECHAR* name, const SharedText& text) {
  Pair* pair = FindOrAppend(list, name ? std::u16string_view(name) : std::u16string_view());
  if (pair == nullptr) return E_OUTOFMEMORY;
  if (V_VT(&pair->value) != VT_EMPTY) VariantClear(&pair->value);  // a new pair has nothing to clear
  pair->text = text;
  pair->isText = true;
  return S_OK;
}

HRESULT DataSourcePropertiesContainerBase::FinalConstruct() {
  // The container keeps the reference from creation and gives it back in FinalRelease.
  properties_ = ParentChildImpl<DataSourceProperties, DataSourcePropertiesContainerBase>::Create(this);
  return S_OK;
}

void DataSourcePropertiesContainerBase::FinalRelease() {
  DataSourceProperties* properties = properties_;
  // The member is cleared before the release, so anything that runs during it no longer finds the
  // object here.
  properties_ = nullptr;
  if (properties) static_cast<ParentChildDef<DataSourcePropertiesContainerBase>*>(properties)->InternalRelease();
}

DataSourceProperty::DataSourceProperty(DataSourceProperties* parent) : ParentChildDef<DataSourceProperties>(parent) {
  VariantInit(&value_);
}

DataSourceProperty::~DataSourceProperty() {
  VariantClear(&value_);
  SysFreeString(name_);
}

// The copy is made before the lock and before the old name is freed, so a lack of memory leaves
// the old name in place.
HRESULT DataSourceProperty::SetName(const OLECHAR* name) {
  BSTR copy = nullptr;
  if (name) {
    copy = SysAllocString(name);
    if (copy == nullptr) return E_OUTOFMEMORY;
  }
  ObjectLock lock(this);
  SysFreeString(name_);
  name_ = copy;
  return S_OK;
}

HRESULT DataSourceProperty::SetValue(const VARIANT& value) {
  ObjectLock lock(this);
  HRESULT hr = VariantCopy(&value_, &value);
  // The failure is kept as the value itself: a later get_Value yields VT_ERROR with this HRESULT
  // instead of the old content.
  if (FAILED(hr)) {
    VariantClear(&value_);
    V_VT(&value_) = VT_ERROR;
    V_ERROR(&value_) = hr;
  }
  return hr;
}

// A missing name on either side compares as the empty one, which matches FindOrInsert turning a
// null name into empty text.
int DataSourceProperty::CompareName(const OLECHAR* name) const {
  return platform::CompareIgnoreCase(std::u16string_view(name_ ? name_ : u""), std::u16string_view(name ? name : u""));
}

STDMETHODIMP DataSourceProperty::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, IID_IProperty) ? S_OK : S_FALSE;
}

STDMETHODIMP DataSourceProperty::get_Name(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  ObjectLock lock(this);
  if (name_ == nullptr) return S_OK;
  *pVal = SysAllocStringLen(name_, SysStringLen(name_));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP DataSourceProperty::get_Value(VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  ObjectLock lock(this);
  VariantCopy(pVal, &value_);
  return S_OK;
}

STDMETHODIMP DataSourceProperty::put_Value(VARIANT newVal) {
  SetValue(newVal);
  return S_OK;
}

STDMETHODIMP DataSourceProperty::get_Index(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return S_OK;
}

STDMETHODIMP DataSourceProperty::Delete() { return S_OK; }

bool DataSourceProperties::InsertAt(int position, DataSourceProperty* property) {
  CriticalSectionGuard guard(collectionLock_);
  // The collection holds one reference for each item; it is taken before the insertion and given
  // back if the insertion fails.
  ItemAddRef(property);
  if (!items_.InsertAt(position, property)) {
    ItemRelease(property);
    return false;
  }
  return true;
}

int DataSourceProperties::CompareItemToKey(DataSourceProperty* item, const VARIANT& key) {
  // A key of another type never equals an item, so such a lookup finds nothing.
  if (V_VT(&key) != VT_BSTR) return -1;
  return item->CompareName(V_BSTR(&key));
}

// Returns the property of that name, creating it if needed. The pointer carries no reference of
// its own, so a caller must hold collectionLock_ for as long as it uses it, as SetProperty and
// AddProperty do.
HRESULT DataSourceProperties::FindOrInsert(const OLECHAR* name, DataSourceProperty** property) {
  *property = nullptr;
  // The key only lends the caller's text to the lookup (never freed).
  VARIANT key;
  V_VT(&key) = VT_BSTR;
  V_BSTR(&key) = const_cast<OLECHAR*>(name ? name : u"");
  // Lookup and insertion share one lock, so two threads cannot both miss a name and insert it
  // twice. Callers already hold this lock, so it must allow re-entry by the same thread.
  CriticalSectionGuard guard(collectionLock_);
  bool found = false;
  // On a miss the position is where the new item has to go, and InsertAt uses it unchanged; no
  // other change to the collection may come between.
  const int position = FindIndex(key, &found, true);
  HRESULT hr = S_OK;
  if (found) {
    *property = items_.GetAt(position);
  } else if (position < 0) {
    hr = E_UNEXPECTED;
  } else {
    auto* created = ParentChildImpl<DataSourceProperty, DataSourceProperties>::Create(this);
    if (created == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      hr = created->SetName(V_BSTR(&key));
      if (SUCCEEDED(hr) && !InsertAt(position, created)) hr = E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) *property = created;
      created->InternalRelease();  // the collection's reference keeps it
    }
  }
  return hr;
}

HRESULT DataSourceProperties::SetProperty(const OLECHAR* name, const VARIANT& value) {
  CriticalSectionGuard guard(collectionLock_);
  DataSourceProperty* property = nullptr;
  HRESULT hr = FindOrInsert(name, &property);
  if (FAILED(hr)) return hr;
  return property->SetValue(value);
}

STDMETHODIMP DataSourceProperties::get_Names(SAFEARRAY** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  const int count = items_.GetSize();
  // An empty collection succeeds with a null array.
  if (count == 0) return S_OK;
  SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count));
  if (names == nullptr) return E_OUTOFMEMORY;
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    HRESULT hr = items_.GetAt(static_cast<int>(i))->get_Name(&name);
    // SafeArrayPutElement stores its own copy of the BSTR, so the local one is freed on success
    // and on failure alike.
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(names, &i, name);
    SysFreeString(name);
    if (FAILED(hr)) {
      SafeArrayDestroy(names);
      return hr;
    }
  }
  *pVal = names;
  return S_OK;
}

// A name that already exists yields the existing property with its value untouched.
STDMETHODIMP DataSourceProperties::AddProperty(BSTR Name, IProperty** Result) {
  if (Result) *Result = nullptr;
  DataSourceProperty* property = nullptr;
  CriticalSectionGuard guard(collectionLock_);
  HRESULT hr = FindOrInsert(Name, &property);
  if (FAILED(hr)) return hr;
  // QueryInterface takes the caller's reference while the lock is still held, so the property
  // cannot leave the collection first.
  return static_cast<IProperty*>(property)->QueryInterface(IID_IProperty, reinterpret_cast<void**>(Result));
}

}  // namespace sorv::model
