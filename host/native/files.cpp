#include "host/native/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <optional>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace vardo::native {
namespace {

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// How often a writer takes a new temporary file because a clean-up took its
// last one; each loss needs another writer's clean-up to fall in the instant
// between creation and lock, so this is never reached in practice.
constexpr int kTemporaryAttempts = 100;

[[noreturn]] void fail(int err, const std::filesystem::path& path, const char* what) {
  throw std::system_error(err, std::generic_category(),
                          std::string("cannot write ") + path.string() + " (" + what + ")");
}

// Writing goes to the file a symbolic link names, as a plain open-and-write
// would, instead of replacing the link with a regular file.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto real = std::filesystem::canonical(path, ec);
    if (!ec) return real;
  }
  return path;
}

// Whether `name` still refers to the open file `fd`.
bool still_named(int fd, const std::string& name) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(name.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// A writer holds a lock on its temporary file from creation to rename; the
// lock goes with the process. A temporary file of this target that nobody
// holds is therefore what a killed writer left, and goes. Best effort: what
// cannot be opened or locked stays.
void remove_dead_temporaries(const std::filesystem::path& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) candidates.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    const std::string stale = (folder / name).string();
    Fd fd(::open(stale.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    if (still_named(fd.get(), stale)) ::unlink(stale.c_str());
  }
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

  // Read in place, with room for the JSON decoder's padding behind the
  // text, so that a catalogue is neither copied nor decoded from a copy; in
  // the buffer of the last one read when the module gave it back.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string text = json_pool::take_document_buffer(size, size + kJsonPadding);
  std::size_t got = 0;
  char more[4096];  // past the size fstat gave: the file grew meanwhile
  for (;;) {
    const bool full = got == text.size();
    ssize_t n = full ? ::read(fd.get(), more, sizeof more) : ::read(fd.get(), text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (full) text.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > cap) return std::nullopt;  // grew past the cap meanwhile
  }
  text.resize(got);
  return text;
}

void write_file_atomic(const std::filesystem::path& path,
                       const std::function<void(const std::function<void(std::string_view)>&)>& produce,
                       mode_t new_file_mode, Links links) {
  struct stat link {};
  if (links == Links::Refuse && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    fail(ELOOP, path, "it is a symbolic link, which is not written through");
  // When refused, a link planted from here on is replaced by the rename, never
  // followed.
  const std::filesystem::path target = links == Links::Follow ? write_target(path) : path;
  // What a followed link names is replaced by a rename: a device or a FIFO
  // there (a link planted to /dev/zero) would be swapped for a regular file,
  // which an open-and-write never does. Only regular files are written.
  struct stat named {};
  if (target != path && ::lstat(target.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
    fail(EINVAL, path, "it is a symbolic link to something that is not a regular file");
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = "." + target.filename().string() + ".tmp.";

  // The temporary file is locked right after it is made. In the instant
  // between the two, another writer's clean-up may take it for a dead
  // writer's: it then holds the lock (and removes the file) or has already
  // removed it. Either way this writer takes a new one; only a locked file
  // that still bears its name is written.
  std::string temp;
  std::optional<Fd> fd;
  bool locked = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTemporaryAttempts) fail(EAGAIN, target, "temporary file");
    temp = (folder / (prefix + "XXXXXX")).string();
    fd.emplace(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd->get() < 0) fail(errno, target, "temporary file");
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      if (still_named(fd->get(), temp)) {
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
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      if (::fchmod(fd->get(), old.st_mode & 07777) != 0) fail(errno, target, "mode");
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        // Only a privileged writer may give the file back to its owner; an
        // unprivileged one writes a file it owns, as an in-place write could
        // not have happened anyway without write access to the folder.
        [[maybe_unused]] int ignored = ::fchown(fd->get(), old.st_uid, old.st_gid);
      }
    } else if (::fchmod(fd->get(), new_file_mode) != 0) {
      fail(errno, target, "mode");
    }

    produce([&](std::string_view piece) {
      const char* p = piece.data();
      std::size_t left = piece.size();
      while (left > 0) {
        ssize_t n = ::write(fd->get(), p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(errno, target, "write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    });
    if (::fsync(fd->get()) != 0) fail(errno, target, "flush");
    // Renamed while still open and locked, so that no other writer takes it
    // for a dead writer's file before it is in place.
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, target, "rename");
    renamed = true;
    fd.reset();  // the content is flushed: closing can no longer lose it

    // The rename itself is durable only once the folder is flushed; the new
    // content is in place either way, so a failure here is not reported.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  } catch (...) {
    if (!renamed) ::unlink(temp.c_str());
    throw;
  }
  // Only where locks work can a dead writer's file be told from a live one's.
  if (locked) remove_dead_temporaries(folder, prefix);
}

bool create_new_file(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // A write_file_atomic temporary by its name: one a killed process left
  // goes with the next write of the file, and this one is locked like those.
  const std::string prefix = "." + path.filename().string() + ".tmp.";
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string temp = (folder / (prefix + "XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) fail(errno, path, "temporary file");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (!still_named(fd.get(), temp)) continue;  // a clean-up took it for a dead writer's
    int err = 0;
    if (::fchmod(fd.get(), new_file_mode) != 0) err = errno;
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
      if (::link(temp.c_str(), path.c_str()) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        err = errno;
      }
    }
    ::unlink(temp.c_str());  // locked: nobody else removes it
    if (err != 0) fail(err, path, "create");
    if (created) {
      Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() >= 0) ::fsync(dir.get());  // best effort, as for a replacement
    }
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
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) lock_fail(errno, file, "lock");
    }
    if (!still_named(fd.get(), file.string())) continue;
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
