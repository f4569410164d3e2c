// The voice and video marks of a stored SZRF recording. Each mark keeps its
// bytes in a stream of the recording's ".VoiceVideo" storage (named
// "Voice01", "Video01", ...); the stream ".VoiceVideo" there describes the
// marks (docs/szrf-format.md). A stream is made only when something is
// written to it, or when a video mark made since the open hands it out:
// reading a mark never changes the file.
//
// Locks: a mark's stream lock guards its stream reference and every
// seek-then-read or seek-then-write; it is a leaf (nothing else is taken
// under it). Change notices to the recording are sent outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "model/mark_kinds.h"
#include "platform/atl.h"

namespace sorv::szrf {

inline constexpr int32_t kTagVOIC = 0x43494F56;  // "VOIC"
inline constexpr int32_t kTagVIDE = 0x45444956;  // "VIDE"
// The description stream (and the storage that holds the marks).
inline constexpr const OLECHAR* kVoiceVideoName = u".VoiceVideo";

// Bytes one stored value of a voice mark takes: (bits - 1) / 8 + 1; 0 for a
// format that cannot be stored (bits outside 1..16).
int VoiceBytesPerValue(LONG bitsPerSample);

// What the voice and video marks share: the ".VoiceVideo" storage, the
// stream's name, whether the recording may be changed, whether the mark was
// read from the description (not made since the open), and the stream,
// opened on first use.
class MarkStream {
 public:
  void Set(IZSSStorage* storage, const OLECHAR* name, bool readOnly, bool described);
  const std::u16string& Name() const { return name_; }
  bool ReadOnly() const { return readOnly_; }
  bool Described() const { return described_; }
  // The stream: opened when it exists (read-only in a read-only recording);
  // made (identifier tag, the 24-byte properties given, else zeros) only
  // when create is set and the recording is writable. StorageError_NotFound
  // when there is none; E_ACCESSDENIED without a storage. Call under the
  // owner's stream lock.
  HRESULT Open(bool create, int32_t tag, IZSSStream** stream, const unsigned char* properties = nullptr);
  // Lets the stream go and removes its element from the storage.
  HRESULT Destroy();
  void Release() { stream_ = nullptr; }
  ATL::ComPtr<IZSSStorage> Storage() const { return storage_; }

 private:
  ATL::ComPtr<IZSSStorage> storage_;
  ATL::ComPtr<IZSSStream> stream_;
  std::u16string name_;
  bool readOnly_ = true;
  bool described_ = false;
};

// A voice mark: interleaved little-endian samples of Channels channels,
// (BitsPerSample - 1) / 8 + 1 bytes each. A sample is one value of every
// channel; Length counts samples.
class ATL_NO_VTABLE SZRFVoiceMark : public model::DataVoiceMarkBase {
 public:
  explicit SZRFVoiceMark(model::DataTimeMarksBase* parent) : DataVoiceMarkBase(parent) {}

  // described: the mark was read from the description.
  void SetStreamInfo(double time, const OLECHAR* name, IZSSStorage* storage, bool readOnly, bool described);
  std::u16string StreamName() const { return stream_.Name(); }
  bool IsChanged();
  void SetChanged(bool changed);

  // count samples from firstSample (1-based) as one vector of Channels
  // values each, VT_I1 up to 8 bits, else VT_I2; at most 2^27 values a call.
  // Counts reaching past the end are cut (as is a short read); nothing there
  // (or no stream yet in a writable recording) gives S_OK and VT_EMPTY.
  // E_INVALIDARG for firstSample < 1, count < 0 or a format that cannot be
  // stored; E_ACCESSDENIED when the stream is missing in a read-only
  // recording (it cannot be made); 0x8100403B when the result array cannot
  // be made; a failed read's HRESULT.
  HRESULT GetSamples(LONG firstSample, LONG count, VARIANT* result) override;
  // Appends a vector (or array) of whole samples: VT_I1/VT_UI1 values up to
  // 8 bits, VT_I2/VT_UI2 above; E_INVALIDARG for anything else,
  // E_ACCESSDENIED in a read-only recording, a failed or short write's
  // HRESULT.
  HRESULT AppendSamples(const VARIANT& data) override;
  // Removes the stream; E_ACCESSDENIED in a read-only recording.
  HRESULT OnDelete() override;
  // Refused in a read-only recording; else the mark and its stream go and
  // the description is written again.
  STDMETHOD(Delete)() override;
  // Whole samples in the stream; 0 without a stream in a writable recording
  // or for a format that cannot be stored (channels outside 1..64, bits
  // outside 1..16); E_ACCESSDENIED when the stream is missing in a read-only
  // recording.
  STDMETHOD(get_Length)(LONG* pVal) override;

 private:
  // Channels and bytes per value; false for a format that cannot be stored.
  bool Format(LONG* channels, int* bytes);

  std::mutex lock_;  // the stream: open, seek-then-read or -append
  MarkStream stream_;
  bool changed_ = false;  // under the object lock
};

// A video mark: the stream (handed to the client) holds the video; its
// property block's first word the VideoMarkFormat.
class ATL_NO_VTABLE SZRFVideoMark : public model::DataVideoMarkBase {
 public:
  explicit SZRFVideoMark(model::DataTimeMarksBase* parent) : DataVideoMarkBase(parent) {}

  // described: the mark was read from the description.
  void SetStreamInfo(double time, const OLECHAR* name, IZSSStorage* storage, bool readOnly, bool described);
  std::u16string StreamName() const { return stream_.Name(); }

  // The stream with a reference. Made (with the mark's format) when missing
  // only for a mark made since the open, in a writable recording; a mark
  // read from the description whose stream is missing gets
  // StorageError_NotFound, as does any mark in a read-only recording.
  STDMETHOD(get_Stream)(IUnknown** pVal) override;
  // The format stored with the stream, when one is; else the mark's.
  STDMETHOD(get_VideoFormat)(VideoMarkFormat* pVal) override;
  // Also stores the format with the stream. E_ACCESSDENIED (and the
  // setters below too) in a read-only recording.
  STDMETHOD(put_VideoFormat)(VideoMarkFormat newVal) override;
  STDMETHOD(put_VideoInfo)(BSTR newVal) override;
  STDMETHOD(put_MarkerTime)(DOUBLE newVal) override;
  // Refused in a read-only recording; else the mark and its stream go.
  STDMETHOD(Delete)() override;

 private:
  // The stored format (0 unset), read once from the stream's properties.
  int32_t StoredFormat();

  std::mutex lock_;  // the stream and the stored format
  MarkStream stream_;
  int32_t storedFormat_ = 0;
  bool formatRead_ = false;
};

}  // namespace sorv::szrf
