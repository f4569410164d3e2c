// The generic recording copier: a recording's analog channels, through its
// public object model, into a new SZRF file made by the outside writer.
#include "szrfloader/recording_copier.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/storage_copy.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "szrfloader/save_recording.h"
#include "szrfloader/save_target.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using model::ReportProgress;

namespace {

// The largest block of samples asked of a segment and handed to the writer.
constexpr LONG kBlock = 0x100000;
// Work units: per recorder and channel, per sample.
constexpr LONGLONG kUnitsPerChannel = 1024;
// The unit is the same for samples counted beforehand and samples written, so the two totals can
// be compared. One channel's description weighs as much as 128 samples (1024 / 8).
constexpr LONGLONG kUnitsPerSample = 8;
// The sample format word of the blocks handed to the writer (8-byte doubles).
constexpr LONG kDoubleFormat = 0x80002;
constexpr LONG kAnalogKind = 0;
// The colour of a channel that names none.
constexpr LONG kDefaultColor = 255;

constexpr char16_t kNoNameText[] = u"No target file name is set.";
constexpr char16_t kSameFileText[] = u"The target file is the recording's own file, which is being read.";
constexpr char16_t kNoObjectText[] =
    u"The outside recording writer answered without the mainframe, recorder or channel it was asked for.";
constexpr char16_t kReadText[] = u"Reading the recording's samples failed.";
constexpr char16_t kWriteText[] = u"The outside recording writer did not take a block of samples.";

// Item index of a collection: a 1-based VT_I4.
Variant Index(LONG i) { return Variant(static_cast<int>(i)); }

// The property's value as a 32-bit integer; fallback when absent, empty or
// not a number.
LONG ColorProperty(IProperties* properties, const char16_t* name, LONG fallback) {
  if (properties == nullptr) return fallback;
  ComPtr<IProperty> property;
  Variant value, number;
  // An empty string is treated like a missing value and is caught before the conversion is tried.
  // A string such as "255" passes and is converted to the number 255.
  if (FAILED(properties->get_Item(Variant(name), &property)) || !property || FAILED(property->get_Value(&value)) ||
      value.vt == VT_EMPTY || value.vt == VT_NULL || (value.vt == VT_BSTR && SysStringLen(value.bstrVal) == 0) ||
      FAILED(VariantChangeType(&number, &value, 0, VT_I4)))
    return fallback;
  return number.lVal;
}

// The data segments of a source's answer for [start, end]; null when it has
// none. *hr: the failure of Data itself (S_OK otherwise).
ComPtr<IDataSegments> DataOf(IDataSrc* source, double start, double end, HRESULT* hr) {
  Variant data;
  *hr = source->Data(start, end, &data);
  ComPtr<IDataSegments> segments;
  if (FAILED(*hr)) return segments;
  // Both variant types hold a COM pointer in the same union slot, and IDispatch derives from
  // IUnknown, so punkVal serves for either. QueryInterface takes a reference of its own, which
  // keeps the segments alive after the variant is cleared.
  if ((data.vt == VT_DISPATCH || data.vt == VT_UNKNOWN) && data.punkVal)
    data.punkVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
  LONG count = 0;
  // A collection that cannot be counted or is empty is turned into null, so callers need just one
  // test and may rely on at least one segment otherwise.
  if (segments && (FAILED(segments->get_Count(&count)) || count < 1)) segments = nullptr;
  return segments;
}

}  // namespace

// What one data item of the mixed source's answer gives its channels.
struct RecordingCopier::ItemContext {
  // Borrowed, as is the target below: the context holds no references and must not outlive the
  // loop step in CopyRecorderData that fills it.
  IDataChannels* channels = nullptr;
  IRWRecorder* target = nullptr;  // null in the counting pass
  LONG count = 0;                 // samples of the item
  double start = 0, end = 0, interval = 0;
  double triggerTime = 0;
  LONG triggerSource = 0;
};

RecordingCopier::RecordingCopier(IRecording* source, ISaveRecording* save, ISaveRecordingCallback* callback)
    : source_(source), save_(save), callback_(callback) {}

// The answer is latched: once an abort was seen the request is not asked again. The nested loops
// can therefore all unwind with S_OK, and Run still finds the abort at the end.
bool RecordingCopier::Aborted() {
  if (!aborted_ && model::IsSaveAborted(save_)) aborted_ = true;
  return aborted_;
}

HRESULT RecordingCopier::Note(HRESULT hr, const char16_t* text) { return first_.Note(hr, text); }

// Walks the recording twice with the same code. While target_ is null the walk just reports the
// work to do; once the writer's file exists, the same walk writes it. A change to the loops below
// thus affects the progress total and the written data alike, and both passes must stay in step.
HRESULT RecordingCopier::Run() {
  if (!save_) return ReportSaveError(E_INVALIDARG, u"No save request was given.");
  if (!source_) return ReportSaveError(E_POINTER, u"No recording was given.");
  // Counting pass: its result is not used.
  CopyRecording();
  // Failures met while counting must not stick: FirstFailure keeps the earliest one, so without
  // this a counting failure would make the saving pass look failed and its file would be removed.
  first_.Clear();
  // An abort during counting ends here with S_OK, before the name is looked at or a file is made.
  if (Aborted()) return S_OK;

  Bstr name;
  HRESULT hr = save_->get_Filename(&name);
  if (FAILED(hr)) return hr;
  if (name.IsEmpty()) return ReportSaveError(E_INVALIDARG, kNoNameText);
  const std::u16string target(name.View());
  Bstr own;
  // Compared before the writer starts, because the finished file takes the target's name and would
  // replace the source while it is still being read.
  if (SUCCEEDED(source_->get_Filename(&own)) && !own.IsEmpty() && SameFile(target, std::u16string(own.View())))
    return ReportSaveError(E_INVALIDARG, kSameFileText);

  const std::u16string temporary = TemporarySaveName(target);
  hr = CreateWriterFile(save_, temporary, &target_);
  if (FAILED(hr)) return hr;
  CopyRecording();
  // The writer completes the file when its recording is let go.
  target_ = nullptr;
  // Evaluated after the writer let go of the recording, so an abort during completion still
  // counts. One failed recorder is enough to drop the file, even though the others were copied.
  const bool keep = !first_.Failed() && !Aborted();
  // Without keep the temporary file is removed and this result is not used: the caller gets the
  // first failure of the copy, or S_OK after a plain abort. With keep, a failure to check or
  // rename the file becomes the result.
  hr = FinishWriterFile(temporary, target, keep);
  if (keep) Note(hr, u"");
  return first_.Restore();
}

// Top of the walk: groups, then recorders, then the save segments of a recorder, then the data
// items in their time range, and at last the channels of an item. The UTC time is set on the
// target before any group is made; in the counting pass that step is skipped.
HRESULT RecordingCopier::CopyRecording() {
  LONG year = 0, day = 0;
  double seconds = 0;
  if (target_ && SUCCEEDED(source_->GetUTCTime(&year, &day, &seconds))) target_->SetUTCTime(year, day, seconds);
  ComPtr<IDataGroups> groups;
  LONG count = 0;
  HRESULT hr = source_->get_Groups(&groups);
  // A call that succeeds but gives no collection is turned into E_POINTER, because Note records
  // failures and would let an S_OK pass as an empty but valid copy.
  if (FAILED(hr) || !groups) return Note(FAILED(hr) ? hr : E_POINTER, kReadText);
  groups->get_Count(&count);
  for (LONG i = 1; i <= count && !Aborted(); ++i) {
    ComPtr<IDataGroup> group;
    if (FAILED(groups->get_Item(Index(i), &group)) || !group) continue;
    CopyGroup(group);
  }
  return first_.Result();
}

// Maps a group to two writer objects of the same name: a group, and a mainframe that creates the
// recorders. Recorder failures are handed to Note and not returned, so S_OK from here does not
// mean that the group was copied; first_ holds the answer.
HRESULT RecordingCopier::CopyGroup(IDataGroup* group) {
  ComPtr<IDataRecorders> recorders;
  if (FAILED(group->get_Recorders(&recorders)) || !recorders) return S_OK;
  Bstr name;
  group->get_Name(&name);
  ComPtr<IRWGroup> writerGroup;
  ComPtr<IRWMainframe> mainframe;
  if (target_) {
    target_->CreateGroup(name, &writerGroup);
    target_->CreateMainframe(name, &mainframe);
    if (mainframe) mainframe->SetMainframeNames(name, name, name);
  }
  LONG count = 0;
  recorders->get_Count(&count);
  for (LONG i = 1; i <= count && !Aborted(); ++i) {
    ComPtr<IDataRecorder> recorder;
    if (FAILED(recorders->get_Item(Index(i), &recorder)) || !recorder) continue;
    // Go on with the others; the first failure is the copy's result.
    Note(CopyRecorder(recorder, mainframe, writerGroup), kReadText);
  }
  return S_OK;
}

// Creates the recorder in the writer, describes its analog channels and then copies the data. The
// descriptions must come first, since CopyChannelSamples looks the channels up by name and expects
// their units and colours to be set.
HRESULT RecordingCopier::CopyRecorder(IDataRecorder* recorder, IRWMainframe* mainframe, IRWGroup* group) {
  Bstr name;
  recorder->get_Name(&name);
  ComPtr<IRWRecorder> target;
  if (target_) {
    // A missing mainframe is an error because recorders are created through it. A missing writer
    // group is tolerated below: the recorder is then just not added to one.
    if (!mainframe) return ReportSaveError(E_POINTER, kNoObjectText);
    HRESULT hr = mainframe->CreateRecorder(name, &target);
    if (FAILED(hr)) return hr;
    if (!target) return ReportSaveError(E_POINTER, kNoObjectText);
    target->SetRecorderNames(name, name);
    if (group) group->AddRecorder(target);
  }
  ComPtr<IDataChannels> channels;
  LONG count = 0;
  HRESULT hr = recorder->get_Channels(&channels);
  if (FAILED(hr) || !channels) return FAILED(hr) ? hr : S_OK;
  channels->get_Count(&count);
  if (target) {
    for (LONG j = 1; j <= count; ++j) {
      ComPtr<IDataChannel> channel;
      DataChannelType type = DataChannelType_Analog;
      if (FAILED(channels->get_Item(Index(j), &channel)) || !channel || FAILED(channel->get_ChannelType(&type)) ||
          type != DataChannelType_Analog)
        continue;
      hr = CopyChannelDescription(channel, target);
      if (FAILED(hr)) return hr;
    }
  }
  // Both passes report the full channel count, whatever the types, so that this share of the work
  // adds up equally: 4 channels give 4096 units to process and later 4096 processed.
  ReportProgress(callback_, target_ ? SaveStatusValue_Processed : SaveStatusValue_ToProcess,
                 static_cast<LONGLONG>(count) * kUnitsPerChannel);
  return CopyRecorderData(channels, target);
}

// Unit and colours are taken from the channel's mixed source. A channel without one is still
// described, by its name, with an empty unit and the default colour.
HRESULT RecordingCopier::CopyChannelDescription(IDataChannel* channel, IRWRecorder* target) {
  Bstr name;
  channel->get_Name(&name);
  ComPtr<IRWChannelBase> written;
  HRESULT hr = target->GetChannelByName(name, kAnalogKind, &written);
  if (FAILED(hr)) return hr;
  if (!written) return ReportSaveError(E_POINTER, kNoObjectText);
  ComPtr<IDataSrc> source;
  Bstr unit;
  ComPtr<IProperties> properties;
  if (SUCCEEDED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) && source) {
    source->get_YUnit(&unit);
    source->get_Properties(&properties);
  }
  const LONG primary = ColorProperty(properties, u"PrimaryColor", kDefaultColor);
  // The secondary colour falls back to the primary one, not to the default: with just PrimaryColor
  // set to 10 both become 10, and with neither set both become 255.
  const LONG secondary = ColorProperty(properties, u"SecondaryColor", primary);
  written->SetChannelInfo(name, unit, name);
  written->SetColors(primary, secondary);
  return S_OK;
}

// Turns each save segment into a time range, asks the mixed source which data items lie in it, and
// has each item copied as sweep data, as continuous data or as both, depending on the request's
// data type and the segment's type.
HRESULT RecordingCopier::CopyRecorderData(IDataChannels* channels, IRWRecorder* target) {
  LONG segmentCount = 0;
  HRESULT hr = save_->get_SegmentCount(&segmentCount);
  if (FAILED(hr)) return hr;
  // The data are cut by the first channel that has a mixed source; without
  // one only the description is copied.
  ComPtr<IDataSrc> mixed;
  LONG channelCount = 0;
  channels->get_Count(&channelCount);
  for (LONG j = 1; j <= channelCount && !mixed; ++j) {
    ComPtr<IDataChannel> channel;
    if (SUCCEEDED(channels->get_Item(Index(j), &channel)) && channel) {
      // A failed call must leave the pointer null, since the loop goes on to the next channel for
      // as long as it is.
      if (FAILED(channel->get_DataSource(DataSourceSelect_Mixed, &mixed))) mixed = nullptr;
    }
  }
  if (!mixed) return S_OK;
  SaveDataType dataType = SaveDataType_ContinuousAndSweep;
  save_->get_DataType(&dataType);
  ComPtr<IDataSweeps> sweeps;
  mixed->get_Sweeps(&sweeps);

  for (LONG i = 1; i <= segmentCount; ++i) {
    ComPtr<ISaveSegment> segment;
    if (FAILED(save_->GetSegment(i, &segment)) || !segment) continue;
    SaveSegmentType type = SaveSegmentType_TimeArea;
    segment->get_SegmentType(&type);
    double start = std::nan(""), end = std::nan("");
    // A sweep segment is resolved by its number to the sweep's own start and end. A number the
    // recording does not have is skipped and does not fail the save.
    if (type == SaveSegmentType_Sweep) {
      LONG number = 0;
      segment->get_SweepNumber(&number);
      ComPtr<IDataSweep> sweep;
      if (!sweeps || FAILED(sweeps->get_Item(Index(number), &sweep)) || !sweep) continue;
      sweep->get_StartTime(&start);
      sweep->get_EndTime(&end);
    } else {
      segment->get_AreaStartTime(&start);
      segment->get_AreaEndTime(&end);
    }
    // An unset bound (NaN) selects nothing.
    if (std::isnan(start) || std::isnan(end)) continue;
    HRESULT read = S_OK;
    ComPtr<IDataSegments> items = DataOf(mixed, start, end, &read);
    if (!items) continue;
    LONG itemCount = 0;
    items->get_Count(&itemCount);
    for (LONG j = 1; j <= itemCount && !Aborted(); ++j) {
      ComPtr<IDataSegment> item;
      hr = items->get_Item(j, &item);
      if (SUCCEEDED(hr) && !item) hr = E_POINTER;
      if (FAILED(hr)) return hr;
      ItemContext context;
      context.channels = channels;
      context.target = target;
      item->get_StartTime(&context.start);
      item->get_EndTime(&context.end);
      item->get_SampleInterval(&context.interval);
      item->get_NumberOfSamples(&context.count);
      ComPtr<IDataSweep> sweep;
      // The trigger is that of the first sweep ending after the item's start. With sweeps at 0 to
      // 1 and 2 to 3, an item starting at 2 gets the trigger of the second. When no sweep is
      // found, trigger time and source stay 0.
      if (sweeps && FAILED(sweeps->FindFirstEndingAfter(context.start, &sweep))) sweep = nullptr;
      if (sweep) {
        TriggerSourceInfo source = TriggerSource_NoTrigger;
        sweep->get_TriggerTime(&context.triggerTime);
        sweep->get_TriggerSource(&source);
        context.triggerSource = static_cast<LONG>(source);
      }
      // The data type is tested as bits, so with both set an item of a time area goes through
      // CopyItem twice, first for the sweep sources of its channels and then for the continuous
      // ones.
      if (dataType & SaveDataType_Sweep) {
        hr = CopyItem(context, true);
        if (FAILED(hr)) return hr;
      }
      if ((dataType & SaveDataType_Continuous) && type == SaveSegmentType_TimeArea) {
        // Continuous data carry no trigger. The context is shared with the sweep copy above, so it
        // may be cleared only after that one is done.
        context.triggerTime = 0;
        context.triggerSource = 0;
        hr = CopyItem(context, false);
        if (FAILED(hr)) return hr;
      }
    }
    if (Aborted()) return S_OK;
  }
  return S_OK;
}

// Copies one item for one kind of data, channel by channel. The writer's item is made at the first
// channel that has data of this kind, so a range without such data leaves no empty item in the
// file. When counting, the same walk only reports the units.
HRESULT RecordingCopier::CopyItem(ItemContext& item, bool sweep) {
  if (item.channels == nullptr) return E_POINTER;
  if (item.count < 1) return S_OK;
  const DataSourceSelect kind = sweep ? DataSourceSelect_Sweeps : DataSourceSelect_Continuous;
  ComPtr<IRWData> writerItem;
  bool made = false;
  LONG channelCount = 0;
  item.channels->get_Count(&channelCount);
  LONG k = 0;
  for (LONG j = 1; j <= channelCount && !Aborted(); ++j) {
    ComPtr<IDataChannel> channel;
    DataChannelType type = DataChannelType_Analog;
    if (FAILED(item.channels->get_Item(Index(j), &channel)) || !channel) continue;
    if (SUCCEEDED(channel->get_ChannelType(&type)) && type == DataChannelType_Event) continue;
    // Must be counted before the skips below: a channel without data in this range still takes its
    // number. For the channels A, an event channel and B, B is number 2 even when A has nothing to
    // copy.
    ++k;  // the channel's number among the analog channels, as the writer numbers them
    ComPtr<IDataSrc> source;
    if (FAILED(channel->get_DataSource(kind, &source)) || !source) continue;
    HRESULT hr = S_OK;
    ComPtr<IDataSegments> segments = DataOf(source, item.start, item.end, &hr);
    if (FAILED(hr)) return ReportSaveError(hr, kReadText);
    if (!segments) continue;
    if (!item.target) {
      // Counts the item's samples for each channel with data: 1000 samples in 3 channels give
      // 24000 units. CopyChannelSamples uses the same count as its upper limit, so the work done
      // cannot exceed this.
      ReportProgress(callback_, SaveStatusValue_ToProcess, static_cast<LONGLONG>(item.count) * kUnitsPerSample);
      continue;
    }
    if (!made) {
      // Set before the attempt, so that a writer that gives no item list is asked once per item
      // and not again for each channel.
      made = true;
      ComPtr<IUnknown> list;
      LONG number = 0;
      if (sweep) {
        item.target->GetSweepItems(&list);
        item.target->GetSweepCount(&number);
      } else {
        item.target->GetSegmentItems(&list);
        item.target->GetSegmentCount(&number);
      }
      if (list) list->QueryInterface(IID_IRWData, reinterpret_cast<void**>(&writerItem));
      if (writerItem) {
        // The writer numbers its items and counts the samples written.
        hr = writerItem->AddItem(item.start, item.interval, 0, number, item.triggerTime, item.triggerTime,
                                 item.triggerTime, number, item.triggerSource, 0);
        if (SUCCEEDED(hr)) hr = writerItem->SetSampleFormat(kDoubleFormat);
        if (FAILED(hr)) return hr;
      }
    }
    if (!writerItem) continue;
    hr = CopyChannelSamples(item, channel, k, segments, writerItem);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Writes one channel of an item in blocks. An abort returns S_OK, as does data that ends early;
// Run tells the abort apart through Aborted().
HRESULT RecordingCopier::CopyChannelSamples(ItemContext& item, IDataChannel* channel, LONG k,
                                            IDataSegments* segments, IRWData* writerItem) {
  Bstr name;
  channel->get_Name(&name);
  ComPtr<IRWChannelBase> written;
  HRESULT hr = item.target->GetChannelByName(name, kAnalogKind, &written);
  if (FAILED(hr)) return hr;
  if (!written) return ReportSaveError(E_POINTER, kNoObjectText);
  LONG segmentCount = 0;
  segments->get_Count(&segmentCount);
  LONG left = item.count;
  // Every segment of the answer in order (each starts where the channel's
  // scaling changes), with its own scaling, up to the item's count.
  for (LONG s = 1; s <= segmentCount && left > 0; ++s) {
    ComPtr<IDataSegment> segment;
    hr = segments->get_Item(s, &segment);
    if (SUCCEEDED(hr) && !segment) hr = E_POINTER;
    if (FAILED(hr)) return ReportSaveError(hr, kReadText);
    double start = 0, y0 = 0, yStep = 1, y0User = 0, yStepUser = 1, y0Intern = 0, yStepIntern = 1;
    double displayFrom = 0, displayTo = 0;
    LONG samples = 0;
    segment->get_StartTime(&start);
    segment->get_NumberOfSamples(&samples);
    segment->YFullRange(&y0, &yStep, &y0User, &yStepUser, &y0Intern, &yStepIntern);
    segment->DisplayRange(&displayFrom, &displayTo);
    // Skipped before the scaling is added, so that an empty segment leaves no scaling entry
    // behind.
    if (samples < 1) continue;
    // The blocks hold scaled doubles: stored as they are (y0 0, yStep 1).
    ComPtr<IUnknown> scaling;
    written->AddScaling(k, 1, start, 0.0, 1.0, y0Intern, yStepIntern, y0User, yStepUser, displayFrom, displayTo,
                        &scaling);
    scaling = nullptr;
    // The item's count limits the channel as a whole. With a count of 1500 and segments of 1000
    // and 800 samples, the first gives 1000 and the second 500.
    const LONG take = std::min(samples, left);
    for (LONG first = 1; first <= take;) {
      if (Aborted()) return S_OK;
      // Sample numbers are 1-based. For 2500000 samples the blocks are 1048576, 1048576 and 402848
      // long, the last one ending exactly at take.
      const LONG n = std::min(take - first + 1, kBlock);
      Variant block;
      hr = segment->Waveform(DataSourceResultType_Double64, first, n, 1, &block);
      if (FAILED(hr)) return ReportSaveError(hr, kReadText);
      LONG got = 0;
      // Anything but a one-dimensional array leaves got at 0 and is handled as no data.
      if ((block.vt & VT_ARRAY) && block.parray && SafeArrayGetDim(block.parray) == 1) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(block.parray, 1, &lower);
        SafeArrayGetUBound(block.parray, 1, &upper);
        // Both bounds are inclusive: 0 and 999 make 1000 samples. An empty array has its upper
        // bound one below the lower and gives 0.
        got = upper >= lower ? upper - lower + 1 : 0;
      }
      // No data, or fewer than asked: what came is written and the
      // channel's copy of this item ends (the same block is never asked
      // again).
      if (got == 0) return S_OK;
      // A source may answer with more than was asked. The array is cut to n elements with its
      // lower bound kept; otherwise the surplus would be written here and again with the next
      // block, and left could fall below 0.
      if (got > n) {
        SAFEARRAYBOUND bound = {static_cast<ULONG>(n), 0};
        SafeArrayGetLBound(block.parray, 1, &bound.lLbound);
        hr = SafeArrayRedim(block.parray, &bound);
        if (FAILED(hr)) return hr;
        got = n;
      }
      LONG taken = 0;
      // Cleared so that error info found after a failed write is known to come from that write and
      // not from an earlier call.
      SetErrorInfo(0, nullptr);
      hr = writerItem->WriteChannelData(k, block, &taken);
      if (FAILED(hr)) {
        ComPtr<IErrorInfo> info;
        if (GetErrorInfo(0, &info) == S_OK && info) {
          // GetErrorInfo takes the object off the thread, so it has to be set again for the caller
          // to see the writer's own text.
          SetErrorInfo(0, info);
          return hr;
        }
        return ReportSaveError(hr, kWriteText);
      }
      ReportProgress(callback_, SaveStatusValue_Processed, static_cast<LONGLONG>(got) * kUnitsPerSample);
      first += got;
      left -= got;
      if (got < n) return S_OK;
    }
  }
  return S_OK;
}

}  // namespace sorv::szrf
