// The loaders' success paths, with the loaders linked into this program and
// WrapLegacyRecording defined here: a recording that keeps the legacy
// recording and the library reference it is handed, and frees the library
// after the legacy recording, as the seam's contract asks.
#include <gtest/gtest.h>

#include "LegacyRecording.h"
#include "model/recording.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "reader_folders.h"
#include "szrfloader/loaders.h"
#include "szrfloader/wrap_legacy.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/szrf_fixture.h"
#include "testing/zrf_builder.h"

namespace {

using ATL::Bstr;
using ATL::CComObject;
using ATL::ComPtr;

// What the seam was last handed.
struct Handed {
  bool called = false;
  HMODULE library = nullptr;
} g_handed;

class HeldRecording : public sorv::model::DataRecordingBase {
 public:
  void NotifyMarksChanged() override {}
  HRESULT GetPreferredDisplayLayoutText(BSTR* text) override {
    *text = nullptr;
    return S_OK;
  }
  void FinalRelease() {
    sorv::model::DataRecordingBase::FinalRelease();
    legacy_ = nullptr;
    if (library_) FreeLibrary(library_);
  }

  ComPtr<IUnknown> legacy_;
  HMODULE library_ = nullptr;
};

}  // namespace

namespace sorv::szrf {

HRESULT WrapLegacyRecording(IUnknown* legacy, HMODULE library, IRecording** result) {
  g_handed = {true, library};
  *result = nullptr;
  CComObject<HeldRecording>* held = nullptr;
  HRESULT hr = CComObject<HeldRecording>::CreateInstance(&held);
  if (FAILED(hr)) {
    if (library) FreeLibrary(library);
    return hr;
  }
  held->legacy_ = legacy;
  held->library_ = library;
  return held->QueryInterface(IID_IRecording, reinterpret_cast<void**>(result));
}

}  // namespace sorv::szrf

namespace {

using namespace sorv::szrf;
using namespace sorv::szrf::testing;
using namespace sorv::testing;

HeldRecording* Held(IRecording* recording) { return static_cast<HeldRecording*>(recording); }

class LoaderSeam : public LoadersTest {
 protected:
  void SetUp() override {
    LoadersTest::SetUp();
    g_handed = {};
  }

  template <class Loader>
  static ComPtr<IRecordingLoader> Make() {
    CComObject<Loader>* made = nullptr;
    EXPECT_EQ(S_OK, CComObject<Loader>::CreateInstance(&made));
    ComPtr<IRecordingLoader> loader;
    if (made) made->QueryInterface(IID_IRecordingLoader, reinterpret_cast<void**>(&loader));
    return loader;
  }
};

// A client that releases the loader first keeps a working recording: the
// recording holds the reader library, which goes only after the legacy
// recording (whose code it is) has been released.
TEST_F(LoaderSeam, RecordingHoldsTheReaderLibrary) {
  ModuleFolder readers(AllTestReaders());
  ModuleFolderOverride override(readers.path());
  const std::string file = dir_.File("orbel.raw");
  WriteFileBytes(file, {0x55, 0xAA, 0x55, 0xAA});
  ComPtr<IRecordingLoader> loader = Make<OrbelLoader>();
  ASSERT_TRUE(loader);
  ComPtr<IRecording> recording;
  ASSERT_EQ(S_OK, loader->LoadRecording(Bstr(::platform::ToUtf16(file).c_str()), &recording));
  ASSERT_TRUE(recording);
  EXPECT_NE(nullptr, g_handed.library);
  loader = nullptr;
  ASSERT_NE(nullptr, GetModuleHandleW(u"OrbZelRecording.dll"));
  EXPECT_EQ(1, ReaderControls(u"OrbZelRecording.dll").liveObjects());
  recording = nullptr;
  EXPECT_EQ(nullptr, GetModuleHandleW(u"OrbZelRecording.dll"));
}

// A ZRF file opened by the legacy library reaches the seam as that
// library's recording, without a library reference (COM keeps the legacy
// library); LoadRecordingFromInterface hands a legacy recording on the same
// way.
TEST_F(LoaderSeam, ZrfRecordingReachesTheSeam) {
  const std::string file = dir_.File("typical.zrf");
  WriteZrfCompoundFile(TypicalZrf(), file);
  ComPtr<IRecordingLoader> loader = Make<ZRFLoader>();
  ASSERT_TRUE(loader);
  ComPtr<IRecording> recording;
  ASSERT_EQ(S_OK, loader->LoadRecording(Bstr(::platform::ToUtf16(file).c_str()), &recording));
  ASSERT_TRUE(g_handed.called);
  EXPECT_EQ(nullptr, g_handed.library);
  ComPtr<LegacyRecording::IRecording> legacy;
  ASSERT_EQ(S_OK, Held(recording.Get())->legacy_->QueryInterface(LegacyRecording::IID_IRecording,
                                                                  reinterpret_cast<void**>(&legacy)));
  ComPtr<LegacyRecording::IChannelGroups> groups;
  ASSERT_EQ(S_OK, legacy->get_ChannelGroups(&groups));
  LONG count = 0;
  EXPECT_EQ(S_OK, groups->get_Count(&count));
  EXPECT_EQ(static_cast<LONG>(TypicalZrf().groups.size()), count);

  g_handed = {};
  ComPtr<IRecording> again;
  ASSERT_EQ(S_OK, loader->LoadRecordingFromInterface(legacy.Get(), &again));
  EXPECT_TRUE(g_handed.called);
  EXPECT_EQ(nullptr, g_handed.library);
}

}  // namespace
