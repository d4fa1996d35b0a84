/*
 * Checks how ParseAnnouncement reads the form body a node agent sends when it announces itself. A
 * parse either yields an announcement or, when it refuses, leaves it empty and names the reason in
 * the error. Accepted forms are checked field by field. Refused forms are checked by a part of
 * their reason. The file also checks that CompareVersions orders versions as dotted numbers.
 */
#include "directory/announcement.h"

#include <gtest/gtest.h>

namespace mk::directory {
namespace {

TEST(AnnouncementTest, TheAgentsFormIsReadAsSent) {
  // The key and B1 carry the same text. The B1 differs case shows that the two must match.
  AnnouncementParse p = ParseAnnouncement("port=14000&key=K@QXY&ver=2.7&socks_type=0&B1=K@QXY");
  ASSERT_TRUE(p.announcement) << p.error;
  EXPECT_EQ(p.announcement->port, 14000);
  EXPECT_EQ(p.announcement->key, "K@QXY");
  EXPECT_EQ(p.announcement->version, "2.7");
  EXPECT_EQ(p.announcement->socks_type, "0");
  // A parse that succeeds leaves the error empty, so callers can test either the announcement or
  // the error.
  EXPECT_EQ(p.error, "");
}

// Each case must be refused. Only a part of the reason is compared, so the reason may go on with
// detail, such as the value that was refused.
TEST(AnnouncementTest, EveryFieldMustFitIntoOneRowField) {
  // Appended after port and key, this tail makes a body that is complete but for the field a case
  // spoils.
  const std::string good_tail = "&ver=2.7&socks_type=0&B1=ABCDE";
  struct Case {
    std::string body;
    std::string error;  // a part of the reason given
  } cases[] = {
      {"", "port missing"},
      {"key=ABCDE" + good_tail, "port missing"},
      {"port=14000&ver=2.7&socks_type=0&B1=ABCDE", "key missing"},
      {"port=14000&key=ABCDE&socks_type=0&B1=ABCDE", "ver missing"},
      {"port=14000&key=ABCDE&ver=2.7&B1=ABCDE", "socks_type missing"},
      {"port=14000&key=ABCDE&ver=2.7&socks_type=0", "B1 missing"},
      {"port=14000&port=14001&key=ABCDE" + good_tail, "port given twice"},
      {"port&key=ABCDE" + good_tail, "port has no value"},
      // A "-" would split the row at the wrong place, whichever field carries it.
      {"port=14000&key=AB-DE&ver=2.7&socks_type=0&B1=AB-DE", "'-' in field key"},
      {"port=14000&key=ABCDE&ver=2.7-1&socks_type=0&B1=ABCDE", "'-' in field ver"},
      {"port=-1&key=ABCDE" + good_tail, "'-' in field port"},
      {"port=14000&key=ABCDE&ver=2.7&socks_type=-0&B1=ABCDE", "'-' in field socks_type"},
      {"port=0&key=ABCDE" + good_tail, "port"},
      {"port=65536&key=ABCDE" + good_tail, "port"},
      {"port=014000&key=ABCDE" + good_tail, "port"},
      {"port=+80&key=ABCDE" + good_tail, "port"},
      {"port=80 &key=ABCDE" + good_tail, "port"},
      {"port=99999999999&key=ABCDE" + good_tail, "port"},
      {"port=14000&key=&ver=2.7&socks_type=0&B1=", "key is not"},
      {"port=14000&key=AB<br>&ver=2.7&socks_type=0&B1=AB<br>", "key is not"},
      {"port=14000&key=AB%2D&ver=2.7&socks_type=0&B1=AB%2D", "key is not"},  // not decoded, refused
      {"port=14000&key=" + std::string(33, 'A') + "&ver=2.7&socks_type=0&B1=" + std::string(33, 'A'), "key is not"},
      {"port=14000&key=ABCDE&ver=&socks_type=0&B1=ABCDE", "ver is not"},
      {"port=14000&key=ABCDE&ver= 2.7&socks_type=0&B1=ABCDE", "ver is not"},
      {"port=14000&key=ABCDE&ver=2.7<br>&socks_type=0&B1=ABCDE", "ver is not"},
      {"port=14000&key=ABCDE&ver=2.7&socks_type=256&B1=ABCDE", "socks_type"},
      {"port=14000&key=ABCDE&ver=2.7&socks_type=x&B1=ABCDE", "socks_type"},
      {"port=14000&key=ABCDE&ver=2.7&socks_type=0&B1=ABCDF", "B1 differs"},
      // A pin that is not one would list the node as one that speaks only the old link.
      {"port=14000&key=ABCDE" + good_tail + "&tls_pin=" + std::string(63, 'a'), "tls_pin is not"},
      {"port=14000&key=ABCDE" + good_tail + "&tls_pin=" + std::string(65, 'a'), "tls_pin is not"},
      {"port=14000&key=ABCDE" + good_tail + "&tls_pin=" + std::string(63, 'a') + "g", "tls_pin is not"},
      {"port=14000&key=ABCDE" + good_tail + "&tls_pin=", "tls_pin is not"},
      {"port=14000&key=ABCDE" + good_tail + "&tls_pin", "tls_pin has no value"},
      {"port=14000&key=ABCDE" + good_tail + "&tls_pin=" + std::string(64, 'a') + "&tls_pin=" +
           std::string(64, 'b'),
       "tls_pin given twice"},
  };
  // The port cases show that only a plain decimal from 1 to 65535 passes. A leading zero, a sign,
  // a trailing space or a value past the range are all refused.
  for (const Case& c : cases) {
    AnnouncementParse p = ParseAnnouncement(c.body);
    EXPECT_FALSE(p.announcement) << c.body;
    // The check is find != npos: for example, a reason such as "port is out of range" would match
    // "port".
    EXPECT_NE(p.error.find(c.error), std::string::npos) << c.body << " -> " << p.error;
  }
}

// A pin is 64 hex characters. Upper-case letters are lowered and digits are left alone: 32 'A' and
// 32 '9' are read as 32 'a' and 32 '9'.
TEST(AnnouncementTest, ATlsPinIsOptionalAndKeptInLowerCase) {
  const std::string form = "port=14000&key=ABCDE&ver=2.7&socks_type=0&B1=ABCDE";
  AnnouncementParse without = ParseAnnouncement(form);
  ASSERT_TRUE(without.announcement) << without.error;
  // Without tls_pin the field is empty, not refused.
  EXPECT_EQ(without.announcement->tls_pin, "");
  AnnouncementParse with = ParseAnnouncement(form + "&tls_pin=" + std::string(32, 'A') + std::string(32, '9'));
  ASSERT_TRUE(with.announcement) << with.error;
  EXPECT_EQ(with.announcement->tls_pin, std::string(32, 'a') + std::string(32, '9'));
}

// Both bodies yield the same node. The second also holds an unknown field whose value has '-' in
// it, and empty pairs from the trailing "&&". Neither is refused, so the '-' rule covers only the
// known fields.
TEST(AnnouncementTest, OrderAndUnknownFieldsDoNotMatter) {
  for (std::string body : {"B1=ABCDE&socks_type=2&ver=Beta 1.3&key=ABCDE&port=80",
                           "port=80&key=ABCDE&ver=Beta 1.3&socks_type=2&B1=ABCDE&extra=-x-&&"}) {
    AnnouncementParse p = ParseAnnouncement(body);
    ASSERT_TRUE(p.announcement) << body << ": " << p.error;
    EXPECT_EQ(p.announcement->port, 80);
    // A space inside ver is kept, though a leading space is refused (the " 2.7" case).
    EXPECT_EQ(p.announcement->version, "Beta 1.3");
    EXPECT_EQ(p.announcement->socks_type, "2");
  }
}

// Missing parts count as zero, so 2.7 equals 2.7.0. Each part compares as a number, so 2.10 is
// newer than 2.9.
TEST(AnnouncementTest, VersionsCompareAsNumbers) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"2.7", "2.7", 0},
      {"2.7", "2.7.0", 0},
      {"2.7", "2.10", -1},
      {"2.10", "2.9", 1},
      {"2.6.9", "2.7", -1},
      {"3", "2.99", 1},
      {"02.7", "2.7", 0},
      // Not dotted numbers: older than any that are, equal among themselves.
      {"Beta 1.3", "1.0", -1},
      {"2.7", "2.7a", 1},
      {"2..7", "0", -1},
      {"", "0", -1},
      {"Beta 1", "Beta 2", 0},
  };
  for (const Case& c : cases) {
    int r = CompareVersions(c.a, c.b);
    // Only the sign is compared: (r > 0) - (r < 0) maps any positive result to 1, say 7 to 1 - 0 =
    // 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so the order is checked both ways for every case.
    int back = CompareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace mk::directory
