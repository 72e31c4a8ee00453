// The text forms of file lists: what is kept from an owner's list, and that
// our own lists decode back to the very names we were given.

#include "platform/x11/clipboard/uri_list_x11.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace corvane::platform::x11 {
namespace {

using Paths = std::vector<std::string>;

struct ListCase {
  const char* what;
  std::string text;
  Paths paths;
};

TEST(UriList, KeepsTheLocalFileUrisDecodedInTheirOrder) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::vector<ListCase> cases = {
      {"line ends of the format", "file:///a\r\nfile:///b\r\n", {"/a", "/b"}},
      {"bare line feeds, no last line end", "file:///a\nfile:///b", {"/a", "/b"}},
      {"percent escapes, either case", "file:///x%20y%2fz%2Fw", {"/x y/z/w"}},
      {"non-ASCII, encoded and raw", "file:///%C3%A9t%C3%A9\nfile:///\xC3\xA9t\xC3\xA9", {"/été", "/été"}},
      {"a lone or malformed % is the character", "file:///100%\nfile:///a%zz", {"/100%", "/a%zz"}},
      {"localhost and this machine", "file://localhost/a\nFILE://" + std::string(host) + "/b", {"/a", "/b"}},
      {"other schemes and hosts passed over",
       "http://example.com/a\nfile://elsewhere.invalid/b\nfile:///c\nmailto:x@y", {"/c"}},
      {"comments and blank lines", "# a comment\n\r\n\nfile:///a\n", {"/a"}},
      {"an encoded NUL names nothing", "file:///a%00b\nfile:///ok", {"/ok"}},
      {"no path, or not an absolute one", "file://\nfile:/relative\nfile:///", {"/"}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pathsFromUriList(c.text, 100), c.paths) << c.what;
}

TEST(UriList, StopsAtTheLimitAndDistrustsTheCutLastLine) {
  std::string text;
  Paths all;
  for (int i = 0; i < 40; ++i) {
    text += "file:///f" + std::to_string(i) + "\r\n";
    all.push_back("/f" + std::to_string(i));
  }
  EXPECT_EQ(pathsFromUriList(text, 33), Paths(all.begin(), all.begin() + 33));
  EXPECT_EQ(pathsFromUriList("file:///a\nfile:///partial-na", 10, true), Paths{"/a"});
  EXPECT_EQ(pathsFromUriList("file:///a\nfile:///whole", 10, false), (Paths{"/a", "/whole"}));
}

TEST(UriList, GnomeCopiedFilesSkipsTheOperationLine) {
  EXPECT_EQ(pathsFromGnomeCopiedFiles("copy\nfile:///a\nfile:///b%20c", 10), (Paths{"/a", "/b c"}));
  EXPECT_EQ(pathsFromGnomeCopiedFiles("cut\nfile:///a\n", 10), Paths{"/a"});
  // A list without its operation line loses only its first entry, never
  // takes "copy" for a file.
  EXPECT_EQ(pathsFromGnomeCopiedFiles("file:///a\nfile:///b", 10), Paths{"/b"});
}

TEST(UriList, OurListsDecodeToTheNamesWeWereGiven) {
  const Paths awkward = {"/tmp", "/a b/c", "/100%/x", "/#hash?q=1", "/été/日本", "/new\nline", "/tab\there",
                         "/semi;colon,comma+plus=eq&amp", "/~tilde/.dot/-dash_"};
  EXPECT_EQ(pathsFromUriList(uriListFromPaths(awkward), 100), awkward);
  EXPECT_EQ(pathsFromGnomeCopiedFiles(gnomeCopiedFilesFromPaths(awkward), 100), awkward);
  EXPECT_EQ(uriListFromPaths({"/a b", "/é"}), "file:///a%20b\r\nfile:///%C3%A9\r\n");
  EXPECT_EQ(gnomeCopiedFilesFromPaths({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
  EXPECT_EQ(textFromPaths({"/a b", "/c"}), "/a b\n/c");
}

}  // namespace
}  // namespace corvane::platform::x11
