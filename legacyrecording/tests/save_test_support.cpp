// Saves as a client runs them.
#include "save_test_support.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/utf.h"

namespace sorv::legacy::testing {

namespace {

// Saves are started through the exported function, followed by polling to a final status, and
// recordings are turned into text for comparison. ManyGroups supplies source recordings with
// predictable samples. Save calls Start and, if that succeeds and yields a progress object,
// WaitForEnd, which fills the same SaveOutcome. Describe walks a recording through its legacy
// interfaces and prints what it finds, using Samples for the sample data, so two recordings can be
// compared as strings.
std::string U8(const std::u16string& text) { return platform::ToUtf8(text); }

std::string Samples(IChannelGroup* group, const std::vector<ComPtr<IChannelInfo>>& channels, LONG set, LONG length,
                    LONG reduction) {
  std::vector<IChannelInfo*> raw;
  for (const auto& c : channels) raw.push_back(c.Get());
  auto list = ChannelList(raw);
  SAFEARRAY* result = nullptr;
  // A reduced request rounds up, so a partial last interval counts too: 1000 samples at 500 give 2
  // items, 1001 give 3.
  const LONG items = reduction == 1 ? length : (length - 1) / reduction + 1;
  const HRESULT hr = group->GetMuxData(&list.m_psa, set, 1, items, reduction, &result);
  std::ostringstream out;
  // The result code goes into the text instead of failing the test, so a refused request appears
  // as a difference between two descriptions. The hex setting stays on the stream, so the samples
  // print in hex as well, and -1 reads ffff.
  out << std::hex << hr << ":";
  for (int16_t v : Elements<int16_t>(result)) out << ' ' << v;
  if (result) SafeArrayDestroy(result);
  return out.str();
}

// The item i of a mark collection as I (null when it is none).
template <class I, class Collection>
ComPtr<I> ItemAs(Collection* collection, LONG i) {
  // The collection hands out IUnknown, so the typed interface has to be asked for. An item that
  // does not offer it leaves the result null.
  ComPtr<IUnknown> item;
  ComPtr<I> typed;
  collection->get_Item(i, &item);
  if (item) item->QueryInterface(PLATFORM_UUIDOF(I), reinterpret_cast<void**>(&typed));
  return typed;
}

}  // namespace

sorv::testing::ZrfDescription ManyGroups(int groups, int32_t frames, int channels, int sets) {
  sorv::testing::ZrfDescription r = sorv::testing::MinimalZrf();
  // This is a copy, so it survives clearing the groups in the next step.
  const auto channel = r.groups[0].channels[0];
  r.groups.clear();
  for (int g = 1; g <= groups; ++g) {
    sorv::testing::ZrfGroupDescription group;
    group.number = g;
    // The same 500 is the reduction Describe asks for.
    group.factor = 500;
    for (int c = 0; c < channels; ++c) {
      group.channels.push_back(channel);
      // Only the number changes from copy to copy, so all channels share one name and are told
      // apart by number.
      group.channels.back().number = c + 1;
    }
    for (int k = 0; k < sets; ++k) {
      // Sets begin 100 s apart at 1 ms per sample, so they stay separate up to 100000 frames.
      group.hnorms.push_back({k * 100.0, 0.001, frames});
      std::vector<int16_t> values;
      for (int32_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) values.push_back(static_cast<int16_t>((f * g + k + c) % 30000));
      group.frames.push_back(values);
    }
    r.groups.push_back(group);
  }
  return r;
}

ATL::SafeArray<IDispatch*> ListOf(const std::vector<ComPtr<IChannelInfo>>& channels) {
  std::vector<IChannelInfo*> raw;
  for (const auto& c : channels) raw.push_back(c.Get());
  return ChannelList(raw);
}

void WaitForEnd(ISaveRecordingProgress* progress, SaveOutcome* outcome) {
  // A steady clock is used so that a change of the system time cannot shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    zelSaveRecordingStatus status = zelSRS_Initializing;
    progress->get_Status(&status);
    // Only changes are recorded. A status that comes and goes between two polls is not seen, so
    // tests cannot count on finding every intermediate one.
    if (outcome->statuses.empty() || outcome->statuses.back() != status) outcome->statuses.push_back(status);
    if (status == zelSRS_Ready || status == zelSRS_ErrorOccurred || status == zelSRS_Aborted) break;
    // The deadline is checked after the status, so a save found finished on the last poll still
    // counts as ended.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the save did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The error code is read however the loop ends, also after a timeout.
  progress->get_ErrorCode(&outcome->error);
}

std::string Describe(IRecording* recording) {
  // Doubles print with the stream's default six significant digits, so differences smaller than
  // that do not show in a comparison.
  std::ostringstream out;
  short year = 0, day = 0;
  double seconds = 0, start = 0, end = 0;
  recording->get_UTCYear(&year);
  recording->get_UTCYearDay(&day);
  recording->get_UTCTimeOfDay(&seconds);
  recording->get_StartTime(&start);
  recording->get_EndTime(&end);
  Bstr units, comment;
  recording->get_XUnits(&units);
  recording->get_Comment(&comment);
  out << "start " << year << "/" << day << "/" << seconds << " range " << start << ".." << end << " unit "
      << U8(Text(units)) << " comment " << U8(Text(comment)) << "\n";
  ComPtr<IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  for (LONG g = 1; g <= CountOf(groups.Get()); ++g) {
    ComPtr<IChannelGroup> group = GroupAt(recording, g);
    ComPtr<IChannelInfos> infos;
    group->get_ChannelInfos(&infos);
    // The channels are collected while they are printed, because the sample requests further down
    // need the whole group as one list.
    std::vector<ComPtr<IChannelInfo>> channels;
    for (LONG c = 1; c <= CountOf(infos.Get()); ++c) {
      ComPtr<IChannelInfo> channel = ChannelAt(group, c);
      channels.push_back(channel);
      VARIANT_BOOL event = VARIANT_FALSE;
      channel->get_EventChannel(&event);
      Bstr yunits;
      channel->get_YUnits(&yunits);
      out << "group " << g << " channel " << c << " " << U8(NameOf(channel)) << " event " << (event != 0) << " unit "
          << U8(Text(yunits));
      if (event) {
        // An event channel carries 16 signals in one word, and each bit has a name of its own,
        // counted from 1.
        for (LONG bit = 1; bit <= 16; ++bit) out << " " << U8(NameOf(channel, bit));
      }
      ComPtr<IVNorms> vnorms;
      channel->get_VNorms(&vnorms);
      for (LONG v = 1; v <= CountOf(vnorms.Get()); ++v) {
        ComPtr<IVNorm> vnorm;
        vnorms->get_Item(v, &vnorm);
        double s = 0, y0 = 0, step = 0;
        vnorm->get_StartTime(&s);
        vnorm->get_Y0(&y0);
        vnorm->get_YStep(&step);
        out << " [" << s << " " << y0 << " " << step << "]";
      }
      out << "\n";
    }
    ComPtr<IHNorms> hnorms;
    group->get_HNorms(&hnorms);
    for (LONG k = 1; k <= CountOf(hnorms.Get()); ++k) {
      ComPtr<IHNorm> hnorm = HNormAt(group, k);
      double s = 0, x = 0;
      LONG length = 0;
      hnorm->get_StartTime(&s);
      hnorm->get_XStep(&x);
      hnorm->get_Length(&length);
      out << "group " << g << " set " << k << " " << s << " " << x << " " << length << "\n";
      // Both forms are printed so that a save is compared in its raw samples and also in its
      // reduced ones.
      out << "  raw " << Samples(group, channels, k, length, 1) << "\n";
      out << "  reduced " << Samples(group, channels, k, length, 500) << "\n";
    }
  }
  // A null collection leaves its section out of the text, and the same holds for the mark kinds
  // below.
  if (auto bookmarks = CollectionOf<IBookmarks>(recording, zelRecColBookmarks)) {
    for (LONG i = 1; i <= CountOf(bookmarks.Get()); ++i) {
      ComPtr<IBookmark> b;
      bookmarks->get_Item(i, &b);
      double t = 0;
      Bstr name;
      b->get_Time(&t);
      b->get_Name(&name);
      out << "bookmark " << t << " " << U8(Text(name)) << "\n";
    }
  }
  if (auto markers = CollectionOf<IMarkers>(recording, zelRecColMarkers)) {
    for (LONG i = 1; i <= CountOf(markers.Get()); ++i) {
      ComPtr<IMarker> m = ItemAs<IMarker>(markers.Get(), i);
      double t = 0;
      // An item that is no marker still prints a line with time 0, whereas triggers and voice
      // marks of the wrong kind are skipped.
      if (m) m->get_Time(&t);
      out << "marker " << t << "\n";
    }
  }
  if (auto triggers = CollectionOf<ITriggerInfos>(recording, zelRecColTriggers)) {
    for (LONG i = 1; i <= CountOf(triggers.Get()); ++i) {
      ComPtr<ITriggerInfo> t = ItemAs<ITriggerInfo>(triggers.Get(), i);
      if (!t) continue;
      double time = 0;
      zelTriggerSource source = zelTriggerSrcUnknown;
      Bstr name;
      ComPtr<IChannelInfo> channel;
      t->get_Time(&time);
      t->get_Source(&source);
      t->get_Name(&name);
      t->get_ChannelInfo(&channel);
      out << "trigger " << time << " " << source << " " << U8(Text(name)) << " on "
          << (channel ? U8(NameOf(channel)) : "-") << "\n";
    }
  }
  if (auto voices = CollectionOf<IVoiceMarks>(recording, zelRecColVoicemarks)) {
    for (LONG i = 1; i <= CountOf(voices.Get()); ++i) {
      ComPtr<IVoiceMark> v = ItemAs<IVoiceMark>(voices.Get(), i);
      if (!v) continue;
      double time = 0;
      LONG length = 0, channels = 0, rate = 0, bits = 0;
      v->get_Time(&time);
      v->get_Length(&length);
      v->get_Channels(&channels);
      v->get_SamplesPerSec(&rate);
      v->get_BitsPerSample(&bits);
      Variant data;
      v->GetData(1, length, &data);
      out << "voice " << time << " " << length << " " << channels << " " << rate << " " << bits << " bytes";
      if ((data.vt & VT_ARRAY) && data.parray) {
        SAFEARRAY* a = data.parray;
        // The size is the element size times the extent of each dimension: 2-byte elements in a 2
        // by 100 array make 400 bytes.
        size_t bytes = a->cbElements;
        for (UINT d = 0; d < a->cDims; ++d) bytes *= a->rgsabound[d].cElements;
        const auto* p = static_cast<const uint8_t*>(a->pvData);
        out << " " << bytes << ":";
        // The cast is needed because a stream prints uint8_t as a character, not as a number.
        for (size_t b = 0; b < bytes; ++b) out << ' ' << int(p[b]);
      }
      out << "\n";
    }
  }
  if (auto physical = CollectionOf<IPhysicalChannels>(recording, zelRecColPhysicalChannelConfig)) {
    for (LONG i = 1; i <= CountOf(physical.Get()); ++i) {
      ComPtr<IPhysicalChannel> p;
      physical->get_Item(i, &p);
      LONG board = 0, number = 0;
      ComPtr<IChannelInfo> channel;
      p->get_Board(&board);
      p->get_Channel(&number);
      p->get_ChannelInfo(&channel);
      out << "physical " << board << "/" << number << " " << (channel ? U8(NameOf(channel)) : "-");
      // Index 0 is asked for besides the bits 1 to 16, so 17 names are printed for each physical
      // channel.
      for (LONG bit = 0; bit <= 16; ++bit) {
        Bstr name;
        p->get_Name(Variant(bit), &name);
        out << " " << U8(Text(name));
      }
      out << "\n";
    }
  }
  return out.str();
}

void LegacySaveTest::SetUp() {
  LegacyTest::SetUp();
  save_ = Export<std::remove_pointer_t<LegacyRecording::PfnSaveRecording>>(LegacyRecording::kSaveRecordingExport);
  // A fatal failure in SetUp keeps the test body from running, so no test calls a null function
  // pointer.
  ASSERT_NE(nullptr, save_);
}

HRESULT LegacySaveTest::Start(const std::string& path, const std::vector<ComPtr<IChannelInfo>>& channels,
                              double start, double end, LONG options, ISaveRecordingProgress** progress) {
  // The list and the name exist only until this method returns, which is before Save begins to
  // poll.
  auto list = ListOf(channels);
  Bstr name(platform::ToUtf16(path).c_str());
  return save_(name, &list.m_psa, start, end, static_cast<zelSaveRecordingFlags>(options), progress);
}

SaveOutcome LegacySaveTest::Save(const std::string& path, const std::vector<ComPtr<IChannelInfo>>& channels,
                                 double start, double end, LONG options) {
  SaveOutcome outcome;
  ComPtr<ISaveRecordingProgress> progress;
  outcome.start = Start(path, channels, start, end, options, &progress);
  // If the start fails, the statuses stay empty and last() gives 0.
  if (SUCCEEDED(outcome.start) && progress) WaitForEnd(progress, &outcome);
  return outcome;
}

}  // namespace sorv::legacy::testing
