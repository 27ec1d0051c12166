/*
 * Opens a path once and then asks the open descriptor, not the path, for type and size, so both
 * belong to the file whose bytes are later read. ReadWholeFile applies the caller's bound on top
 * of this, then takes everything in a single Read.
 */
#include "pecoff/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pecoff {

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw ReadError(path + ": cannot read: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // close may change errno, so fstat's reason is saved first. A constructor that throws gets no
    // destructor call, which is why both refusals close the descriptor by hand.
    const int error = errno;
    ::close(fd_);
    throw ReadError(path + ": cannot read: " + std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw ReadError(path + ": cannot read: " + KindOf(st.st_mode) + ", not a regular file");
  }
  size_ = uint64_t(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> InputFile::Read(size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t have = 0;
  // One read may return less than asked, so the loop runs until count bytes are in or read returns
  // 0 at the end of the file. A call interrupted by a signal is repeated.
  while (have < count) {
    const ssize_t n = ::read(fd_, bytes.data() + have, count - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ReadError(path_ + ": cannot read: " + std::strerror(errno));
    if (n == 0) break;
    have += size_t(n);
  }
  bytes.resize(have);
  return bytes;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path, uint64_t maxBytes, const char* what) {
  InputFile file(path);
  if (file.Size() > maxBytes)
    throw ReadError(path + ": cannot read: " + std::to_string(file.Size()) + " bytes, more than " + what +
                    " may have (" + std::to_string(maxBytes) + ")");
  // One byte more than the size: a file that grew meanwhile is noticed.
  std::vector<uint8_t> bytes = file.Read(size_t(file.Size()) + 1);
  // For a size of 100, 101 bytes were asked for: 101 back means the file grew.
  if (bytes.size() > file.Size()) throw ReadError(path + ": cannot read: the file grew while it was read");
  return bytes;
}

}  // namespace pecoff
