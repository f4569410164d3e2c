// The in-memory legacy model a stand-in reader builds from a parsed file
// (foreign_file.h): recording, groups, norm sets, channel infos, marks,
// physical channels and display pages, each answering its legacy interface
// (LegacyRecording.idl) with IDispatch from the linked type library.
//
// The whole model is made at once and never changes; one reference count,
// the model's, covers every object: each object forwards AddRef and Release
// to it, and the model deletes all of them when it reaches 0. So a client
// that holds any object holds the model, as with the legacy library. Every
// object is free-threaded (nothing changes after construction; the
// GetMuxData log has its own lock). Out pointers are cleared first; a null
// one gives E_POINTER. Misbehaviour a file asks for (foreign_file.h) is
// shown where the model hands things out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "LegacyRecording.h"
#include "foreign_file.h"
#include "legacy/foreign_reader.h"
#include "platform/atl.h"

namespace sorv::readers {

using namespace LegacyRecording;

class Model;

class NodeBase {
 public:
  virtual ~NodeBase() = default;
};

using LegacyTypeInfo = ATL::CComLinkedTypeInfoHolder<&GetTypeLibData_LegacyRecording>;

// One object of the model answering Itf (and IDispatch, IUnknown, and what
// AlsoAnswers names), counted on the model.
template <class Itf>
class Node : public NodeBase,
             public ATL::IDispatchImpl<Itf, &PLATFORM_UUIDOF(Itf), &LIBID_LegacyRecording, 1, 0, LegacyTypeInfo> {
 public:
  explicit Node(Model* model) : model_(model) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == PLATFORM_UUIDOF(Itf) || AlsoAnswers(riid)) {
      *ppv = static_cast<Itf*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  Itf* Interface() { return this; }

 protected:
  virtual bool AlsoAnswers(REFIID) const { return false; }
  Model* model_;
};

// An object that answers IUnknown and IDispatch only; every other query
// fails with its result (an outside library's broken collection or element).
class Stranger : public Node<IDispatch> {
 public:
  Stranger(Model* model, HRESULT result) : Node(model), result_(FAILED(result) ? result : E_NOINTERFACE) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch) return Node::QueryInterface(riid, ppv);
    return result_;
  }

 private:
  HRESULT result_;
};

class CRecording;
class CGroup;
class CChannelInfo;

// The owner of every object and of the parsed file.
class Model {
 public:
  explicit Model(ForeignFile file);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  ULONG AddRef() { return ++count_; }
  ULONG Release() {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

  template <class T, class... Args>
  T* Make(Args&&... args) {
    auto node = std::make_unique<T>(this, std::forward<Args>(args)...);
    T* raw = node.get();
    std::lock_guard<std::mutex> lock(nodes_lock_);
    nodes_.push_back(std::move(node));
    return raw;
  }

  const ForeignFile& file() const { return file_; }
  CRecording* recording() const { return recording_; }
  // Group g (1-based) or null.
  CGroup* group(int32_t g) const;
  // Channel c (1-based) of group g (1-based), or null.
  CChannelInfo* channel(int32_t g, int32_t c) const;
  const ForeignMisbehaviour* Find(Misbehaviour kind, uint32_t target) const { return file_.Find(kind, target); }
  // A new enumerator over items; with kFailElementQuery for target, the
  // first element is a Stranger that fails its queries.
  HRESULT Enumerate(const std::vector<IDispatch*>& items, uint32_t target, IUnknown** out);

 private:
  std::atomic<ULONG> count_{0};
  ForeignFile file_;
  std::mutex nodes_lock_;  // a leaf: guards nodes_ (strangers are made while clients call)
  std::vector<std::unique_ptr<NodeBase>> nodes_;
  CRecording* recording_ = nullptr;
};

template <class Itf>
ULONG Node<Itf>::AddRef() {
  return model_->AddRef();
}
template <class Itf>
ULONG Node<Itf>::Release() {
  return model_->Release();
}

// The time search of the legacy mark collections: First is the 1-based
// position of the first time at or after start, Last that of the last one
// from there on at or before end; both -1 when none lies in the range.
HRESULT IndicesFromTime(const std::vector<double>& times, double start, double end, LONG* first, LONG* last);

// Hands out object (counted) or null.
template <class I>
HRESULT Hand(I* object, I** out) {
  if (out == nullptr) return E_POINTER;
  *out = object;
  if (object) object->AddRef();
  return S_OK;
}
HRESULT HandText(const std::u16string& text, BSTR* out);
inline HRESULT HandDouble(double value, double* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}
inline HRESULT HandLong(LONG value, LONG* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// The model's recording; the channel info of channel c (1-based) of group g
// (1-based), or null.
IRecording* RecordingOf(Model* model);
IChannelInfo* ChannelInfoOf(Model* model, int32_t g, int32_t c);

// The recording's collections (foreign_marks.cpp), made once with the
// model; null where the file has none (physical channels, display pages).
struct Collections {
  IUnknown* markers = nullptr;
  IUnknown* bookmarks = nullptr;
  IUnknown* voiceMarks = nullptr;
  IUnknown* triggers = nullptr;
  IUnknown* physical = nullptr;
  IUnknown* pages = nullptr;
};
Collections MakeCollections(Model* model);

// The log the library's exports read (foreign_module.cpp). Any thread.
void LogMuxCall(const legacy::ForeignMuxCall& call);
void CountRemoveCall();
void CountLiveRecording(int delta);
// What the exports of legacy/foreign_reader.h answer.
int32_t CopyMuxCalls(legacy::ForeignMuxCall* calls, int32_t capacity);
void ClearLog();
int32_t LogCount(int32_t what);

// The legacy recording: the root of the model.
IRecording* BuildModel(ForeignFile file);

}  // namespace sorv::readers
