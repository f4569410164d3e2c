// The registry API on one hive at a time: keys, values, sizes, enumeration,
// deletion, handles and access rights.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/module.h"
#include "registry_test_support.h"
#include "testing/temp_registry.h"

namespace {

using namespace registry_test;

// GoogleTest builds a new fixture object for each test, so tests can reuse key names and assume
// their starting state. CreatesOpensAndReportsTheDisposition depends on this, since it expects
// "Sorv" to be the sole subkey of Software.
class Registry : public ::testing::Test {
 protected:
  // Constructed before a test body starts and destroyed after the body's locals, so an OwnedKey
  // declared in a test goes away while this member is still alive.
  sorv::testing::TempRegistry registry_;
};

TEST_F(Registry, CreatesOpensAndReportsTheDisposition) {
  OwnedKey first, second, opened;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Sorv\\Test", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, first.out(), &disposition));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  // Same key in different case and with one trailing backslash. Both differences must be ignored,
  // or a second key would be created and the disposition would say so.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\sorv\\TEST\\", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, second.out(), &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  // Names compare without case and keep the case they were created with.
  EXPECT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"software\\SORV\\test", &opened));
  // The comparison is exact, so it also shows that the second create, which spelled the name
  // "sorv", did not rename the key.
  EXPECT_EQ(std::vector<std::u16string>{u"Sorv"}, SubkeyNames(HKEY_CURRENT_USER, u"Software"));

  // Preset to a non-null value so that the null check below proves the failed open wrote to the
  // output.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &missing));
  EXPECT_EQ(nullptr, missing);
  // A null or empty subkey opens the key itself.
  OwnedKey self;
  ASSERT_EQ(ERROR_SUCCESS, Open(first.get(), nullptr, &self));
  // Written through self but read back by the full path, which proves that self names the same key
  // as first.
  EXPECT_EQ(ERROR_SUCCESS, PutString(self.get(), nullptr, u"Name", u"value"));
  EXPECT_EQ(u"value", GetString(HKEY_CURRENT_USER, u"Software\\Sorv\\Test", u"Name"));
}

TEST_F(Registry, QueryProbesSizesAndChecksBuffers) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_LOCAL_MACHINE, u"Software\\Sizes", &key));
  // Three characters and the terminator, two bytes each, give the 8 bytes passed to RegSetValueExW
  // below.
  std::vector<BYTE> abc = Bytes(u"abc");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Text", 0, REG_SZ, abc.data(), 8));

  DWORD type = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"Text", nullptr, &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(8u, size);  // bytes, terminator included

  BYTE buffer[16];
  // The fill makes an overrun visible: after the 8-byte read below, buffer[8] must still hold
  // 0xCC.
  std::memset(buffer, 0xCC, sizeof buffer);
  // size goes in as the buffer's capacity and comes out as the size of the data. With 4 bytes
  // offered for 8, the call fails but still reports 8, so a caller can allocate and retry.
  size = 4;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key.get(), u"Text", nullptr, &type, buffer, &size));
  EXPECT_EQ(8u, size);
  size = 8;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"text", nullptr, &type, buffer, &size));
  EXPECT_EQ(0, std::memcmp(buffer, abc.data(), 8));
  EXPECT_EQ(0xCC, buffer[8]);

  // A data buffer without a size gives the call no capacity to check against, so it is refused
  // rather than filled.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key.get(), u"Text", nullptr, &type, buffer, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key.get(), u"Other", nullptr, &type, nullptr, &size));
  // The last successful query left REG_SZ here, so REG_NONE shows that type is overwritten even
  // though the lookup failed.
  EXPECT_EQ(REG_NONE, type);

  // The default value: absent until set, named by null or "".
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, nullptr, &size));
  DWORD seven = 7;
  // Set through a null name and read back through "", so the two spellings must reach the same
  // value.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), nullptr, 0, REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4));
  DWORD got = 0;
  size = sizeof got;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(7u, got);
}

TEST_F(Registry, ValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Names", &key));
  ASSERT_EQ(ERROR_SUCCESS, PutString(key.get(), nullptr, u"Name", u"one"));
  // The second write replaces the data but neither adds a value nor changes the stored name: the
  // list stays at "Name" while the string becomes "two".
  ASSERT_EQ(ERROR_SUCCESS, PutString(key.get(), nullptr, u"NAME", u"two"));
  EXPECT_EQ(std::vector<std::u16string>{u"Name"}, ValueNames(key.get()));
  EXPECT_EQ(u"two", GetString(HKEY_CURRENT_USER, u"Names", u"name"));
}

TEST_F(Registry, EnumeratesKeysInNameOrderAndValuesInSettingOrder) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Enum", &key));
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"\u00C4rger"}) {
    OwnedKey sub;
    ASSERT_EQ(ERROR_SUCCESS, Create(key.get(), name, &sub));
  }
  EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"\u00C4rger"}), SubkeyNames(key.get()));
  // Each value's data is its own name, which lets the size checks below be worked out from the
  // names. The setting order is not alphabetical, so a sorted enumeration would fail.
  for (const char16_t* name : {u"zulu", u"alpha", u"mike"}) ASSERT_EQ(ERROR_SUCCESS, PutString(key.get(), nullptr, name, name));
  EXPECT_EQ((std::vector<std::u16string>{u"zulu", u"alpha", u"mike"}), ValueNames(key.get()));

  char16_t name[8];
  DWORD cch = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
  // On input cch counts the terminator, on output it does not: 6 goes in, 5 comes back. A loop
  // over several keys therefore has to reset cch before each call.
  cch = 6;
  FILETIME written{};
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(key.get(), 0, name, &cch, nullptr, nullptr, nullptr, &written));
  EXPECT_EQ(5u, cch);
  EXPECT_EQ(u"Alpha", std::u16string(name));
  // FILETIME counts 100 ns units from 1601, so the low half wraps after about 429 seconds. A real
  // current time always has a non-zero high half.
  EXPECT_NE(0u, written.dwHighDateTime);
  cch = 8;
  // The four subkeys have indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(key.get(), 4, name, &cch, nullptr, nullptr, nullptr, nullptr));

  // Values: the data can be probed like RegQueryValueExW.
  DWORD type = 0, size = 0;
  cch = 8;
  // Index 1 is "alpha", the second value set. Its data is five characters and a terminator, 6 * 2
  // = 12 bytes.
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(key.get(), 1, name, &cch, nullptr, &type, nullptr, &size));
  EXPECT_EQ(u"alpha", std::u16string(name));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(12u, size);
  BYTE small[4];
  // Reset because the previous call may have replaced the capacity with the name's length. The
  // name must fit here so that ERROR_MORE_DATA can be blamed on the 4-byte data buffer.
  cch = 8;
  size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key.get(), 1, name, &cch, nullptr, &type, small, &size));
  EXPECT_EQ(12u, size);
  cch = 8;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(key.get(), 3, name, &cch, nullptr, nullptr, nullptr, nullptr));

  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValue = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr,
                                            &values, &maxValueName, &maxValue, nullptr, nullptr));
  EXPECT_EQ(4u, subkeys);
  EXPECT_EQ(5u, maxSubkey);  // "Alpha", "Ärger", "gamma"
  EXPECT_EQ(3u, values);
  // Name lengths are in characters without the terminator, so a caller sizing a buffer from them
  // must add one.
  EXPECT_EQ(5u, maxValueName);
  // Data lengths are in bytes with the terminator. "alpha" gives 12, while "zulu" and "mike" give
  // 10.
  EXPECT_EQ(12u, maxValue);
}

TEST_F(Registry, DeleteKeyRefusesKeysWithSubkeys) {
  // One call creates the whole chain A, A\B and A\B\C, which the deletions below take apart from
  // the leaf upwards.
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"A\\B\\C", u"v", u"x"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u"A"));
  // Removes the last component alone. The parent A\B has to survive, because the end of the test
  // opens it.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"a\\b\\c"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"A\\B\\C"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"A\\B"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_CURRENT_USER, u"A\\B\\C"));
  // Null is an error here, unlike in RegOpenKeyExW, where it stands for the key itself.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(HKEY_CURRENT_USER, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u""));  // the hive's root
  // "" deletes the handle's own key.
  OwnedKey b;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"A\\B", &b));
  // This succeeds because C was deleted above. While C existed, A\B would have been refused just
  // as A was.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(b.get(), u"", 0, 0));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"A\\B"));
}

TEST_F(Registry, DeleteTreeRemovesEverythingBelow) {
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Tree\\One\\Two", u"v", u"x"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Tree\\Three", u"v", u"x"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Tree", u"v", u"x"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Keep", u"v", u"x"));

  // Without a subkey: the key stays, emptied.
  OwnedKey tree;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Tree\\One", &tree));
  // The open handle stays usable: the enumeration two lines down goes through it and finds that
  // Two is gone.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(tree.get(), nullptr));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Tree\\One"));
  EXPECT_TRUE(SubkeyNames(tree.get()).empty());

  // With a subkey named, the key itself goes too, along with its value and the remaining branches.
  // The name is matched without case.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, u"TREE"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Tree"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(HKEY_CURRENT_USER, u"Tree"));
  // A sibling of the deleted tree must keep its value, so the deletion has to stop at the named
  // key.
  EXPECT_EQ(u"x", GetString(HKEY_CURRENT_USER, u"Keep", u"v"));
}

TEST_F(Registry, DeleteValue) {
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Values", u"gone", u"x"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Values", nullptr, u"default"));
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Values", &key));
  // Matched without case, and the next call with the original spelling finds nothing left to
  // delete.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key.get(), u"GONE"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key.get(), u"gone"));
  // Null names the default value here as well. With "gone" already removed, the list below must be
  // empty.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key.get(), nullptr));
  EXPECT_TRUE(ValueNames(key.get()).empty());
}

TEST_F(Registry, HandleOfADeletedKeySaysSo) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Doomed", &key));
  ASSERT_EQ(ERROR_SUCCESS, PutString(key.get(), nullptr, u"v", u"x"));
  // Deleted by path while key is still open. The open handle does not hold up the deletion; it is
  // the later calls through the handle that fail.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, u"Doomed"));

  DWORD size = 0;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(key.get(), u"v", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_KEY_DELETED, PutString(key.get(), nullptr, u"v", u"y"));
  OwnedKey sub;
  // Creating a subkey normally creates missing parents, which would bring Doomed back. The deleted
  // state of the handle's own key has to be checked first.
  EXPECT_EQ(ERROR_KEY_DELETED, Create(key.get(), u"Sub", &sub));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Doomed"));  // nothing was brought back
  // A handle names its key by path: a key created anew is the handle's again.
  OwnedKey again;
  // The old handle works again without being reopened, so the deleted state must be looked up on
  // use and not stored in the handle for good.
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Doomed", &again));
  EXPECT_EQ(ERROR_SUCCESS, PutString(key.get(), nullptr, u"v", u"z"));
}

TEST_F(Registry, HandlesKeepToTheirAccessRights) {
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Rights\\Existing", u"v", u"x"));
  OwnedKey reader, writer, generic;
  // KEY_READ covers querying and enumerating, but neither setting values nor creating subkeys, so
  // the writes below are refused although the key exists.
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Rights", &reader, KEY_READ));
  EXPECT_EQ(ERROR_ACCESS_DENIED, PutString(reader.get(), nullptr, u"v", u"y"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(reader.get(), u"v"));
  OwnedKey created, existing;
  // Differs from the next call in one point: "New" does not exist, so it would have to be created,
  // and that needs a right the reader lacks.
  EXPECT_EQ(ERROR_ACCESS_DENIED, Create(reader.get(), u"New", &created));
  EXPECT_EQ(ERROR_SUCCESS, Create(reader.get(), u"Existing", &existing));  // opening needs no right
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeW(reader.get(), u"Existing"));  // needs DELETE

  // The opposite of reader: KEY_SET_VALUE alone permits writing but neither querying nor
  // enumerating. Write access does not imply read access.
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Rights\\Existing", &writer, KEY_SET_VALUE));
  DWORD size = 0;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(writer.get(), u"v", nullptr, nullptr, nullptr, &size));
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegEnumKeyExW(writer.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, PutString(writer.get(), nullptr, u"v", u"y"));

  // Generic rights have to be mapped to registry rights. If the GENERIC_READ bit were stored
  // unmapped, a check for KEY_QUERY_VALUE would fail and the query below would be denied.
  ASSERT_EQ(ERROR_SUCCESS, Open(HKEY_CURRENT_USER, u"Rights\\Existing", &generic, GENERIC_READ));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(generic.get(), u"v", nullptr, nullptr, nullptr, &size));
}

TEST_F(Registry, ClosedAndForgedHandlesAreRejected) {
  // A raw HKEY instead of an OwnedKey, because the test closes the handle itself and then goes on
  // using the stale value.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Closed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
  DWORD size = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size));
  // The address of a live local is readable memory that was never a handle, so the rejection
  // cannot depend on the pointer being unmapped.
  int local = 0;
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(&local)));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyW(reinterpret_cast<HKEY>(&local), u"x"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));  // predefined keys stay
  // Closing a handle leaves the key in place.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Closed"));
}

TEST_F(Registry, AClosedHandleNeverNamesALaterKey) {
  // A caller that keeps a stale copy of a closed handle must not reach a key
  // opened after it, whatever the allocator does with the freed memory.
  std::vector<HKEY> stale(64);
  // The 64 handles are all open at once, so closing them together leaves many freed slots that the
  // next round of opens could reuse.
  for (HKEY& key : stale) {
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Old", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
  }
  for (HKEY key : stale) ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  std::vector<HKEY> fresh(stale.size());
  // These stay open while the stale handles are tried, so a reused handle value would reach a live
  // key.
  for (HKEY& key : fresh) {
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
  }
  for (HKEY key : stale) {
    // If a stale handle matched a fresh one, this write would succeed and land in New. The search
    // below also catches a repeated value directly.
    EXPECT_EQ(ERROR_INVALID_HANDLE, PutString(key, nullptr, u"v", u"lost"));
    EXPECT_EQ(std::find(fresh.begin(), fresh.end(), key), fresh.end());
  }
  for (HKEY key : fresh) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  // "error 2" is ERROR_FILE_NOT_FOUND, which is 2: value v was never written to New, so none of
  // the stale writes got through.
  EXPECT_EQ(u"error 2", GetString(HKEY_CURRENT_USER, u"New", u"v"));
}

TEST_F(Registry, RefusesNamesItCannotStore) {
  struct Case {
    std::u16string path;
    LONG expected;
  };
  // Empty path components give ERROR_BAD_PATHNAME, while unusable characters or lengths give
  // ERROR_INVALID_PARAMETER. One trailing backslash is accepted, two are not. The length limit is
  // tried at exactly REG_MAX_KEY_NAME and at one more. In the surrogate case the escape ends at
  // 's' because that is no hex digit; text starting with a to f would become part of it.
  const Case cases[] = {
      {u"\\Leading", ERROR_BAD_PATHNAME},
      {u"a\\\\b", ERROR_BAD_PATHNAME},
      {u"a\\\\", ERROR_BAD_PATHNAME},
      {std::u16string(REG_MAX_KEY_NAME + 1, u'k'), ERROR_INVALID_PARAMETER},
      {u"line\nbreak", ERROR_INVALID_PARAMETER},
      {u"half\xD800surrogate", ERROR_INVALID_PARAMETER},
      {std::u16string(REG_MAX_KEY_NAME, u'k'), ERROR_SUCCESS},
      {u"Trailing\\", ERROR_SUCCESS},
      {u"with ] and [ and \"quotes\"", ERROR_SUCCESS},
  };
  // The path is printed on failure because every case shares this one line. EXPECT rather than
  // ASSERT lets the remaining cases run.
  for (const Case& c : cases) {
    OwnedKey key;
    EXPECT_EQ(c.expected, Create(HKEY_CURRENT_USER, c.path.c_str(), &key)) << testing::PrintToString(c.path);
  }
  std::u16string deep;
  // The loop includes its upper bound, so the path is one level too deep: a limit of 3 would give
  // four components. The trailing backslash is allowed, as the table shows, so the depth is what
  // causes the refusal.
  for (int i = 0; i <= REG_MAX_KEY_DEPTH; ++i) deep += u"d\\";
  OwnedKey key;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(HKEY_CURRENT_USER, deep.c_str(), &key));

  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"ValueNames", &key));
  BYTE one = 1;
  // Value names follow the same rule as key names: no line breaks, and a limit that is tried here
  // with one character too many.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(key.get(), u"a\r\nb", 0, REG_BINARY, &one, 1));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegSetValueExW(key.get(), std::u16string(REG_MAX_VALUE_NAME + 1, u'v').c_str(), 0, REG_BINARY, &one, 1));
  // Null data is refused when the size claims a byte, but accepted with size 0, which stores an
  // empty value.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(key.get(), u"null data", 0, REG_BINARY, nullptr, 1));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"no data", 0, REG_BINARY, nullptr, 0));

  OwnedKey volatileKey;
  EXPECT_EQ(ERROR_NOT_SUPPORTED, RegCreateKeyExW(HKEY_CURRENT_USER, u"Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, volatileKey.out(), nullptr));
}

TEST_F(Registry, GetValueChecksTypesAndTerminatesStrings) {
  OwnedKey key;
  ASSERT_EQ(ERROR_SUCCESS, Create(HKEY_CURRENT_USER, u"Get", &key));
  // Without the terminator this is 3 * 2 = 6 bytes, a REG_SZ that a caller could not safely treat
  // as a C string.
  std::vector<BYTE> bare = Bytes(u"abc", false);
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Bare", 0, REG_SZ, bare.data(), 6));
  DWORD type = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"Bare", nullptr, &type, nullptr, &size));
  EXPECT_EQ(6u, size);  // stored as given
  // The size probe already counts the added terminator, 6 + 2 = 8, so a buffer allocated from it
  // is large enough for the real read.
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, u"Get", u"Bare", RRF_RT_REG_SZ, &type, nullptr, &size));
  EXPECT_EQ(8u, size);  // with the terminator added
  char16_t text[16];
  size = sizeof text;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(key.get(), nullptr, u"Bare", RRF_RT_REG_SZ, &type, text, &size));
  EXPECT_EQ(u"abc", std::u16string(text));

  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, RegGetValueW(key.get(), nullptr, u"Bare", RRF_RT_DWORD, &type, nullptr, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegGetValueW(HKEY_CURRENT_USER, u"Missing", u"Bare", RRF_RT_ANY, &type, nullptr, &size));

  // Expandable strings: expanded into REG_SZ unless RRF_NOEXPAND.
  setenv("SORV_REGISTRY_TEST_VAR", "/opt/sorv", 1);
  std::vector<BYTE> expand = Bytes(u"%SORV_REGISTRY_TEST_VAR%/lib;%SORV_UNSET_VAR%");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Path", 0, REG_EXPAND_SZ, expand.data(),
                                          static_cast<DWORD>(expand.size())));
  char16_t path[64];
  size = sizeof path;
  // The REG_SZ filter accepts a stored REG_EXPAND_SZ because the type is judged after expansion,
  // and REG_SZ is also what type reports.
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(key.get(), nullptr, u"Path", RRF_RT_REG_SZ, &type, path, &size));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ(u"/opt/sorv/lib;%SORV_UNSET_VAR%", std::u16string(path));
  // The previous call replaced size with the length of the expanded string, and the unexpanded
  // text is longer, so the full capacity must be restored.
  size = sizeof path;
  ASSERT_EQ(ERROR_SUCCESS,
            RegGetValueW(key.get(), nullptr, u"Path", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, path, &size));
  EXPECT_EQ(REG_EXPAND_SZ, type);
  EXPECT_EQ(u"%SORV_REGISTRY_TEST_VAR%/lib;%SORV_UNSET_VAR%", std::u16string(path));
  // Asking for REG_EXPAND_SZ without RRF_NOEXPAND contradicts itself, since expansion would turn
  // the result into REG_SZ.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegGetValueW(key.get(), nullptr, u"Path", RRF_RT_REG_EXPAND_SZ, &type, path, &size));
  // The environment belongs to the process and not to the fixture, so the test has to remove its
  // variables itself.
  unsetenv("SORV_REGISTRY_TEST_VAR");
  // Expanded as ExpandEnvironmentStringsW does: a name never holds '=', so
  // "%A=x%" is not the variable A with a value starting "x=".
  ASSERT_TRUE(SetEnvironmentVariableW(u"SORV_REGISTRY_EQ_VAR", u"x=y"));
  std::vector<BYTE> equals = Bytes(u"%SORV_REGISTRY_EQ_VAR=x%");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Equals", 0, REG_EXPAND_SZ, equals.data(),
                                          static_cast<DWORD>(equals.size())));
  size = sizeof path;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(key.get(), nullptr, u"Equals", RRF_RT_REG_SZ, &type, path, &size));
  EXPECT_EQ(u"%SORV_REGISTRY_EQ_VAR=x%", std::u16string(path));
  // A null value removes the variable.
  SetEnvironmentVariableW(u"SORV_REGISTRY_EQ_VAR", nullptr);

  // RRF_RT_DWORD takes REG_BINARY of four bytes only.
  BYTE four[4] = {1, 0, 0, 0}, three[3] = {1, 0, 0};
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Four", 0, REG_BINARY, four, 4));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Three", 0, REG_BINARY, three, 3));
  DWORD number = 0;
  size = sizeof number;
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(key.get(), nullptr, u"Four", RRF_RT_DWORD, &type, &number, &size));
  EXPECT_EQ(1u, number);
  size = sizeof number;
  EXPECT_EQ(ERROR_UNSUPPORTED_TYPE, RegGetValueW(key.get(), nullptr, u"Three", RRF_RT_DWORD, &type, &number, &size));

  // RRF_ZEROONFAILURE clears the caller's buffer.
  std::memset(text, 0x55, sizeof text);
  // Four bytes are two char16_t, so text[0] and text[1] are the whole buffer as the call sees it.
  // The size needed is still reported, 8 with the added terminator.
  size = 4;
  EXPECT_EQ(ERROR_MORE_DATA,
            RegGetValueW(key.get(), nullptr, u"Bare", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, text, &size));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(0, text[0]);
  EXPECT_EQ(0, text[1]);
}

TEST_F(Registry, SetKeyValueCreatesTheKey) {
  DWORD value = 0x1234;
  // Software\New\Key does not exist beforehand, so the call has to create the path before it can
  // store the value.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\New\\Key", u"N", REG_DWORD, &value, 4));
  DWORD got = 0, size = sizeof got;
  ASSERT_EQ(ERROR_SUCCESS,
            RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\New\\Key", u"N", RRF_RT_REG_DWORD, nullptr, &got, &size));
  EXPECT_EQ(0x1234u, got);
}

TEST_F(Registry, HivesAreSeparate) {
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_LOCAL_MACHINE, u"Software\\Where", u"v", u"machine"));
  // Must run before the user hive gets its own Software\Where below, because after that the key
  // exists in both.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Where"));
  ASSERT_EQ(ERROR_SUCCESS, PutString(HKEY_CURRENT_USER, u"Software\\Where", u"v", u"user"));
  // Read after both writes, so a shared store would show "user" here as well.
  EXPECT_EQ(u"machine", GetString(HKEY_LOCAL_MACHINE, u"Software\\Where", u"v"));
  EXPECT_EQ(u"user", GetString(HKEY_CURRENT_USER, u"Software\\Where", u"v"));
  EXPECT_EQ(ERROR_SUCCESS, RegFlushKey(HKEY_LOCAL_MACHINE));
}

}  // namespace
