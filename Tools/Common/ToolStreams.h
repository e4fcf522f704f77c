// SPDX-License-Identifier: BSD-2-Clause-Patent
// Input and output of the host tools that never lose data: a file is written to a temporary
// file beside its target and moved over the target only once it is whole, so a failed run
// leaves what was there before; "-" names standard output; standard output itself is checked
// when it is finished, so a full disk or a closed pipe is an error rather than a silent loss;
// standard input is read so that a read error (a folder, an unreadable file) is seen as one.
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
#include <fstream>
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

// What names one file for the check that two outputs (or an output and an input) are not the
// same file: the path with symbolic links and "." and ".." resolved as far as it exists.
inline std::string FileIdentity(const std::string& Path) {
  if (Path == "-") return "-";
  std::error_code Error;
  const std::filesystem::path Absolute = std::filesystem::absolute(Path, Error);
  if (Error) return Path;
  const std::filesystem::path Canonical = std::filesystem::weakly_canonical(Absolute, Error);
  return Error ? Absolute.lexically_normal().string() : Canonical.string();
}

// One output named on a command line. Open() creates the temporary file beside the target
// (or takes standard output for "-"), Stream() is written, Finish() closes it and says whether
// every write reached it, Commit() renames it over the target. A temporary that was never
// committed is removed when the object goes.
class OutputFile {
 public:
  explicit OutputFile(std::string Target) : Target_(std::move(Target)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Discard(); }

  const std::string& Target() const { return Target_; }
  bool IsStandardOutput() const { return Target_ == "-"; }

  // False, with the reason in Why, when the file cannot be made: the folder does not exist
  // or cannot be written, or the target is a folder.
  bool Open(std::ostream& StandardOutput, std::string& Why) {
    if (IsStandardOutput()) {
      Stream_ = &StandardOutput;
      return true;
    }
    // A symbolic link keeps pointing where it did: the file it names is the one replaced.
    Final_ = Target_;
    struct stat Info {};
    if (::lstat(Target_.c_str(), &Info) == 0 && S_ISLNK(Info.st_mode)) {
      char Resolved[PATH_MAX];
      if (::realpath(Target_.c_str(), Resolved) != nullptr) Final_ = Resolved;
    }
    if (::stat(Final_.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode)) {
      Why = "it is a folder";
      return false;
    }
    const std::filesystem::path FinalPath(Final_);
    const std::filesystem::path Folder = FinalPath.has_parent_path() ? FinalPath.parent_path() : ".";
    std::string Pattern = (Folder / ("." + FinalPath.filename().string() + ".XXXXXX")).string();
    std::vector<char> Name(Pattern.begin(), Pattern.end());
    Name.push_back('\0');
    const int Fd = ::mkstemp(Name.data());
    if (Fd < 0) {
      Why = Reason(errno);
      return false;
    }
    Temporary_ = Name.data();
    // The finished file gets the permissions a newly created file would have.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    ::fchmod(Fd, 0666 & ~Mask);
    ::close(Fd);
    File_.open(Temporary_, std::ios::binary | std::ios::trunc);
    if (!File_) {
      Why = Reason(errno);
      Discard();
      return false;
    }
    Stream_ = &File_;
    return true;
  }

  std::ostream& Stream() { return *Stream_; }

  // Flushes (standard output) or closes (a file) the output. False, with the reason, when a
  // write or the close failed.
  bool Finish(std::string& Why) {
    if (IsStandardOutput()) {
      errno = 0;
      Stream_->flush();
      if (!*Stream_) {
        Why = Reason(errno);
        return false;
      }
      return true;
    }
    errno = 0;
    const bool Written = static_cast<bool>(File_);
    File_.close();
    if (!Written || !File_) {
      Why = Reason(errno);
      return false;
    }
    return true;
  }

  // Moves the finished temporary over the target.
  bool Commit(std::string& Why) {
    if (IsStandardOutput() || Temporary_.empty()) return true;
    if (std::rename(Temporary_.c_str(), Final_.c_str()) != 0) {
      Why = Reason(errno);
      return false;
    }
    Temporary_.clear();
    return true;
  }

  // Removes the temporary, leaving the target as it was.
  void Discard() {
    if (File_.is_open()) File_.close();
    if (!Temporary_.empty()) std::remove(Temporary_.c_str());
    Temporary_.clear();
  }

 private:
  std::string Target_;
  std::string Final_;
  std::string Temporary_;
  std::ofstream File_;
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
