// A throw-away vault folder for the notes tests: files are written below a fresh temporary folder
// that is removed when the fixture goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qelt::testing {

class TempVault {
 public:
  TempVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-vault-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = tmpl;
  }
  ~TempVault() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes rel (creating its folders) with the given content.
  void Write(const std::string& rel, const std::string& content) const {
    auto p = std::filesystem::path(Path(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Path(rel));
  }

 private:
  std::string root_;
};

}  // namespace qelt::testing
