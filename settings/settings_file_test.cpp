/*
 * Tests the settings file format through anonymous in-memory files. fileWith writes text into such
 * a file, and parseSettings turns it into a list that entriesOf copies out. In the other
 * direction, listOf builds a list and contentOf reads back what writeSettings wrote. The tables
 * fix the record rules: trimming, skipped and too-long records, reverse file order, and how
 * readSettings tells an unreadable descriptor from a file without records. The round trip shows
 * that each parse and write reverses the order, so two rewrites give the valid lines back in file
 * order.
 */
#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Closes fd when the case's scope ends, even after a failed assertion; it is also built around -1,
// for which close only fails with EBADF.
struct Descriptor {
  int fd;
  ~Descriptor() { close(fd); }
};

// An anonymous in-memory file holding content, positioned at its end.
int fileWith(const std::string& content) {
  // The offset stays at the end after the write, so the test at ReadsFromTheFirstByte shows that
  // parseSettings seeks back before reading.
  int fd = memfd_create("settings", MFD_CLOEXEC);
  EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
  return fd;
}

std::string contentOf(int fd) {
  std::string content;
  char chunk[4096];
  // writeSettings leaves the offset after its last byte, so the content is read from offset 0.
  lseek(fd, 0, SEEK_SET);
  // The loop stops when read returns 0 at end of file or -1 on error.
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) content.append(chunk, static_cast<std::size_t>(got));
  return content;
}

Entries entriesOf(const SettingsEntry* list) {
  Entries entries;
  // The nodes are copied in list order, so the result shows the reverse file order that
  // parseSettings builds.
  for (; list != nullptr; list = list->next) entries.emplace_back(list->key, list->value);
  return entries;
}

Entries parse(const std::string& content) {
  Descriptor file{fileWith(content)};
  // The list frees every entry when parse returns, after entriesOf has copied the strings out.
  SettingsList list(parseSettings(file.fd));
  return entriesOf(list.get());
}

// Builds a list that runs in the order given.
SettingsList listOf(const Entries& entries) {
  SettingsList list;
  // Each new node goes in front, so walking backwards gives the order asked for: for {B, A}, A is
  // made first and B is put before it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto* entry = new SettingsEntry{};
    // At most 511 and 1023 characters are copied, and the zeroed node keeps the last byte of each
    // array as the terminator.
    it->first.copy(entry->key, sizeof entry->key - 1);
    it->second.copy(entry->value, sizeof entry->value - 1);
    // release hands the old head to the new node before reset takes the new one, so each node has
    // exactly one owner.
    entry->next = list.release();
    list.reset(entry);
  }
  return list;
}

TEST(TrimWhitespace, StripsBlanksTabsCarriageReturnsAndLineFeedsAtBothEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  key  ", "key"},
      {"\t\r\nvalue \t\r\n", "value"},
      {"inner  blanks\tstay", "inner  blanks\tstay"},
      {" \t \t", ""},
      {"", ""},
      {"\vkey", "\vkey"},
      {"\fkey\f", "\fkey\f"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    trimWhitespace(text.data());
    EXPECT_STREQ(c.trimmed, text.c_str()) << "text: '" << c.text << "'";
  }
  // A null pointer must be accepted without touching memory.
  trimWhitespace(nullptr);
}

TEST(ParseSettings, ReadsRecordsByTheFileRules) {
  struct Case {
    const char* name;
    std::string content;
    Entries expected;
  } cases[] = {
      {"blanks and CR around key and value", "  key  =  value  \r\n", {{"key", "value"}}},
      {"nothing after the equals sign", "key=\n", {}},
      {"one blank after the equals sign", "key= \n", {{"key", ""}}},
      {"empty key", "=value\n", {}},
      {"comment record", "// note = x\n", {}},
      {"value holding equals signs", "a = b = c\n", {{"a", "b = c"}}},
      {"last line without line feed", "a = 1\nb = 2", {{"b", "2"}, {"a", "1"}}},
      {"line without equals joins the next key", "x\nk = v\n", {{"x\nk", "v"}}},
      {"comment line without equals hides the next record", "// note\nk = v\n", {}},
      {"list runs in reverse file order", "A = 1\nB = 2\n", {{"B", "2"}, {"A", "1"}}},
      {"CRLF line ends", "A = 1\r\nB = 2\r\n", {{"B", "2"}, {"A", "1"}}},
      {"comments between records", "A = 1\n// old = 0\nB = 2\n", {{"B", "2"}, {"A", "1"}}},
      {"duplicate keys stay apart", "k = 1\nk = 2\n", {{"k", "2"}, {"k", "1"}}},
      {"blank lines between records", "\n\nA = 1\n\n\nB = 2\n\n", {{"B", "2"}, {"A", "1"}}},
      {"text ends at the first NUL", std::string("a = 1\n\0b = 2\n", 13), {{"a", "1"}}},
      {"vertical tab is text", "\vk = v\n", {{"\vk", "v"}}},
      {"empty file", "", {}},
      {"no equals sign at all", "just text\nmore text\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, parse(c.content)) << c.name;
}

// Each record sits between "a = 1" and "b = 2", and the list is reversed, so the expected order is
// b, the case's entries, then a. A long record must drop itself and neither neighbour.
TEST(ParseSettings, SkipsRecordsTooLongForTheirFieldsWholeAndReadsTheRest) {
  // 511 and 1023 characters fill key[512] and value[1024] up to their terminators; one character
  // more gets the record skipped.
  const std::string key511(511, 'k');
  const std::string value1023(1023, 'v');
  struct Case {
    const char* name;
    std::string record;
    Entries expected;
  } cases[] = {
      {"key of 511 characters", key511 + " = x", {{key511, "x"}}},
      {"key of 512 characters", key511 + "k = x", {}},
      {"value of 1023 characters as written", "k = " + value1023, {{"k", value1023}}},
      {"value of 1024 characters", "k = " + value1023 + "v", {}},
      {"long run of blank lines before a key", std::string(3000, '\n') + "k = x", {{"k", "x"}}},
      {"long text without equals joined to a key", std::string(600, 't') + "\nk = x", {}},
  };
  for (const Case& c : cases) {
    Entries expected = {{"b", "2"}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.emplace_back("a", "1");
    EXPECT_EQ(expected, parse("a = 1\n" + c.record + "\nb = 2\n")) << c.name;
  }
}

TEST(ParseSettings, ReadsFromTheFirstByteAndLeavesTheDescriptorOpen) {
  Descriptor file{fileWith("A = 1\n")};
  SettingsList list(parseSettings(file.fd));
  EXPECT_EQ((Entries{{"A", "1"}}), entriesOf(list.get()));
  // F_GETFD succeeds only on an open descriptor, so this shows that parseSettings did not close
  // fd.
  EXPECT_NE(-1, fcntl(file.fd, F_GETFD));
}

TEST(ParseSettings, GivesTheEmptyListForWhatIsNoRegularFile) {
  Descriptor directory{open("/", O_RDONLY | O_DIRECTORY)};
  EXPECT_EQ(nullptr, parseSettings(directory.fd));
  EXPECT_EQ(nullptr, parseSettings(-1));
}

// A store must not take a file it could not read for one without settings.
TEST(ReadSettings, TellsAFileThatCannotBeReadFromOneWithoutRecords) {
  struct Case {
    const char* name;
    int fd;
    bool readable;
  };
  const Descriptor empty{fileWith("")};
  const Descriptor comments{fileWith("// only = a comment\n")};
  // Reopening through /proc gives a write-only descriptor on the same file, so only the access
  // mode differs from the readable case.
  const Descriptor writeOnly{
      open(("/proc/self/fd/" + std::to_string(comments.fd)).c_str(), O_WRONLY | O_CLOEXEC)};
  const Descriptor directory{open("/", O_RDONLY | O_DIRECTORY)};
  const Case cases[] = {
      {"an empty file", empty.fd, true},
      {"a file of comments only", comments.fd, true},
      {"a descriptor open for writing only", writeOnly.fd, false},
      {"a directory", directory.fd, false},
      {"no descriptor", -1, false},
  };
  for (const Case& c : cases) {
    // The list starts out non-empty, so each case shows that readSettings empties it whether or
    // not the file could be read.
    SettingsList list(new SettingsEntry{});
    EXPECT_EQ(c.readable, readSettings(c.fd, &list)) << c.name;
    EXPECT_EQ(nullptr, list.get()) << c.name;
  }
}

TEST(WriteSettings, WritesOneLinePerEntryInListOrder) {
  struct Case {
    const char* name;
    Entries entries;
    std::string content;
  } cases[] = {
      {"two entries", {{"B", "2"}, {"A", "1"}}, "B = 2\nA = 1\n"},
      {"empty value", {{"k", ""}}, "k = \n"},
      {"longest key and value", {{std::string(511, 'k'), std::string(1023, 'v')}},
       std::string(511, 'k') + " = " + std::string(1023, 'v') + "\n"},
  };
  for (const Case& c : cases) {
    Descriptor file{fileWith("")};
    SettingsList list = listOf(c.entries);
    EXPECT_TRUE(writeSettings(file.fd, list.get())) << c.name;
    EXPECT_EQ(c.content, contentOf(file.fd)) << c.name;
  }
}

TEST(WriteSettings, EmptyListWritesNothingAndFails) {
  Descriptor file{fileWith("")};
  EXPECT_FALSE(writeSettings(file.fd, nullptr));
  EXPECT_EQ("", contentOf(file.fd));
}

TEST(WriteSettings, FailsWhenTheDescriptorCannotBeWritten) {
  // A descriptor opened read-only on a directory refuses write, so writeSettings must return
  // false.
  Descriptor directory{open("/", O_RDONLY | O_DIRECTORY)};
  SettingsList list = listOf({{"A", "1"}});
  EXPECT_FALSE(writeSettings(directory.fd, list.get()));
}

TEST(SettingsRoundTrip, RewriteKeepsValidRecordsInReverseOrderAndDropsTheRest) {
  struct Case {
    const char* name;
    std::string content;
    std::string rewritten;
  } cases[] = {
      {"plain lines", "A = 1\nB = 2\nC = 3\n", "C = 3\nB = 2\nA = 1\n"},
      {"loose spacing and CRLF", "  A=1 \r\nB =\t2\r\n", "B = 2\nA = 1\n"},
      {"comments and skipped records", "// c = 1\nA = 1\nB=\n=3\nC = 4\n", "C = 4\nA = 1\n"},
      {"value with equals", "url = a=b\n", "url = a=b\n"},
  };
  for (const Case& c : cases) {
    Descriptor once{fileWith("")};
    // The temporary Descriptor lives until the end of the full expression, so its file stays open
    // while parseSettings reads it.
    SettingsList list(parseSettings(Descriptor{fileWith(c.content)}.fd));
    ASSERT_TRUE(writeSettings(once.fd, list.get())) << c.name;
    EXPECT_EQ(c.rewritten, contentOf(once.fd)) << c.name;
    // A second rewrite restores the original order of the valid lines.
    Descriptor twice{fileWith("")};
    // once.fd is still positioned at its end after the write, and parseSettings reads it from the
    // first byte.
    SettingsList again(parseSettings(once.fd));
    ASSERT_TRUE(writeSettings(twice.fd, again.get())) << c.name;
    // Parsing both files compares the valid records themselves, since comments and skipped lines
    // of c.content never come back.
    EXPECT_EQ(parse(c.content), parse(contentOf(twice.fd))) << c.name;
  }
}

}  // namespace
