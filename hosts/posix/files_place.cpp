/*
 * Resolves a path one part at a time through folder descriptors, so that the caller ends with an
 * open folder and a name in it, not a path that could lead elsewhere later. Links are read here
 * and their targets' parts queued ahead of what remains. The folder arrived at must pass the owner
 * and mode test, which also notes whether it is shared; the check of an existing file relies on
 * that note, so it comes after the walk. A refusal is thrown as a std::system_error.
 */
#include "hosts/posix/files_place.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <system_error>
#include <vector>

#include "hosts/common/files.hpp"

namespace vardo::native {
namespace place {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The number alone comes back when the lookup fails, finds no entry or needs more than the buffer,
// so a deleted account still gets a message.
std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::string number = "user " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return number;
  return number + " (" + found->pw_name + ")";
}

// A group-writable folder is as private as its owner's when the group is the
// owner's own, as a user private group is: the owner's primary group, with no
// other member listed (Debian's OpenSSH rule for StrictModes).
bool owners_own_group(gid_t gid, uid_t owner) {
  std::vector<char> users(16384);
  passwd user{};
  passwd* found_user = nullptr;
  if (::getpwuid_r(owner, &user, users.data(), users.size(), &found_user) != 0 || found_user == nullptr) return false;
  if (found_user->pw_gid != gid) return false;
  std::vector<char> groups(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, groups.data(), groups.size(), &found) != 0 || found == nullptr) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::string_view(*member) != found_user->pw_name) return false;
  }
  return true;
}

void check_folder(int folder, const fs::path& at, const fs::path& path, const char* verb, bool* shared) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) fail(errno, path, verb, "folder " + at.string());
  const std::string why = unsafe_folder(st);
  if (!why.empty()) fail(EPERM, path, verb, "the folder " + at.string() + " " + why);
  // Shared means sticky and writable beyond the owner: 1777 is, while 1755 and 0755 are not.
  if (shared != nullptr) *shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The parts of a path in order, without empty ones and ".".
void push_parts(std::deque<std::string>& pending, const fs::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path.relative_path()) {
    std::string text = part.string();
    if (!text.empty() && text != ".") parts.push_back(std::move(text));
  }
  // Put in front, so that a link's target is walked before the rest: with `c` pending, the target
  // `../b` gives `..`, `b`, `c`.
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

Fd open_root(bool absolute, const fs::path& path, const char* verb) {
  Fd fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path, verb, "folder");
  return fd;
}

}  // namespace

void fail(int err, const fs::path& path, const char* verb, const std::string& why) {
  throw std::system_error(err, std::generic_category(),
                          std::string("cannot ") + verb + " " + path.string() + " (" + why + ")");
}

std::string unsafe_folder(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return "belongs to " + user_name(st.st_uid) + ", not to this user or root, and only its owner writes in it";
  }
  // In a sticky folder other users cannot rename or remove files that are not theirs, so mode 1777
  // passes here and 0777 goes on to be refused.
  if ((st.st_mode & S_ISVTX) != 0) return {};
  const bool others = (st.st_mode & S_IWOTH) != 0;
  if (others || ((st.st_mode & S_IWGRP) != 0 && !owners_own_group(st.st_gid, st.st_uid))) {
    return std::string("can be written by other users: mode ") + octal(st.st_mode) +
           " without the sticky bit, so another user could put a link there; make it private with chmod " +
           (others ? "o-w" : "g-w") + ", or remove it to have it made anew";
  }
  return {};
}

Place find(const fs::path& path, Last last, const char* verb) {
  Place place;
  std::error_code ec;
  // `at` only serves messages in this walk, so a current folder whose name cannot be found is no
  // error.
  place.at = path.is_absolute() ? fs::path("/") : fs::current_path(ec);
  place.folder = open_root(path.is_absolute(), path, verb);
  std::deque<std::string> pending;
  push_parts(pending, path);
  // The trailing slash of `a/b/` leaves no part in the queue, hence the look at filename().
  if (pending.empty() || path.filename().empty() || pending.back() == "..")
    fail(EISDIR, path, verb, "it names a folder, not a file");
  int links = 0;
  for (;;) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    const bool is_last = pending.empty();
    if (part == "..") {
      if (is_last) fail(EISDIR, path, verb, "it names a folder, not a file");
      // Looked up from the open folder, so after a link `..` is the parent of the folder really
      // reached, as in the kernel.
      Fd up(::openat(place.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) fail(errno, path, verb, "folder " + place.at.string());
      place.folder = std::move(up);
      place.at = place.at.parent_path();
      continue;
    }
    if (is_last && last == Last::Leave) {
      place.name = std::move(part);
      break;
    }
    Fd fd(::openat(place.folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      // Only the last part may be missing, since a writer can still create it.
      if (is_last && errno == ENOENT) {
        place.name = std::move(part);
        break;
      }
      fail(errno, path, verb, "folder " + (place.at / part).string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, path, verb, (place.at / part).string());
    if (S_ISLNK(st.st_mode)) {
      const fs::path link = place.at / part;
      if (is_last && last == Last::Refuse)
        fail(ELOOP, path, verb, "it is a symbolic link, which is not written through");
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        fail(EPERM, path, verb,
             "the symbolic link " + link.string() + " belongs to " + user_name(st.st_uid) +
                 ", not to this user or root: links of other users are not followed");
      }
      // The check after the loop covers just the folder arrived at, so the one holding a last link
      // is tested here, before the link is followed.
      if (is_last) check_folder(place.folder.get(), place.at, path, verb, nullptr);
      if (++links > kMaxLinks) fail(ELOOP, path, verb, "too many symbolic links");
      // One byte beyond the length fstat gave shows a cut-off target: for a length of 10, reading
      // 11 bytes is refused. A link reporting length 0 gets 4096 bytes.
      std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
      // The empty name reads the link already open, the same one whose owner was checked.
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) fail(n < 0 ? errno : ENAMETOOLONG, path, verb, link);
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      // A relative target goes on from the folder holding the link, which `place.folder` still is.
      if (to.is_absolute()) {
        place.folder = open_root(true, path, verb);
        place.at = "/";
      }
      push_parts(pending, to);
      if (is_last) place.followed = true;
      // A target of `/` or `.` adds no part, and the next round needs one to take.
      if (pending.empty()) fail(EISDIR, path, verb, "the link " + link.string() + " names a folder, not a file");
      continue;
    }
    if (is_last) {
      place.name = std::move(part);
      break;
    }
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, path, verb, (place.at / part).string() + " is not a folder");
    place.folder = std::move(fd);
    place.at /= part;
  }
  check_folder(place.folder.get(), place.at, path, verb, &place.shared);
  return place;
}

void check_existing(const Place& place, const struct stat& file, const fs::path& path, const char* verb) {
  // In a shared folder even root's file is refused to an ordinary user; elsewhere the owner is not
  // looked at here.
  if (place.shared && file.st_uid != ::geteuid()) {
    fail(EPERM, path, verb,
         "it belongs to " + user_name(file.st_uid) + ", in the shared folder " + place.at.string() +
             ": only a file of this user's own is written there");
  }
}

}  // namespace place

// `file_name` must not be empty or `..`, which the walk refuses as naming a folder.
void require_safe_folder(const std::filesystem::path& folder, const std::string& file_name) {
  // The walk to a file of that folder checks the links on the way and the
  // folder itself; the file is not looked at.
  place::find(folder / file_name, place::Last::Leave, "write");
}

}  // namespace vardo::native
