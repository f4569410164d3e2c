// Tests of SZRF recordings as a client meets them: the recording interface
// library, the storage server and the loader library registered by regsvr in
// a temporary registry (machine-wide or per user), the SZRF Loader created by
// its CLSID, and recordings written by the fixture builder into the test's
// folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "StructuredStorage.h"
#include "platform/atl.h"
#include "testing/szrf_builder.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::testing {

// Registers the recording interface library, the storage server, the loader
// library, the host's message service and media graph stand-ins with regsvr while it lives (its own
// registry folder and diagnostics folder). Create it while no other thread
// runs (it changes the environment).
class SzrfServers {
 public:
  enum class Scope { kMachine, kUser };
  // more: paths of further libraries to register after those.
  explicit SzrfServers(Scope scope = Scope::kMachine, const std::vector<std::string>& more = {});
  ~SzrfServers();
  SzrfServers(const SzrfServers&) = delete;
  SzrfServers& operator=(const SzrfServers&) = delete;

  // Whether every regsvr run succeeded; what they printed otherwise.
  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  const std::string& registryFolder() const { return registry_.folder(); }
  // Where the diagnostics library writes its log (SORV_DIAGNOSTICS_DIR).
  const std::string& diagnosticsFolder() const { return diagnostics_.path(); }

 private:
  TempDir diagnostics_;
  TempRegistry registry_;
  bool ok_ = true;
  std::string log_;
};

// The library paths in the build's bin folder.
std::string LoaderLibraryPath();
std::string StorageLibraryPath();
std::string InterfaceLibraryPath();
std::string HostMessagesLibraryPath();
// The stand-in media graph (memory allocator, pull sink).
std::string MediaGraphLibraryPath();

// A suite that runs a tool (tools/<name>) as a child process against the
// servers registered machine-wide once per suite, with a folder per test.
class SzrfToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new SzrfServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(servers_->ok()) << servers_->log(); }

  TempDir dir_;
  static inline SzrfServers* servers_ = nullptr;
};

// A suite whose tests get the SZRF Loader by CLSID (servers registered
// machine-wide once per suite), COM for the test thread and a folder.
class SzrfLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes the recording (or tree) into the test's folder; its path.
  std::string Write(const SzrfRecording& recording, const std::string& name = "recording.szrf");
  std::string Write(const SzrfTree& tree, const std::string& name = "recording.szrf");
  // LoadRecording of path; fails the test unless it answers S_OK.
  ATL::ComPtr<IRecording> Load(const std::string& path);
  // LoadRecording's result; *recording (when recording is not null) the
  // recording with a reference.
  HRESULT TryLoad(const std::string& path, IRecording** recording = nullptr);
  LONG Confidence(const std::string& path);

  TempDir dir_;
  ATL::ComPtr<IRecordingLoader> loader_;
  static inline SzrfServers* servers_ = nullptr;
};

// ---- Walking a loaded recording -----------------------------------------------------

// A file's bytes and modification time, to see that nothing wrote to it.
struct FileState {
  std::vector<uint8_t> bytes;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& path);

// The recording's UTC start.
struct UtcSeen {
  LONG year = 0;
  LONG day = 0;
  double seconds = 0;
};
UtcSeen UtcOf(IRecording* recording);

// The items of a collection by number, with a reference each.
std::vector<ATL::ComPtr<IDataRecorder>> RecordersOf(IRecording* recording);
std::vector<ATL::ComPtr<IDataChannel>> ChannelsOf(IDataRecorder* recorder);
std::u16string NameOf(IDataRecorder* recorder);
std::u16string NameOf(IDataChannel* channel);
std::u16string GroupNameOf(IDataRecorder* recorder);
// The marks of every kind between -1e30 and 1e30 as the recorder's
// time-marks source gives them: (time, type, text) with the event type or
// bookmark text.
struct MarkSeen {
  double time;
  TimeMarkType type;
  LONG eventType;      // EventMarkType for event marks, else 0
  std::u16string text;  // event info or bookmark text
};
std::vector<MarkSeen> MarksOf(IDataRecorder* recorder);
// The items of a channel's source of a type: (start, end, trigger time,
// whether the item says it is finished).
struct SweepSeen {
  double start, end, triggerTime;
  bool finished;
};
std::vector<SweepSeen> SweepsOf(IDataChannel* channel, DataSourceSelect type);
// The recorder's triggers: (time, source without its flags, name).
struct TriggerSeen {
  double time;
  LONG source;  // TriggerSourceInfo, TriggerSource_NoData included
  std::u16string name;
};
std::vector<TriggerSeen> TriggersOf(IDataRecorder* recorder);
// The recording's values by name: the value, its units and group.
struct ValueSeen {
  ATL::Variant value;
  std::u16string units;
  std::u16string group;
};
std::map<std::u16string, ValueSeen> ValuesOf(IRecording* recording);
// Scaled samples of a channel from t0 to t1 (each segment's samples in
// order).
std::vector<double> SamplesOf(IDataChannel* channel, DataSourceSelect type, double t0, double t1);
// SamplesOf every channel of every recorder between t0 and t1, by
// "recorder/channel" name (channels without data there are left out).
std::map<std::u16string, std::vector<double>> AllSamples(IRecording* recording, DataSourceSelect type, double t0,
                                                         double t1);
// The triggers' times of every recorder, in order.
std::vector<double> TriggerTimes(IRecording* recording);
// Reads a little of the first segments of each of the channel's sources, as
// a fuzz target's walk does: full rate, reduced on the fly and from stored
// levels (aligned and not), the best reduction and a value at a time;
// answers are not looked at.
void ReadSomeSamples(IDataChannel* channel);

}  // namespace sorv::testing
