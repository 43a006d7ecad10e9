// The attach gate's file-URI decoder (what SQLite's own parser makes of a "file:"
// name) and the allowed-path rule built on it.
#include "callbacks/attach_gate.h"
#include "callbacks/file_uri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using tarnwick::attachPathAllowed;
using tarnwick::decodeFileUri;
using tarnwick::FileUri;
using Parameters = std::vector<std::pair<std::string, std::string>>;

TEST(FileUri, DecodesPathAndParametersAsSqliteDoes) {
  struct Case {
    const char* uri;
    const char* path;
    Parameters parameters;
  } cases[] = {
      {"file:a.db", "a.db", {}},
      {"file:///srv/a.db", "/srv/a.db", {}},
      {"file://localhost/srv/a.db", "/srv/a.db", {}},
      {"file:a.db?mode=memory&cache=shared", "a.db", {{"mode", "memory"}, {"cache", "shared"}}},
      {"file:a%20b.db", "a b.db", {}},
      // A decoded separator separates nothing.
      {"file:a%3Fmode=memory", "a?mode=memory", {}},
      {"file:a.db?x=mode%3Dmemory", "a.db", {{"x", "mode=memory"}}},
      {"file:a.db?k%26=v", "a.db", {{"k&", "v"}}},
      // The fragment ends the URI.
      {"file:a.db#?mode=memory", "a.db", {}},
      {"file:a.db?mode=rw#&mode=memory", "a.db", {{"mode", "rw"}}},
      // %00 drops the rest of the path, key or value it is in.
      {"file:a.db%00.evil?mode=ro", "a.db", {{"mode", "ro"}}},
      {"file:a.db?mode=mem%00ory", "a.db", {{"mode", "mem"}}},
      // An empty key drops its parameter; a key without a value has an empty one.
      {"file:a.db?=memory&mode=ro", "a.db", {{"mode", "ro"}}},
      {"file:a.db?flag&mode=ro", "a.db", {{"flag", ""}, {"mode", "ro"}}},
      {"file:a.db?mode=memory&mode=rw", "a.db", {{"mode", "memory"}, {"mode", "rw"}}},
      {"file:", "", {}},
      {"file:%zz", "%zz", {}},  // not an escape
  };
  for (const Case& c : cases) {
    FileUri decoded;
    ASSERT_TRUE(decodeFileUri(c.uri, decoded)) << c.uri;
    EXPECT_EQ(decoded.path, c.path) << c.uri;
    EXPECT_EQ(decoded.parameters, c.parameters) << c.uri;
  }
}

TEST(FileUri, RefusesAnAuthorityOtherThanLocalhost) {
  for (const char* uri : {"file://host/a.db", "file://localhostx/a.db", "file://LOCALHOST/a.db"}) {
    FileUri decoded;
    EXPECT_FALSE(decodeFileUri(uri, decoded)) << uri;
  }
}

TEST(AttachGate, AllowsNamesThatOpenNoFileAndListedFilesOnly) {
  const std::vector<std::string> allowed = {"/srv/ok.db", "C:\\data\\ok.db"};
  struct Case {
    const char* name;
    bool uri;
    bool allowed;
  } cases[] = {
      {nullptr, false, false},
      {":memory:", false, true},
      {"", false, true},
      {"/srv/ok.db", false, true},
      {"/srv/ok.dbx", false, false},
      {"/srv/OK.db", false, false},
      {"/srv//ok.db", false, false},
      {"/srv/x/../ok.db", false, false},
      {"C:/data/ok.db", false, true},  // an entry's backslash stands for a slash
      {"file::memory:", true, true},
      {"file:x.db?mode=memory", true, true},
      {"file:x.db?mode=memory&mode=rw", true, false},  // the last mode= wins
      {"file:x.db?x=mode=memory", true, false},
      {"file:x.db%00?mode=memory", true, true},
      {"file:x.db?mode=memory&vfs=unix-none", true, false},
      {"file:/srv/x.db", true, false},
      {"FILE::memory:", true, false},  // a URI only in lower case
      {"file::memory:", false, false},  // and only on a connection that takes URIs
      {"file://host/:memory:", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attachPathAllowed(c.name, c.uri, allowed), c.allowed) << (c.name ? c.name : "(null)");
  }
  EXPECT_FALSE(attachPathAllowed("/srv/ok.db", false, {}));
}

TEST(AttachGate, JoinsARelativeNameToTheWorkingDirectory) {
  char directory[4096];
  ASSERT_NE(getcwd(directory, sizeof directory), nullptr);
  const std::string joined = std::string(directory) + (std::string(directory) == "/" ? "" : "/") + "rel.db";
  EXPECT_TRUE(attachPathAllowed("rel.db", false, {joined}));
  EXPECT_FALSE(attachPathAllowed("other.db", false, {joined}));
  // On POSIX a backslash of the name is a character of it, not a separator.
  EXPECT_FALSE(attachPathAllowed("\\srv\\ok.db", false, {"/srv/ok.db"}));
}

}  // namespace
