// A channel of a ZRF channel group: the "Channel%d" storage in its group's
// storage, with "Intern01" (names, unit, stored and event flags) and
// "VNorms01" (vertical norm sets), read on first use. docs/zrf-format.md
// describes both streams.
//
// Lock: the loading lock (recursive) serialises the loads, the repairs of
// the norm records and their rewrite; it is taken after the group's locks
// and never held while the group is called.
#pragma once

#include <mutex>
#include <vector>

#include "model/uri_group.h"

namespace sorv::legacy {

class CZrfRecording;

// One record of "VNorms01".
struct ZrfVNormRecord {
  double startTime;
  double y0;
  double yStep;
};

class CZrfChannelInfo : public CURIChannelInfo {
 public:
  // groupStorage: the group's storage (the group keeps it); number: the m
  // of "Channel%d".
  CZrfChannelInfo(CZrfRecording* recording, CURIChannelGroup* group, IStorage* groupStorage, int32_t number);

  int32_t Number() const noexcept { return number_; }
  // Loads the internals (once) and answers the stored flag.
  bool IsStored();
  // Loads the vertical norm records (once); S_OK, or the open's failure.
  HRESULT LoadVNorms();
  // The kept norm records (after LoadVNorms, until SaveVNorms).
  std::vector<ZrfVNormRecord> Records();

  // Marks [a, b] invalid in the kept records: a void record starts at a,
  // and the scaling in force at a resumes at b (the records that started
  // inside the gap collapse into the one at b). Marks them changed.
  void InsertVoidVNorm(double a, double b);
  // When the records changed: rewrites "VNorms01" (a failure, such as a
  // read-only file, changes nothing on disk), rebuilds the VNorms
  // collection from them, then lets them go.
  void SaveVNorms();

  // The first request for any interface loads the internals.
  void BeforeQueryInterface() override { LoadInternals(); }

 protected:
  HRESULT LoadVNormsFirst() override { return LoadVNorms(); }

 private:
  // Opens the channel storage when it is not open. Under the loading lock.
  HRESULT OpenChannelStorage();
  // Reads "Intern01" once.
  void LoadInternals();

  CZrfRecording* recording_;
  IStorage* groupStorage_;
  const int32_t number_;
  std::recursive_mutex loading_;
  ComPtr<IStorage> storage_;             // under loading_
  bool internalsLoaded_ = false;         // under loading_
  bool vnormsLoaded_ = false;            // under loading_
  LONG stored_ = 1;                      // under loading_
  std::vector<ZrfVNormRecord> records_;  // under loading_
  bool changed_ = false;                 // under loading_
};

}  // namespace sorv::legacy
