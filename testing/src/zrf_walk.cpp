// Walks over a legacy recording.
#include "testing/zrf_walk.h"

#include <algorithm>

namespace sorv::testing::zrf {

ComPtr<IChannelGroup> GroupAt(IRecording* recording, LONG index) {
  ComPtr<IChannelGroups> groups;
  ComPtr<IChannelGroup> group;
  if (recording && SUCCEEDED(recording->get_ChannelGroups(&groups)) && groups) groups->get_Item(index, &group);
  return group;
}

ComPtr<IChannelInfo> ChannelAt(IChannelGroup* group, LONG index) {
  ComPtr<IChannelInfos> channels;
  ComPtr<IChannelInfo> channel;
  if (group && SUCCEEDED(group->get_ChannelInfos(&channels)) && channels) channels->get_Item(index, &channel);
  return channel;
}

ComPtr<IHNorm> HNormAt(IChannelGroup* group, LONG index) {
  ComPtr<IHNorms> hnorms;
  ComPtr<IHNorm> hnorm;
  if (group && SUCCEEDED(group->get_HNorms(&hnorms)) && hnorms) hnorms->get_Item(index, &hnorm);
  return hnorm;
}

std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

std::u16string NameOf(IChannelInfo* channel, LONG bit) {
  Bstr name;
  if (channel) channel->get_Name(Variant(bit), &name);
  return Text(name);
}

ATL::SafeArray<IDispatch*> ChannelList(const std::vector<IChannelInfo*>& channels) {
  ATL::SafeArray<IDispatch*> list(static_cast<ULONG>(channels.size()));
  for (size_t i = 0; i < channels.size(); ++i) {
    IDispatch* element = channels[i];
    if (element) element->AddRef();
    static_cast<IDispatch**>(list.m_psa->pvData)[i] = element;
  }
  return list;
}

Range Bounds(SAFEARRAY* array, UINT d) {
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(array, d, &lower);
  SafeArrayGetUBound(array, d, &upper);
  return {lower, static_cast<ULONG>(upper - lower + 1)};
}

}  // namespace sorv::testing::zrf

namespace sorv::testing::zrf {

namespace {

void WalkGroup(IChannelGroup* group) {
  ComPtr<IHNorms> hnorms;
  group->get_HNorms(&hnorms);
  ComPtr<IChannelInfos> channels;
  group->get_ChannelInfos(&channels);
  double start = 0, end = 0;
  group->get_StartTime(&start);
  group->get_EndTime(&end);
  const LONG sets = CountOf(hnorms.Get());
  // The first channels tell what every channel would (a damaged list may
  // name thousands).
  for (LONG c = 1; c <= std::min<LONG>(CountOf(channels.Get()), 8); ++c) {
    ComPtr<IChannelInfo> channel = ChannelAt(group, c);
    if (!channel) continue;
    NameOf(channel);
    NameOf(channel, 16);
    ComPtr<IVNorms> vnorms;
    channel->get_VNorms(&vnorms);
    for (LONG v = 1; v <= CountOf(vnorms.Get()); ++v) {
      ComPtr<IVNorm> vnorm;
      vnorms->get_Item(v, &vnorm);
      double t = 0;
      if (vnorm) vnorm->get_EndTime(&t);
    }
    auto list = ChannelList({channel});
    for (LONG k = 0; k <= sets + 1; ++k) {
      ComPtr<IHNorm> hnorm = HNormAt(group, k);
      LONG length = 0;
      if (hnorm) hnorm->get_Length(&length);
      for (LONG reduction : {1, 2, 7, 500, 1000}) {
        LONG best = reduction;
        group->GetBestReductionFactor(k, &best);
        for (LONG first : {LONG{1}, std::max<LONG>(length, 1)}) {
          SAFEARRAY* result = nullptr;
          group->GetMuxData(&list.m_psa, k, first, 100, reduction, &result);
          if (result) SafeArrayDestroy(result);
          result = nullptr;
          group->GetScaledMuxData(&list.m_psa, k, first, 100, reduction, &result);
          if (result) SafeArrayDestroy(result);
          result = nullptr;
          group->GetResampledMuxData(&list.m_psa, k, first, 100, reduction, &result);
          if (result) SafeArrayDestroy(result);
        }
      }
    }
    SAFEARRAY* display = nullptr;
    group->GetDisplayData(channel, start, end, 200, &display);
    if (display) SafeArrayDestroy(display);
    for (double t : {start, (start + end) / 2, end, end + 1}) {
      double value = 0;
      SHORT sample = 0;
      channel->GetValueAtTime(t, &value);
      channel->GetSampleAtTime(t, &sample);
    }
  }
}

void WalkMarks(IRecording* recording) {
  for (LONG kind : {zelRecColMarkers, zelRecColTriggers, zelRecColVoicemarks}) {
    ComPtr<ITimemarks> marks = CollectionOf<ITimemarks>(recording, kind);
    if (!marks) continue;
    LONG first = 0, last = 0;
    marks->GetIndicesFromTime(-1e9, 1e9, &first, &last);
    for (LONG i = 0; i <= CountOf(marks.Get()) + 1; ++i) {
      ComPtr<IUnknown> item;
      marks->get_Item(i, &item);
      ComPtr<IVoiceMark> voice;
      if (item && SUCCEEDED(item->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&voice)))) {
        LONG length = 0;
        voice->get_Length(&length);
        for (LONG from : {LONG{1}, length, LONG{0}}) {
          Variant data;
          voice->GetData(from, 1000, &data);
        }
      }
      ComPtr<ITriggerInfo> trigger;
      ComPtr<IChannelInfo> channel;
      if (item && SUCCEEDED(item->QueryInterface(IID_ITriggerInfo, reinterpret_cast<void**>(&trigger))))
        trigger->get_ChannelInfo(&channel);
    }
    ComPtr<IUnknown> enumerator;
    marks->get__NewEnum(&enumerator);
  }
  ComPtr<IBookmarks> bookmarks = CollectionOf<IBookmarks>(recording, zelRecColBookmarks);
  for (LONG i = 1; i <= CountOf(bookmarks.Get()); ++i) {
    ComPtr<IBookmark> mark;
    Bstr name;
    if (SUCCEEDED(bookmarks->get_Item(i, &mark)) && mark) mark->get_Name(&name);
  }
  ComPtr<IPhysicalChannels> physical = CollectionOf<IPhysicalChannels>(recording, zelRecColPhysicalChannelConfig);
  for (LONG i = 1; i <= CountOf(physical.Get()); ++i) {
    ComPtr<IPhysicalChannel> channel;
    ComPtr<IChannelInfo> info;
    Bstr name;
    if (SUCCEEDED(physical->get_Item(i, &channel)) && channel) {
      channel->get_ChannelInfo(&info);
      channel->get_Name(Variant(3), &name);
    }
  }
  ComPtr<IDisplayPages> pages = CollectionOf<IDisplayPages>(recording, zelRecColDisplayPages);
  for (LONG i = 1; i <= CountOf(pages.Get()); ++i) {
    ComPtr<IDisplayPage> page;
    ComPtr<IUnknown> setup;
    if (SUCCEEDED(pages->get_Item(i, &page)) && page) page->get_PageSetup(&setup);
  }
}

}  // namespace

void WalkRecording(IRecording* recording) {
  if (recording == nullptr) return;
  Bstr text;
  recording->get_Comment(&text);
  LONG size = 0;
  recording->get_TotalSize(&size);
  DATE date = 0;
  recording->get_UTCDate(&date);
  double start = 0, end = 0;
  recording->get_StartTime(&start);
  recording->get_EndTime(&end);
  ComPtr<IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  for (LONG g = 1; g <= CountOf(groups.Get()); ++g)
    if (ComPtr<IChannelGroup> group = GroupAt(recording, g)) WalkGroup(group);
  WalkMarks(recording);
}

}  // namespace sorv::testing::zrf
