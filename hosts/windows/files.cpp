// File access of the Windows host: the same promises as the POSIX one
// (hosts/common/files.hpp), with Windows' own means.
#include "hosts/common/files.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "codec/json.hpp"
#include "hosts/common/random.hpp"
#include "hosts/windows/wide.hpp"

namespace vardo::native {
namespace {

namespace fs = std::filesystem;

// Closes the handle on every path out of a function.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  void reset(HANDLE h) {
    close();
    h_ = h;
  }

 private:
  HANDLE h_;
};

// A replace that meets a reader holding the target open (sharing violation,
// or access denied while the old file is still being closed) is tried again
// until a deadline. Readers hold a file only for the moment of a read, but on
// a busy machine a reader may be kept from closing it for a long while, and
// readers that come one after another leave only short gaps between them:
// the pauses grow from 1 ms to no more than 16 ms, so that a gap is not
// slept through, and the deadline is a few seconds, well within any caller's
// time-out.
constexpr auto kReplaceDeadline = std::chrono::seconds(4);
constexpr auto kFirstReplacePause = std::chrono::milliseconds(1);
constexpr auto kLongestReplacePause = std::chrono::milliseconds(16);

std::string shown(const fs::path& path) { return windows::narrow(path.native()); }

[[noreturn]] void fail(DWORD error, const fs::path& path, const char* what) {
  windows::throw_error(error, std::string("cannot write ") + shown(path) + " (" + what + ")");
}

bool is_link(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Writing goes to the file a symbolic link names, as a plain open-and-write
// would, instead of replacing the link with a regular file.
fs::path write_target(const fs::path& path) {
  if (!is_link(path)) return path;
  Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.get(), target.data(), static_cast<DWORD>(target.size()), 0);
    if (n == 0) return path;
    if (n < target.size()) {
      target.resize(n);
      return target;
    }
    target.resize(n + 1);
  }
}

// Moves the finished temporary file over the target, waiting for readers
// that hold the target; a target still held at the deadline is an error
// that says so.
void replace_when_free(const fs::path& temp, const fs::path& target) {
  const auto deadline = std::chrono::steady_clock::now() + kReplaceDeadline;
  auto pause = kFirstReplacePause;
  for (;;) {
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
    if (!held) fail(error, target, "replace");
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(error, target,
           ("replace: still held open by another program after " + std::to_string(kReplaceDeadline.count()) + " s")
               .c_str());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestReplacePause);
  }
}

void write_all(HANDLE file, std::string_view piece, const fs::path& target) {
  while (!piece.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, piece.data(), chunk, &written, nullptr)) fail(::GetLastError(), target, "write");
    piece.remove_prefix(written);
  }
}

// A new temporary file in `folder` named `prefix` and a random part, open
// for writing by this process alone.
fs::path make_temporary(const fs::path& folder, const std::wstring& prefix, const fs::path& target, Handle& file) {
  fs::path temp;
  for (int attempt = 0; !file.valid(); ++attempt) {
    temp = folder / (prefix + windows::widen(random_hex(3)));
    // Nobody else may open the temporary file while it is written.
    file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD error = ::GetLastError();
    if (!file.valid() && (error != ERROR_FILE_EXISTS || attempt == 100)) fail(error, target, "temporary file");
  }
  return temp;
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t cap, Links links) {
  // Others may replace or remove the file while it is read (every share
  // mode); a link is opened as itself when refused, and then refused.
  const DWORD flags = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return std::nullopt;
  // Only files on a disk: no pipes, consoles or devices.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return std::nullopt;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > cap) return std::nullopt;

  // Read in place, with the JSON decoder's padding behind the text.
  std::string text;
  text.reserve(static_cast<std::size_t>(size) + kJsonPadding);
  text.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  char more[4096];  // past the size given: the file grew meanwhile
  for (;;) {
    const bool full = got == text.size();
    DWORD n = 0;
    const DWORD want = full ? sizeof more : static_cast<DWORD>(std::min<std::size_t>(text.size() - got, 1u << 30));
    if (!::ReadFile(file.get(), full ? more : text.data() + got, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    if (full) text.append(more, n);
    got += n;
    if (got > cap) return std::nullopt;
  }
  text.resize(got);
  return text;
}

void write_file_atomic(const fs::path& path,
                       const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                       mode_t /*new_file_mode*/, Links links) {
  if (links == Links::Refuse && is_link(path)) {
    throw std::system_error(ELOOP, std::generic_category(),
                            "cannot write " + shown(path) + " (it is a symbolic link, which is not written through)");
  }
  const fs::path target = links == Links::Follow ? write_target(path) : path;
  if (target != path) {
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      throw std::system_error(
          EINVAL, std::generic_category(),
          "cannot write " + shown(path) + " (it is a symbolic link to something that is not a regular file)");
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = L".";
  const std::wstring prefix = L"." + target.filename().native() + L".tmp.";

  Handle file(INVALID_HANDLE_VALUE);
  const fs::path temp = make_temporary(folder, prefix, target, file);

  try {
    produce([&](std::string_view piece) { write_all(file.get(), piece, target); });
    if (!::FlushFileBuffers(file.get())) fail(::GetLastError(), target, "flush");
    file.close();
    // Never ReplaceFileW: it moves the old file away first, and a reader in
    // that moment finds no file at all.
    replace_when_free(temp, target);
  } catch (...) {
    file.close();
    ::DeleteFileW(temp.c_str());
    throw;
  }
}

bool create_new_file(const fs::path& path, const std::string& text, mode_t /*new_file_mode*/) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = L".";
  Handle file(INVALID_HANDLE_VALUE);
  const fs::path temp = make_temporary(folder, L"." + path.filename().native() + L".tmp.", path, file);
  try {
    write_all(file.get(), text, path);
    if (!::FlushFileBuffers(file.get())) fail(::GetLastError(), path, "flush");
    file.close();
    // Without MOVEFILE_REPLACE_EXISTING the move puts the whole file in
    // place, or fails when the name is taken, in one step.
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = ::GetLastError();
    // Taken by a file, a folder or a link (which is not followed).
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) fail(error, path, "create");
  } catch (...) {
    file.close();
    ::DeleteFileW(temp.c_str());
    throw;
  }
  ::DeleteFileW(temp.c_str());
  return false;
}

FileLock::FileLock(const fs::path& file, const std::string& initial, mode_t new_file_mode) {
  if (is_link(file)) {
    throw std::system_error(ELOOP, std::generic_category(),
                            "cannot lock " + shown(file) + " (it is a symbolic link, which is not followed)");
  }
  const fs::path lock_file = file.native() + L".lock";
  HANDLE h = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) windows::throw_error(::GetLastError(), "cannot lock " + shown(file) + " (open)");
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    windows::throw_error(error, "cannot lock " + shown(file) + " (lock)");
  }
  handle_ = h;
  // Made whole under the lock, so that no holder ever sees it half written.
  try {
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) write_file_atomic(file, initial, new_file_mode);
  } catch (...) {
    ::CloseHandle(h);
    throw;
  }
}

FileLock::~FileLock() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace vardo::native
