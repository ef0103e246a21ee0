/*
 * Checks how authorized-keys text becomes a list of usable keys and a list of reasons for skipped
 * lines, and then how a key's from patterns are matched against a client address. A line with an
 * option that cannot be honoured is dropped whole, so a restriction is never silently ignored.
 */
#include "sshserve/authorized_keys.h"

#include <gtest/gtest.h>

namespace qelt::sshserve {
namespace {

TEST(AuthorizedKeys, ParsesKeysAndOptions) {
  const std::string text =
      "# team keys\n"
      "\n"
      "ssh-ed25519 AAAAplain alice@laptop\n"
      "restrict,no-port-forwarding ssh-ed25519 AAAArestricted bob\n"
      "from=\"127.0.0.1,!10.0.0.9,10.0.0.0/8\" ssh-ed25519 AAAAfrom carol\n"
      "command=\"/bin/sh -c 'evil'\" ssh-ed25519 AAAAcommand dave\n"
      "expiry-time=\"20200101\",restrict ssh-ed25519 AAAAexpired erin\n"
      "no-pty ssh-ed25519 AAAAnopty frank\r\n"
      "restrict\n";
  auto k = ParseAuthorizedKeys(text);
  // The three keys have no options, restrictions that are accepted, or a from list. Quotes protect
  // the commas in from and the spaces in command, so neither splits the line.
  ASSERT_EQ(k.keys.size(), 3u);
  EXPECT_EQ(k.keys[0].blob, "AAAAplain");
  EXPECT_EQ(k.keys[0].type, "ssh-ed25519");
  // Blank and comment lines count, so reported numbers match the file.
  EXPECT_EQ(k.keys[0].line, 3);
  EXPECT_TRUE(k.keys[0].from.empty());
  EXPECT_EQ(k.keys[1].blob, "AAAArestricted");
  EXPECT_EQ(k.keys[2].blob, "AAAAfrom");
  EXPECT_EQ(k.keys[2].from, (std::vector<std::string>{"127.0.0.1", "!10.0.0.9", "10.0.0.0/8"}));
  ASSERT_EQ(k.skipped.size(), 4u);
  EXPECT_EQ(k.skipped[0], "authorized keys line 6 skipped: the viewer cannot honour option \"command\"");
  // The date is not evaluated; the option alone rules the line out, even with restrict beside it.
  EXPECT_EQ(k.skipped[1], "authorized keys line 7 skipped: the viewer cannot honour option \"expiry-time\"");
  EXPECT_EQ(k.skipped[2], "authorized keys line 8 skipped: the viewer cannot honour option \"no-pty\"");
  EXPECT_EQ(k.skipped[3], "authorized keys line 9 skipped: no key type and key");
}

TEST(AuthorizedKeys, FromPatterns) {
  struct Case {
    std::vector<std::string> pats;
    std::string ip;
    bool want;
  } cases[] = {
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "127.0.0.2", false},
      {{"127.0.0.*"}, "127.0.0.2", true},
      {{"10.0.0.0/8"}, "10.1.2.3", true},
      {{"10.0.0.0/8"}, "11.1.2.3", false},
      {{"10.0.0.0/8", "!10.0.0.9"}, "10.0.0.9", false},
      {{"!10.0.0.9"}, "127.0.0.1", false},  // a negation alone admits nobody
      {{"::1"}, "::1", true},
      {{"fd00::/8"}, "fd12::1", true},
      {{"localhost"}, "127.0.0.1", false},  // names are not resolved
  };
  for (const auto& c : cases) EXPECT_EQ(FromAllows(c.pats, c.ip), c.want) << c.ip << " " << c.pats[0];
}

}  // namespace
}  // namespace qelt::sshserve
