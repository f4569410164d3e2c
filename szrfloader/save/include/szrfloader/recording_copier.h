// The generic recording copier: saves a recording that cannot save itself
// (no ISupportSave) by walking its public object model (groups, recorders,
// channels, data sources, segments, sweeps) and rebuilding it in a new SZRF
// file made by the outside recording writer (RWFileWriter, by CLSID). Only
// analog channels travel, as scaled doubles in blocks of at most 0x100000
// values, each block with the scaling that makes it readable again; event
// channels, marks and values stay behind (docs/save-records.md).
//
// The copier lives on the stack of one SaveRecording::Save and runs on its
// thread. It walks the model twice: a counting pass without a target that
// reports the work (ISaveRecordingCallback::Increment 1), then a writing
// pass that reports what it wrote (Increment 2). The file is written under
// the target's temporary name (save_target.h) and takes the target's name
// only when the copy is complete and was not aborted; otherwise it is
// removed. Abort (ISaveRecording::Aborted, polled after every block and
// every save segment) stops the whole copy: S_OK, no file.
#pragma once

#include "RecordingInterface.h"
#include "RecordingWriter.h"
#include "platform/atl.h"
#include "szrfloader/save_target.h"

namespace sorv::szrf {

class RecordingCopier {
 public:
  // source: the recording; save: the request (file name, flags, data type,
  // segments, abort flag); callback: the client's progress sink (may be
  // null: increments are dropped).
  RecordingCopier(IRecording* source, ISaveRecording* save, ISaveRecordingCallback* callback);

  // Copies. S_OK (also after an abort); E_INVALIDARG for a null request, a
  // null or empty file name or a target that is the source's own file; the
  // writer's failure to start or to create the file; else the first failure
  // of a recorder's copy (the other recorders are still copied). Every
  // failure carries error info.
  HRESULT Run();

 private:
  struct ItemContext;

  HRESULT CopyRecording();
  HRESULT CopyGroup(IDataGroup* group);
  HRESULT CopyRecorder(IDataRecorder* recorder, IRWMainframe* mainframe, IRWGroup* group);
  HRESULT CopyChannelDescription(IDataChannel* channel, IRWRecorder* target);
  HRESULT CopyRecorderData(IDataChannels* channels, IRWRecorder* target);
  // Copies one item of the mixed source's answer as a sweep or as a
  // continuous segment: every analog channel's data of that kind.
  HRESULT CopyItem(ItemContext& item, bool sweep);
  HRESULT CopyChannelSamples(ItemContext& item, IDataChannel* channel, LONG k, IDataSegments* segments,
                             IRWData* writerItem);
  // Notes the first failure of the copy with the thread's error info (or
  // text when there is none); returns hr.
  HRESULT Note(HRESULT hr, const char16_t* text);
  bool Aborted();

  ATL::ComPtr<IRecording> source_;
  ATL::ComPtr<ISaveRecording> save_;
  ATL::ComPtr<ISaveRecordingCallback> callback_;
  ATL::ComPtr<IRWRecording> target_;  // null in the counting pass
  FirstFailure first_;
  bool aborted_ = false;
};

}  // namespace sorv::szrf
