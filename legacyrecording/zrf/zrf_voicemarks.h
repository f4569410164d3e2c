// The voice marks of a ZRF recording: the "Voicemarks" storage in "Data",
// with its record list ("Intern01") and one sample stream per mark
// ("Voicemark%d"). The records are read on first use; a mark's sample
// stream is opened when it is first needed and kept until the recording
// goes.
//
// Lock: the collection's object lock guards the records, the opened sample
// streams and every read of them (a leaf: nothing else is called under it).
#pragma once

#include <vector>

#include "model/uri_marks.h"
#include "platform/objidl.h"

namespace sorv::legacy {

class CZrfRecording;

// One record of the voice marks' "Intern01" (32 bytes).
struct ZrfVoiceRecord {
  int32_t recordSize;
  int32_t number;  // n of the sample stream "Voicemark%d"
  int32_t samplesPerSec;
  int32_t bitsPerSample;
  int32_t channels;
  int32_t length;  // samples per channel
  double time;
};

class ATL_NO_VTABLE CZrfVoicemarks : public CURITimemarksBase<IVoiceMarks>,
                                     public URI_ISupportErrorInfoImpl<IVoiceMarks> {
 public:
  // Opens "Voicemarks" in data at once, with the recording's access mode.
  CZrfVoicemarks(CZrfRecording* recording, IStorage* data);

  BEGIN_COM_MAP(CZrfVoicemarks)
  COM_INTERFACE_ENTRY(IVoiceMarks)
  COM_INTERFACE_ENTRY(ITimemarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // After reading the records (once).
  LONG EntryCount() override;
  double EntryTime(LONG index) override;
  // The record at the 1-based index (after loading); false when there is
  // none.
  bool Record(LONG index, ZrfVoiceRecord* record);
  // Opens the sample stream of the record at index when it is not open;
  // the open's HRESULT.
  HRESULT OpenSampleStream(LONG index);
  // Reads count bytes at offset of the sample stream of index into out
  // (after OpenSampleStream); *read the bytes read. Under the lock.
  HRESULT ReadSamples(LONG index, uint64_t offset, void* out, size_t count, size_t* read);
  // The size of the sample stream of index (0 when it is not open).
  uint64_t SampleStreamSize(LONG index);

  // Out of range: E_INVALIDARG; else a new voice mark as IVoiceMark.
  STDMETHOD(get_Item)(LONG Index, IUnknown** pVal) override;
  // E_NOTIMPL (E_POINTER for a null out pointer).
  STDMETHOD(Add)(DOUBLE dTime, LONG SamplesPerSecond, LONG BitsPerChannel, LONG Channels, IVoiceMark** pVal) override;

 private:
  void LoadRecords();

  struct Entry {
    ZrfVoiceRecord record;
    ComPtr<IStream> samples;
    uint64_t size = 0;
  };
  CZrfRecording* recording_;
  ComPtr<IStorage> storage_;
  std::vector<Entry> entries_;  // under the object lock
  bool loaded_ = false;         // under the object lock
};

class CZrfVoicemark : public CComObjectRootEx<CComMultiThreadModel>,
                      public CMemoryRelease,
                      public LegacyDispatch<IVoiceMark>,
                      public URI_ISupportErrorInfoImpl<IVoiceMark> {
 public:
  CZrfVoicemark(CZrfVoicemarks* collection, LONG index) noexcept : collection_(collection), index_(index) {}

  BEGIN_COM_MAP(CZrfVoicemark)
  COM_INTERFACE_ENTRY(IVoiceMark)
  COM_INTERFACE_ENTRY(ITimemark)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(get_Time)(DOUBLE* pVal) override;
  STDMETHOD(get_Index)(LONG* pVal) override;
  STDMETHOD(get_Parent)(IVoiceMarks** pVal) override;
  // The record's fields, after trying to open the sample stream.
  STDMETHOD(get_Length)(LONG* pVal) override;
  STDMETHOD(get_Channels)(LONG* pVal) override;
  STDMETHOD(get_SamplesPerSec)(LONG* pVal) override;
  STDMETHOD(get_BitsPerSample)(LONG* pVal) override;
  STDMETHOD(Remove)() override;
  STDMETHOD(Append)(VARIANT Data) override;
  // Samples FirstSample.. (1-based) of every channel: VT_ARRAY | VT_I1 (8
  // bits or fewer) or VT_I2, a vector for one channel, else
  // [Channels][samples] with lower bounds 1; only the whole frames the
  // stream holds. E_INVALIDARG for FirstSample <= 0, E_FAIL for a record
  // whose BitsPerSample is outside 1 to 16 or Channels below 1,
  // E_OUTOFMEMORY when the sample stream cannot be opened; S_OK and an
  // empty VARIANT when nothing is asked for or there.
  STDMETHOD(GetData)(LONG FirstSample, LONG Count, VARIANT* Result) override;

 private:
  HRESULT Field(LONG* out, int32_t ZrfVoiceRecord::*field);

  CZrfVoicemarks* collection_;
  LONG index_;
};

}  // namespace sorv::legacy
