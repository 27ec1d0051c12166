/*
 * Puts the bytes at the path in three stages: check the target, fill a temporary from mkstemp,
 * rename it into place. Errors before the temporary exists go through fail; later ones go through
 * abandon, which also unlinks it.
 */
#include "pecoff/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pecoff {

void WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes) {
  auto fail = [&](const std::string& why) { return WriteError(path + ": cannot write: " + why); };
  // What is there now, without following a link or opening a device.
  const int existing = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // With O_PATH and O_NOFOLLOW a symbolic link is opened itself, so fstat can report it.
  if (existing >= 0) {
    struct stat st {};
    const bool statted = ::fstat(existing, &st) == 0;
    ::close(existing);
    if (!statted) throw fail(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) throw fail("it is a symbolic link (only a regular file or a new one is written)");
    if (!S_ISREG(st.st_mode)) throw fail("it is not a regular file (only a regular file or a new one is written)");
  } else if (errno != ENOENT) {
    throw fail(std::strerror(errno));
  }

  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw fail(std::strerror(errno));
  // Takes the error as a number because close and unlink may overwrite errno.
  auto abandon = [&](int error) {
    ::unlink(temporary.c_str());
    return fail(std::strerror(error));
  };
  // The umask can be read only by setting it, hence the second call.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkstemp creates the file as 0600; with umask 022 this gives 0644.
  if (::fchmod(fd, 0666 & ~mask) != 0) {
    const int error = errno;
    ::close(fd);
    throw abandon(error);
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw abandon(error);
    }
    // A write may be short, so the loop resumes after the bytes taken.
    done += size_t(n);
  }
  if (::close(fd) != 0) throw abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw abandon(errno);
}

}  // namespace pecoff
