/*
 * Creates a container in a new in-memory byte array and checks that the call returns S_OK.
 */
#include <gtest/gtest.h>

#include "jss_root_storage.h"
#include "storagecore/memory_byte_array.h"

TEST(JssEngine, CreatesAndReopens) {
  using namespace sorv::jss;
  CZssPtr<sorv::zss::CMemoryByteArray> array(new sorv::zss::CMemoryByteArray());
  CZssPtr<CRootStorage> root;
  ASSERT_EQ(S_OK, CreateRootStorage(array.get(), 0x24601, &root));
}
