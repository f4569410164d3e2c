// Test support of the framework model tests: a module whose lock count the
// model objects take, and a small owner chain (a parentless root, a source
// that owns properties, a sorted collection of timed marks).
#pragma once

#include <string>
#include <vector>

#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/source_properties.h"
#include "platform/atl.h"

namespace sorv::model::test {

// The lock count of the test program's module (test_recording.cpp).
LONG ModuleLockCount();

// Destructions of test objects, in order.
inline std::vector<std::string>& Destroyed() {
  static std::vector<std::string> names;
  return names;
}

// A parent type for objects without a parent.
struct NoParent {
  ULONG AddRef() { return 0; }
  ULONG Release() { return 0; }
};

class ATL_NO_VTABLE TestRoot : public ParentChildDef<NoParent>,
                               public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                               public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(TestRoot)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit TestRoot(NoParent* parent) : ParentChildDef<NoParent>(parent) {}
  ~TestRoot() override { Destroyed().push_back("root"); }
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_FALSE; }
  // The root's children, held by internal references.
  std::vector<ParentChildDef<TestRoot>*> children;
  void FinalRelease() {
    for (auto* child : children) child->InternalRelease();
    children.clear();
  }
};

// An owner of properties.
class ATL_NO_VTABLE TestSource : public ParentChildDef<TestRoot>,
                                 public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                 public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(TestSource)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit TestSource(TestRoot* parent) : ParentChildDef<TestRoot>(parent) {}
  ~TestSource() override { Destroyed().push_back("source"); }
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_FALSE; }
  HRESULT SetProperty(const OLECHAR* name, const VARIANT& value) {
    return SetOwnerProperty(this, &container, name, value);
  }
  void FinalRelease() {
    if (container) container->ReleaseFromOwner();
    container = nullptr;
  }
  DataSourcePropertiesContainerBase* container = nullptr;
};

class TestMarks;

// An item with a time and no name.
class ATL_NO_VTABLE TestMark : public ParentChildDef<TestMarks>,
                               public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                               public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(TestMark)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  TestMark(TestMarks* parent, double t, int i) : ParentChildDef<TestMarks>(parent), time(t), id(i) {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_FALSE; }
  double time;
  int id;
};

// A sorted collection keyed by time.
class ATL_NO_VTABLE TestMarks : public ObjectCollectionDef<TestMark, TestRoot, true>,
                                public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(TestMarks)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit TestMarks(TestRoot* parent) : ObjectCollectionDef(parent) {}
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_FALSE; }
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (long i = 1; i <= GetCount(); ++i) ids.push_back(GetAtNumber(i)->id);
    return ids;
  }

 protected:
  bool IsKeyedByName() const override { return false; }
  HRESULT GetItemKey(TestMark* item, VARIANT* key) override {
    V_VT(key) = VT_R8;
    V_R8(key) = item->time;
    return S_OK;
  }
  int CompareItemToKey(TestMark* item, const VARIANT& key) override {
    if (V_VT(&key) != VT_R8) return -1;
    return item->time < V_R8(&key) ? -1 : item->time > V_R8(&key) ? 1 : 0;
  }
};

typedef ParentChildImpl<TestRoot, NoParent> Root;
typedef ParentChildImpl<TestSource, TestRoot> Source;
typedef ParentChildImpl<TestMarks, TestRoot> Marks;
typedef ParentChildImpl<TestMark, TestMarks> Mark;

}  // namespace sorv::model::test
