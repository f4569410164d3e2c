// A reader library for the loaders' tests, copied under the names of the
// outside reader libraries ("libOrbZelRecording.so", ...). Its
// CreateIRecording answers as the test asks (a legacy recording that knows
// nothing, null, or an object that is no legacy recording) and remembers the
// path bytes it was given; the test reaches the controls through the
// library's other exports.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "LegacyRecording.h"
#include "platform/com.h"
#include "testing/fake_unknown.h"

namespace {

std::atomic<int> g_answer{0};
std::atomic<int> g_live{0};
std::mutex g_pathLock;
bool g_called = false;
bool g_nullPath = false;
std::string g_path;

// A legacy recording with nothing in it: every member but the unknown's
// answers E_NOTIMPL; it is not asked for IDispatch.
class EmptyRecording final : public sorv::testing::FakeUnknown<LegacyRecording::IRecording> {
 public:
  EmptyRecording() { ++g_live; }
  ~EmptyRecording() override { --g_live; }

#define SORV_NOT_HERE_(name, ...) \
  STDMETHOD(name)(__VA_ARGS__) override { return E_NOTIMPL; }
  SORV_NOT_HERE_(GetTypeInfoCount, UINT*)
  SORV_NOT_HERE_(GetTypeInfo, UINT, LCID, ITypeInfo**)
  SORV_NOT_HERE_(GetIDsOfNames, REFIID, LPOLESTR*, UINT, LCID, DISPID*)
  SORV_NOT_HERE_(Invoke, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
  SORV_NOT_HERE_(get_Title, BSTR*)
  SORV_NOT_HERE_(put_Title, BSTR)
  SORV_NOT_HERE_(get_Parent, IDispatch**)
  SORV_NOT_HERE_(get_Location, BSTR*)
  SORV_NOT_HERE_(get_Extension, BSTR*)
  SORV_NOT_HERE_(get_ChannelGroups, LegacyRecording::IChannelGroups**)
  SORV_NOT_HERE_(get_WriteProtect, VARIANT_BOOL*)
  SORV_NOT_HERE_(put_WriteProtect, VARIANT_BOOL)
  SORV_NOT_HERE_(get_TotalSize, LONG*)
  SORV_NOT_HERE_(get_XUnits, BSTR*)
  SORV_NOT_HERE_(get_UTCYear, SHORT*)
  SORV_NOT_HERE_(put_UTCYear, SHORT)
  SORV_NOT_HERE_(get_UTCYearDay, SHORT*)
  SORV_NOT_HERE_(put_UTCYearDay, SHORT)
  SORV_NOT_HERE_(get_UTCTimeOfDay, DOUBLE*)
  SORV_NOT_HERE_(put_UTCTimeOfDay, DOUBLE)
  SORV_NOT_HERE_(get_Acquiring, VARIANT_BOOL*)
  SORV_NOT_HERE_(get_CanBeReviewed, VARIANT_BOOL*)
  SORV_NOT_HERE_(get_StartTime, DOUBLE*)
  SORV_NOT_HERE_(get_EndTime, DOUBLE*)
  SORV_NOT_HERE_(get_Duration, DOUBLE*)
  SORV_NOT_HERE_(get_TimePerDivisionHint, DOUBLE*)
  SORV_NOT_HERE_(get_UTCDate, DATE*)
  SORV_NOT_HERE_(get_LocalDate, DATE*)
  SORV_NOT_HERE_(get_Comment, BSTR*)
  SORV_NOT_HERE_(put_Comment, BSTR)
  SORV_NOT_HERE_(get_Collection, LegacyRecording::zelRecordingCollection, IUnknown**)
  SORV_NOT_HERE_(Remove)
#undef SORV_NOT_HERE_

};

// An object that gives only IUnknown.
class Stranger final : public sorv::testing::FakeUnknown<IUnknown> {
 public:
  Stranger() { ++g_live; }
  ~Stranger() override { --g_live; }
};

}  // namespace

#define TEST_READER_API extern "C" __attribute__((visibility("default")))

// What CreateIRecording answers from now on: 0 an empty legacy recording,
// 1 null, 2 an object that is no legacy recording.
TEST_READER_API void TestReaderSetAnswer(int answer) { g_answer = answer; }

// The path CreateIRecording was last given, with its terminator, into
// buffer (size bytes); its length, -1 for a null path, -2 before any call
// or when it does not fit.
TEST_READER_API int TestReaderLastPath(char* buffer, int size) {
  std::lock_guard<std::mutex> lock(g_pathLock);
  if (!g_called) return -2;
  if (g_nullPath) return -1;
  if (g_path.size() + 1 > static_cast<size_t>(size)) return -2;
  std::memcpy(buffer, g_path.c_str(), g_path.size() + 1);
  return static_cast<int>(g_path.size());
}

// Objects of this library still alive.
TEST_READER_API int TestReaderLiveObjects() { return g_live; }

TEST_READER_API IUnknown* CreateIRecording(const char* path) {
  {
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_called = true;
    g_nullPath = path == nullptr;
    g_path = path ? path : "";
  }
  switch (g_answer.load()) {
    case 0:
      return new EmptyRecording();
    case 2:
      return new Stranger();
    default:
      return nullptr;
  }
}
