/*
 * Walks an engine storage and the builder's reading of it in step, and loads the libraries the COM
 * tests share. An element's metadata is compared first, then its flags decide whether it is walked
 * as a storage, read as a stream, or both. Suite set-up fills static pointers that tear-down
 * releases and nulls.
 */
#include "jss_test_support.h"

namespace sorv::jss::test {

void ExpectSameTree(CStorage* storage, const JssImage::Element& expected, int depth) {
  LONG count = 0;
  ASSERT_EQ(S_OK, storage->GetElementCount(&count));
  // Equal counts keep the index into children in range below. A failed assertion ends only this
  // level; the caller's loop goes on.
  ASSERT_EQ(expected.children.size(), static_cast<size_t>(count));
  for (LONG i = 1; i <= count; ++i) {
    const JssImage::Element& want = expected.children[static_cast<size_t>(i - 1)];
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0, discarded = 0;
    ASSERT_EQ(S_OK, storage->GetElementInfo(i, &name, &flags, &size, &discarded));
    SCOPED_TRACE(platform::ToUtf8(name));
    EXPECT_EQ(want.name, name);
    EXPECT_EQ(want.flags, flags);
    EXPECT_EQ(want.size, size);
    EXPECT_EQ(want.discarded, discarded);
    LONG identifier = 0;
    BYTE properties[24];
    ASSERT_EQ(S_OK, storage->GetElementProperties(i, &identifier, properties));
    EXPECT_EQ(want.identifier, identifier);
    EXPECT_TRUE(std::equal(want.properties.begin(), want.properties.end(), properties));
    // The low two bits pick the path: 0x20005 gives 1, a storage; 0x20006 gives 2, a stream;
    // 0x24107 gives 3, a stream that also opens as a storage.
    if ((flags & 3) == 1) {
      CZssPtr<CStorage> child;
      ASSERT_EQ(S_OK, storage->OpenStorage(name.c_str(), jssFlags_OpenStorageReadOnly, &child));
      ExpectSameTree(child.get(), want, depth + 1);
    } else {
      CZssPtr<CStream> stream;
      ASSERT_EQ(S_OK, storage->OpenStream(name.c_str(), jssFlags_OpenStreamReadOnly, &stream));
      EXPECT_EQ(want.data, ReadAll(stream.get()));
      if ((flags & 3) == 3) {
        CZssPtr<CStorage> nested;
        ASSERT_EQ(S_OK, storage->OpenStorage(name.c_str(), jssFlags_OpenStorageReadOnly, &nested));
        const JssImage inner = sorv::testing::ReadJss(want.data);
        EXPECT_EQ(name, inner.root.name);  // a nested root is named after its element
        ExpectSameTree(nested.get(), inner.root, depth + 1);
      }
    }
  }
}

void JssComTest::SetUpTestSuite() {
  diagnostics_ = new sorv::testing::TempDir();
  setenv("SORV_DIAGNOSTICS_DIR", diagnostics_->path().c_str(), 1);
  // Must exist before DllRegisterServer runs below, so that the entries land in the temporary
  // registry.
  registry_ = new sorv::testing::TempRegistry();
  for (auto [path, handle] : {std::pair{JSS_DRIVER, &driver_}, std::pair{JSS_STG_INTERFACE, &library_}}) {
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, *handle) << dlerror();
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(*handle, "DllRegisterServer"));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_EQ(S_OK, registerServer()) << path;
  }
}

void JssComTest::TearDownTestSuite() {
  for (void** handle : {&driver_, &library_}) {
    // A set-up that stopped early can leave a handle null.
    if (*handle) dlclose(*handle);
    *handle = nullptr;
  }
  delete registry_;
  registry_ = nullptr;
  unsetenv("SORV_DIAGNOSTICS_DIR");
  delete diagnostics_;
  diagnostics_ = nullptr;
}

ATL::ComPtr<IJssRootStorage> JssComTest::RootClass() {
  ATL::ComPtr<IJssRootStorage> root;
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure the
  // caller still receives root.
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IJssRootStorage,
                                   reinterpret_cast<void**>(&root)));
  return root;
}

}  // namespace sorv::jss::test
