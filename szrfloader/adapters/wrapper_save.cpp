// Saving a wrapped recording through the outside recording writer: its
// recorders, channels with every scaling, event bit tables and the raw
// 16-bit samples of the pieces the request asks for.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "model/storage_copy.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/adapters/wrapper_reader.h"
#include "szrfloader/adapters/wrapper_recording.h"

namespace sorv::adapters {

using ATL::Bstr;
using ATL::ComPtr;
using model::ReportProgress;
using szrf::FirstFailure;
using szrf::ReportSaveError;

namespace {

// Work units: per legacy channel, per sample (two bytes).
constexpr LONGLONG kUnitsPerChannel = 1024;
constexpr LONGLONG kUnitsPerSample = 2;
// The most frames asked of the legacy group at once.
constexpr int64_t kChunkFrames = 100000;
// The writer's sample format word: two bytes per sample, signed 16-bit.
constexpr LONG kInt16Format = 0x20001;
// These two values are the kind argument of the writer's GetChannelByName, for analog and event
// channels.
constexpr LONG kAnalogKind = 0;
constexpr LONG kEventKind = 1;

constexpr char16_t kNoObjectText[] =
    u"The outside recording writer answered without the mainframe, recorder, channel or item it was asked for.";
constexpr char16_t kWriterText[] = u"The outside recording writer refused a call of the save.";
constexpr char16_t kReadText[] = u"Reading the legacy recording's samples failed.";
constexpr char16_t kBadReadText[] = u"The legacy recording answered a sample read with data of the wrong shape.";

// A writer call's result noted as the save's failure when it failed.
void Check(FirstFailure* failure, HRESULT hr) {
  if (FAILED(hr)) failure->Note(hr, kWriterText);
}

// Notes a missing writer object as the save's failure. The thread's old error object is cleared
// first, so that its text cannot be mixed up with this one.
HRESULT NoObject(FirstFailure* failure) {
  SetErrorInfo(0, nullptr);
  return failure->Note(ReportSaveError(E_POINTER, kNoObjectText), kNoObjectText);
}

// Compares COM identity. Two interface pointers to one object may differ in value, and only the
// answers to a query for IUnknown are sure to be equal. Two nulls count as the same object, a null
// and a non-null do not.
bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  ComPtr<IUnknown> ia, ib;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
  return ia && ia.Get() == ib.Get();
}

// A rank-1 array (lower bound 0) of n elements of type vt in a VARIANT.
ATL::Variant Vector(VARTYPE vt, size_t n) {
  ATL::Variant v;
  v.parray = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n));
  // The type is set only when the array exists. After a failed allocation the VARIANT stays empty,
  // and the Put helpers below skip it.
  if (v.parray) v.vt = VT_ARRAY | vt;
  return v;
}

void PutText(ATL::Variant& v, LONG at, const std::u16string& text) {
  // SafeArrayPutElement stores its own copy of the string, so the temporary Bstr may free its text
  // at the end of the statement.
  if (v.parray) SafeArrayPutElement(v.parray, &at, Bstr(text.c_str()).m_str);
}

// Only for VT_I4 arrays: the element is copied from a 32-bit LONG.
void PutNumber(ATL::Variant& v, LONG at, LONG number) {
  if (v.parray) SafeArrayPutElement(v.parray, &at, &number);
}

std::u16string NameOf(model::DataChannelBase* channel) {
  Bstr name;
  channel->get_Name(&name);
  return name.m_str ? std::u16string(name.m_str) : std::u16string();
}

// An analog channel: its writer channel, texts, colours and every scaling.
HRESULT SaveAnalogChannel(IRecordingChannel* channel, IRWRecorder* writer, FirstFailure* failure) {
  const std::u16string name = NameOf(channel);
  const Bstr text(name.c_str());
  ComPtr<IRWChannelBase> target;
  Check(failure, writer->GetChannelByName(text, kAnalogKind, &target));
  if (!target) return NoObject(failure);
  Bstr unit;
  // Attach takes ownership of the string GetYUnit returned, so it is freed with unit.
  unit.Attach(channel->GetYUnit());
  // The empty Bstr made for a missing unit lives until the end of the full statement, so its
  // pointer stays valid during the call. The channel name is passed twice, as the first and the
  // last text.
  Check(failure, target->SetChannelInfo(text, unit.m_str ? unit.m_str : Bstr(u"").m_str, text));
  const ColourPair colours = channel->Colours();
  Check(failure, target->SetColors(static_cast<LONG>(colours.primary), static_cast<LONG>(colours.secondary)));
  LONG number = 0;
  // Read after GetChannelByName and once per channel; every AddScaling below gets it as its first
  // argument. Reading it earlier could give a different count.
  Check(failure, writer->GetChannelCount(&number));
  // Scalings are numbered from 0 and have no count here; the first null ends the list.
  for (int k = 0;; ++k) {
    const model::CDataVNorm* v = channel->GetVNorm(k);
    if (v == nullptr) break;
    ComPtr<IUnknown> scaling;
    Check(failure, target->AddScaling(number, v->Valid, v->StartTime, v->Y0, v->YStep, v->Y0Intern, v->YStepIntern,
                                      v->Y0User, v->YStepUser, v->DisplayFrom, v->DisplayTo, &scaling));
  }
  return S_OK;
}

}  // namespace

// ---- The recording ------------------------------------------------------------

STDMETHODIMP IRecordingRecording::Initialize(ISaveRecording* SaveRecording, ISaveRecordingCallback* Callback) {
  if (SaveRecording == nullptr) return S_OK;
  FirstFailure failure;
  ATL::ComGuard([&] { return SaveToWriter(SaveRecording, Callback, nullptr, &failure); });
  return S_OK;
}

// The writing pass. The writer fills a temporary file, which is handed to FinishWriterFile
// together with the verdict whether to keep it, so a failed or aborted save does not leave a
// partial file under the target name.
STDMETHODIMP IRecordingRecording::Save(ISaveRecording* SaveRecording, IUnknown*, ISaveRecordingCallback* Callback) {
  return ATL::ComGuard([&]() -> HRESULT {
    if (SaveRecording == nullptr) return ReportSaveError(E_INVALIDARG, u"No save request was given.");
    Bstr name;
    HRESULT hr = SaveRecording->get_Filename(&name);
    if (FAILED(hr)) return hr;
    if (name.IsEmpty()) return ReportSaveError(E_INVALIDARG, u"No target file name is set.");
    const std::u16string path(name.View());
    Bstr own;
    // The samples are still read from the source during the save, so writing over it would destroy
    // the input. The check is passed over when the recording has no file name of its own.
    if (SUCCEEDED(get_Filename(&own)) && !own.IsEmpty() && szrf::SameFile(path, std::u16string(own.View())))
      return ReportSaveError(E_INVALIDARG, u"The target file is the recording's own file, which is being read.");
    const std::u16string temporary = szrf::TemporarySaveName(path);
    ComPtr<IRWRecording> target;
    hr = szrf::CreateWriterFile(SaveRecording, temporary, &target);
    if (FAILED(hr)) return hr;
    FirstFailure failure;
    // SaveToWriter puts the failures it can live with into failure and goes on. Its return value
    // stands for one that stopped it, and is noted here too.
    failure.Note(SaveToWriter(SaveRecording, Callback, target.Get(), &failure), kWriterText);
    // The writer completes the file when its recording is let go.
    target = nullptr;
    // An abort discards the file without counting as a failure of its own.
    const bool keep = !failure.Failed() && !model::IsSaveAborted(SaveRecording);
    hr = szrf::FinishWriterFile(temporary, path, keep);
    // The result of finishing counts only for a file that was to be kept. A problem while clearing
    // away a discarded file is not reported.
    if (keep) failure.Note(hr, kWriterText);
    return failure.Restore();
  });
}

// Shared by both passes: a null target means counting only. The two utc values are the year and
// the day of the year, as Init set them.
HRESULT IRecordingRecording::SaveToWriter(ISaveRecording* request, ISaveRecordingCallback* callback,
                                          IRWRecording* target, FirstFailure* failure) {
  LONG utc[2] = {0, 0};
  double seconds = 0;
  GetUTCTime(&utc[0], &utc[1], &seconds);
  if (target) Check(failure, target->SetUTCTime(utc[0], utc[1], seconds));
  ComPtr<IDataRecorders> built;
  // A failure is noted but does not end the save here; whatever recorders exist are still visited.
  failure->Note(get_Recorders(&built), kReadText);
  // A build that stopped half way leaves the recorders it made.
  model::DataRecordersBase* recorders = GetRecorderCollection();
  if (recorders == nullptr) return S_OK;
  // An abort is looked for before each recorder, which ends the loop without a failure.
  for (long i = 1; i <= recorders->GetCount() && !model::IsSaveAborted(request); ++i) {
    auto* recorder = dynamic_cast<IRecordingRecorder*>(recorders->GetRecorder(i));
    if (recorder == nullptr) continue;
    const HRESULT hr = recorder->SaveToWriter(request, target, callback, utc, seconds, failure);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- A recorder ---------------------------------------------------------------

std::vector<ComPtr<legacy::IChannelInfo>> IRecordingRecorder::SavedChannelInfos() {
  // Called for its effect: building the channels fills channelInfos_. It comes before the lock is
  // taken.
  GetChannels();
  std::vector<ComPtr<legacy::IChannelInfo>> infos;
  ObjectLock lock(this);
  if (channelInfos_ == nullptr) return infos;
  auto* const elements = static_cast<IUnknown**>(channelInfos_->pvData);
  // Reads the array's pointers directly, under the lock. The list ends at the first null, so
  // elements a, b, null, c give a and b.
  for (ULONG i = 0; i < channelInfos_->rgsabound[0].cElements && elements[i] != nullptr; ++i) {
    ComPtr<legacy::IChannelInfo> info;
    elements[i]->QueryInterface(PLATFORM_UUIDOF(legacy::IChannelInfo), reinterpret_cast<void**>(&info));
    // Stops instead of skipping, so position i in the result is always element i of the array.
    // Callers number the writer's channels from these positions.
    if (!info) break;
    infos.push_back(info);
  }
  return infos;
}

// Sets up the writer's mainframe and recorder when there is a target, then runs the channels and
// the pieces. Without a target, writer stays null, and that null is what tells the steps below to
// count only.
HRESULT IRecordingRecorder::SaveToWriter(ISaveRecording* request, IRWRecording* target,
                                         ISaveRecordingCallback* callback, const LONG utc[2], double utcSeconds,
                                         FirstFailure* failure) {
  ComPtr<IDataGroup> group;
  // A recorder without a group is left out in both passes, so the unit counts still agree.
  if (FAILED(get_Group(&group)) || !group) return S_OK;
  // Both passes build the channels and sweeps first, so that they count
  // the same pieces.
  GetChannels();
  ComPtr<IRWRecorder> writer;
  if (target) {
    Bstr groupName, recorderName;
    group->get_Name(&groupName);
    get_Name(&recorderName);
    const Bstr named(groupName.m_str ? groupName.m_str : u"");
    const Bstr recorder(recorderName.m_str ? recorderName.m_str : u"");
    ComPtr<IRWGroup> writerGroup;
    Check(failure, target->CreateGroup(named, &writerGroup));
    // Nothing is set on the writer's group; creating it was all that was needed, so it is let go
    // at once.
    writerGroup = nullptr;
    ComPtr<IRWMainframe> mainframe;
    Check(failure, target->CreateMainframe(named, &mainframe));
    if (!mainframe) return NoObject(failure);
    Check(failure, mainframe->SetMainframeNames(Bstr(u"LegacyRecording"), named, named));
    Check(failure, mainframe->SetMainframeUTCTime(utc[0], utc[1], utcSeconds));
    Check(failure, mainframe->CreateRecorder(recorder, &writer));
    if (!writer) return NoObject(failure);
    Check(failure, writer->SetRecorderNames(recorder, recorder));
  }
  // The channels must exist in the writer before the pieces, whose samples name their channel only
  // by number.
  HRESULT hr = SaveChannels(writer.Get(), callback, failure);
  if (FAILED(hr)) return hr;
  // Carries the writer and the failure collector through the framework to SaveToStorage of each
  // piece. The reference from new is given up right after FillSaveInfo, before its result is
  // returned.
  auto* info = new IRecordingRecorderSaveInfo(writer.Get(), failure);
  hr = FillSaveInfo(request, info, callback);
  info->Release();
  return hr;
}

HRESULT IRecordingRecorder::SaveChannels(IRWRecorder* writer, ISaveRecordingCallback* callback,
                                         FirstFailure* failure) {
  const std::vector<ComPtr<legacy::IChannelInfo>> infos = SavedChannelInfos();
  // Three channels make 3 * 1024 = 3072 units. The counting pass reports them as still to process
  // and the writing pass as processed, so both must use the same formula.
  const LONGLONG units = static_cast<LONGLONG>(infos.size()) * kUnitsPerChannel;
  if (writer == nullptr) {
    ReportProgress(callback, SaveStatusValue_ToProcess, units);
    return S_OK;
  }
  model::DataChannelsBase* channels = GetChannels();
  // Goes by the legacy order and not by the model's channels, because WriteGroupData numbers its
  // columns by the same list.
  for (size_t i = 0; i < infos.size(); ++i) {
    legacy::IChannelInfo* info = infos[i].Get();
    // Preset to false, so a channel whose kind cannot be read is treated as analog unless the call
    // set something else.
    VARIANT_BOOL event = VARIANT_FALSE;
    info->get_EventChannel(&event);
    if (event != VARIANT_FALSE) {
      char name[32];
      // The name comes from the position among all infos, analog ones included: the first is
      // "IRecordingCh01", the twelfth "IRecordingCh12".
      std::snprintf(name, sizeof name, "IRecordingCh%02lu", static_cast<unsigned long>(i + 1));
      ComPtr<IRWChannelBase> target;
      Check(failure, writer->GetChannelByName(Bstr(platform::ToUtf16(name).c_str()), kEventKind, &target));
      if (!target) return NoObject(failure);
      ComPtr<IRWChannel> bits;
      Check(failure, target->QueryInterface(IID_IRWChannel, reinterpret_cast<void**>(&bits)));
      const HRESULT hr = SaveEventChannel(bits.Get(), info, failure);
      if (hr == E_INVALIDARG) continue;  // noted; the other channels go on
      if (FAILED(hr)) return hr;
      continue;
    }
    for (long c = 1; channels != nullptr && c <= channels->GetCount(); ++c) {
      auto* channel = dynamic_cast<IRecordingChannel*>(channels->GetChannel(c));
      // The model may hold several channels, such as event bits, that do not wrap this info. The
      // first analog channel that does is saved, and the break ends the search.
      if (channel == nullptr || !SameObject(channel->Info(), info)) continue;
      const HRESULT hr = SaveAnalogChannel(channel, writer, failure);
      if (FAILED(hr)) return hr;
      break;
    }
  }
  ReportProgress(callback, SaveStatusValue_Processed, units);
  return S_OK;
}

// Gathers the model's bits that belong to this legacy event channel and sends them to the writer
// as one table. The model keeps each bit as a channel of its own, so they are found by comparing
// the info of their physical channel.
HRESULT IRecordingRecorder::SaveEventChannel(IRWChannel* channel, legacy::IChannelInfo* info,
                                             FirstFailure* failure) {
  // Happens when the writer's channel did not offer the wider interface. SaveChannels takes
  // E_INVALIDARG as a reason to skip this one channel.
  if (channel == nullptr) {
    SetErrorInfo(0, nullptr);
    return failure->Note(ReportSaveError(E_INVALIDARG, u"The event channel has no writer channel."), u"");
  }
  std::vector<IRecordingEventBit*> bits;
  model::DataChannelsBase* channels = GetChannels();
  for (long c = 1; channels != nullptr && c <= channels->GetCount(); ++c) {
    auto* bit = dynamic_cast<IRecordingEventBit*>(channels->GetChannel(c));
    if (bit == nullptr) continue;
    auto* physical = dynamic_cast<IRecordingEventChannel*>(bit->GetPhysicalChannel());
    if (physical != nullptr && SameObject(physical->Info(), info)) bits.push_back(bit);
  }
  // Eight parallel arrays, where index k describes the same bit in each. With no bits they have
  // length 0 and are still sent.
  ATL::Variant names = Vector(VT_BSTR, bits.size()), descriptions = Vector(VT_BSTR, bits.size()),
               low = Vector(VT_BSTR, bits.size()), high = Vector(VT_BSTR, bits.size()),
               primary = Vector(VT_I4, bits.size()), secondary = Vector(VT_I4, bits.size()),
               used = Vector(VT_I4, bits.size()), numbers = Vector(VT_I4, bits.size());
  for (size_t k = 0; k < bits.size(); ++k) {
    const LONG at = static_cast<LONG>(k);
    const std::u16string name = NameOf(bits[k]);
    PutText(names, at, name);
    PutText(descriptions, at, name);
    PutText(low, at, u"0");
    PutText(high, at, u"1");
    PutNumber(primary, at, static_cast<LONG>(bits[k]->Colours().primary));
    PutNumber(secondary, at, static_cast<LONG>(bits[k]->Colours().secondary));
    // A bit without a name is marked as not used, but keeps its place in the table.
    PutNumber(used, at, name.empty() ? 0 : 1);
    PutNumber(numbers, at, bits[k]->GetIndex());
  }
  Check(failure, channel->SetEventBits(names, descriptions, low, high, primary, secondary, used, numbers, 0, 0));
  // A refused table is noted by Check and does not stop the save.
  return S_OK;
}

// Copies count frames, starting at the 1-based frame first, from the legacy group to the writer in
// pieces of at most kChunkFrames. If every read is answered in full, 250000 frames take three
// rounds of 100000, 100000 and 50000. A failure is noted and ends the copy; there is no return
// value.
void IRecordingRecorder::WriteGroupData(ISaveRecording* request, LONG normSet, IRWData* item, int64_t first,
                                        int64_t count, FirstFailure* failure) {
  const std::vector<ComPtr<legacy::IChannelInfo>> infos = SavedChannelInfos();
  if (infos.empty() || !channelGroup_) return;
  const size_t channels = infos.size();
  // The list given to the legacy group starts at index 1, which is why element i is stored at i +
  // 1 below.
  SAFEARRAYBOUND bound = {static_cast<ULONG>(channels), 1};
  SAFEARRAY* list = SafeArrayCreate(VT_DISPATCH, 1, &bound);
  if (list == nullptr) {
    failure->Note(E_OUTOFMEMORY, kReadText);
    return;
  }
  for (size_t i = 0; i < channels; ++i) {
    LONG at = static_cast<LONG>(i + 1);
    // The array takes its own reference to each info; destroying the list at the end gives them
    // all back.
    SafeArrayPutElement(list, &at, static_cast<IDispatch*>(infos[i].Get()));
  }
  for (int64_t done = 0; done < count;) {
    // A long piece is not written to its end after an abort (its file is
    // removed anyway).
    if (done > 0 && model::IsSaveAborted(request)) break;
    const int64_t chunk = std::min(kChunkFrames, count - done);
    // The legacy call takes its start as a LONG, so the 64-bit frame number is checked before the
    // cast below could cut it short.
    if (first + done < 1 || first + done > kMaxLegacyNumber) {
      SetErrorInfo(0, nullptr);
      failure->Note(E_INVALIDARG, kReadText);
      break;
    }
    SAFEARRAY* frames = nullptr;
    // The call takes the address of the array pointer and could change it. Passing a copy keeps
    // list valid for the next round and for its destruction.
    SAFEARRAY* asked = list;
    SetErrorInfo(0, nullptr);
    HRESULT hr = channelGroup_->GetMuxData(&asked, normSet, static_cast<LONG>(first + done),
                                           static_cast<LONG>(chunk), 1, &frames);
    // Success without an array is turned into a failure, since frames is read without a further
    // null check below.
    if (SUCCEEDED(hr) && frames == nullptr) hr = E_FAIL;
    if (FAILED(hr)) {
      if (frames) SafeArrayDestroy(frames);
      failure->Note(hr, kReadText);
      break;
    }
    // One value per channel and frame, the frames one after another (one
    // channel: a vector).
    size_t values = frames->cDims ? 1 : 0;
    // The product of all dimensions, whichever way the array is split: 4 channels by 100 frames
    // give 400 values, and 400 / 4 makes got 100.
    for (UINT d = 0; d < frames->cDims; ++d) values *= frames->rgsabound[d].cElements;
    const size_t got = values / channels;
    // Everything the copy loop relies on is checked here: 16-bit elements, whole frames, at least
    // one of them, and no more than were asked for. Without the lower limit the loop would not
    // advance.
    if (frames->cbElements != sizeof(int16_t) || values % channels != 0 || got == 0 ||
        got > static_cast<size_t>(chunk)) {
      SafeArrayDestroy(frames);
      SetErrorInfo(0, nullptr);
      failure->Note(E_FAIL, kBadReadText);
      break;
    }
    const auto* data = static_cast<const int16_t*>(frames->pvData);
    for (size_t c = 0; c < channels; ++c) {
      ATL::Variant column = Vector(VT_I2, got);
      if (!column.parray) {
        failure->Note(E_OUTOFMEMORY, kReadText);
        break;
      }
      auto* out = static_cast<int16_t*>(column.parray->pvData);
      // Picks one channel out of the interleaved frames. With 3 channels, frame 2 of channel 1 is
      // data[2 * 3 + 1], element 7 of the block.
      for (size_t f = 0; f < got; ++f) out[f] = data[f * channels + c];
      LONG written = 0;
      SetErrorInfo(0, nullptr);
      // The writer numbers channels from 1, while c counts from 0.
      Check(failure, item->WriteChannelData(static_cast<LONG>(c + 1), column, &written));
    }
    SafeArrayDestroy(frames);
    // Moves on by what was delivered, not by what was asked for.
    done += static_cast<int64_t>(got);
    if (got < static_cast<size_t>(chunk)) break;  // the norm set ends here
  }
  // Each break above leads here, so the list is freed on failure and abort too.
  SafeArrayDestroy(list);
}

// ---- A piece ------------------------------------------------------------------

HRESULT IRecordingSweep::SaveToStorage(LONG kind, ISaveRecording* request, model::SaveInfoBase* info,
                                       ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) {
  // Kind 1 is written to the writer's segment items and kind 2 to its sweep items. Other kinds and
  // empty pieces add nothing to either pass.
  if ((kind != 1 && kind != 2) || count < 1) return S_OK;
  auto* save = dynamic_cast<IRecordingRecorderSaveInfo*>(info);
  // Two bytes per frame, whatever the number of channels: 500 frames make 1000 units. Both passes
  // use this value, which keeps the totals equal.
  const LONGLONG units = static_cast<LONGLONG>(count) * kUnitsPerSample;
  // No writer in the save info marks the counting pass.
  if (save == nullptr || save->Writer() == nullptr) {
    ReportProgress(callback, SaveStatusValue_ToProcess, units);
    return S_OK;
  }
  if (model::IsSaveAborted(request)) return S_OK;
  FirstFailure* failure = save->Failure();
  IRWRecorder* writer = save->Writer();
  double start = 0, end = 0, triggerTime = 0;
  TriggerSourceInfo source = TriggerSource_Unknown;
  GetInfo(&start, &end, &triggerTime, &source, nullptr);
  // Overwrites the trigger time that GetInfo filled in; this is the value the item gets.
  get_TriggerTime(&triggerTime);
  const double interval = GetTiming().interval;
  // Samples count from 1, so the first one lies exactly at start. With start 2.0, interval 0.5 and
  // firstSample 5 the item begins at 4 * 0.5 + 2.0 = 4.0.
  const double itemStart = static_cast<double>(firstSample - 1) * interval + start;
  ComPtr<IUnknown> items;
  LONG n = 0;
  if (kind == 1) {
    Check(failure, writer->GetSegmentItems(&items));
    // Read before the item is added, so n is the number of items already there. With two present,
    // AddItem gets 2 and, as n + 1, 3.
    Check(failure, writer->GetSegmentCount(&n));
  } else {
    Check(failure, writer->GetSweepItems(&items));
    Check(failure, writer->GetSweepCount(&n));
  }
  ComPtr<IRWData> data;
  if (items) items->QueryInterface(IID_IRWData, reinterpret_cast<void**>(&data));
  if (!data) return NoObject(failure);
  // A piece the writer gave no item for has nowhere to go; the others do.
  SetErrorInfo(0, nullptr);
  const HRESULT added = data->AddItem(itemStart, interval, count, n, triggerTime, triggerTime, triggerTime, n + 1,
                                      static_cast<LONG>(source), 0);
  Check(failure, added);
  // Samples go in only after the item was accepted, because WriteChannelData names a channel but
  // no item. The sample format is set before the first of them.
  if (SUCCEEDED(added)) {
    Check(failure, data->SetSampleFormat(kInt16Format));
    auto* recorder = dynamic_cast<IRecordingRecorder*>(GetRecorder());
    if (recorder) recorder->WriteGroupData(request, normSet_, data.Get(), firstSample, count, failure);
  }
  // Reported even when the item was refused, so that the processed units still reach the total of
  // the counting pass.
  ReportProgress(callback, SaveStatusValue_Processed, units);
  return S_OK;
}

}  // namespace sorv::adapters
