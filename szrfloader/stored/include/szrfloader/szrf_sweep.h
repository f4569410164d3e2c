// SZRFSweep: one continuous-data segment or one sweep of an SZRF recorder,
// made from one index record. Its samples lie in the storage "Segment n" of
// "Continuous Data" (or "Sweep n" of "Sweeps"), one stream per channel named
// by the channel's internal name. The sweep opens that storage on first use,
// chooses and caches each channel's reader, knows which channel streams it
// holds, and copies itself into a save target through its readers.
//
// Locks: the framework item's sweep lock (GetSweepLock) guards the storages,
// the element names and the reader cache; readers are made under the
// recorder's reader lock, which comes first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StreamBytes.h"
#include "StructuredStorage.h"
#include "model/recording_model.h"
#include "szrfloader/szrf_data_reader.h"
#include "szrfloader/szrf_records.h"

namespace sorv::szrf {

class SZRFRecorder;

class ATL_NO_VTABLE SZRFSweep : public model::DataRecorderSweepBase {
 public:
  // parent: the recorder's list of fragments or sweeps; recorder: the
  // recorder that owns that list (it outlives the item).
  SZRFSweep(model::DataRecorderSweepsBase* parent, SZRFRecorder* recorder)
      : model::DataRecorderSweepBase(parent), recorder_(recorder) {}

  // The recorder whose list holds the item.
  SZRFRecorder* Recorder() const noexcept { return recorder_; }

  // Takes the storage number and trigger part of the record and sets the
  // timing (start already shifted by the recorder's time offset).
  void SetInfo(const SweepIndexRecord& record, model::DataTriggerBase* trigger);
  int64_t GetStorageNumber() const { return storageNumber_; }
  const std::array<uint8_t, 40>& GetTriggerInfo() const { return triggerInfo_; }

  // The channel's reader for continuous data (true) or a sweep (false), made
  // once and cached in the channel's slot; null when the channel has no
  // stream here. The caller holds the recorder's reader lock.
  model::DataReaderBase* GetDataReader(model::DataReaderBase** reader, bool continuous,
                                       model::DataChannelBase* channel);
  // The format word of the channel's stream here when a reader could read
  // it (the old layout: INT16 when the channel has samples), else 0. Cheap:
  // the item's element names are listed once and the stream is not opened,
  // so that the load-time check of every channel costs the same however
  // many channels there are.
  uint32_t ReadableFormat(bool continuous, model::DataChannelBase* channel);

  // The framework's questions to the item: GetDataReader and ReadableFormat
  // for Continuous (fragments) and Sweeps; none and 0 for another type.
  // The caller of CreateDataReader holds the recorder's reader lock.
  model::DataReaderBase* CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                          model::DataChannelBase* channel) override;
  uint32_t GetStoredFormat(DataSourceSelect type, model::DataChannelBase* channel) override;

  // Copies count samples from firstSample into a new item of the target
  // (the save information numbers it and writes its index record), channel
  // by channel (channels that share a physical channel once). The failure
  // of the target item or of a copy is returned; an abort ends with S_OK.
  HRESULT SaveToStorage(LONG kind, ISaveRecording* request, model::SaveInfoBase* info,
                        ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) override;
  // One channel's copy through its reader (none: S_OK).
  HRESULT CopyChannel(const CopyRequest& copy);

 private:
  // Under the sweep lock: the reader of the channel's stream kind (sample,
  // event, timestamped, timer/counter or old interleaved); null when the
  // channel has no stream here or its stream cannot be read.
  model::CRefCountedPtr<model::DataReaderBase> MakeReader(bool continuous, model::DataChannelBase* channel);

  // Under the sweep lock: opens the item's storage when not open.
  void OpenStorages(bool continuous);
  // Under the sweep lock, while the item's storage is not open: lists its
  // streams into names_ through its parent without opening it, where the
  // parent can answer for certain; names_ stays empty otherwise.
  void ListUnopened(bool continuous);
  // Under the sweep lock: opens the item's storage of stored levels (in
  // "Parameters") once the item's storage is open; only readers need it.
  void OpenParameters(bool continuous);

  SZRFRecorder* const recorder_;
  int64_t storageNumber_ = 0;
  std::array<uint8_t, 40> triggerInfo_{};
  ATL::ComPtr<IZSSStorage> storage_;
  ATL::ComPtr<IZSSStorage> parameters_;
  bool parametersOpened_ = false;
  // The streams of the item's storage, listed once: in one step where the
  // storage answers IStorageListing (names, and properties, kept as listed),
  // or its parent does before it is opened, else one GetElementInfo a
  // stream (names kept as the storage gave them).
  // An open-addressed table of positions finds a name without copying or
  // hashing into a node per stream.
  class StreamNames {
   public:
    // One listed stream: its properties are known when listed is set.
    struct Listed {
      std::u16string_view name;
      int element;
      const StorageElementRecord* listed;
    };
    // Lists the streams of storage (at most kMost elements).
    void List(IZSSStorage* storage);
    // Lists the streams of the storage parent holds as name, opened with
    // flags, without opening it (IStorageListing::ListStorageElements);
    // false, with nothing listed, where the parent does not answer.
    bool ListChild(IZSSStorage* parent, const OLECHAR* name, zssFlags flags);
    // The stream of that name (exact; of equal names the first listed), else
    // null.
    const Listed* Find(std::u16string_view name) const;

    // The most elements listed; the engine's storages hold far fewer.
    static constexpr int kMost = 1 << 20;

   private:
    // ListChild's first try: a storage holds about one stream per channel.
    static constexpr int kFirstGuess = 128;

    // streams_ from the records listed in one step.
    void TakeRecords();
    void Index();

    std::vector<StorageElementRecord> records_;  // as listed in one step
    std::vector<ATL::Bstr> names_;               // as given one by one
    std::vector<Listed> streams_;                // in element order
    std::vector<uint32_t> slots_;                // 1 + a position in streams_, 0 for an empty slot
  };
  std::optional<StreamNames> names_;
};

typedef model::ParentChildImpl<SZRFSweep, model::DataRecorderSweepsBase> SZRFSweepObject;

// The copy of one item into a save target, shared by the stored and the live
// items. copy.channel's samples through the item's reader (made under the
// recorder's reader lock); a channel whose reader cannot copy itself gives
// S_OK.
HRESULT CopyItemChannel(model::DataRecorderBase* recorder, model::DataRecorderSweepBase* item,
                        const CopyRequest& copy);
// Every physical channel of the recorder's channels once (bit and field
// channels share theirs, wherever they stand in the list), in list order.
// The first failure ends the copy and is returned; an abort ends it with
// S_OK.
HRESULT CopyItemChannels(model::DataRecorderBase* recorder, model::DataRecorderSweepBase* item, CopyRequest copy);

}  // namespace sorv::szrf
