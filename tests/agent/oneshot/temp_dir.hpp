#pragma once
// A fresh directory under /tmp, removed with everything in it at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-oneshot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates a file `name` holding `contents`; answers its absolute path.
  std::string file(const std::string& name, const std::string& contents = "x") const {
    const auto full = std::filesystem::path(path) / name;
    std::ofstream(full, std::ios::binary) << contents;
    return full.string();
  }

  std::string path;
};

}  // namespace corvane::testing
