// Libraries opened at run time: what a missing library or symbol tells the user.
#include <gtest/gtest.h>

#include <cstring>

#include "base/dynlib.h"

namespace qelt::dynlib {
namespace {

TEST(DynamicLibrary, MissingLibraryNamesItAndTheFix) {
  auto lib = DynamicLibrary::Open("libqelt-no-such-library.so.7", "qelt-no-such-package");
  ASSERT_FALSE(lib);
  const std::string msg = lib.error().Message();
  EXPECT_TRUE(msg.starts_with("cannot load libqelt-no-such-library.so.7: ")) << msg;
  EXPECT_TRUE(msg.ends_with("; install it: apt-get install -y qelt-no-such-package")) << msg;
}

TEST(DynamicLibrary, ResolvesSymbolsAndNamesAMissingOne) {
  // The C library is always loaded; opening it again returns the same one.
  auto lib = DynamicLibrary::Open("libc.so.6", "libc6");
  ASSERT_TRUE(lib) << lib.error().Message();
  decltype(&::strlen) len = nullptr;
  ASSERT_TRUE(lib->Resolve("strlen", &len));
  EXPECT_EQ(len("qelt"), 4u);

  decltype(&::strlen) missing = len;
  auto st = lib->Resolve("qelt_no_such_symbol", &missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(missing, len);  // left as it was
  const std::string msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("cannot load libc.so.6: it has no qelt_no_such_symbol (")) << msg;
  EXPECT_TRUE(msg.ends_with("); install a current version: apt-get install -y libc6")) << msg;
}

}  // namespace
}  // namespace qelt::dynlib
