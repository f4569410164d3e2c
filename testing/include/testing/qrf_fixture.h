// QRF recordings as a client meets them: the recording interface library,
// the Jss driver and the QRF loader registered by regsvr in a temporary
// registry, and walks over a loaded recording.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingInterface.h"
#include "platform/atl.h"
#include "testing/qrf_builder.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"

namespace sorv::testing {

// Registers the three libraries with regsvr while it lives (its own
// registry folder and diagnostics folder). Create it while no other thread
// runs (it changes the environment).
class QrfServers {
 public:
  QrfServers();
  ~QrfServers();
  QrfServers(const QrfServers&) = delete;
  QrfServers& operator=(const QrfServers&) = delete;
  // What failed regsvr runs printed; empty when all succeeded.
  const std::string& log() const { return log_; }

 private:
  TempDir diagnostics_;
  TempRegistry registry_;
  std::string log_;
};

// A suite whose tests get the QRF loader by its ProgID (servers registered
// once per suite), COM for the test thread and a folder.
class QrfLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes the recording into the test's folder; its path.
  std::string Write(const QrfRecording& recording, const std::string& name = "recording.qrf");
  // LoadRecording's result; *recording (when not null) the recording.
  HRESULT TryLoad(const std::string& path, ATL::ComPtr<IRecording>* recording = nullptr);
  // Writes and loads; fails the test unless the load answers S_OK.
  ATL::ComPtr<IRecording> Load(const QrfRecording& recording);

  TempDir dir_;
  ATL::ComPtr<IRecordingLoader> loader_;
  static inline QrfServers* servers_ = nullptr;
};

// The first segment of the channel's Continuous data from t0 to t1; null
// when none.
ATL::ComPtr<IDataSegment> FirstSegmentOf(IDataChannel* channel, double t0, double t1);
// An array result as doubles in array order (pairs flattened); empty for
// anything else.
std::vector<double> ArrayValues(const VARIANT& value);
// Walks every part of a loaded recording a client reaches: trees, marks,
// triggers, sweeps, samples and values, raw and reduced, with valid and
// invalid arguments. Results are not checked: it is for damaged input.
void WalkRecording(IRecording* recording);

}  // namespace sorv::testing
