// Where a write lands (files.cpp): the folder it is made in, reached by a
// walk that checks every symbolic link on the way and the folders written
// in, as OpenSSH's StrictModes and git's safe.directory do. POSIX only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vardo::native::place {

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What is done with a symbolic link in the last part of the path.
enum class Last {
  Follow,  // written through, when root or the writer owns it
  Refuse,  // an error (ELOOP)
  Leave,   // not looked at: the caller's own call sees it
};

// The folder a name is written in, held open so that what was checked is
// what is written, whatever is renamed meanwhile.
struct Place {
  Fd folder;                 // an O_PATH descriptor of the folder
  std::string name;          // the last part, in that folder
  std::filesystem::path at;  // the folder's path, for messages
  bool followed = false;     // a link in the last part was followed to get here
  bool shared = false;       // a sticky folder others may add names to
};

// Walks `path` to the folder its last part is in. Every symbolic link on the
// way must belong to root or to the writer; the folder written in (and the
// one holding a followed last link) must be safe: owned by root or the
// writer, and writable by nobody else unless sticky (a group the writer
// alone is in does not count). Throws std::system_error "cannot VERB PATH
// (why)" otherwise, EPERM for an unsafe link or folder.
Place find(const std::filesystem::path& path, Last last, const char* verb);

// Throws as `find` does when an existing file named in a shared folder
// belongs to someone else than the writer: in /tmp, another user may have
// put it there first (and kept a way to read or lock it).
void check_existing(const Place& place, const struct stat& file, const std::filesystem::path& path, const char* verb);

// Throws std::system_error "cannot VERB PATH (why)".
[[noreturn]] void fail(int err, const std::filesystem::path& path, const char* verb, const std::string& why);

// Why the folder `st` is not safe to write in (empty when it is).
std::string unsafe_folder(const struct stat& st);

}  // namespace vardo::native::place
