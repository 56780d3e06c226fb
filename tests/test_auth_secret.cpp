// The app server's secret: how random bytes become one, and the installation's secret file.
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "platform/environment.h"
#include "project_test_util.h"
#include "server/auth_secret.h"
#include "test_support.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

// Consecutive byte values starting at `from`. The counter is a uint8_t, so a run that passes 255
// goes on at 0; counting(248, 8) stops just short of that, ending at 255.
std::vector<uint8_t> counting(uint8_t from, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), from);
  return bytes;
}

// `a` is taken by value, so the caller's vector keeps its contents and the longer copy is
// returned.
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected texts follow from the alphabet A-Z, a-z, 0-9 indexed by byte modulo 62. Byte 218
// gives 218 - 186 = 32, which is 'g', and byte 247 gives 61, which is '9'. Since 248 is 4 * 62,
// using 248 to 255 as well would make the first eight characters more likely than the rest, so
// those bytes are passed over and do not count towards the 30.
TEST(AuthSecret, FromRandomBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<std::string> secret;
  } cases[] = {
      {"each byte picks a character", counting(0, 30), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd"},
      {"modulo 62", counting(52, 30), "0123456789ABCDEFGHIJKLMNOPQRST"},
      {"up to 247, the last whole round", counting(218, 30), "ghijklmnopqrstuvwxyz0123456789"},
      {"248 and up are skipped", join(counting(248, 8), counting(0, 30)),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd"},
      {"bytes past the 30th are left", counting(100, 60), "mnopqrstuvwxyz0123456789ABCDEF"},
      {"29 usable bytes are too few", join(counting(0, 29), counting(248, 8)), std::nullopt},
      {"no bytes", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a row with nullopt passes only when no secret at all was made,
    // not a shorter one.
    EXPECT_EQ(auth_secret_from(c.bytes), c.secret);
  }
}

// A secret is exactly 30 letters and digits. The rows with a line feed and with a hyphen are 30
// characters long too, so it is their character and not their length that rules them out.
TEST(AuthSecret, WhatCountsAsOne) {
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", true},
      {"0123456789abcdefghijklmnopqrst", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabc", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcde", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabc\n", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZab-d", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_auth_secret(c.text), c.secret);
  }
}

TEST(AuthSecret, OnePerInstallationKeptAcrossStarts) {
  testing::TempDir first_dir, second_dir;
  auto first = installation_auth_secret(first_dir.path());
  auto second = installation_auth_secret(second_dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(is_auth_secret(*first)) << *first;
  EXPECT_TRUE(is_auth_secret(*second)) << *second;
  // Two secrets drawn at random from 62 characters in 30 places do not meet by chance in practice,
  // so equal ones mean that the source of bytes repeats.
  EXPECT_NE(*first, *second);
  // The file holds the secret and nothing else; a later start reads the same.
  const fs::path file = first_dir.path() / kAuthSecretFile;
  EXPECT_EQ(testing::read_file(file), *first);
  auto again = installation_auth_secret(first_dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  // Only the secret's own file is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(first_dir.path()), fs::directory_iterator()), 1);
  // Readable by the user alone (Windows: its DACL, checked in the Windows suite).
  if (!testing::under_wine()) {
    // The comparison is exact: one further permission bit for the group or others fails it.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A hundred secrets hold 3000 characters, about 48 for each of the 62, so a character that never
// turns up points to a fault in the mapping and not to bad luck.
TEST(AuthSecret, HundredSecretsUseTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> secrets;
  for (int i = 0; i < 100; ++i) {
    // Each round needs a folder of its own, because a second start in the same folder would return
    // the secret already kept there.
    testing::TempDir dir;
    auto secret = installation_auth_secret(dir.path());
    ASSERT_TRUE(secret) << secret.error();
    seen.insert(secret->begin(), secret->end());
    secrets.insert(*secret);
  }
  EXPECT_EQ(secrets.size(), 100u);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(AuthSecret, FileWithoutASecretGetsANewOne) {
  // The last text is 30 bytes long but ends in a line feed, so a check of the file's length alone
  // would keep it.
  for (const char* content : {"", "short", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc\n"}) {
    SCOPED_TRACE(content);
    testing::TempDir dir;
    testing::write_file(dir.path() / kAuthSecretFile, content);
    auto secret = installation_auth_secret(dir.path());
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_TRUE(is_auth_secret(*secret));
    // The new secret has to replace the old content, or the next start would make yet another one.
    EXPECT_EQ(testing::read_file(dir.path() / kAuthSecretFile), *secret);
  }
}

TEST(AuthSecret, UnreadableFileStopsTheStart) {
  testing::TempDir dir;
  const fs::path file = dir.path() / kAuthSecretFile;
  // A folder under the secret's name can be neither read nor written as a file, which forces the
  // failure without touching permissions.
  fs::create_directory(file);
  auto secret = installation_auth_secret(dir.path());
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message, "Could not keep the app server's secret in " + file.string() +
                                        ": " + testing::folder_as_file_error().message);
  // The failed start must leave what it found in place and not clear it away to make room.
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(AuthSecret, SettingOverridesTheInstallationsSecret) {
  testing::TempDir dir;
  {
    // The value has hyphens and 16 characters, so is_auth_secret would refuse it: a setting is
    // used as given, without that check.
    testing::ScopedEnv set("MERVO_AUTH_SECRET", "from-the-setting");
    auto secret = auth_secret(dir.path());
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(*secret, "from-the-setting");
    EXPECT_FALSE(fs::exists(dir.path() / kAuthSecretFile));
  }
  // With either value the secret comes from the installation's file. The first round creates the
  // file and the second finds it there, as both use the same folder.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv unset("MERVO_AUTH_SECRET", value);
    auto secret = auth_secret(dir.path());
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_TRUE(is_auth_secret(*secret));
    EXPECT_EQ(testing::read_file(dir.path() / kAuthSecretFile), *secret);
  }
}

}  // namespace
}  // namespace mervo
