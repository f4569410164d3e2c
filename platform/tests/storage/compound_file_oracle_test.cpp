// Compound files against independent readers and writers: files that
// `gsf createole` writes read by us, and ours (nested storages, 31-unit
// names, deletes, streams around 4096 bytes, a file past 8 MiB with a DIFAT,
// property sets) read by olefile (under the system's python3) and by `gsf`.
// The golden bytes of an empty file come from the test builder, which writes
// the format by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/utf.h"
#include "storage/storage_test_support.h"
#include "testing/bytes.h"
#include "testing/cfb_builder.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace storage_test {
namespace {

using sorv::testing::CfbNode;
using sorv::testing::Pattern;
using sorv::testing::RunProgram;

// The oracles ./run test installs; python3 on PATH may be another one.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kGsf[] = "/usr/bin/gsf";

bool HaveOlefile() { return RunProgram(kPython, {"-c", "import olefile"}).exitCode == 0; }
bool HaveGsf() { return std::filesystem::exists(kGsf); }

// Every stream of a tree, by its path ("a/b/c").
using Streams = std::map<std::string, std::vector<BYTE>>;

void Collect(const std::vector<CfbNode>& nodes, const std::string& prefix, Streams* streams) {
  for (const CfbNode& node : nodes) {
    const std::string path = prefix + platform::ToUtf8(node.name);
    if (node.storage) {
      Collect(node.children, path + "/", streams);
    } else {
      (*streams)[path] = node.data;
    }
  }
}

// Every stream of a storage, read through our engine.
void ReadAll(IStorage* storage, const std::string& prefix, Streams* streams) {
  ComPtr<IEnumSTATSTG> elements;
  ASSERT_EQ(S_OK, storage->EnumElements(0, nullptr, 0, &elements));
  STATSTG stat{};
  while (elements->Next(1, &stat, nullptr) == S_OK) {
    const std::u16string name = stat.pwcsName;
    CoTaskMemFree(stat.pwcsName);
    const std::string path = prefix + platform::ToUtf8(name);
    if (stat.type == STGTY_STORAGE) {
      ComPtr<IStorage> child;
      ASSERT_EQ(S_OK, storage->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, &child));
      ReadAll(child, path + "/", streams);
    } else {
      HRESULT hr = E_FAIL;
      (*streams)[path] = ReadStream(storage, name.c_str(), &hr);
      EXPECT_EQ(S_OK, hr) << path;
    }
  }
}

// Every stream as olefile reads it: each written to a file under `folder`.
Streams OlefileStreams(const std::string& file, const std::string& folder) {
  const char* script =
      "import olefile, os, sys\n"
      "ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
      "for path in ole.listdir(streams=True, storages=False):\n"
      "    target = os.path.join(sys.argv[2], *path)\n"
      "    os.makedirs(os.path.dirname(target), exist_ok=True)\n"
      "    open(target, 'wb').write(ole.openstream(path).read())\n";
  auto result = RunProgram(kPython, {"-c", script, file, folder});
  EXPECT_EQ(0, result.exitCode) << result.err;
  Streams streams;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    streams[std::filesystem::relative(entry.path(), folder).string()] = sorv::testing::FileBytes(entry.path());
  }
  return streams;
}

std::vector<CfbNode> SampleTree() {
  return {
      {u"Data", true, {}, {{u"ChGroup1", true, {}, {{u"MuxData02", false, Pattern(9000, 1), {}},
                                                     {u"MuxData500", false, Pattern(4096, 2), {}}}},
                           {u"small", false, Pattern(4095, 3), {}},
                           {u"tiny", false, Pattern(1, 4), {}}}},
      {u"Display Setup", true, {}, {{u"PageSetup 1", false, Pattern(200, 5), {}}}},
      {u"Zideva", false, Pattern(4097, 6), {}},
  };
}

TEST(CompoundFileOracle, FilesGsfWritesReadTheSame) {
  if (!HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  sorv::testing::TempDir dir;
  const std::vector<CfbNode> tree = SampleTree();
  sorv::testing::WriteCfbTree(dir.File("in"), tree);
  auto made = RunProgram(kGsf, {"createole", dir.File("made.cfb"), "Data", "Display Setup", "Zideva"}, dir.File("in"));
  ASSERT_EQ(0, made.exitCode) << made.err;
  ComPtr<IStorage> root;
  ASSERT_EQ(S_OK, StgOpenStorage(platform::ToUtf16(dir.File("made.cfb")).c_str(), nullptr, kRead, nullptr, 0, &root));
  Streams expected, read;
  Collect(tree, "", &expected);
  ReadAll(root, "", &read);
  EXPECT_EQ(expected, read);
}

TEST(CompoundFileOracle, BuilderFilesOfBothVersionsReadTheSame) {
  const std::vector<CfbNode> tree = SampleTree();
  Streams expected;
  Collect(tree, "", &expected);
  for (uint16_t version : {3, 4}) {
    for (uint32_t extra : {0u, 120u}) {
      sorv::testing::CfbOptions options;
      options.version = version;
      options.extraFatSectors = extra;  // 120: a DIFAT
      auto array = MemoryBytes(sorv::testing::BuildCompoundFile(tree, options));
      ComPtr<IStorage> root;
      ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kReadWrite, nullptr, 0, &root));
      Streams read;
      ReadAll(root, "", &read);
      EXPECT_EQ(expected, read) << "version " << version << ", extra " << extra;
      // Changing it keeps it readable (a version 4 file stays version 4).
      ASSERT_EQ(S_OK, WriteStream(root, u"added", Pattern(5000, 9)));
      root = nullptr;
      ASSERT_EQ(S_OK, StgOpenStorageOnILockBytes(array, nullptr, kRead, nullptr, 0, &root));
      EXPECT_EQ(Pattern(5000, 9), ReadStream(root, u"added"));
      EXPECT_EQ(version, BytesOf(array)[26]);
    }
  }
}

TEST(CompoundFileOracle, AnEmptyFileHasTheGoldenBytes) {
  auto array = MemoryBytes();
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(S_OK, StgCreateDocfileOnILockBytes(array, kCreate, 0, &root));
  }
  const std::vector<BYTE> golden = sorv::testing::BuildCompoundFile({});
  ASSERT_EQ(1536u, golden.size());
  EXPECT_EQ(golden, BytesOf(array));
}

// A file of ours with what readers must handle.
std::string WriteOurs(const sorv::testing::TempDir& dir, Streams* expected) {
  const std::string path = dir.File("ours.cfb");
  ComPtr<IStorage> root;
  EXPECT_EQ(S_OK, StgCreateDocfile(platform::ToUtf16(path).c_str(), kCreate, 0, &root));
  const std::vector<CfbNode> tree = SampleTree();
  Collect(tree, "", expected);
  for (const auto& [name, bytes] : *expected) {
    // Paths of the sample tree have at most two storages.
    ComPtr<IStorage> storage = root;
    std::string rest = name;
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
      const std::u16string part = platform::ToUtf16(rest.substr(0, slash));
      ComPtr<IStorage> child;
      if (FAILED(storage->OpenStorage(part.c_str(), nullptr, kReadWrite, nullptr, 0, &child))) {
        EXPECT_EQ(S_OK, storage->CreateStorage(part.c_str(), kCreate, 0, 0, &child));
      }
      storage = child;
    }
    EXPECT_EQ(S_OK, WriteStream(storage, platform::ToUtf16(rest).c_str(), bytes));
  }
  const std::string longest(31, 'L');
  EXPECT_EQ(S_OK, WriteStream(root, platform::ToUtf16(longest).c_str(), Pattern(77, 7)));
  (*expected)[longest] = Pattern(77, 7);
  EXPECT_EQ(S_OK, WriteStream(root, u"deleted", Pattern(20000, 8)));
  EXPECT_EQ(S_OK, root->DestroyElement(u"deleted"));
  // Past 8 MiB: more than 109 table sectors, so a DIFAT.
  EXPECT_EQ(S_OK, WriteStream(root, u"big", Pattern(9 << 20, 10)));
  (*expected)["big"] = Pattern(9 << 20, 10);
  ComPtr<IPropertySetStorage> sets;
  EXPECT_EQ(S_OK, root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets)));
  ComPtr<IPropertyStorage> summary;
  EXPECT_EQ(S_OK, sets->Create(FMTID_SummaryInformation, nullptr, PROPSETFLAG_ANSI, kCreate, &summary));
  PROPSPEC selectors[2];
  selectors[0].ulKind = selectors[1].ulKind = PRSPEC_PROPID;
  selectors[0].propid = PIDSI_COMMENTS;
  selectors[1].propid = PIDSI_PAGECOUNT;
  PROPVARIANT values[2];
  PropVariantInit(&values[0]);
  PropVariantInit(&values[1]);
  values[0].vt = VT_LPSTR;
  values[0].pszVal = const_cast<char*>("Grüße aus der Messung");
  values[1].vt = VT_I4;
  values[1].lVal = 42;
  EXPECT_EQ(S_OK, summary->WriteMultiple(2, selectors, values, PID_FIRST_USABLE));
  return path;
}

TEST(CompoundFileOracle, OlefileReadsOurs) {
  if (!HaveOlefile()) GTEST_SKIP() << "olefile (python3-olefile) is not installed";
  sorv::testing::TempDir dir;
  Streams expected;
  const std::string path = WriteOurs(dir, &expected);
  Streams read = OlefileStreams(path, dir.File("olefile"));
  read.erase("\005SummaryInformation");
  EXPECT_EQ(expected, read);
  const char* script =
      "import olefile, sys\n"
      "ole = olefile.OleFileIO(sys.argv[1])\n"
      "p = ole.getproperties('\\x05SummaryInformation', convert_time=False)\n"
      "v = p[6]\n"
      "print((v.decode('utf-8') if isinstance(v, bytes) else v) + '|' + str(p[14]) + '|' + str(p[1] & 0xFFFF))\n";
  auto result = RunProgram(kPython, {"-c", script, path});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("Grüße aus der Messung|42|65001\n", result.out);
}

TEST(CompoundFileOracle, GsfReadsOurs) {
  if (!HaveGsf()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  sorv::testing::TempDir dir;
  Streams expected;
  const std::string path = WriteOurs(dir, &expected);
  auto list = RunProgram(kGsf, {"list", path});
  ASSERT_EQ(0, list.exitCode) << list.err;
  for (const auto& [name, bytes] : expected) {
    EXPECT_NE(std::string::npos, list.out.find(std::to_string(bytes.size()) + " " + name)) << name << "\n" << list.out;
    auto cat = RunProgram(kGsf, {"cat", path, name});
    EXPECT_EQ(0, cat.exitCode) << name;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()) == cat.out, true) << name;
  }
  auto names = RunProgram(kGsf, {"listprops", path});
  ASSERT_EQ(0, names.exitCode) << names.err;
  EXPECT_EQ("dc:description\ngsf:page-count\nmsole:codepage\n", names.out);
  auto values = RunProgram(kGsf, {"props", path, "dc:description", "gsf:page-count"});
  ASSERT_EQ(0, values.exitCode) << values.err;
  // gsf prints text with C escapes: "Grüße" in UTF-8 is Gr\303\274\303\237e.
  EXPECT_NE(std::string::npos, values.out.find("\"Gr\\303\\274\\303\\237e aus der Messung\"")) << values.out;
  EXPECT_NE(std::string::npos, values.out.find("42")) << values.out;
}

}  // namespace
}  // namespace storage_test
