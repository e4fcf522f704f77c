// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where a tool finds the files that come with it: relative to its own executable (read from
// /proc/self/exe), so an installed tool finds the installed firmware and examples, and a tool
// in a build tree finds that tree's, wherever either was moved; no build path is compiled in.
#pragma once

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace ToolPaths {

// The folder of the running executable, or empty when the system does not say.
inline std::filesystem::path ExecutableFolder() {
  char Path[PATH_MAX];
  const ssize_t Length = ::readlink("/proc/self/exe", Path, sizeof Path - 1);
  if (Length <= 0) return {};
  return std::filesystem::path(std::string(Path, static_cast<size_t>(Length))).parent_path();
}

// The first of the folders, each relative to the executable's folder, that holds the file
// Marker; empty when none does. Looked (out): every folder looked in, for a message.
inline std::string FolderBesideExecutable(std::initializer_list<const char*> Relative, const char* Marker,
                                          std::string* Looked = nullptr) {
  const std::filesystem::path Base = ExecutableFolder();
  for (const char* R : Relative) {
    const std::filesystem::path Folder = (Base / R).lexically_normal();
    if (Looked != nullptr) *Looked += (Looked->empty() ? "" : ", ") + Folder.string();
    std::error_code Error;
    if (!Base.empty() && std::filesystem::exists(Folder / Marker, Error)) return Folder.string();
  }
  return "";
}

}  // namespace ToolPaths
