// Shared pieces of the viewer tests: small vaults indexed by the built binary, and the text of a
// screen without its colours.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::viewertest {

// The text of a note with an id, a type, a title and a body.
inline std::string Note(const std::string& id, const std::string& title, const std::string& body = "",
                        const std::string& type = "note") {
  return "---\nid: " + id + "\ntype: " + type + "\ntitle: " + title + "\n---\n" + body + "\n";
}

// Indexes the vault with `qelt index`.
inline void Index(const testsupport::TempVault& v) {
  auto r = testsupport::RunQelt({"index", v.root()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A block without its SGR sequences.
inline std::string Plain(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) j++;
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

inline std::vector<std::string> PlainLines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : Plain(s)) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace qelt::viewertest
