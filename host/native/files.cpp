#include "host/native/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <optional>
#include <string_view>
#include <vector>

#include "host/json.hpp"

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
  return ::fstat(fd, &open_file) == 0 && ::stat(name.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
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

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO cannot hang; it has no effect on the
  // regular files that are read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // Read in place, with room for the JSON decoder's padding behind the
  // text, so that a catalogue is neither copied nor decoded from a copy.
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size) + kJsonPadding);
  text.resize(static_cast<std::size_t>(st.st_size));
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
  }
  text.resize(got);
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode) {
  const std::filesystem::path target = write_target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = "." + target.filename().string() + ".tmp.";

  std::string temp;
  std::optional<Fd> fd;
  bool locked = false;
  for (int attempt = 0;; ++attempt) {
    temp = (folder / (prefix + "XXXXXX")).string();
    fd.emplace(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd->get() < 0) fail(errno, target, "temporary file");
    locked = ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0;
    // Another writer may have taken the file for a dead writer's in the
    // instant before it was locked, and removed it; then take a new one.
    if (!locked || still_named(fd->get(), temp) || attempt == 3) break;
  }

  bool renamed = false;
  try {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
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

    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd->get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, target, "write");
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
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

}  // namespace vardo::native
