// SZRFBaseRecording: storages, mainframes, timebases, values and events.
#include "szrfloader/szrf_base_recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "ErrorCodes.h"
#include "model/recording_model.h"
#include "model/stream_bytes.h"
#include "model/xml_helpers.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/strings.h"
#include "platform/utf.h"
#include "runtime/critical_section_guard.h"
#include "runtime/diagnostics.h"
#include "runtime/language_support.h"
#include "szrfloader/szrf_records.h"
#include "szrfloader/szrf_zss.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using runtime::CriticalSectionGuard;

namespace {

// The largest display layout text read, in bytes.
constexpr LONGLONG kMaxLayoutBytes = LONGLONG{16} << 20;
// What a text names when a mainframe, recorder or channel cannot be found.
constexpr char16_t kUnknownName[] = u"(unknown)";

// Only a null string takes the fallback; a string that is present but empty stays empty. The view
// borrows from text, so the Bstr must outlive every use of it.
std::u16string_view ViewOr(const Bstr& text, std::u16string_view fallback) {
  return text.m_str ? text.View() : fallback;
}

// The sample texts of AddSampleEventMarks.
constexpr char16_t kSampleMainframe[] = u"Mainframe 1";
constexpr char16_t kSampleChannel[] = u"Ch A1";
constexpr char16_t kSampleRecorder[] = u"Recorder A";
constexpr char16_t kSampleMaster[] = u"01-23-45-67-89-AB";

}  // namespace

// ---- Free functions -----------------------------------------------------------

ChannelReference DecodeChannelReference(uint32_t value, LONG recorderChannels) {
  // The upper 16 bits hold the recorder and the lower 16 the channel, in one of two forms.
  ChannelReference reference;
  reference.recorder = static_cast<LONG>(value >> 16);
  const uint32_t low = value & 0xFFFF;
  // A plain channel number can reach 256 or the recorder's channel count, whichever is larger.
  // Only a low half above that is taken as a packed pair of bytes.
  const uint32_t threshold = static_cast<uint32_t>(std::max<LONG>(256, recorderChannels));
  // With no channel count, low 0x0102 (258) is above 256 and unpacks to 2 + 1 * 65536 = 65538. For
  // a recorder of 300 channels the same value stays channel 258, so the count given decides the
  // result.
  if (low > threshold)
    reference.channel = LONGLONG{low & 0xFF} + LONGLONG{low >> 8} * 65536;
  else
    reference.channel = low;
  return reference;
}

// Gives the part between the first two dots: "A.B.C" becomes "B". Text with fewer than two dots,
// or with a leading dot, comes back whole. "A..C" gives an empty string, which ParseDataValue
// passes on as no group.
std::u16string ShortenGroupName(std::u16string_view fullVariable) {
  const size_t first = fullVariable.find(u'.');
  if (first == std::u16string_view::npos || first == 0) return std::u16string(fullVariable);
  const size_t second = fullVariable.find(u'.', first + 1);
  if (second == std::u16string_view::npos) return std::u16string(fullVariable);
  return std::u16string(fullVariable.substr(first + 1, second - first - 1));
}

// Several clock values share one resource text, and a value outside 0 to 16, negative ones
// included, takes 1612, so there is an id for whatever number an event carries.
UINT ClockNameResource(LONG value) {
  switch (value) {
    case 0: return 1604;
    case 1: case 4: case 5: case 6: case 7: return 1603;
    case 2: return 1602;
    case 3: return 1605;
    case 8: return 1606;
    case 9: case 10: return 1619;
    case 11: return 1627;
    case 12: return 1608;
    case 13: case 14: return 1628;
    case 15: case 16: return 1629;
    default: return 1612;
  }
}

// The inserts fill the placeholders by position, so their order must suit each resource text. They
// are views and must live until the call returns. If the text cannot be formatted, the raw format
// is returned instead of nothing.
std::u16string FormatResource(UINT id, std::initializer_list<std::u16string_view> inserts) {
  const std::u16string format = runtime::LoadResourceText(id);
  std::vector<platform::FormatArg> args(inserts.begin(), inserts.end());
  std::u16string text;
  if (platform::FormatChecked(format, std::span<const platform::FormatArg>(args.data(), args.size()), &text))
    return text;
  return format;
}

// ---- SZRFMainframeBase ------------------------------------------------------------

HRESULT SZRFMainframeBase::GetName(BSTR* name) const {
  if (name == nullptr) return E_POINTER;
  *name = name_.Copy();
  return S_OK;
}

// A mainframe keeps no offset of its own here: it takes that of the first recorder, in collection
// order, whose mainframe number equals index_. Without an owner, a collection or such a recorder
// the answer is 0.0.
double SZRFMainframeBase::GetTimeOffset() {
  if (owner_ == nullptr) return 0.0;
  ComPtr<IDataRecorders> built;
  owner_->get_Recorders(&built);
  // The loop works on this bare pointer while built still holds its reference, which is dropped
  // only on return.
  model::DataRecordersBase* recorders = owner_->GetRecorderCollection();
  if (recorders == nullptr) return 0.0;
  // Recorders are numbered from 1, so the count itself is a valid index. An empty slot is passed
  // over.
  for (long i = 1; i <= recorders->GetCount(); ++i)
    if (model::DataRecorderBase* recorder = recorders->GetRecorder(i))
      if (recorder->GetMainframe() == index_) return recorder->GetTimeOffset();
  return 0.0;
}

// ---- Construction -------------------------------------------------------------------

SZRFBaseRecording::SZRFBaseRecording() {
  // storageLock_ covers the storage pointers with the read-only and changed flags; dataLock_
  // covers the mainframe and timebase lists. The methods here hold one or the other, not both, and
  // that leaves no lock order to keep.
  InitializeCriticalSection(&storageLock_);
  InitializeCriticalSection(&dataLock_);
}

// The locks must go last, because releasing the storages enters storageLock_ and clearing the
// lists enters dataLock_.
SZRFBaseRecording::~SZRFBaseRecording() {
  ReleaseStorages();
  {
    CriticalSectionGuard guard(dataLock_);
    mainframes_.clear();
    timebases_.clear();
  }
  DeleteCriticalSection(&dataLock_);
  DeleteCriticalSection(&storageLock_);
}

// ---- Storages ---------------------------------------------------------------------------

ComPtr<IZSSStorage> SZRFBaseRecording::RootStorage() {
  // The returned pointer is a counted copy made under the lock, so the caller can go on using the
  // storage after another thread has replaced or released the member.
  CriticalSectionGuard guard(storageLock_);
  return rootStorage_;
}

bool SZRFBaseRecording::IsReadOnly() const {
  CriticalSectionGuard guard(storageLock_);
  return readOnly_;
}

void SZRFBaseRecording::DeleteRecordingFile() {
  Bstr path;
  get_Filename(&path);
  if (path.m_str == nullptr) return;
  // The storage library does the deletion when its file service can be created. The plain file
  // delete below stands in only when that service is not available, not when DeleteStorage itself
  // fails.
  ATL::ComPtr<IZSSFiles> files;
  if (SUCCEEDED(CreateZSSFiles(&files))) {
    files->DeleteStorage(path);
    return;
  }
  if (!DeleteFileW(path)) {
    SORV_ASSERT_MESSAGE(runtime::kAssertInput, "Delete recording file failed. File: %s, HRESULT=0x%x",
                        path.ToUtf8().c_str(), static_cast<unsigned>(HRESULT_FROM_WIN32(GetLastError())));
  }
}

// One body serves two opposite questions. With canSave false the answer is the read-only flag;
// with canSave true it is the flag inverted, so a read-only recording answers VARIANT_FALSE.
HRESULT SZRFBaseRecording::AnswerReadOnly(VARIANT_BOOL* pVal, bool canSave) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = IsReadOnly() != canSave ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Either output may be null when the caller does not want it. A storage that is not held leaves
// its output null and the result is still S_OK, so callers must test the pointers. A pointer
// handed out carries a reference the caller releases.
HRESULT SZRFBaseRecording::AnswerStorages(IUnknown** root, IUnknown** system) {
  if (root) *root = nullptr;
  if (system) *system = nullptr;
  if (root)
    if (ATL::ComPtr<IZSSStorage> held = RootStorage())
      held->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(root));
  if (system)
    if (ATL::ComPtr<IZSSStorage> held = HeldSystemStorage())
      held->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(system));
  return S_OK;
}

zssFlags SZRFBaseRecording::StorageOpenFlags() const {
  return IsReadOnly() ? zssFlags_OpenStorageReadOnly : zssFlags_OpenStorage;
}

bool SZRFBaseRecording::HasChanges() const {
  CriticalSectionGuard guard(storageLock_);
  return changed_;
}

// ReleaseRecording reads this flag to decide whether voice and video data need flushing, so a
// change made without this call can miss that flush.
void SZRFBaseRecording::MarkChanged() {
  CriticalSectionGuard guard(storageLock_);
  changed_ = true;
}

void SZRFBaseRecording::SetRootStorage(IZSSStorage* root, bool readOnly) {
  CriticalSectionGuard guard(storageLock_);
  rootStorage_ = root;
  readOnly_ = readOnly;
}

ComPtr<IZSSStorage> SZRFBaseRecording::HeldSystemStorage() {
  CriticalSectionGuard guard(storageLock_);
  return systemStorage_;
}

void SZRFBaseRecording::SetSystemStorage(IZSSStorage* storage) {
  CriticalSectionGuard guard(storageLock_);
  systemStorage_ = storage;
}

// Can be called again without harm: the first call leaves the three members null, and a second one
// finds nothing to release.
void SZRFBaseRecording::ReleaseStorages() {
  ComPtr<IZSSStorage> root, system, voiceVideo;
  {
    CriticalSectionGuard guard(storageLock_);
    // Detach and Attach move the reference without changing its count, so no release can run while
    // the lock is held.
    root.Attach(rootStorage_.Detach());
    system.Attach(systemStorage_.Detach());
    voiceVideo.Attach(voiceVideoStorage_.Detach());
  }
  // The storages go outside the lock: the last release closes the container.
  voiceVideo = nullptr;
  // The root is let go last, after the storages that were held next to it.
  system = nullptr;
  root = nullptr;
}

void SZRFBaseRecording::ReleaseRecording() {
  // Only a writable recording with changes is flushed, and that happens before the collections are
  // let go.
  if (!IsReadOnly() && HasChanges()) FlushVoiceVideo();
  ReleaseCollections();
}

// ---- Mainframes and timebases ----------------------------------------------------------

SZRFMainframeBase* SZRFBaseRecording::AddMainframe(std::unique_ptr<SZRFMainframeBase> mainframe) {
  // The list takes ownership and the caller gets a borrowed pointer. It stays valid when the
  // vector grows, since only the owning pointers move, and it ends when the destructor clears the
  // list.
  CriticalSectionGuard guard(dataLock_);
  mainframes_.push_back(std::move(mainframe));
  return mainframes_.back().get();
}

Bstr SZRFBaseRecording::MainframeName(LONG m) {
  CriticalSectionGuard guard(dataLock_);
  // The search runs from the back, so when two mainframes share an index the one added last gives
  // the name. No match gives a null string, which EventText shows as kUnknownName.
  for (auto it = mainframes_.rbegin(); it != mainframes_.rend(); ++it)
    if ((*it)->GetIndex() == m) return (*it)->Name();
  return Bstr();
}

// Both the mainframe number and the exact, case-sensitive name must match. The pointer is still
// owned by the list and is used after the lock has been left, so it must not outlive the
// recording.
SZRFTimebase* SZRFBaseRecording::FindTimebase(LONG mainframe, std::u16string_view name) {
  CriticalSectionGuard guard(dataLock_);
  for (const auto& timebase : timebases_)
    if (timebase->mainframe == mainframe && timebase->name == name) return timebase.get();
  return nullptr;
}

// Duplicates are not checked for. A second timebase with the same mainframe and name is stored,
// but FindTimebase goes on returning the earlier one.
SZRFTimebase* SZRFBaseRecording::AddTimebase(std::unique_ptr<SZRFTimebase> timebase) {
  CriticalSectionGuard guard(dataLock_);
  timebases_.push_back(std::move(timebase));
  return timebases_.back().get();
}

// ---- Mainframe time data ----------------------------------------------------------------

Bstr SZRFBaseRecording::ReadNetworkName(IXMLDOMNode* mainframe) { return ChildText(mainframe, u"NetworkName"); }

// Year and day are written only when a value is found, so the caller must set them beforehand;
// seconds starts out as the unset value. Unless ownValues is set, a mainframe with a nonzero Role
// takes the time from GetUTCTime instead of its own children.
void SZRFBaseRecording::ReadMainframeUTCTime(IXMLDOMNode* element, SHORT* year, SHORT* day, double* seconds,
                                             bool ownValues) {
  // The four children in one walk, each read as alone.
  enum { kRole, kYear, kDay, kTime };
  // The enum values above are positions in this table, so both lists must keep the same order.
  static constexpr XmlField kFields[] = {{u"Role", XmlFieldKind::kInteger},
                                         {u"UTCYear", XmlFieldKind::kInteger},
                                         {u"UTCDay", XmlFieldKind::kInteger},
                                         {u"UTCTime", XmlFieldKind::kDouble}};
  static const model::XmlFieldTable kTable(kFields, kSzrfNumbers);
  const ChildFields fields(element, kTable);
  *seconds = model::UnsetDouble();
  if (!ownValues) {
    // A missing Role counts as 0, which means the mainframe's own time is read.
    int role = 0;
    fields.Int(kRole, &role);
    if (role != 0) {
      LONG y = 0, d = 0;
      double s = model::UnsetDouble();
      GetUTCTime(&y, &d, &s);
      *year = static_cast<SHORT>(y);
      *day = static_cast<SHORT>(d);
      *seconds = s;
      return;
    }
  }
  int value = 0;
  // Reading stops at the first missing child. With a UTCYear but no UTCDay, the year is set, the
  // day keeps what the caller put there and seconds stays unset. The clamp turns a year of 40000
  // into 32767, where a bare cast would wrap it to -25536.
  if (!fields.Int(kYear, &value)) return;
  *year = static_cast<SHORT>(std::clamp(value, -32768, 32767));
  if (!fields.Int(kDay, &value)) return;
  *day = static_cast<SHORT>(std::clamp(value, -32768, 32767));
  fields.Real(kTime, seconds);
}

void SZRFBaseRecording::ReadMainframeNode(IXMLDOMNode* element, SHORT* year, SHORT* day, double* seconds) {
  *year = 0;
  *day = 0;
  *seconds = 0.0;
  // Without a Mainframe element all three results stay 0. With one that lacks a time, seconds
  // becomes the unset value, so the two cases can be told apart. Passing true makes the node's own
  // time count whatever its Role.
  if (ComPtr<IXMLDOMNode> mainframe = SelectNode(element, u".//Mainframe"))
    ReadMainframeUTCTime(mainframe, year, day, seconds, true);
}

void SZRFBaseRecording::ReadSlaveDelay(IXMLDOMNode* mainframe, double* slaveDelay, int* correction) {
  *slaveDelay = 0;
  *correction = 0;
  enum { kRole, kDelay, kCorrection };
  static constexpr XmlField kFields[] = {{u"Role", XmlFieldKind::kInteger},
                                         {u"SlaveDelay", XmlFieldKind::kDouble},
                                         {u"CorrectionToMaster", XmlFieldKind::kInteger}};
  static const model::XmlFieldTable kTable(kFields, kSzrfNumbers);
  const ChildFields fields(mainframe, kTable);
  int role = 0;
  // Only role 2, the one AllRolesAreSlave also looks for, has a delay. Any other role, or none,
  // leaves both results at 0 even if the delay children are present.
  if (!fields.Int(kRole, &role) || role != 2) return;
  fields.Real(kDelay, slaveDelay);
  fields.Int(kCorrection, correction);
}

// An element without a Role gives false, not an empty truth, and one unreadable Role is enough to
// give false as well.
bool SZRFBaseRecording::AllRolesAreSlave(IXMLDOMNode* element) {
  const auto roles = SelectNodes(element, u".//Role");
  if (roles.empty()) return false;
  for (const auto& role : roles) {
    int value = 0;
    if (FAILED(model::GetNodeValueInt(role, &value)) || value != 2) return false;
  }
  return true;
}

// The return value tells whether the search was settled, not whether a group was found: group can
// be null with true. Callers have to look at both.
bool SZRFBaseRecording::FindRecorderElement(IXMLDOMDocument* document, const OLECHAR* serial,
                                            const OLECHAR* mainframe, const OLECHAR* physical, Bstr& group) {
  group = Bstr();
  const auto recorders = model::SelectEverywhere(document, {u"Recorder"})[0];
  // A document without a single Recorder also counts as settled, with no group.
  if (recorders.empty()) return true;
  const std::u16string_view serialText = serial ? serial : u"";
  const std::u16string_view mainframeText = mainframe ? mainframe : u"";
  const std::u16string_view physicalText = physical ? physical : u"";
  // The three children of each recorder in one walk, each read as ChildText.
  enum { kSerial, kMainframe, kPhysical };
  static constexpr XmlField kFields[] = {{u"SerialNumber", XmlFieldKind::kString},
                                         {u"MainframeNetworkName", XmlFieldKind::kString},
                                         {u"PhysicalName", XmlFieldKind::kString}};
  static const model::XmlFieldTable kTable(kFields, kSzrfNumbers);
  // A missing child never matches; an empty one matches any name.
  auto matches = [](const ChildFields& fields, size_t i, std::u16string_view wanted) {
    Bstr converted;
    const std::optional<std::u16string_view> text = fields.StringView(i, converted);
    return text && (text->empty() || *text == wanted);
  };
  for (const auto& element : recorders) {
    const ChildFields fields(element, kTable);
    Bstr converted;
    // The serial number must be present and equal. A missing SerialNumber is unequal even to an
    // empty wanted serial, because an empty optional differs from any text.
    if (fields.StringView(kSerial, converted) != serialText) continue;
    if (!mainframeText.empty() && !matches(fields, kMainframe, mainframeText)) continue;
    if (!physicalText.empty() && !matches(fields, kPhysical, physicalText)) continue;
    const Bstr name = ChildText(ParentElement(element), u"GroupName");
    if (name.m_str && std::count(name.View().begin(), name.View().end(), u'.') != 3) group = name;
    return true;
  }
  // When the names ruled out each recorder, a second pass goes by serial number alone. Both names
  // are null in that pass, so this condition is then false and the recursion ends after one step.
  if (!mainframeText.empty() || !physicalText.empty())
    return FindRecorderElement(document, serial, nullptr, nullptr, group);
  return false;
}

// ---- Values ----------------------------------------------------------------------------

HRESULT SZRFBaseRecording::LoadXmlFromStorage(const OLECHAR* name, IXMLDOMDocument** document) {
  *document = nullptr;
  ComPtr<IZSSStorage> system;
  GetSystemStorage(&system);
  // No system storage is not an error: the result is S_OK with a null document. Callers must
  // therefore test the document and not the result alone.
  if (!system) return S_OK;
  ComPtr<IZSSStorage> storage;
  {
    KeepErrorInfo quiet;  // reported below as the recording's own
    if (FAILED(system->OpenStorage(Bstr(name), zssFlags_OpenStorageReadOnly, &storage))) storage = nullptr;
  }
  if (!storage) return ReportError(StorageError_NotFound, name);
  // The stream is named after its storage, so "InfoData" is read from "InfoData.data" inside it.
  std::u16string stream(name);
  stream += u".data";
  model::LoadXmlFromStorageStream(storage, stream.c_str(), document);
  return S_OK;
}

void SZRFBaseRecording::BuildValues() {
  ComPtr<IXMLDOMDocument> document;
  // The result is not needed here: a null document simply leaves the recording without values.
  LoadXmlFromStorage(u"InfoData", &document);
  if (document) ParseDataValues(document);
}

void SZRFBaseRecording::ParseDataValues(IXMLDOMDocument* document) {
  ComPtr<IXMLDOMNode> root = DocumentElement(document);
  for (const auto& element : SelectNodes(root, u".//data")) ParseDataValue(element);
}

// An element without a Variable or a DataType adds nothing. The first letter of DataType, in
// either case, chooses between number and string, and the rest of the word is ignored.
void SZRFBaseRecording::ParseDataValue(IXMLDOMNode* element) {
  const Bstr name = ChildText(element, u"Variable");
  if (name.IsEmpty()) return;
  const Bstr units = ChildText(element, u"Units");
  const Bstr type = ChildText(element, u"DataType");
  const std::u16string group = ShortenGroupName(ChildText(element, u"FullVariable").View());
  const Bstr valueText = ChildText(element, u"ValueString");
  // AddNumberValue and AddStringValue get null, not an empty string, when there is no group.
  const OLECHAR* groupName = group.empty() ? nullptr : group.c_str();
  if (type.IsEmpty()) return;
  switch (type.View()[0]) {
    case u'N':
    case u'n': {
      std::u16string text(valueText.View());
      // The stored number may use a decimal comma, which the parser is not given: "3,5" is parsed
      // as "3.5".
      std::replace(text.begin(), text.end(), u',', u'.');
      AddNumberValue(name, model::ParseDoubleOrNaN(text.c_str()), units, groupName);
      break;
    }
    case u'S':
    case u's': {
      std::u16string text;
      // XML parsers hand over line ends as a single line feed, so a carriage return is put before
      // each: "a", line feed, "b" grows from three characters to four.
      for (char16_t c : valueText.View()) {
        if (c == u'\n') text += u'\r';
        text += c;
      }
      AddStringValue(name, text.c_str(), groupName);
      break;
    }
    default: {
      // An unknown type is reported and skipped, and the remaining elements are still read.
      const std::string narrow = platform::ToUtf8(type.View());
      SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unknown value type: %s", narrow.c_str());
      break;
    }
  }
}

// ---- Events ------------------------------------------------------------------------------

std::u16string SZRFBaseRecording::ChannelName(LONG m, uint32_t reference) {
  // The reference is decoded twice because the channel half depends on a count that only the
  // recorder knows. The recorder half does not, so a first pass with count 0 is enough to find it.
  // For 0x00020102 that pass gives recorder 2, channel 65538; if the recorder has 300 channels,
  // the second gives channel 258.
  ChannelReference decoded = DecodeChannelReference(reference, 0);
  LONG channels = 0;
  if (model::DataRecorderBase* recorder = FindRecorder(m, decoded.recorder)) {
    if (model::DataChannelsBase* list = recorder->GetChannels()) channels = list->GetCount();
    // FindRecorder hands over a reference that is ours to drop. The channel count has been copied
    // by now, and the list is not touched afterwards.
    recorder->Release();
    decoded = DecodeChannelReference(reference, channels);
  }
  Bstr name;
  GetChannelName(m, decoded.recorder, decoded.channel, &name);
  return std::u16string(ViewOr(name, kUnknownName));
}

// Turns an event kind and its value into a mark type and a text. It returns false, with both
// outputs untouched, when the kind is unknown or the value's type does not fit it.
bool SZRFBaseRecording::EventText(LONG m, LONG kind, const VARIANT& value, EventMarkType* type,
                                  std::u16string* text) {
  const bool isInt = value.vt == VT_I4;
  const bool isText = value.vt == VT_BSTR;
  // The 0 for a value that is not an integer is never shown, because the branches that use number
  // check isInt first.
  const LONG number = isInt ? value.lVal : 0;
  const std::u16string_view master = isText && value.bstrVal ? std::u16string_view(value.bstrVal) : u"";
  // This string must stay in scope for the whole method, since mainframeName only borrows from it.
  const Bstr mainframe = MainframeName(m);
  const std::u16string_view mainframeName = ViewOr(mainframe, kUnknownName);
  // The string made by ChannelName is a temporary that the insert only views. It lives to the end
  // of this full expression, so the call must stay in one statement.
  auto channelText = [&](UINT id) { *text = FormatResource(id, {ChannelName(m, static_cast<uint32_t>(number))}); };
  if (kind == 100 || kind == 101) {
    if (!isInt) return false;
    // The two texts take their inserts in opposite order: mainframe then clock for a loss, clock
    // then mainframe for a recovery.
    const std::u16string clock = runtime::LoadResourceText(ClockNameResource(number));
    *type = kind == 100 ? EventMark_SyncLost : EventMark_SyncRecovered;
    *text = kind == 100 ? FormatResource(kTextSyncLost, {mainframeName, clock})
                        : FormatResource(kTextSyncRecovered, {clock, mainframeName});
    return true;
  }
  // The three kinds map in order to mark types 5, 6 and 7, so they depend on those enum values
  // staying consecutive.
  if (kind >= 102 && kind <= 104) {
    if (!isInt) return false;
    *type = static_cast<EventMarkType>(5 + (kind - 102));
    channelText(kTextChannel);
    return true;
  }
  if (kind == 105) {
    if (!isInt) return false;
    Bstr recorder;
    GetRecorderName(m, number, &recorder);
    *type = EventMark_RecordingSuspended;
    *text = FormatResource(kTextSuspended, {ViewOr(recorder, kUnknownName)});
    return true;
  }
  // This kind needs no value, so its type is not checked.
  if (kind == 106) {
    *type = EventMark_RecordingPaused;
    *text = FormatResource(kTextPaused, {});
    return true;
  }
  // One row covers a closed range of kinds whose mark types run on in step from firstType and
  // share one text.
  struct ChannelKinds {
    LONG first, last;
    int firstType;
    UINT text;
  };
  static constexpr ChannelKinds kChannelKinds[] = {
      {111, 112, 11, 1617}, {120, 127, 13, 1618}, {130, 130, 21, 1618}, {132, 136, 22, 1620}, {142, 145, 29, 1623}};
  for (const ChannelKinds& range : kChannelKinds) {
    // Kind 134 falls in the row from 132 to 136 and becomes type 22 + 2 = 24 with text 1620. The
    // rows do not overlap, so their order does not matter; a new row must also keep clear of the
    // kinds handled by the switch below.
    if (kind < range.first || kind > range.last) continue;
    if (!isInt) return false;
    *type = static_cast<EventMarkType>(range.firstType + (kind - range.first));
    channelText(range.text);
    return true;
  }
  switch (kind) {
    case 140:
    case 141:
      if (!isText) return false;
      *type = kind == 140 ? EventMark_PTPSyncMasterInfo : EventMark_PTPSyncMasterChanged;
      *text = FormatResource(kind == 140 ? 1621 : 1622, {mainframeName, master});
      return true;
    // Here the master's text comes before the mainframe, the reverse of kinds 140 and 141.
    case 146:
    case 149:
    case 150:
      if (!isText) return false;
      *type = kind == 146 ? EventMark_PTPSyncNoAccurateMaster
              : kind == 149 ? EventMark_PTPSyncNoXPT7000
                            : EventMark_PTPSyncNoVKL200;
      *text = FormatResource(kind == 146 ? 1624 : kind == 149 ? 1630 : 1631, {master, mainframeName});
      return true;
    case 147:
    case 148:
      *type = kind == 147 ? EventMark_GPS_SATELLITES_LOST : EventMark_GPS_SATELLITES_RESTORED;
      *text = FormatResource(kind == 147 ? 1625 : 1626, {mainframeName});
      return true;
    default:
      return false;
  }
}

namespace {

// A bookmark's text: the value as text; an array's elements as text, joined
// by "; " (so a one-element array reads as its element, the form a saved
// record gives back). False when a value has no text.
bool BookmarkText(const VARIANT& value, std::u16string* text) {
  std::vector<ATL::Variant> elements;
  const HRESULT split = ArrayElements(value, &elements);
  if (FAILED(split)) return false;
  // S_FALSE means the value is not an array, so it becomes the only element and the loop below
  // serves both cases.
  if (split == S_FALSE) elements.emplace_back(value);
  text->clear();
  for (size_t i = 0; i < elements.size(); ++i) {
    ATL::Variant part;
    // The flag makes number and date texts ignore the user's own format settings. One element that
    // cannot become text fails the whole bookmark.
    if (FAILED(VariantChangeType(&part, &elements[i], VARIANT_NOUSEROVERRIDE, VT_BSTR))) return false;
    if (i > 0) text->append(u"; ");
    // The stored length is used so that text after an embedded zero is kept. An empty element
    // still gets its separator: "a", "" and "b" give "a; ; b".
    if (part.bstrVal) text->append(part.bstrVal, SysStringLen(part.bstrVal));
  }
  return true;
}

}  // namespace

// The mark is added first, so anyone told of the change can already find it. The notice covers the
// single point rangeTime, which may differ from the mark's own time, and is sent even when the
// value gave no mark.
void SZRFBaseRecording::AddRecordingEvent(LONG m, double time, double rangeTime, LONG kind, const VARIANT& value) {
  AddRecordingEventMark(m, time, kind, value);
  NotifyRangeChanged(rangeTime, rangeTime);
}

void SZRFBaseRecording::AddRecordingEventMark(LONG m, double time, LONG kind, const VARIANT& value) {
  // Kind 1 is a bookmark with free text; other kinds go through EventText. A value that yields no
  // text is dropped without a report.
  if (kind == 1) {
    std::u16string text;
    if (BookmarkText(value, &text)) AddBookMark(time, text.c_str());
  } else {
    EventMarkType type{};
    std::u16string text;
    if (EventText(m, kind, value, &type, &text)) AddEventMark(time, type, text.c_str());
  }
}

// Adds examples of the mark kinds with fixed sample names, using the same resource texts and
// insert orders as EventText. A change to either has to be made in both.
void SZRFBaseRecording::AddSampleEventMarks() {
  AddBookMark(1, u"Bookmark");
  model::DataVoiceMarkBase* voice = nullptr;
  CreateVoiceMark(2, &voice);
  // The created mark comes with a reference for the caller. Nothing more is done with it here, so
  // it is dropped at once.
  if (voice) model::InternalReleaseOf(voice);
  model::DataVideoMarkBase* video = nullptr;
  CreateVideoMark(3, &video);
  if (video) model::InternalReleaseOf(video);
  static constexpr UINT kClocks[] = {1604, 1603, 1602, 1605, 1603, 1606, 1619, 1612};
  // The eight clocks fill times 4 to 11 with losses and 12 to 19 with recoveries, which is why the
  // fixed times below start at 20. Adding a clock would make them collide.
  double t = 4;
  for (UINT clock : kClocks)
    AddEventMark(t++, EventMark_SyncLost,
                 FormatResource(kTextSyncLost, {kSampleMainframe, runtime::LoadResourceText(clock)}).c_str());
  for (UINT clock : kClocks)
    AddEventMark(t++, EventMark_SyncRecovered,
                 FormatResource(kTextSyncRecovered, {runtime::LoadResourceText(clock), kSampleMainframe}).c_str());
  const std::u16string channel = FormatResource(kTextChannel, {kSampleChannel});
  AddEventMark(20, EventMark_ChannelLinkLost, channel.c_str());
  AddEventMark(21, EventMark_ChannelLinkRecovered, channel.c_str());
  AddEventMark(22, EventMark_RecordingSuspended, FormatResource(kTextSuspended, {kSampleRecorder}).c_str());
  AddEventMark(22, EventMark_RecordingPaused, FormatResource(kTextPaused, {}).c_str());
  const std::u16string overload = FormatResource(1617, {kSampleChannel});
  AddEventMark(23, EventMark_ChannelOverload, overload.c_str());
  AddEventMark(24, EventMark_ChannelOverload_End, overload.c_str());
  const std::u16string input = FormatResource(1618, {kSampleChannel});
  // The time follows from the type: types 13 to 21 land on 25 to 33. The later loops use the same
  // sum, giving 34 to 38 and 41 to 44.
  for (int type = 13; type <= 21; ++type) AddEventMark(12 + type, static_cast<EventMarkType>(type), input.c_str());
  const std::u16string jump = FormatResource(1620, {kSampleChannel});
  for (int type = 22; type <= 26; ++type) AddEventMark(12 + type, static_cast<EventMarkType>(type), jump.c_str());
  AddEventMark(39, EventMark_PTPSyncMasterInfo, FormatResource(1621, {kSampleMainframe, kSampleMaster}).c_str());
  AddEventMark(40, EventMark_PTPSyncMasterChanged, FormatResource(1622, {kSampleMainframe, kSampleMaster}).c_str());
  const std::u16string angle = FormatResource(1623, {kSampleChannel});
  for (int type = 29; type <= 32; ++type) AddEventMark(12 + type, static_cast<EventMarkType>(type), angle.c_str());
  AddEventMark(45, EventMark_PTPSyncNoAccurateMaster, FormatResource(1624, {kSampleMaster, kSampleMainframe}).c_str());
  AddEventMark(46, EventMark_GPS_SATELLITES_LOST, FormatResource(1625, {kSampleMainframe}).c_str());
  AddEventMark(47, EventMark_GPS_SATELLITES_RESTORED, FormatResource(1626, {kSampleMainframe}).c_str());
  AddEventMark(48, EventMark_PTPSyncNoXPT7000, FormatResource(1630, {kSampleMaster, kSampleMainframe}).c_str());
  AddEventMark(49, EventMark_PTPSyncNoVKL200, FormatResource(1631, {kSampleMaster, kSampleMainframe}).c_str());
}

// ---- Display layout and mark collections --------------------------------------------------

HRESULT SZRFBaseRecording::GetPreferredDisplayLayoutText(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  // A recording without a layout is a normal case that ends in S_OK with a null text, so failed
  // opens must not leave error information behind.
  KeepErrorInfo quiet;
  ComPtr<IZSSStorage> system;
  GetSystemStorage(&system);
  ComPtr<IZSSStorage> storage;
  ComPtr<IZSSStream> stream;
  if (!system || FAILED(system->OpenStorage(Bstr(u"PreferredDisplayLayout"), zssFlags_OpenStorageReadOnly, &storage)) ||
      !storage ||
      FAILED(storage->OpenStream(Bstr(u"PreferredDisplayLayout.xml"), zssFlags_OpenStreamReadOnly, &stream)) ||
      !stream)
    return S_OK;
  const model::StreamBytes seam(stream);
  model::StreamFacts facts;
  if (FAILED(seam.ReadFacts(&facts)) || !facts.Consistent()) return S_OK;
  // The buffer is sized by what the stream says is readable, but at most 16,777,216 bytes; a
  // longer layout is cut there.
  std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(facts.Readable(), kMaxLayoutBytes)));
  int64_t got = 0;
  if (FAILED(seam.ReadAt(facts.discarded, data.data(), static_cast<int64_t>(data.size()), &got))) return S_OK;
  // Only the bytes actually read are converted, since got can be less than the buffer's size.
  const std::u16string result = model::TextFromUtf16Bytes(std::span(data.data(), static_cast<size_t>(got)));
  *text = SysAllocStringLen(result.data(), static_cast<UINT>(result.size()));
  // A null string is a failure only when there was text to copy; for an empty layout it is
  // accepted as S_OK.
  return *text || result.empty() ? S_OK : E_OUTOFMEMORY;
}

// Only voice and video marks have a collection here. Other mark types, and even a null Result,
// give S_OK, so a caller must test the pointer.
STDMETHODIMP SZRFBaseRecording::GetCollection(TimeMarkType MarkType, ITimeMarks** Result) {
  if (Result) *Result = nullptr;
  if (Result == nullptr) return S_OK;
  model::DataTimeMarksBase* marks = nullptr;
  if (MarkType == TimeMarkType_VoiceMark)
    marks = GetVoiceMarks();
  else if (MarkType == TimeMarkType_VideoMark)
    marks = GetVideoMarks();
  if (marks == nullptr) return S_OK;
  ComPtr<IUnknown> unknown;
  // Attach takes over the reference from ChainGetUnknown and drops it on return; the caller's own
  // comes from the QueryInterface below.
  unknown.Attach(marks->ChainGetUnknown());
  if (unknown) unknown->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(Result));
  return S_OK;
}

}  // namespace sorv::szrf
