// File access of the native host: bounded whole-file reads and atomic
// whole-file replacement.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vardo::native {

// The largest local file any part of the program reads. Files it writes
// itself come from answers of at most 16 MiB that grow when written with
// \uXXXX escapes (a three-byte character becomes six bytes), hence a cap of
// its own rather than the answer cap.
inline constexpr std::size_t kMaxLocalFileBytes = std::size_t{64} << 20;

// Whether a symbolic link in the last part of a path is followed.
enum class Links { Follow, Refuse };

// The one way the program reads a local file: its whole content when it is a
// regular file of at most `cap` bytes that can be read; nothing for a missing
// or unreadable file, for anything but a regular file (folders, FIFOs,
// devices, sockets) and for a larger file. It never waits: a FIFO is refused
// without being waited on, and a file that grows while it is read stops at
// the cap. With Links::Refuse a symbolic link is not followed (nothing).
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap = kMaxLocalFileBytes,
                                             Links links = Links::Follow);

// read_regular_file, and also nothing for bytes that are not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t cap = kMaxLocalFileBytes);

// read_regular_file (links followed) for a file read again and again: the
// same answer, always the bytes the path leads to at the moment of the call,
// at the cost of fewer system calls. On POSIX a small file on a local file
// system is held open between reads while its path still leads to it
// unchanged in owner and mode (files.cpp); elsewhere it is read_regular_file.
std::optional<std::string> reread_regular_file(const std::filesystem::path& path, std::size_t cap = kMaxLocalFileBytes);

// reread_regular_file, and also nothing for bytes that are not UTF-8.
std::optional<std::string> reread_text_file(const std::filesystem::path& path, std::size_t cap = kMaxLocalFileBytes);

// Replaces the file's whole content so that a reader sees either the old or
// the new content, never a mix, and a crash leaves no half-written file: the
// text goes to a temporary file in the same folder, is flushed to disk, then
// renamed over the target. A file that is replaced keeps its permission bits
// (and, where allowed, its owner); a new file gets `new_file_mode` less the
// umask, as open() gives it, and never writable by group or others (0644 is
// 0644 under umask 000 or 022 and 0600 under 077). A missing folder is not
// created.
//
// Nothing is written where another user could have steered the write (the
// rule of OpenSSH's StrictModes): every symbolic link on the way must belong
// to root or the writer, and the folder written in must belong to one of
// them and be writable by nobody else (a group that is the owner's alone
// aside) unless it is sticky, as /tmp is. In such a shared folder a file
// there that belongs to another user is not replaced. Refusals are
// std::system_error EPERM, their text naming the link or folder and why. What
// the checks approved is what is written: the folder is held open meanwhile. Throws std::system_error naming the path;
// no temporary file is left behind on failure, and temporary files that killed writers left beside the same target are
// removed after the next success. Any number of processes and threads may replace the same file at once: each write
// succeeds and the last one to rename wins.
//
// With Links::Follow a symbolic link at the path is written through (the file
// it names is replaced), as a plain open-and-write would; a link to anything
// but a regular file (a device, a FIFO, a folder) is an error (EINVAL), since
// replacing would swap that thing for a regular file. With Links::Refuse
// a link there is an error (ELOOP) and nothing is written: for files in
// shared folders such as /tmp, where another user may plant one.
//
// On Windows the file is replaced with MoveFileExW (replace existing, write
// through), tried again for a moment while a reader holds it open; a new file
// takes the folder's permissions (`new_file_mode` is not used).
void write_file_atomic(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode = 0644,
                       Links links = Links::Follow);
// The same, with the content handed over in pieces: `produce` calls its
// argument with each piece in turn. When it throws, nothing is replaced.
void write_file_atomic(const std::filesystem::path& path,
                       const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                       mode_t new_file_mode = 0644, Links links = Links::Follow);

// Puts `text` at `path` as a new file unless something exists there (a file,
// a folder, a symbolic link even to nothing): true when this call made it,
// false when the name was taken, which is then left as it is. The file is
// whole from its first instant: the text is written aside, flushed, and
// linked into place, so that a reader never sees it empty or half written.
// Of any number of threads and processes creating the same file at once,
// exactly one makes it. Throws std::system_error naming the path when it can
// do neither (a missing folder is not created).
//
// On Windows the temporary file is moved into place with MoveFileExW, not
// replacing an existing file; `new_file_mode` is not used.
bool create_new_file(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode = 0644);

// Makes `folder` and the folders above it that are missing, each readable,
// writable and searchable by its owner alone (0700) whatever the umask: the
// folders the program makes hold what it writes, which nobody else is to
// change. Folders already there are left as they are. Throws
// std::system_error naming the folder it could not make.
//
// On Windows the folders take the permissions of the folder they are made in.
void create_private_folders(const std::filesystem::path& folder);

#ifndef _WIN32
// Throws, as write_file_atomic would, unless a file named `file_name` in
// `folder` may be written: for files that are not written with it.
void require_safe_folder(const std::filesystem::path& folder, const std::string& file_name);
#endif

}  // namespace vardo::native

namespace vardo::native {

// An exclusive lock, between processes, on a file that is only ever replaced
// with write_file_atomic: the file as named when the lock is taken (a file
// replaced meanwhile is locked anew), held until the object goes. Holders of
// the same file run one after the other; a killed holder's lock goes with it.
//
// A missing file is first created holding `initial` (mode `new_file_mode`),
// whole from its first instant. A symbolic link at the path is never
// followed: the lock then fails, like anything that is not a regular file.
// Folders and links on the way are checked as write_file_atomic checks them,
// and in a shared folder a file of another user is not locked.
// Throws std::system_error naming the path.
//
// On Windows the lock is taken on "FILE.lock" beside the file, which stays:
// a file that is open cannot be replaced there, and the holder replaces it.
class FileLock {
 public:
  FileLock(const std::filesystem::path& file, const std::string& initial, mode_t new_file_mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the lock file's HANDLE
#else
  int fd_ = -1;
#endif
};

}  // namespace vardo::native
