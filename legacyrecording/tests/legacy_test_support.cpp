// The legacy library as a client meets it.
#include "legacy_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/com.h"
#include "platform/utf.h"
#include "testing/child_process.h"

namespace sorv::legacy::testing {

using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::RunTool;

LegacyServers::LegacyServers() {
  setenv("SORV_DIAGNOSTICS_DIR", diagnostics_.path().c_str(), 1);
  for (const char* library : {"libsorvLegacyRecording.so", "libsorvStructuredStorage.so", "libsorvHostMessages.so"}) {
    const ChildResult result = RunTool("regsvr", {"/s", BinFolder() + "/" + library});
    if (result.exitCode != 0) log_ += std::string(library) + ": " + result.out + result.err + "\n";
  }
}

LegacyServers::~LegacyServers() { unsetenv("SORV_DIAGNOSTICS_DIR"); }

namespace {

bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(std::string path) : path_(std::move(path)) {
  chmod(path_.c_str(), 0444);
  if (geteuid() == 0) {
    immutable_ = SetImmutable(path_, true);
    EXPECT_TRUE(immutable_) << "cannot make " << path_ << " read-only for root";
  }
}

ReadOnlyFile::~ReadOnlyFile() {
  if (immutable_) SetImmutable(path_, false);
  chmod(path_.c_str(), 0644);
}

void LegacyTest::SetUpTestSuite() { servers_ = new LegacyServers(); }

void LegacyTest::TearDownTestSuite() {
  delete servers_;
  servers_ = nullptr;
}

void LegacyTest::SetUp() {
  ASSERT_EQ("", servers_->log());
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  CLSID clsid{};
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Legacy.ZrfLoader", &clsid));
  ASSERT_EQ(S_OK,
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZrfLoader, reinterpret_cast<void**>(&loader_)));
}

void LegacyTest::TearDown() {
  loader_ = nullptr;
  CoUninitialize();
}

std::string LegacyTest::WriteCompound(const sorv::testing::ZrfDescription& recording, const std::string& name) {
  const std::string path = dir_.File(name);
  sorv::testing::WriteZrfCompoundFile(recording, path);
  return path;
}

std::string LegacyTest::WriteZss(const sorv::testing::ZrfDescription& recording, const std::string& name) {
  const std::string path = dir_.File(name);
  EXPECT_EQ(S_OK, sorv::testing::WriteZrfZss(recording, path));
  return path;
}

HRESULT LegacyTest::TryOpen(const std::string& path, ComPtr<IRecording>* recording) {
  ComPtr<IRecording> opened;
  const HRESULT hr = loader_->OpenRecording(Bstr(platform::ToUtf16(path).c_str()), &opened);
  if (recording) *recording = opened;
  return hr;
}

ComPtr<IRecording> LegacyTest::Open(const std::string& path) {
  ComPtr<IRecording> recording;
  EXPECT_EQ(S_OK, TryOpen(path, std::addressof(recording))) << path;
  return recording;
}

ComPtr<IRecording> LegacyTest::OpenCompound(const sorv::testing::ZrfDescription& recording) {
  return Open(WriteCompound(recording));
}

void* LegacyTest::ExportAddress(const char* name) {
  static void* module = dlopen((BinFolder() + "/libsorvLegacyRecording.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return module ? dlsym(module, name) : nullptr;
}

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

}  // namespace sorv::legacy::testing

namespace sorv::legacy::testing {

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

}  // namespace sorv::legacy::testing
