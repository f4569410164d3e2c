// The legacy library as a client meets it.
#include "legacy_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/com.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"

namespace sorv::legacy::testing {

using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::RunTool;

// Failures are gathered in log_ because a fatal assertion cannot return from a constructor; SetUp
// then requires the log to be empty. The diagnostics folder and the registry are members, so both
// exist before this body runs.
LegacyServers::LegacyServers() {
  setenv("SORV_DIAGNOSTICS_DIR", diagnostics_.path().c_str(), 1);
  for (const char* library : {"libsorvLegacyRecording.so", "libsorvStructuredStorage.so", "libsorvHostMessages.so"}) {
    const ChildResult result = sorv::testing::RunRegsvr({"/s", BinFolder() + "/" + library});
    if (result.exitCode != 0) log_ += std::string(library) + ": " + result.out + result.err + "\n";
  }
}

// The body runs before the members are destroyed, so the variable stops naming the folder before
// the folder's object goes.
LegacyServers::~LegacyServers() { unsetenv("SORV_DIAGNOSTICS_DIR"); }

namespace {

// Opens read-only because an immutable file refuses to be opened for writing, even by root, and
// clearing the flag must still work. Returns false when the file cannot be opened or the file
// system refuses either flag call.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Starts from the flags just read, so the file's other attributes survive the change.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(std::string path) : path_(std::move(path)) {
  chmod(path_.c_str(), 0444);
  // Root ignores permission bits, so mode 0444 alone would not stop its writes.
  if (geteuid() == 0) {
    immutable_ = SetImmutable(path_, true);
    EXPECT_TRUE(immutable_) << "cannot make " << path_ << " read-only for root";
  }
}

ReadOnlyFile::~ReadOnlyFile() {
  // The flag has to go first, since an immutable file refuses the chmod that follows. It is
  // cleared only if this object managed to set it.
  if (immutable_) SetImmutable(path_, false);
  chmod(path_.c_str(), 0644);
}

std::vector<ComPtr<IChannelInfo>> AllChannels(IRecording* recording) {
  std::vector<ComPtr<IChannelInfo>> all;
  ComPtr<IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  // Groups and channels are numbered from 1, so both loops run up to and including the count.
  // Entries that come back null are skipped.
  for (LONG g = 1; g <= CountOf(groups.Get()); ++g) {
    ComPtr<IChannelGroup> group = GroupAt(recording, g);
    ComPtr<IChannelInfos> channels;
    if (group) group->get_ChannelInfos(&channels);
    for (LONG c = 1; c <= CountOf(channels.Get()); ++c)
      if (ComPtr<IChannelInfo> channel = ChannelAt(group, c)) all.push_back(channel);
  }
  return all;
}

void ResampleEveryChannel(IRecording* recording) {
  if (recording == nullptr) return;
  const std::vector<ComPtr<IChannelInfo>> held = AllChannels(recording);
  // These raw pointers are borrowed from held, which must outlive the list.
  std::vector<IChannelInfo*> list(held.begin(), held.end());
  auto channels = ChannelList(list);
  double start = 0, end = 0;
  recording->get_StartTime(&start);
  recording->get_EndTime(&end);
  // Written as a negation so that NaN also falls back to 0 to 10, since comparisons with NaN are
  // false. The second test catches an infinite range.
  if (!(end > start) || !std::isfinite(end - start)) {
    start = 0;
    end = 10;
  }
  ComPtr<IChannelResampler> resampler;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ChannelResampler, nullptr, CLSCTX_INPROC_SERVER, IID_IChannelResampler,
                                   reinterpret_cast<void**>(&resampler)));
  resampler->put_StartTime(start);
  resampler->put_EndTime(end);
  // A thousand steps give 1001 grid points with both ends counted; the fallback range of 10 gives
  // a step of 0.01.
  resampler->put_XStep((end - start) / 1000);
  // A refused start is an acceptable outcome for a damaged recording, so it ends the helper
  // without failing the test.
  if (FAILED(resampler->Start(&channels.m_psa))) return;
  for (int call = 0; call < 2; ++call) {
    LONG count = 0;
    SAFEARRAY* result = nullptr;
    if (FAILED(resampler->GetNextDataBuffers(&count, &result)) || count == 0) break;
    SafeArrayDestroy(result);
  }
}

// One registration serves the whole suite, while the loader and COM initialisation are renewed for
// each test.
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
  // The loader must be released before COM is shut down on this thread.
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
  // Overwritten on failure too, so the caller never keeps an earlier recording; pass null when
  // only the result matters.
  if (recording) *recording = opened;
  return hr;
}

ComPtr<IRecording> LegacyTest::Open(const std::string& path) {
  ComPtr<IRecording> recording;
  // ComPtr overloads the address operator to yield the inner interface pointer, so std::addressof
  // is needed to pass the ComPtr itself.
  EXPECT_EQ(S_OK, TryOpen(path, std::addressof(recording))) << path;
  return recording;
}

ComPtr<IRecording> LegacyTest::OpenCompound(const sorv::testing::ZrfDescription& recording) {
  return Open(WriteCompound(recording));
}

void* LegacyTest::ExportAddress(const char* name) {
  // Loaded on the first call and kept for the rest of the process, so returned addresses stay
  // valid. RTLD_NOW makes an unresolved symbol fail here and not at a later call.
  static void* module = dlopen((BinFolder() + "/libsorvLegacyRecording.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return module ? dlsym(module, name) : nullptr;
}

}  // namespace sorv::legacy::testing

