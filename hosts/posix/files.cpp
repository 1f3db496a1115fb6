#include "hosts/common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <optional>
#include <string_view>
#include <vector>

#include "codec/json.hpp"
#include "hosts/common/random.hpp"
#include "hosts/posix/files_place.hpp"

namespace vardo::native {
namespace {

using place::Fd;
using place::Last;
using place::Place;

// How often a writer takes a new temporary file because a clean-up took its
// last one; each loss needs another writer's clean-up to fall in the instant
// between creation and lock, so this is never reached in practice.
constexpr int kTemporaryAttempts = 100;

[[noreturn]] void fail(int err, const std::filesystem::path& path, const char* what) {
  place::fail(err, path, "write", what);
}

// Whether `name` in `folder` still refers to the open file `fd`.
bool still_named(int fd, int folder, const std::string& name) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// A new file in the folder, named `prefix` and six random characters (as
// mkostemp names them), with `mode` less the umask as open() applies it (and
// a default ACL of the folder). -1 with errno when none can be made.
int make_temporary(const Place& at, const std::string& prefix, mode_t mode, std::string& name) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Never writable by group or others, whatever was asked and whatever the umask.
  const mode_t allowed = mode & 0755;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    unsigned char bytes[6];
    random_bytes(bytes, sizeof bytes);
    name = prefix;
    for (const unsigned char b : bytes) name += kChars[b % kChars.size()];
    const int fd = ::openat(at.folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, allowed);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The folder opened for reading (a Place holds it for lookups only).
Fd open_folder(const Place& at) { return Fd(::openat(at.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A writer holds a lock on its temporary file from creation to rename; the
// lock goes with the process. A temporary file of this target that nobody
// holds is therefore what a killed writer left, and goes. Best effort: what
// cannot be opened or locked stays.
void remove_dead_temporaries(const Place& at, const std::string& prefix) {
  Fd listing = open_folder(at);
  if (listing.get() < 0) return;
  DIR* dir = ::fdopendir(::dup(listing.get()));
  if (dir == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) candidates.emplace_back(name);
  }
  ::closedir(dir);
  const int folder = at.folder.get();
  for (const std::string& name : candidates) {
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    if (still_named(fd.get(), folder, name)) ::unlinkat(folder, name.c_str(), 0);
  }
}

// The rename or link is durable only once the folder is flushed; the new
// content is in place either way, so a failure here is not reported.
void flush_folder(const Place& at) {
  Fd dir = open_folder(at);
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

namespace {

// The whole content of the open regular file `fd`, of `size` bytes when it
// was looked at. One byte more than that is asked for, so that a read that
// comes back short has found the end without a read of its own; a file that
// grew meanwhile is read on, up to the cap.
std::optional<std::string> read_open_file(int fd, std::size_t size, std::size_t cap) {
  // Read in place, with room for the JSON decoder's padding behind the
  // text, so that a catalogue is neither copied nor decoded from a copy; in
  // the buffer of the last one read when the module gave it back.
  std::string text = json_pool::take_document_buffer(size + 1, size + 1 + kJsonPadding);
  std::size_t got = 0;
  char more[4096];  // past the size looked at: the file grew meanwhile
  for (;;) {
    const bool full = got == text.size();
    const auto at = static_cast<off_t>(got);
    const ssize_t n = full ? ::pread(fd, more, sizeof more, at) : ::pread(fd, text.data() + got, text.size() - got, at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (full) text.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > cap) return std::nullopt;  // grew past the cap meanwhile
    // A regular file reads short only at its end.
    if (!full && got < text.size()) break;
  }
  text.resize(got);
  return text;
}

// What names a file and who may read it: a file kept open is read again only
// while its path still leads to it with the same owner, mode and change
// time.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// File systems whose pages only this machine changes, so that a file held
// open reads what a new open would. Network and user-space file systems
// check a file anew at its open (another machine may have written it), and
// a union file system may move a file written through it to another layer:
// their files are opened on every read.
bool kept_open_is_current(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x2FC12FC1UL:  // zfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default: return false;
  }
}

// The small files read again and again (the account record and the
// installation identifier, on every module call), held open between reads:
// a read then costs a look at the path and one read of the open file instead
// of six system calls. The path is looked at on every read, and a file it no
// longer leads to (renamed over, removed, its mode or owner changed) is
// closed and the path opened anew; the bytes are always read from the file
// as it is, so a rewrite in place is seen however fast it came. A held
// descriptor also keeps its inode's number from being given to another file.
class KeptFiles {
 public:
  static constexpr std::size_t kLargestKept = std::size_t{64} << 10;

  // The descriptor kept for `path` while it still names the file `now`.
  std::shared_ptr<const Fd> find(const std::string& path, const struct stat& now) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Entry& e : entries_) {
      if (e.path != path) continue;
      if (same_file(e.seen, now)) {
        e.used = ++clock_;
        return e.fd;
      }
      e = Entry{};  // another file now, or the same one changed: opened anew
      return nullptr;
    }
    return nullptr;
  }

  void keep(const std::string& path, Fd fd, const struct stat& seen) {
    auto shared = std::make_shared<const Fd>(std::move(fd));
    std::lock_guard<std::mutex> guard(lock_);
    Entry* slot = &entries_.front();
    for (Entry& e : entries_) {
      if (e.path == path || e.fd == nullptr) {
        slot = &e;
        break;
      }
      if (e.used < slot->used) slot = &e;
    }
    *slot = Entry{path, std::move(shared), seen, ++clock_};
  }

  void drop(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Entry& e : entries_) {
      if (e.path == path) e = Entry{};
    }
  }

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const Fd> fd;  // a reader still using it keeps it open
    struct stat seen {};
    std::uint64_t used = 0;
  };
  std::mutex lock_;
  std::array<Entry, 8> entries_;
  std::uint64_t clock_ = 0;
};

KeptFiles& kept_files() {
  // Never destroyed: a thread may still read while the process exits.
  static auto* const files = new KeptFiles;
  return *files;
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap, Links links) {
  // The type is looked at before the open, so that a device is never opened
  // (opening one can have effects of its own), and again after it, on what
  // was opened.
  struct stat named {};
  const int looked = links == Links::Refuse ? ::lstat(path.c_str(), &named) : ::stat(path.c_str(), &named);
  if (looked != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  // O_NONBLOCK so that a FIFO put in place since cannot hang the open; it has
  // no effect on the regular files that are read.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return std::nullopt;
  return read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), cap);
}

std::optional<std::string> reread_regular_file(const std::filesystem::path& path, std::size_t cap) {
  KeptFiles& kept = kept_files();
  const std::string& name = path.native();
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    kept.drop(name);  // nothing to read there now: the old file is let go
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(named.st_size) > cap) return std::nullopt;
  if (const std::shared_ptr<const Fd> open = kept.find(name, named)) {
    return read_open_file(open->get(), static_cast<std::size_t>(named.st_size), cap);
  }
  // As read_regular_file opens it: what was opened is looked at again.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return std::nullopt;
  auto text = read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), cap);
  if (text && static_cast<std::uintmax_t>(st.st_size) <= KeptFiles::kLargestKept && kept_open_is_current(fd.get()))
    kept.keep(name, std::move(fd), st);
  return text;
}

void write_file_atomic(const std::filesystem::path& path,
                       const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                       mode_t new_file_mode, Links links) {
  // With Links::Refuse, a link planted from here on is replaced by the
  // rename, never followed.
  const Place at = place::find(path, links == Links::Follow ? Last::Follow : Last::Refuse, "write");
  const int folder = at.folder.get();
  struct stat old {};
  const bool exists = ::fstatat(folder, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // What a followed link names is replaced by a rename: a device or a FIFO
  // there (a link planted to /dev/zero) would be swapped for a regular file,
  // which an open-and-write never does. Only regular files are written.
  if (exists && at.followed && !S_ISREG(old.st_mode))
    fail(EINVAL, path, "it is a symbolic link to something that is not a regular file");
  if (exists) place::check_existing(at, old, path, "write");
  const std::string prefix = "." + at.name + ".tmp.";

  // The temporary file is locked right after it is made. In the instant
  // between the two, another writer's clean-up may take it for a dead
  // writer's: it then holds the lock (and removes the file) or has already
  // removed it. Either way this writer takes a new one; only a locked file
  // that still bears its name is written.
  std::string temp;
  std::optional<Fd> fd;
  bool locked = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTemporaryAttempts) fail(EAGAIN, path, "temporary file");
    fd.emplace(make_temporary(at, prefix, new_file_mode, temp));
    if (fd->get() < 0) fail(errno, path, "temporary file");
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      if (still_named(fd->get(), folder, temp)) {
        locked = true;
        break;
      }
      continue;  // removed before it was locked
    }
    if (errno == EWOULDBLOCK || errno == EINTR) continue;  // a clean-up holds it and removes it
    break;  // no locks on this file system: nothing is ever removed, so the file is safe
  }

  bool renamed = false;
  try {
    if (exists && S_ISREG(old.st_mode)) {
      if (::fchmod(fd->get(), old.st_mode & 07777) != 0) fail(errno, path, "mode");
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        // Only a privileged writer may give the file back to its owner; an
        // unprivileged one writes a file it owns, as an in-place write could
        // not have happened anyway without write access to the folder.
        [[maybe_unused]] int ignored = ::fchown(fd->get(), old.st_uid, old.st_gid);
      }
    }

    produce([&](std::string_view piece) {
      const char* p = piece.data();
      std::size_t left = piece.size();
      while (left > 0) {
        ssize_t n = ::write(fd->get(), p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(errno, path, "write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    });
    if (::fsync(fd->get()) != 0) fail(errno, path, "flush");
    // Renamed while still open and locked, so that no other writer takes it
    // for a dead writer's file before it is in place.
    if (::renameat(folder, temp.c_str(), folder, at.name.c_str()) != 0) fail(errno, path, "rename");
    renamed = true;
    fd.reset();  // the content is flushed: closing can no longer lose it
    flush_folder(at);
  } catch (...) {
    if (!renamed) ::unlinkat(folder, temp.c_str(), 0);
    throw;
  }
  // Only where locks work can a dead writer's file be told from a live one's.
  if (locked) remove_dead_temporaries(at, prefix);
}

bool create_new_file(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode) {
  // The last part is left to link(), which never follows a link there.
  const Place at = place::find(path, Last::Leave, "write");
  const int folder = at.folder.get();
  // A write_file_atomic temporary by its name: one a killed process left
  // goes with the next write of the file, and this one is locked like those.
  const std::string prefix = "." + at.name + ".tmp.";
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string temp;
    Fd fd(make_temporary(at, prefix, new_file_mode, temp));
    if (fd.get() < 0) fail(errno, path, "temporary file");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (!still_named(fd.get(), folder, temp)) continue;  // a clean-up took it for a dead writer's
    int err = 0;
    for (std::size_t done = 0; err == 0 && done < text.size();) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // link() puts the whole file in place or fails when the name is taken,
    // whatever is there (a symbolic link is not followed), in one step.
    bool created = false;
    if (err == 0) {
      if (::linkat(folder, temp.c_str(), folder, at.name.c_str(), 0) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        err = errno;
      }
    }
    ::unlinkat(folder, temp.c_str(), 0);  // locked: nobody else removes it
    if (err != 0) fail(err, path, "create");
    if (created) flush_folder(at);
    return created;
  }
  fail(EAGAIN, path, "temporary file");
}

}  // namespace vardo::native

namespace vardo::native {
namespace {

[[noreturn]] void lock_fail(int err, const std::filesystem::path& path, const std::string& what) {
  throw std::system_error(err, std::generic_category(), "cannot lock " + path.string() + " (" + what + ")");
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& file, const std::string& initial, mode_t new_file_mode) {
  // Each round either finds the file that is named now and locks it, or sees
  // it replaced or removed while it waited and looks again. Every replacement
  // is another holder's finished work, so the rounds are few.
  for (int round = 0; round < kTemporaryAttempts; ++round) {
    const Place at = place::find(file, Last::Leave, "lock");
    Fd fd(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
      if (errno == ENOENT) {
        try {
          create_new_file(file, initial, new_file_mode);
        } catch (const std::system_error& e) {
          lock_fail(e.code().value(), file, "create");
        }
        continue;
      }
      if (errno == ELOOP) lock_fail(errno, file, "it is a symbolic link, which is not followed");
      lock_fail(errno, file, "open");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) lock_fail(errno, file, "open");
    if (!S_ISREG(st.st_mode)) lock_fail(EINVAL, file, "not a regular file");
    // Another user's file in /tmp could be held locked by them for ever.
    place::check_existing(at, st, file, "lock");
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) lock_fail(errno, file, "lock");
    }
    if (!still_named(fd.get(), at.folder.get(), at.name)) continue;
    fd_ = ::dup(fd.get());
    if (fd_ < 0) lock_fail(errno, file, "lock");
    return;
  }
  lock_fail(EAGAIN, file, "replaced too often while waiting");
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vardo::native
