// A throw-away folder for a test, most often a vault: a fresh folder below the system's temporary
// directory, removed with everything in it when the object goes out of scope. Header-only.
//
//   TempVault v;
//   v.Write("notes/a.md", "---\nid: a\n---\n");   // folders are made as needed
//   RunQelt({"index", v.root()});
//   EXPECT_TRUE(Exists(v.db()));
//
// Not copyable; one test owns it. Construction throws when no folder can be made.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.h"

namespace qelt::testsupport {

class TempVault {
 public:
  TempVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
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

  // The vault's working folder, its index file and its owner record.
  std::string qelt() const { return root_ + "/.qelt"; }
  std::string db() const { return root_ + "/.qelt/qelt.db"; }
  std::string lock() const { return root_ + "/.qelt/owner.lock"; }

  // Writes rel (creating its folders) with the given content.
  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p(Path(rel));
    std::filesystem::create_directories(p.parent_path());
    WriteAll(p.string(), content);
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Path(rel));
  }
  // Makes the working folder with exactly mode.
  void MakeQeltDir(mode_t mode = 0700) const {
    mkdir(qelt().c_str(), mode);
    chmod(qelt().c_str(), mode);
  }

 private:
  std::string root_;
};

}  // namespace qelt::testsupport
