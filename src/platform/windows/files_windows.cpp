// Files through Win32 handles. Every handle is opened with all three share modes, as POSIX
// descriptors behave: another handle may read, write, rename or delete the file meanwhile.
#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "platform/files.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

using windows::last_win32_error;
using windows::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// WriteFile takes at most a DWORD at a time.
constexpr size_t kMaxChunk = 1u << 30;

Result<void> write_handle(HANDLE h, std::span<const uint8_t> bytes, const uint64_t* position) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, kMaxChunk));
    OVERLAPPED at{};
    if (position != nullptr) {
      const uint64_t offset = *position + done;
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    }
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, position ? &at : nullptr))
      return std::unexpected(last_win32_error());
    done += written;
  }
  return {};
}

Result<FileIdentity> identity_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::unexpected(last_win32_error());
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.links = info.nNumberOfLinks;
  id.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  id.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                         FILE_ATTRIBUTE_DEVICE)) == 0;
  return id;
}

class Win32FileHandle final : public FileHandle {
 public:
  explicit Win32FileHandle(OwnedHandle h) : h_(std::move(h)) {}

  Result<std::shared_ptr<FileHandle>> duplicate() const override {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h_.get(), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return std::unexpected(last_win32_error());
    return std::make_shared<Win32FileHandle>(OwnedHandle(copy));
  }

  Result<void> write_all(std::span<const uint8_t> bytes) override {
    return write_handle(h_.get(), bytes, nullptr);
  }

  Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) override {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - bytes.size())
      return std::unexpected(windows::win32_error(ERROR_FILE_TOO_LARGE));
    // A positioned write through a handle also moves that handle's file position; a second
    // handle of the same file (an open file of its own) writes there instead, so that this
    // handle's position, shared with its duplicates, stays where it was.
    OwnedHandle other(ReOpenFile(h_.get(), GENERIC_WRITE, kShareAll, 0));
    if (!other.valid()) return std::unexpected(last_win32_error());
    return write_handle(other.get(), bytes, &position);
  }

  Result<void> sync() override {
    if (!FlushFileBuffers(h_.get())) return std::unexpected(last_win32_error());
    return {};
  }

  Result<FileIdentity> identity() const override { return identity_of_handle(h_.get()); }

  intptr_t native() const override { return reinterpret_cast<intptr_t>(h_.get()); }

 private:
  OwnedHandle h_;
};

OwnedHandle create(const std::filesystem::path& path, DWORD access, DWORD disposition,
                   DWORD flags = FILE_ATTRIBUTE_NORMAL, SECURITY_ATTRIBUTES* security = nullptr) {
  return OwnedHandle(
      CreateFileW(path.c_str(), access, kShareAll, security, disposition, flags, nullptr));
}

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// A security descriptor whose DACL is protected (nothing inherited from the folder) and grants
// full access to the user of this process's token alone.
Result<LocalMemory> owner_only_descriptor() {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle))
    return std::unexpected(last_win32_error());
  OwnedHandle token(token_handle);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return std::unexpected(last_win32_error());
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid_text))
    return std::unexpected(last_win32_error());
  LocalMemory sid_owner(sid_text);
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return std::unexpected(last_win32_error());
  return LocalMemory(descriptor);
}

bool mark_for_deletion(HANDLE h, bool deleted) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof(info)) != FALSE;
}

// A hidden file marked to be deleted when its last handle closes: the system removes it however
// the process ends. Naming it takes the mark away and renames it in one go from the caller's view.
class MarkedFile final : public UnnamedFile {
 public:
  explicit MarkedFile(OwnedHandle h) : h_(std::move(h)) {}

  Result<void> write_all_at(uint64_t position, std::span<const uint8_t> bytes) override {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - bytes.size())
      return std::unexpected(windows::win32_error(ERROR_FILE_TOO_LARGE));
    return write_handle(h_.get(), bytes, &position);
  }
  Result<size_t> read_at(uint64_t position, std::span<uint8_t> into) override {
    size_t done = 0;
    while (done < into.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min(into.size() - done, kMaxChunk));
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(position + done);
      at.OffsetHigh = static_cast<DWORD>((position + done) >> 32);
      DWORD got = 0;
      if (!ReadFile(h_.get(), into.data() + done, chunk, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return std::unexpected(last_win32_error());
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }
  Result<uint64_t> size() const override {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(h_.get(), &n)) return std::unexpected(last_win32_error());
    return static_cast<uint64_t>(n.QuadPart);
  }
  Result<void> sync() override {
    if (!FlushFileBuffers(h_.get())) return std::unexpected(last_win32_error());
    return {};
  }
  Result<void> publish(const std::filesystem::path& path) override {
    if (named_) return std::unexpected(windows::win32_error(ERROR_INVALID_PARAMETER));
    const std::wstring name = path.wstring();
    // FILE_RENAME_INFO ends with the new name; all zero means "do not replace".
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    if (!mark_for_deletion(h_.get(), false)) return std::unexpected(last_win32_error());
    if (!SetFileInformationByHandle(h_.get(), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
      Error failed = last_win32_error();
      (void)mark_for_deletion(h_.get(), true);
      return std::unexpected(std::move(failed));
    }
    named_ = true;
    // Visible like any download (zero times leave the times as they are).
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(h_.get(), FileBasicInfo, &basic, sizeof(basic));
    return {};
  }

 private:
  OwnedHandle h_;
  bool named_ = false;
};

}  // namespace

Result<std::unique_ptr<UnnamedFile>> create_unnamed_file(const std::filesystem::path& folder) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path temp =
        folder / (L".mervo-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(rd()) + L".tmp");
    OwnedHandle h = create(temp, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (!h.valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return std::unexpected(last_win32_error());
    }
    if (!mark_for_deletion(h.get(), true)) {
      Error failed = last_win32_error();
      h.reset();
      DeleteFileW(temp.c_str());
      return std::unexpected(std::move(failed));
    }
    return std::make_unique<MarkedFile>(std::move(h));
  }
  return std::unexpected(windows::win32_error(ERROR_FILE_EXISTS));
}

Result<std::shared_ptr<FileHandle>> open_file(const std::filesystem::path& path, OpenMode mode) {
  OwnedHandle h;
  switch (mode) {
    case OpenMode::truncate:
      h = create(path, GENERIC_WRITE, CREATE_ALWAYS);
      break;
    case OpenMode::append:
      // Append-only access: every write lands at the end, as O_APPEND does.
      h = create(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
      break;
    case OpenMode::create_new:
      h = create(path, GENERIC_WRITE, CREATE_NEW);
      break;
    case OpenMode::write_existing:
      h = create(path, GENERIC_WRITE, OPEN_EXISTING);
      break;
  }
  if (!h.valid()) return std::unexpected(last_win32_error());
  return std::make_shared<Win32FileHandle>(std::move(h));
}

Result<FileIdentity> path_identity(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link itself, not what it points to; BACKUP_SEMANTICS lets
  // a folder be opened too.
  OwnedHandle h = create(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.valid()) return std::unexpected(last_win32_error());
  return identity_of_handle(h.get());
}

namespace {

// The pauses between the attempts of a rename that another program's handle refused: about
// 2.1 s in all, more than a scanner usually holds a file it has just seen closed.
constexpr DWORD kReplacePausesMs[] = {10, 20, 40, 80, 160, 300, 500, 500, 500};

// A refusal that a program holding the file open gives, and that passes once it closes it.
bool held_by_another_program(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (size_t attempt = 0;; ++attempt) {
    // WRITE_THROUGH: returns once the rename itself is on disk.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    const DWORD error = GetLastError();
    if (!held_by_another_program(error) || attempt == std::size(kReplacePausesMs))
      return std::unexpected(windows::win32_error(error));
    Sleep(kReplacePausesMs[attempt]);
  }
}

Result<void> write_file_atomically(const std::filesystem::path& path,
                                   std::span<const uint8_t> bytes, FileAccess access) {
  LocalMemory descriptor;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (access == FileAccess::owner_only) {
    auto made = owner_only_descriptor();
    if (!made) return std::unexpected(made.error());
    descriptor = std::move(*made);
    security.lpSecurityDescriptor = descriptor.get();
  }
  static std::atomic<uint64_t> counter{0};
  const auto folder = path.parent_path();
  std::random_device rd;
  // At most 64 UTF-16 units of the name (not cutting a surrogate pair), so that the temporary
  // name fits wherever the file's own name fits.
  std::wstring base = path.filename().wstring();
  if (base.size() > 64) {
    size_t cut = 64;
    if (IS_LOW_SURROGATE(base[cut])) --cut;
    base.resize(cut);
  }
  std::filesystem::path temp;
  OwnedHandle h;
  for (int attempt = 0; attempt < 16 && !h.valid(); ++attempt) {
    temp = folder / (L"." + base + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(rd() & 0xFFFF) +
                     L".tmp");
    // The rename keeps the file's own security descriptor.
    h = create(temp, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
               descriptor ? &security : nullptr);
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS)
      return std::unexpected(last_win32_error());
  }
  if (!h.valid()) return std::unexpected(last_win32_error());
  auto fail = [&](Error e) -> Result<void> {
    h.reset();
    DeleteFileW(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = write_handle(h.get(), bytes, nullptr); !r) return fail(r.error());
  if (!FlushFileBuffers(h.get())) return fail(last_win32_error());
  if (!CloseHandle(h.release())) return fail(last_win32_error());
  if (auto replaced = replace_file(temp, path); !replaced) return fail(replaced.error());
  return {};
}

Result<void> sync_file(const std::filesystem::path& path) {
  // Flushing needs write access; nothing is written.
  OwnedHandle h = create(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!h.valid()) return std::unexpected(last_win32_error());
  if (!FlushFileBuffers(h.get())) return std::unexpected(last_win32_error());
  if (!CloseHandle(h.release())) return std::unexpected(last_win32_error());
  return {};
}

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The bytes only (CopyFileW would also carry attributes and times, and refuses a hidden or
  // read-only destination).
  OwnedHandle in(CreateFileW(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return std::unexpected(last_win32_error());
  OwnedHandle out = create(to, GENERIC_WRITE, CREATE_ALWAYS);
  if (!out.valid()) return std::unexpected(last_win32_error());
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return std::unexpected(last_win32_error());
    if (got == 0) break;
    if (auto r = write_handle(out.get(), std::span(buffer.data(), got), nullptr); !r) return r;
  }
  if (!CloseHandle(out.release())) return std::unexpected(last_win32_error());
  return {};
}

}  // namespace mervo::platform
