// Files of the Windows layer: open modes, positioned writes, shared handles, identities, the
// atomic replace, copies and whole-file reads, on real files of the temporary folder.
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/read_file.h"
#include "win_test_util.h"

namespace mervo::platform {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string content(const fs::path& path) {
  auto read = read_whole_file(path);
  EXPECT_TRUE(read) << read.error().message;
  return read ? *read : "";
}

void write(const fs::path& path, std::string_view text) {
  auto f = open_file(path, OpenMode::truncate);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE((*f)->write_all(bytes(text)));
}

TEST(WindowsFiles, OpenModes) {
  testing::TempFolder folder;
  const auto path = folder.path() / L"f\u00e9.txt";
  struct Step {
    OpenMode mode;
    std::string_view write;
    bool opens;
    DWORD error;  // when it does not
    std::string_view after;
  };
  const std::vector<Step> steps = {
      {OpenMode::write_existing, "x", false, ERROR_FILE_NOT_FOUND, ""},
      {OpenMode::create_new, "abc", true, 0, "abc"},
      {OpenMode::create_new, "x", false, ERROR_FILE_EXISTS, "abc"},
      {OpenMode::append, "de", true, 0, "abcde"},
      {OpenMode::write_existing, "X", true, 0, "Xbcde"},
      {OpenMode::truncate, "new", true, 0, "new"},
  };
  for (const auto& step : steps) {
    auto f = open_file(path, step.mode);
    EXPECT_EQ(bool(f), step.opens);
    if (f) {
      ASSERT_TRUE((*f)->write_all(bytes(step.write)));
    } else {
      EXPECT_EQ(f.error().code.value(), static_cast<int>(step.error));
      EXPECT_TRUE(f.error().message.ends_with(fmt::format(" (os error {})", step.error)))
          << f.error().message;
    }
    f = {};
    if (!step.after.empty()) {
      EXPECT_EQ(content(path), step.after);
    }
  }
}

TEST(WindowsFiles, PositionedWritesLeaveThePositionAndDuplicatesShareIt) {
  testing::TempFolder folder;
  const auto path = folder.path() / "positions.bin";
  auto f = open_file(path, OpenMode::truncate);
  ASSERT_TRUE(f);
  auto copy = (*f)->duplicate();
  ASSERT_TRUE(copy) << copy.error().message;
  ASSERT_TRUE((*f)->write_all(bytes("abc")));
  ASSERT_TRUE((*f)->write_all_at(10, bytes("xy")));
  // The duplicate continues where the first handle stopped, not after the positioned write.
  ASSERT_TRUE((*copy)->write_all(bytes("def")));
  ASSERT_TRUE((*f)->sync());
  EXPECT_EQ(content(path), std::string("abcdef\0\0\0\0xy", 12));
  auto id = (*f)->identity();
  auto copy_id = (*copy)->identity();
  ASSERT_TRUE(id && copy_id);
  EXPECT_TRUE(id->same_file(*copy_id));
  EXPECT_EQ(id->size, 12u);
  EXPECT_TRUE(id->regular);
  EXPECT_EQ(id->links, 1u);
}

TEST(WindowsFiles, PathIdentity) {
  testing::TempFolder folder;
  const auto a = folder.path() / "a.txt";
  write(a, "12345");
  auto file = path_identity(a);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->regular);
  EXPECT_EQ(file->size, 5u);
  auto handle = open_file(a, OpenMode::write_existing);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(file->same_file(*(*handle)->identity()));
  // A second name of the same file.
  const auto b = folder.path() / "b.txt";
  ASSERT_TRUE(CreateHardLinkW(b.c_str(), a.c_str(), nullptr));
  auto linked = path_identity(b);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->same_file(*file));
  EXPECT_EQ(linked->links, 2u);
  auto dir = path_identity(folder.path());
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_FALSE(dir->regular);
  auto missing = path_identity(folder.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsFiles, AtomicReplace) {
  testing::TempFolder folder;
  const auto path = folder.path() / L"project \u00e9.json";
  ASSERT_TRUE(write_file_atomically(path, bytes("first")));
  EXPECT_EQ(content(path), "first");
  ASSERT_TRUE(write_file_atomically(path, bytes("second, longer")));
  EXPECT_EQ(content(path), "second, longer");
  // Nothing but the file is left in the folder: no temporary file.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path());
  EXPECT_EQ(names, std::vector<fs::path>{path});
  // A folder that does not exist: the error, and still nothing left behind.
  auto failed = write_file_atomically(folder.path() / "missing" / "x.json", bytes("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::os);
  // A name longer than 64 units gets a shortened temporary name and is written all the same.
  const auto long_name = folder.path() / (std::wstring(100, L'n') + L".json");
  ASSERT_TRUE(write_file_atomically(long_name, bytes("long")));
  EXPECT_EQ(content(long_name), "long");
}

// A program that holds the file being replaced open without delete sharing (an antivirus
// scanner, an indexer, a backup tool) makes the system refuse the rename; once it lets go, the
// replace goes through. Held for good, the replace fails with the system's error. The holder
// here lets go a moment after the replace has started.
TEST(WindowsFiles, ReplaceWaitsForAProgramThatHoldsTheFile) {
  testing::TempFolder folder;
  struct Case {
    const char* name;
    std::function<Result<void>(const fs::path& target)> replace;
  };
  const fs::path source = folder.path() / L"conversion.part.mp4";
  const Case cases[] = {
      {"write_file_atomically",
       [](const fs::path& target) { return write_file_atomically(target, bytes("new")); }},
      {"replace_file",
       [&](const fs::path& target) {
         write(source, "new");
         return replace_file(source, target);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder.path() / L"library \u00e9.json";
    write(target, "old");
    // Read and write sharing, no delete sharing: as a scanner opens a file.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread holder([held] {
      Sleep(300);
      CloseHandle(held);
    });
    auto replaced = c.replace(target);
    holder.join();
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(content(target), "new");
  }
  {
    SCOPED_TRACE("held for good");
    const fs::path target = folder.path() / L"held.json";
    write(target, "old");
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    write(source, "new");
    auto replaced = replace_file(source, target);
    CloseHandle(held);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, ErrorKind::os);
    EXPECT_EQ(content(target), "old");
  }
}

// A file's DACL as SDDL text ("D:P(A;;FA;;;S-1-5-21-...)" for a protected one granting one user
// full access), or "" when it cannot be read.
std::wstring dacl_text(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return L"";
  wchar_t* text = nullptr;
  std::wstring result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

std::wstring token_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text));
  std::wstring sid = text ? text : L"";
  LocalFree(text);
  return sid;
}

TEST(WindowsFiles, OwnerOnlyFileGrantsTheUserAlone) {
  testing::TempFolder folder;
  const auto path = folder.path() / L"secret";
  ASSERT_TRUE(write_file_atomically(path, bytes("first"), FileAccess::owner_only));
  ASSERT_TRUE(write_file_atomically(path, bytes("second"), FileAccess::owner_only));
  EXPECT_EQ(content(path), "second");
  const std::wstring expected = L"D:P(A;;FA;;;" + token_user_sid() + L")";
  const std::wstring dacl = dacl_text(path);
  if (dacl != expected && testing::under_wine()) {
    // Wine keeps a file's security descriptor only where the Unix file system stores extended
    // attributes; elsewhere it makes one up from the mode bits. A descriptor set explicitly on
    // another file shows which case this is.
    const auto probe = folder.path() / L"probe";
    write(probe, "probe");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        expected.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
    SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, acl, nullptr);
    LocalFree(descriptor);
    if (dacl_text(probe) != expected)
      GTEST_SKIP() << "Wine synthesizes file security descriptors here (the owner-only file's "
                      "reads as "
                   << fs::path(dacl).string() << ")";
  }
  EXPECT_EQ(dacl, expected);
}

TEST(WindowsFiles, CopyReplacesAndSyncFlushes) {
  testing::TempFolder folder;
  const auto from = folder.path() / "from.bin";
  const auto to = folder.path() / "to.bin";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write(from, big);
  write(to, "old content that is longer than nothing");
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_EQ(content(to), big);
  EXPECT_TRUE(sync_file(to));
  auto missing = platform::copy_file(folder.path() / "missing", to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(sync_file(folder.path() / "missing"));
}

TEST(WindowsFiles, ReadWholeFile) {
  testing::TempFolder folder;
  const auto empty = folder.path() / "empty";
  write(empty, "");
  EXPECT_EQ(content(empty), "");
  auto missing = read_whole_file(folder.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ERROR_FILE_NOT_FOUND);
  auto folder_read = read_whole_file(folder.path());
  EXPECT_FALSE(folder_read);
}

}  // namespace
}  // namespace mervo::platform
