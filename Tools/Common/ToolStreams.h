// SPDX-License-Identifier: BSD-2-Clause-Patent
// Input and output of the host tools that never lose data. A regular file is written to a
// temporary file beside its target and moved over the target only once it is whole, so a
// failed run leaves what was there before; anything else (a character or block device, a
// named pipe, a socket, a terminal, a descriptor named as /dev/stdout or /dev/fd/N) is opened
// and written where it is, never replaced or removed; "-" and any name of the file standard
// output already is are standard output. Every write, flush and close is checked. Files are
// told apart by device and inode, however they are spelt. Inputs are read so that a read
// error (a folder, an unreadable file) is seen as one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace ToolStreams {

// The system's reason for a failed call, in words (empty when it gave none).
inline std::string Reason(int Error) { return Error != 0 ? std::strerror(Error) : ""; }

// Flushes and closes a stdio stream (standard output at the end of a tool's main). False, with
// the reason in Why, when a write to it, the flush or the close failed.
inline bool FinishStream(std::FILE* File, std::string& Why) {
  errno = 0;
  bool Ok = std::fflush(File) == 0 && std::ferror(File) == 0;
  int Error = errno;
  if (std::fclose(File) != 0 && Ok) {
    Ok = false;
    Error = errno;
  }
  if (!Ok) Why = Reason(Error);
  return Ok;
}

// True when Path, followed through its links, is the very file standard output is (the same
// device and inode): "/dev/stdout", "/dev/fd/1", or the file standard output was sent to.
inline bool IsStandardOutputFile(const std::string& Path) {
  struct stat Named {}, Output {};
  return ::stat(Path.c_str(), &Named) == 0 && ::fstat(1, &Output) == 0 && Named.st_dev == Output.st_dev &&
         Named.st_ino == Output.st_ino;
}

// What names one file for the check that two outputs, or an output and an input, are not the
// same file: device and inode for a file that exists (however its path is spelt: links, "..",
// /dev/fd/N), else the path with links and "." and ".." resolved as far as it exists.
// "-" gives "-". Empty for a character device other than standard output (a terminal,
// /dev/null): nothing kept there can be lost, so it may take several outputs.
inline std::string FileKey(const std::string& Path) {
  if (Path == "-") return "-";
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) == 0) {
    if (S_ISCHR(Info.st_mode) && !IsStandardOutputFile(Path)) return "";
    return "inode " + std::to_string(Info.st_dev) + ":" + std::to_string(Info.st_ino);
  }
  std::error_code Error;
  const std::filesystem::path Absolute = std::filesystem::absolute(Path, Error);
  if (Error) return "path " + Path;
  const std::filesystem::path Canonical = std::filesystem::weakly_canonical(Absolute, Error);
  return "path " + (Error ? Absolute.lexically_normal().string() : Canonical.string());
}

// Reads a whole file into Bytes (a byte container of char or uint8_t). False, with the reason
// in Why, when it cannot be opened or read: a folder, a missing or unreadable file.
template <typename Container>
bool ReadWholeFile(const std::string& Path, Container& Bytes, std::string& Why) {
  Bytes.clear();
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    Why = Reason(errno);
    return false;
  }
  struct stat Info {};
  if (::fstat(Fd, &Info) == 0 && S_ISDIR(Info.st_mode)) {
    ::close(Fd);
    Why = "it is a folder";
    return false;
  }
  char Buffer[65536];
  for (;;) {
    const ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      Why = Reason(errno);
      ::close(Fd);
      Bytes.clear();
      return false;
    }
    if (Got == 0) break;
    Bytes.insert(Bytes.end(), Buffer, Buffer + Got);
  }
  ::close(Fd);
  return true;
}

// A stream buffer writing to a file descriptor it does not own. Every write is checked: after
// the first failure nothing more is written, the stream goes bad and Error() holds the errno.
class DescriptorWriter : public std::streambuf {
 public:
  explicit DescriptorWriter(int Fd = -1) : Fd_(Fd) { setp(Buffer_, Buffer_ + sizeof Buffer_); }
  void Attach(int Fd) { Fd_ = Fd; }
  int Error() const { return Error_; }

 protected:
  int_type overflow(int_type Char) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(Char, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(Char);
      pbump(1);
    }
    return traits_type::not_eof(Char);
  }
  int sync() override { return Drain() ? 0 : -1; }
  std::streamsize xsputn(const char* Data, std::streamsize Count) override {
    // Large pieces go straight through once the buffer is drained.
    if (Count >= static_cast<std::streamsize>(sizeof Buffer_)) {
      if (!Drain() || !WriteAll(Data, static_cast<size_t>(Count))) return 0;
      return Count;
    }
    return std::streambuf::xsputn(Data, Count);
  }

 private:
  bool WriteAll(const char* Data, size_t Count) {
    while (Count > 0 && Error_ == 0) {
      const ssize_t Put = ::write(Fd_, Data, Count);
      if (Put < 0 && errno == EINTR) continue;
      if (Put <= 0) {
        Error_ = Put < 0 ? errno : EIO;
        break;
      }
      Data += Put;
      Count -= static_cast<size_t>(Put);
    }
    return Error_ == 0;
  }
  bool Drain() {
    const size_t Count = static_cast<size_t>(pptr() - pbase());
    setp(Buffer_, Buffer_ + sizeof Buffer_);
    return WriteAll(Buffer_, Count);
  }

  int Fd_;
  int Error_ = 0;
  char Buffer_[65536];
};

// One output named on a command line. Open() takes standard output ("-", or a name of the file
// standard output is), opens a file that is not a regular file where it is, or creates the
// temporary file beside a regular target; Stream() is written; Finish() flushes and closes it
// and says whether every write reached it; Commit() renames a temporary over its target.
// A temporary that was never committed is removed when the object goes; the target itself
// is never removed.
class OutputFile {
 public:
  explicit OutputFile(std::string Target) : Target_(std::move(Target)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Discard(); }

  const std::string& Target() const { return Target_; }
  // Written to the standard output stream given to Open().
  bool IsStandardOutput() const { return Kind_ == Kind::StandardOutput; }
  // Written where it is (a device, a pipe, a descriptor): a failure cannot be taken back.
  bool IsWrittenInPlace() const { return Kind_ == Kind::InPlace; }

  // False, with the reason in Why, when the output cannot be made: the folder does not exist
  // or cannot be written, the target is a folder, a device or pipe that cannot be opened.
  bool Open(std::ostream& StandardOutput, std::string& Why) {
    if (Target_ == "-" || IsStandardOutputFile(Target_)) {
      Kind_ = Kind::StandardOutput;
      Stream_ = &StandardOutput;
      return true;
    }
    struct stat Info {};
    const bool Exists = ::stat(Target_.c_str(), &Info) == 0;
    if (Exists && S_ISDIR(Info.st_mode)) {
      Why = "it is a folder";
      return false;
    }
    if ((Exists && !S_ISREG(Info.st_mode)) || NamesADescriptor(Target_)) return OpenInPlace(Why);
    return OpenBeside(Why);
  }

  std::ostream& Stream() { return *Stream_; }

  // Flushes (standard output) or flushes, syncs and closes (a file) the output. False, with
  // the reason, when a write, the flush or the close failed.
  bool Finish(std::string& Why) {
    if (Kind_ == Kind::StandardOutput) {
      errno = 0;
      Stream_->flush();
      if (!*Stream_) {
        Why = Reason(errno);
        return false;
      }
      return true;
    }
    if (Fd_ < 0) return true;
    File_.flush();
    int Error = Writer_.Error();
    if (Error == 0 && !File_) Error = EIO;
    // A temporary reaches the disk before it is renamed over the file it replaces.
    if (Error == 0 && Kind_ == Kind::Beside && ::fsync(Fd_) != 0) Error = errno;
    if (::close(Fd_) != 0 && Error == 0) Error = errno;
    Fd_ = -1;
    if (Error != 0) {
      Why = Reason(Error);
      return false;
    }
    return true;
  }

  // Moves the finished temporary over the target (nothing to do for the other kinds).
  bool Commit(std::string& Why) {
    if (Kind_ != Kind::Beside || Temporary_.empty()) return true;
    if (std::rename(Temporary_.c_str(), Final_.c_str()) != 0) {
      Why = Reason(errno);
      return false;
    }
    Temporary_.clear();
    return true;
  }

  // Closes the output and removes the temporary, leaving the target as it was.
  void Discard() {
    if (Fd_ >= 0) {
      ::close(Fd_);
      Fd_ = -1;
    }
    if (!Temporary_.empty()) ::unlink(Temporary_.c_str());
    Temporary_.clear();
  }

 private:
  enum class Kind { None, StandardOutput, InPlace, Beside };

  // /dev/stdout, /dev/stderr, /dev/fd/N and /proc/.../fd/N name an open descriptor, not a
  // place in a folder: whatever file it is, it is written where it is.
  static bool NamesADescriptor(const std::string& Path) {
    std::error_code Error;
    const std::string P = std::filesystem::absolute(Path, Error).lexically_normal().string();
    if (Error) return false;
    if (P == "/dev/stdout" || P == "/dev/stderr" || P.rfind("/dev/fd/", 0) == 0) return true;
    if (P.rfind("/proc/", 0) != 0) return false;
    const size_t Fd = P.find("/fd/", 6);
    return Fd != std::string::npos && P.find('/', Fd + 4) == std::string::npos;
  }

  // The descriptor of this process a name such as /dev/fd/3 or /proc/self/fd/3 stands for, or
  // -1. Writing through that descriptor keeps its position and append mode, as the shell that
  // opened it meant; opening the name again would start a regular file at its first byte.
  static int OwnDescriptor(const std::string& Path) {
    std::error_code Error;
    const std::string P = std::filesystem::absolute(Path, Error).lexically_normal().string();
    if (Error) return -1;
    std::string Number;
    if (P == "/dev/stderr") return 2;
    for (const char* Prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
      if (P.rfind(Prefix, 0) == 0) Number = P.substr(std::strlen(Prefix));
    }
    if (P.rfind("/proc/", 0) == 0 && Number.empty()) {
      const std::string Own = "/proc/" + std::to_string(::getpid()) + "/fd/";
      if (P.rfind(Own, 0) == 0) Number = P.substr(Own.size());
    }
    if (Number.empty() || Number.size() > 9 || Number.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int Fd = std::atoi(Number.c_str());
    return ::fcntl(Fd, F_GETFD) >= 0 ? Fd : -1;
  }

  void Attach(int Fd, Kind K) {
    Fd_ = Fd;
    Kind_ = K;
    Writer_.Attach(Fd);
    File_.rdbuf(&Writer_);
    Stream_ = &File_;
  }

  bool OpenInPlace(std::string& Why) {
    int Fd = -1;
    if (const int Own = OwnDescriptor(Target_); Own >= 0) {
      Fd = ::fcntl(Own, F_DUPFD_CLOEXEC, 3);
    } else {
      // No O_CREAT and no O_TRUNC: nothing is made or emptied here. A named pipe waits for
      // its reader, as any writer of one does.
      do {
        Fd = ::open(Target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      } while (Fd < 0 && errno == EINTR);
    }
    if (Fd < 0) {
      struct stat Info {};
      Why = ::stat(Target_.c_str(), &Info) == 0 && S_ISSOCK(Info.st_mode) ? "it is a socket" : Reason(errno);
      return false;
    }
    Attach(Fd, Kind::InPlace);
    return true;
  }

  bool OpenBeside(std::string& Why) {
    // A symbolic link keeps pointing where it did: the file it names is the one replaced.
    Final_ = Target_;
    struct stat Info {};
    if (::lstat(Target_.c_str(), &Info) == 0 && S_ISLNK(Info.st_mode)) {
      char Resolved[PATH_MAX];
      if (::realpath(Target_.c_str(), Resolved) != nullptr) Final_ = Resolved;
    }
    const std::filesystem::path FinalPath(Final_);
    const std::filesystem::path Folder = FinalPath.has_parent_path() ? FinalPath.parent_path() : ".";
    std::string Pattern = (Folder / ("." + FinalPath.filename().string() + ".XXXXXX")).string();
    std::vector<char> Name(Pattern.begin(), Pattern.end());
    Name.push_back('\0');
    const int Fd = ::mkostemp(Name.data(), O_CLOEXEC);
    if (Fd < 0) {
      Why = Reason(errno);
      return false;
    }
    Temporary_ = Name.data();
    // The finished file gets the permissions a newly created file would have.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    ::fchmod(Fd, 0666 & ~Mask);
    Attach(Fd, Kind::Beside);
    return true;
  }

  std::string Target_;
  std::string Final_;
  std::string Temporary_;
  Kind Kind_ = Kind::None;
  int Fd_ = -1;
  DescriptorWriter Writer_;
  std::ostream File_{nullptr};
  std::ostream* Stream_ = nullptr;
};

// A stream buffer over a file descriptor (standard input: 0) whose read errors reach the
// stream: a failed read throws inside the buffer, which the stream turns into badbit (a plain
// std::cin reads a folder as an empty file). Error() gives the reason.
class DescriptorReader : public std::streambuf {
 public:
  explicit DescriptorReader(int Fd) : Fd_(Fd) {}
  const std::string& Error() const { return Error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t Got;
    do {
      Got = ::read(Fd_, Buffer_, sizeof Buffer_);
    } while (Got < 0 && errno == EINTR);
    if (Got < 0) {
      Error_ = Reason(errno);
      throw std::runtime_error(Error_);
    }
    if (Got == 0) return traits_type::eof();
    setg(Buffer_, Buffer_, Buffer_ + Got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int Fd_;
  char Buffer_[65536];
  std::string Error_;
};

}  // namespace ToolStreams
