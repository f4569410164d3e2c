// recinfo for legacy recordings: a file no recording loader takes is opened
// with the legacy library's ZrfLoader (by CLSID) and printed from the legacy
// object model: its tree, or one channel's scaled samples as CSV read with
// IChannelGroup::GetScaledMuxData.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "recinfo.h"
#include "recinfo_legacy.h"

namespace recinfo {

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
namespace lr = ::LegacyRecording;

// Samples asked of a group at a time.
constexpr LONG kGroupChunk = 100000;

// The test looks at the upper 32 bits alone. Such a pattern is a NaN, so comparing with == could
// not find it, and the low 32 bits may hold anything.
bool IsVoid(double value) { return (std::bit_cast<uint64_t>(value) >> 32) == 0x7FFFFFFFu; }
std::string Value(double value) { return IsVoid(value) ? "void" : Number(value); }

// A null collection counts as 0, as does one whose get_Count fails without writing. The loops from
// 1 to CountOf therefore need no null check of their own: they do not run for a collection that
// could not be had.
template <class C>
LONG CountOf(C* collection) {
  LONG count = 0;
  if (collection) collection->get_Count(&count);
  return count;
}

// The collection arrives as a plain IUnknown and is queried for the interface the caller names. A
// failure at either step gives null, which CountOf turns into an empty loop.
template <class I>
ComPtr<I> CollectionOf(lr::IRecording* recording, LONG kind) {
  ComPtr<IUnknown> unknown;
  ComPtr<I> result;
  if (SUCCEEDED(recording->get_Collection(static_cast<lr::zelRecordingCollection>(kind), &unknown)) && unknown)
    unknown->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&result));
  return result;
}

// Bit 0, the default, asks for the name of the channel itself, while PrintChannel passes 1 to 16
// for the bits of an event channel. A name that cannot be read comes back empty.
std::string ChannelName(lr::IChannelInfo* channel, LONG bit = 0) {
  Bstr name;
  channel->get_Name(Variant(bit), &name);
  return Text(name);
}

// Reads the time through ITimemark, whichever collection the item came from. A null item, or one
// without that interface, gives 0, which the output does not tell apart from a mark at 0 s.
double TimeOf(IUnknown* item) {
  ComPtr<lr::ITimemark> mark;
  double time = 0;
  if (item && SUCCEEDED(item->QueryInterface(lr::IID_ITimemark, reinterpret_cast<void**>(&mark))))
    mark->get_Time(&time);
  return time;
}

void PrintChannel(lr::IChannelInfo* channel, LONG index, FILE* out) {
  VARIANT_BOOL event = VARIANT_FALSE;
  channel->get_EventChannel(&event);
  // An event channel is described by its named bits and returns here, before units and scalings
  // are read. Unnamed bits are left out but keep their numbers: names on bits 1 and 3 alone print
  // as "1 A, 3 B".
  if (event != VARIANT_FALSE) {
    std::string bits;
    for (LONG bit = 1; bit <= 16; ++bit) {
      const std::string name = ChannelName(channel, bit);
      if (!name.empty()) bits += (bits.empty() ? "" : ", ") + std::to_string(bit) + " " + name;
    }
    std::fprintf(out, "    channel %d: event bits: %s\n", static_cast<int>(index), bits.c_str());
    return;
  }
  Bstr units;
  channel->get_YUnits(&units);
  std::fprintf(out, "    channel %d: %s [%s]\n", static_cast<int>(index), ChannelName(channel).c_str(),
               Text(units).c_str());
  ComPtr<lr::IVNorms> vnorms;
  channel->get_VNorms(&vnorms);
  // One channel may have several scalings, each printed with its start time. With y0 = -5 and
  // yStep = 0.01, a raw 200 stands for -3. Either number may be void, hence Value and not Number.
  for (LONG v = 1; v <= CountOf(vnorms.Get()); ++v) {
    ComPtr<lr::IVNorm> vnorm;
    double start = 0, y0 = 0, yStep = 0;
    if (FAILED(vnorms->get_Item(v, &vnorm)) || !vnorm) continue;
    vnorm->get_StartTime(&start);
    vnorm->get_Y0(&y0);
    vnorm->get_YStep(&yStep);
    std::fprintf(out, "      scaling from %s s: %s + raw x %s\n", Number(start).c_str(), Value(y0).c_str(),
                 Value(yStep).c_str());
  }
}

// Goes through four collections in a fixed order: markers, bookmarks, triggers, voice marks. One
// that the recording does not supply prints nothing and does not stop the rest.
void PrintMarks(lr::IRecording* recording, FILE* out) {
  ComPtr<lr::ITimemarks> markers = CollectionOf<lr::ITimemarks>(recording, lr::zelRecColMarkers);
  for (LONG i = 1; i <= CountOf(markers.Get()); ++i) {
    ComPtr<IUnknown> item;
    markers->get_Item(i, &item);
    std::fprintf(out, "  marker at %s s\n", Number(TimeOf(item)).c_str());
  }
  ComPtr<lr::IBookmarks> bookmarks = CollectionOf<lr::IBookmarks>(recording, lr::zelRecColBookmarks);
  for (LONG i = 1; i <= CountOf(bookmarks.Get()); ++i) {
    ComPtr<lr::IBookmark> mark;
    Bstr text;
    double time = 0;
    if (FAILED(bookmarks->get_Item(i, &mark)) || !mark) continue;
    mark->get_Name(&text);
    mark->get_Time(&time);
    std::fprintf(out, "  bookmark at %s s: %s\n", Number(time).c_str(), Text(text).c_str());
  }
  ComPtr<lr::ITimemarks> triggers = CollectionOf<lr::ITimemarks>(recording, lr::zelRecColTriggers);
  for (LONG i = 1; i <= CountOf(triggers.Get()); ++i) {
    ComPtr<IUnknown> item;
    ComPtr<lr::ITriggerInfo> trigger;
    triggers->get_Item(i, &item);
    // The same item is read through two interfaces: ITriggerInfo gives source and name, and TimeOf
    // asks it for ITimemark to get the time. Items without ITriggerInfo are skipped.
    if (!item || FAILED(item->QueryInterface(lr::IID_ITriggerInfo, reinterpret_cast<void**>(&trigger)))) continue;
    lr::zelTriggerSource source = lr::zelTriggerSrcUnknown;
    Bstr name;
    trigger->get_Source(&source);
    trigger->get_Name(&name);
    std::fprintf(out, "  trigger at %s s: source %d%s%s\n", Number(TimeOf(item)).c_str(), static_cast<int>(source),
                 name.IsEmpty() ? "" : ", ", Text(name).c_str());
  }
  ComPtr<lr::IVoiceMarks> voice = CollectionOf<lr::IVoiceMarks>(recording, lr::zelRecColVoicemarks);
  for (LONG i = 1; i <= CountOf(voice.Get()); ++i) {
    ComPtr<IUnknown> item;
    ComPtr<lr::IVoiceMark> mark;
    voice->get_Item(i, &item);
    if (!item || FAILED(item->QueryInterface(lr::IID_IVoiceMark, reinterpret_cast<void**>(&mark)))) continue;
    LONG channels = 0, rate = 0, bits = 0, length = 0;
    mark->get_Channels(&channels);
    mark->get_SamplesPerSec(&rate);
    mark->get_BitsPerSample(&bits);
    mark->get_Length(&length);
    std::fprintf(out, "  voice mark at %s s: %d channel(s), %d Hz, %d bits, %d samples\n", Number(TimeOf(item)).c_str(),
                 static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits), static_cast<int>(length));
  }
}

// Shares its name with the PrintTree of recinfo.h; the parameter type, lr::IRecording here, picks
// the overload.
void PrintTree(lr::IRecording* recording, FILE* out) {
  Bstr title, units, comment;
  SHORT year = 0, day = 0;
  double seconds = 0;
  recording->get_Title(&title);
  recording->get_XUnits(&units);
  recording->get_Comment(&comment);
  recording->get_UTCYear(&year);
  recording->get_UTCYearDay(&day);
  recording->get_UTCTimeOfDay(&seconds);
  std::fprintf(out, "legacy recording: %s\n", Text(title).c_str());
  std::fprintf(out, "  UTC start: year %d, day %d, %s s\n", year, day, Number(seconds).c_str());
  std::fprintf(out, "  time unit: %s\n", Text(units).c_str());
  if (!comment.IsEmpty()) std::fprintf(out, "  comment: %s\n", Text(comment).c_str());
  ComPtr<lr::IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  for (LONG g = 1; g <= CountOf(groups.Get()); ++g) {
    ComPtr<lr::IChannelGroup> group;
    if (FAILED(groups->get_Item(g, &group)) || !group) continue;
    std::fprintf(out, "  group %d\n", static_cast<int>(g));
    ComPtr<lr::IHNorms> hnorms;
    group->get_HNorms(&hnorms);
    // The number k printed here is the same 1-based index that PrintData hands to
    // GetScaledMuxData. XStep is the time between samples, so its inverse is the rate: 0.001 s
    // prints as 1000 Hz.
    for (LONG k = 1; k <= CountOf(hnorms.Get()); ++k) {
      ComPtr<lr::IHNorm> hnorm;
      double start = 0, step = 0;
      LONG length = 0;
      if (FAILED(hnorms->get_Item(k, &hnorm)) || !hnorm) continue;
      hnorm->get_StartTime(&start);
      hnorm->get_XStep(&step);
      hnorm->get_Length(&length);
      std::fprintf(out, "    norm set %d: from %s s, %s Hz, %d samples\n", static_cast<int>(k), Number(start).c_str(),
                   Number(1.0 / step).c_str(), static_cast<int>(length));
    }
    ComPtr<lr::IChannelInfos> channels;
    group->get_ChannelInfos(&channels);
    for (LONG c = 1; c <= CountOf(channels.Get()); ++c) {
      ComPtr<lr::IChannelInfo> channel;
      if (SUCCEEDED(channels->get_Item(c, &channel)) && channel) PrintChannel(channel, c, out);
    }
  }
  PrintMarks(recording, out);
}


// Writes the CSV header before any sample is read, so a range without data still leaves the header
// on out although the result is kExitNoData. An unknown channel writes nothing to out. reduce must
// be at least 1, since it divides the sample count and moves the read position.
int PrintData(lr::IRecording* recording, const std::string& wanted, double t0, double t1, long reduce, FILE* out) {
  ComPtr<lr::IChannelInfo> channel = FindLegacyChannel(recording, wanted);
  ComPtr<lr::IChannelGroup> group;
  if (!channel || FAILED(channel->get_ChannelGroup(&group)) || !group) {
    std::fprintf(stderr, "recinfo: no channel %s\n", wanted.c_str());
    return kExitNoData;
  }
  VARIANT_BOOL event = VARIANT_FALSE;
  channel->get_EventChannel(&event);
  Bstr units;
  channel->get_YUnits(&units);
  const std::string label = wanted + (units.IsEmpty() ? "" : " [" + Text(units) + "]");
  if (reduce > 1)
    std::fprintf(out, "time,%s max,%s min\n", label.c_str(), label.c_str());
  else
    std::fprintf(out, "time,%s\n", label.c_str());
  // GetScaledMuxData takes its channels as an array, here of one element. The pointer is stored
  // straight into pvData, which takes no reference, so AddRef is called by hand. SafeArrayDestroy
  // later releases that reference; without the AddRef it would release the one that channel still
  // holds.
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 0, 1);
  IDispatch* element = channel.Get();
  element->AddRef();
  static_cast<IDispatch**>(list->pvData)[0] = element;
  ComPtr<lr::IHNorms> hnorms;
  group->get_HNorms(&hnorms);
  bool any = false;
  for (LONG k = 1; k <= CountOf(hnorms.Get()); ++k) {
    ComPtr<lr::IHNorm> hnorm;
    double start = 0, step = 0;
    LONG length = 0;
    if (FAILED(hnorms->get_Item(k, &hnorm)) || !hnorm) continue;
    hnorm->get_StartTime(&start);
    hnorm->get_XStep(&step);
    hnorm->get_Length(&length);
    // Turns the time range into 1-based sample numbers, both ends included. With start 10, step
    // 0.5 and the range 11.2 to 12.2, the quotients 2.4 and 4.4 give samples 4 (11.5 s) and 5 (12
    // s). The 1e-9 keeps a quotient that rounding left just off a whole number from losing a
    // sample at the edge. An infinite limit means the end of the norm set. A range that misses the
    // set gives first > last, so the loop below does not run.
    const double firstSample = std::isfinite(t0) ? std::max(1.0, std::ceil((t0 - start) / step - 1e-9) + 1) : 1.0;
    const double lastSample =
        std::isfinite(t1) ? std::min<double>(length, std::floor((t1 - start) / step + 1e-9) + 1) : length;
    for (double first = firstSample; first <= lastSample;) {
      // Counts output items, not samples: each item stands for reduce samples. From sample 1 to 10
      // with reduce 4 this is floor(9 / 4) + 1 = 3 items, starting at samples 1, 5 and 9. The cap
      // bounds the memory of one read.
      const double items = std::min<double>(kGroupChunk, std::floor((lastSample - first) / reduce) + 1);
      SAFEARRAY* result = nullptr;
      // A failed read ends this norm set; the loop over k still tries the next one. The casts to
      // LONG come after clamping, so first cannot exceed the set's length.
      if (FAILED(group->GetScaledMuxData(&list, k, static_cast<LONG>(first), static_cast<LONG>(items),
                                         static_cast<LONG>(reduce), &result)) ||
          !result)
        break;
      const auto* values = static_cast<const double*>(result->pvData);
      const ULONG produced = result->rgsabound[0].cElements;
      for (ULONG i = 0; i < produced; ++i) {
        // The time is worked out from the sample number, not summed up, so rounding errors do not
        // build up over a long recording. With start 10, step 0.5, first 4 and reduce 4, item 2 is
        // at 10 + (3 + 8) x 0.5 = 15.5 s, the first sample of its pair.
        const std::string time = Number(start + (first - 1 + static_cast<double>(i) * reduce) * step);
        // Reduced data holds two doubles per item, maximum then minimum. An unreduced event sample
        // carries its bits in the low 16 bits of the double's pattern, so they are taken with
        // bit_cast; converting the value would give another number.
        if (reduce > 1)
          std::fprintf(out, "%s,%s,%s\n", time.c_str(), Value(values[2 * i]).c_str(), Value(values[2 * i + 1]).c_str());
        else if (event != VARIANT_FALSE)
          std::fprintf(out, "%s,%u\n", time.c_str(),
                       static_cast<unsigned>(std::bit_cast<uint64_t>(values[i]) & 0xFFFF));
        else
          std::fprintf(out, "%s,%s\n", time.c_str(), Value(values[i]).c_str());
      }
      SafeArrayDestroy(result);
      any |= produced > 0;
      // Without this stop an empty answer would leave first where it is and the loop would not
      // end.
      if (produced == 0) break;
      // Advances by what was delivered, not by what was asked for, so a short answer is followed
      // by a read that starts right after it.
      first += static_cast<double>(produced) * reduce;
    }
  }
  SafeArrayDestroy(list);
  if (!any) {
    std::fprintf(stderr, "recinfo: channel %s has no data in the range\n", wanted.c_str());
    return kExitNoData;
  }
  return kExitOk;
}

}  // namespace

// On success *recording holds the opened recording and the result is kExitOk; otherwise the
// message is already on stderr and the caller can pass the exit code on.
int OpenLegacy(const std::string& file, ComPtr<lr::IRecording>* recording) {
  ComPtr<lr::IZrfLoader> loader;
  if (FAILED(CoCreateInstance(lr::CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER, lr::IID_IZrfLoader,
                              reinterpret_cast<void**>(&loader))) ||
      !loader) {
    std::fprintf(stderr, "recinfo: no registered loader can read %s\n", file.c_str());
    return kExitNoLoader;
  }
  // &*recording goes through the smart pointer's own operator&, which yields the raw interface
  // slot the call fills.
  const HRESULT hr = loader->OpenRecording(Bstr(platform::ToUtf16(file).c_str()), &*recording);
  if (FAILED(hr) || !*recording) {
    const std::string reason = ErrorText();
    std::fprintf(stderr, "recinfo: loading %s failed: 0x%08X%s%s\n", file.c_str(), static_cast<unsigned>(hr),
                 reason.empty() ? "" : " ", reason.c_str());
    return kExitLoadFailed;
  }
  return kExitOk;
}

// "2/ECG" looks for ECG in group 2 alone, while "ECG" takes the first match in group order. Names
// must match exactly. The split is at the first slash, so "2/a/b" finds a channel named "a/b".
ComPtr<lr::IChannelInfo> FindLegacyChannel(lr::IRecording* recording, const std::string& wanted) {
  ComPtr<lr::IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  std::string name = wanted;
  LONG onlyGroup = 0;
  const size_t slash = wanted.find('/');
  if (slash != std::string::npos) {
    // A prefix that is not a number becomes 0, which means no restriction: "x/ECG" searches all
    // groups for ECG.
    onlyGroup = std::atoi(wanted.substr(0, slash).c_str());
    name = wanted.substr(slash + 1);
  }
  for (LONG g = 1; g <= CountOf(groups.Get()); ++g) {
    if (onlyGroup != 0 && g != onlyGroup) continue;
    ComPtr<lr::IChannelGroup> group;
    ComPtr<lr::IChannelInfos> channels;
    if (FAILED(groups->get_Item(g, &group)) || !group || FAILED(group->get_ChannelInfos(&channels))) continue;
    for (LONG c = 1; c <= CountOf(channels.Get()); ++c) {
      ComPtr<lr::IChannelInfo> channel;
      if (SUCCEEDED(channels->get_Item(c, &channel)) && channel && ChannelName(channel) == name) return channel;
    }
  }
  return nullptr;
}

int RunLegacy(const std::string& file, bool data, const std::string& channel, double t0, double t1, long reduce) {
  ComPtr<lr::IRecording> recording;
  // std::addressof is needed because & on the smart pointer gives the raw interface slot, while
  // OpenLegacy wants the smart pointer itself.
  const int opened = OpenLegacy(file, std::addressof(recording));
  if (opened != kExitOk) return opened;
  if (data) return PrintData(recording, channel, t0, t1, reduce, stdout);
  PrintTree(recording, stdout);
  return kExitOk;
}

}  // namespace recinfo
