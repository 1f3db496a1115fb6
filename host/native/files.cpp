#include "host/native/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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
  // Closes now and reports the error that close() gives (it can carry a
  // delayed write error).
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void fail(int err, const std::filesystem::path& path, const char* what) {
  throw std::system_error(err, std::generic_category(), std::string("cannot write ") + path.string() + " (" + what + ")");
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

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO cannot hang; it has no effect on the
  // regular files that are read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& text, mode_t new_file_mode) {
  const std::filesystem::path target = write_target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::string temp = (folder / ("." + target.filename().string() + ".tmp.XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(errno, target, "temporary file");

  bool renamed = false;
  try {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      if (::fchmod(fd.get(), old.st_mode & 07777) != 0) fail(errno, target, "mode");
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        // Only a privileged writer may give the file back to its owner; an
        // unprivileged one writes a file it owns, as an in-place write could
        // not have happened anyway without write access to the folder.
        [[maybe_unused]] int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
      }
    } else if (::fchmod(fd.get(), new_file_mode) != 0) {
      fail(errno, target, "mode");
    }

    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, target, "write");
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail(errno, target, "flush");
    if (fd.close_now() != 0) fail(errno, target, "close");
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, target, "rename");
    renamed = true;

    // The rename itself is durable only once the folder is flushed; the new
    // content is in place either way, so a failure here is not reported.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  } catch (...) {
    if (!renamed) ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace vardo::native
