// The normalization calculator: its characteristics through the interface,
// arrays of doubles changed in place whatever their bounds (also arrays that
// borrow memory), arrays of anything else refused untouched, replacing the
// characteristic while other threads compute, and the class as a client
// meets it: created by CLSID after registration and called by name.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/oleauto.h"
#include "szrfloader/norm_calculator.h"
#include "testing/error_info.h"
#include "testing/registry_keys.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::szrf;
using ATL::ComPtr;

ComPtr<INormCalculator> NewCalculator() {
  CComObject<ComNormCalculator>* object = nullptr;
  EXPECT_EQ(S_OK, CComObject<ComNormCalculator>::CreateInstance(&object));
  ComPtr<INormCalculator> calculator;
  if (object) {
    EXPECT_EQ(S_OK, object->QueryInterface(IID_INormCalculator, reinterpret_cast<void**>(&calculator)));
  }
  return calculator;
}

// An owned VT_R8 vector of values.
struct DoubleArray {
  explicit DoubleArray(const std::vector<double>& values)
      : array(SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values.size()))) {
    if (!values.empty()) std::memcpy(array->pvData, values.data(), values.size() * sizeof(double));
  }
  ~DoubleArray() { SafeArrayDestroy(array); }
  std::vector<double> values() const {
    const auto* p = static_cast<const double*>(array->pvData);
    return std::vector<double>(p, p + array->rgsabound[0].cElements);
  }
  SAFEARRAY* array;
};

HRESULT Set(INormCalculator* calculator, LONG type, const std::vector<double>& values) {
  DoubleArray info(values);
  return calculator->SetLinearizationInfo(static_cast<NormalizationType>(type), info.array);
}

double Normalize(INormCalculator* calculator, double x) {
  double y = -12345;
  EXPECT_EQ(S_OK, calculator->NormalizeSample(x, &y));
  return y;
}
double Denormalize(INormCalculator* calculator, double y) {
  double x = -12345;
  EXPECT_EQ(S_OK, calculator->DenormalizeSample(y, &x));
  return x;
}

TEST(NormCalculator, Characteristics) {
  ComPtr<INormCalculator> calculator = NewCalculator();
  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_Polynomial, {1, 2}));
  EXPECT_EQ(1 + 2 * 3.25, Normalize(calculator.Get(), 3.25));
  EXPECT_NEAR(3.25, Denormalize(calculator.Get(), 1 + 2 * 3.25), 1e-12);

  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_Polynomial, {-2, 1, 0, 1}));
  EXPECT_NEAR(1.0, Denormalize(calculator.Get(), 0), 1e-12);

  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_LinearSegment, {0, 10, 2, 1, 20, 30, 1, 0}));
  const struct {
    double x, y;
  } segments[] = {{5, 11}, {15, 15}, {-1, -1}, {40, 40}};
  for (const auto& c : segments) EXPECT_EQ(c.y, Normalize(calculator.Get(), c.x)) << c.x;
  EXPECT_EQ(5, Denormalize(calculator.Get(), 11));

  // Another type leaves no characteristic: every call is the identity.
  ASSERT_EQ(S_OK, Set(calculator.Get(), 3, {1, 2}));
  EXPECT_EQ(7.5, Normalize(calculator.Get(), 7.5));
  EXPECT_EQ(7.5, Denormalize(calculator.Get(), 7.5));
  DoubleArray values({1, 2, 3});
  EXPECT_EQ(S_OK, calculator->NormalizeSamples(&values.array));
  EXPECT_EQ((std::vector<double>{1, 2, 3}), values.values());
}

// Newton's method that finds no root answers NaN (the unset value), never
// a number that would pass for a value.
TEST(NormCalculator, InverseWithoutARootIsNotANumber) {
  ComPtr<INormCalculator> calculator = NewCalculator();
  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_Polynomial, {1, 0, 1}));
  EXPECT_TRUE(std::isnan(Denormalize(calculator.Get(), 0.5)));
}

TEST(NormCalculator, BeforeTheFirstCharacteristicEveryCallFails) {
  ComPtr<INormCalculator> calculator = NewCalculator();
  double y = 5;
  EXPECT_EQ(E_FAIL, calculator->NormalizeSample(1, &y));
  EXPECT_EQ(0, y);
  EXPECT_TRUE(sorv::testing::TakeErrorInfo().present);
  EXPECT_EQ(E_FAIL, calculator->DenormalizeSample(1, &y));
  DoubleArray values({1, 2});
  EXPECT_EQ(E_FAIL, calculator->NormalizeSamples(&values.array));
  EXPECT_EQ(E_FAIL, calculator->DenormalizeSamples(&values.array));
  EXPECT_EQ((std::vector<double>{1, 2}), values.values());
  EXPECT_EQ(E_POINTER, calculator->NormalizeSample(1, nullptr));
}

// Every element of every bound pair, in place: a 3 x 4 array is 12 values,
// and an array that borrows its memory keeps it.
TEST(NormCalculator, ArraysChangeInPlace) {
  ComPtr<INormCalculator> calculator = NewCalculator();
  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_Polynomial, {1, 2}));
  SAFEARRAYBOUND bounds[2] = {{3, 0}, {4, 1}};
  SAFEARRAY* grid = SafeArrayCreate(VT_R8, 2, bounds);
  ASSERT_NE(nullptr, grid);
  auto* cells = static_cast<double*>(grid->pvData);
  for (int i = 0; i < 12; ++i) cells[i] = i;
  SAFEARRAY* passed = grid;
  ASSERT_EQ(S_OK, calculator->NormalizeSamples(&passed));
  EXPECT_EQ(grid, passed);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(1 + 2.0 * i, cells[i]) << i;
  ASSERT_EQ(S_OK, calculator->DenormalizeSamples(&passed));
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(i, cells[i], 1e-12) << i;
  SafeArrayDestroy(grid);

  double borrowed[5] = {0, 1, 2, 3, 4};
  SAFEARRAY* view = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(VT_R8, 1, &view));
  view->fFeatures |= FADF_STATIC;
  view->pvData = borrowed;
  view->rgsabound[0] = {5, 0};
  passed = view;
  ASSERT_EQ(S_OK, calculator->NormalizeSamples(&passed));
  EXPECT_EQ(view, passed);
  EXPECT_EQ(borrowed, view->pvData);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1 + 2.0 * i, borrowed[i]) << i;
  view->pvData = nullptr;
  view->fFeatures &= static_cast<USHORT>(~FADF_STATIC);
  SafeArrayDestroyDescriptor(view);
}

// Only arrays of doubles are read or written: anything else is refused
// untouched (reading it as doubles would run past its memory).
TEST(NormCalculator, ArraysOfOtherTypesAreRefused) {
  ComPtr<INormCalculator> calculator = NewCalculator();
  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_Polynomial, {1, 2}));
  for (VARTYPE vt : {VT_I2, VT_R4, VT_I8, VT_CY, VT_VARIANT, VT_BSTR}) {
    SCOPED_TRACE(vt);
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, 3);
    ASSERT_NE(nullptr, array);
    std::vector<uint8_t> before(static_cast<const uint8_t*>(array->pvData),
                                static_cast<const uint8_t*>(array->pvData) + 3 * array->cbElements);
    SAFEARRAY* passed = array;
    EXPECT_EQ(E_INVALIDARG, calculator->NormalizeSamples(&passed));
    EXPECT_EQ(E_INVALIDARG, calculator->DenormalizeSamples(&passed));
    EXPECT_EQ(array, passed);
    EXPECT_EQ(0, std::memcmp(before.data(), array->pvData, before.size()));
    EXPECT_EQ(E_INVALIDARG, calculator->SetLinearizationInfo(NormalizationType_Polynomial, array));
    EXPECT_TRUE(sorv::testing::TakeErrorInfo().present);
    SafeArrayDestroy(array);
  }
  SAFEARRAY* none = nullptr;
  EXPECT_EQ(E_INVALIDARG, calculator->NormalizeSamples(&none));
  EXPECT_EQ(E_INVALIDARG, calculator->NormalizeSamples(nullptr));
  EXPECT_EQ(E_INVALIDARG, calculator->SetLinearizationInfo(NormalizationType_Polynomial, nullptr));
  // The characteristic in force stays.
  EXPECT_EQ(1 + 2 * 4.0, Normalize(calculator.Get(), 4));
}

// One thread replaces the characteristic while others compute with it:
// every result is that of one of the two characteristics, and the curve in
// use is never freed under a computation.
TEST(NormCalculatorThreads, ReplacedWhileOthersCompute) {
  ComPtr<INormCalculator> calculator = NewCalculator();
  ASSERT_EQ(S_OK, Set(calculator.Get(), NormalizationType_Polynomial, {1, 2}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        DoubleArray values({1, 2, 3, 4});
        if (FAILED(calculator->NormalizeSamples(&values.array))) ++wrong;
        const std::vector<double> got = values.values();
        const bool line = got == std::vector<double>{3, 5, 7, 9};
        const bool segments = got == std::vector<double>{10, 20, 30, 40};
        if (!line && !segments) ++wrong;
        double y = 0;
        if (FAILED(calculator->NormalizeSample(2, &y)) || (y != 5 && y != 20)) ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(S_OK, i % 2 ? Set(calculator.Get(), NormalizationType_Polynomial, {1, 2})
                          : Set(calculator.Get(), NormalizationType_LinearSegment, {-100, 100, 10, 0}));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, wrong.load());
}

// A client creates the calculator by CLSID (registered free-threaded,
// without a ProgID) and calls it by name.
using NormCalculatorClass = sorv::testing::SzrfLoaderTest;

TEST_F(NormCalculatorClass, CreatedByClsidAndCalledByName) {
  using sorv::testing::KeyExists;
  using sorv::testing::ReadString;
  const std::u16string key = u"Software\\Classes\\CLSID\\{51DFF78D-2CC1-406D-B826-F215D8FEDB94}";
  EXPECT_EQ(u"Normalization calculator", ReadString(HKEY_LOCAL_MACHINE, key));
  EXPECT_EQ(u"Free", ReadString(HKEY_LOCAL_MACHINE, key + u"\\InprocServer32", u"ThreadingModel"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key + u"\\ProgID"));

  ComPtr<IDispatch> calculator;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ComNormCalculator, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(&calculator)));
  auto call = [&](const char16_t* name, std::vector<VARIANT> args, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    EXPECT_EQ(S_OK, calculator->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return calculator->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
  };
  DoubleArray info({0, 10, 2, 1});
  VARIANT arguments[2];
  arguments[0].vt = VT_ARRAY | VT_R8;  // arguments in reverse order
  arguments[0].parray = info.array;
  arguments[1].vt = VT_I4;
  arguments[1].lVal = NormalizationType_LinearSegment;
  ASSERT_EQ(S_OK, call(u"SetLinearizationInfo", {arguments[0], arguments[1]}, nullptr));
  VARIANT x;
  x.vt = VT_R8;
  x.dblVal = 5;
  ATL::Variant y;
  ASSERT_EQ(S_OK, call(u"NormalizeSample", {x}, &y));
  ASSERT_EQ(VT_R8, y.vt);
  EXPECT_EQ(11, y.dblVal);
}

}  // namespace
