/*
 * Checks how child processes are confined: confineChildren() turns a request into a Confinement,
 * and spawn() applies it to each child it starts. Most tests run a short shell script in a
 * confined child and compare its output and exit code with what the test process sees from
 * outside. The tests that need namespaces skip themselves where the system refuses them. The
 * others fill in a Confinement by hand, expect a refusal, or work on the scratch folder directly.
 */
#include "platform/confinement.h"

#include "platform/child_process.h"
#include "user_namespaces.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

namespace fs = std::filesystem;
using testing::namespacesAllowed;

// 8 MiB, 8388608 bytes. It divides evenly by eight, which the five-eighths sum in the cap test
// relies on.
constexpr std::uint64_t kCap = std::uint64_t{8} << 20;

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the signal ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
    // killing the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "kelp-confinement-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so dir_ may be set only after it succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only a name at this point: confineChildren() has to make the folder itself, and a test that
    // wants it beforehand creates it.
    folder_ = dir_ + "/scratch";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A failure here is recorded but does not end the test, so callers must still check for null
  // before using the result.
  std::shared_ptr<const Confinement> confine(bool network = true) {
    ConfinementRequest request;
    request.folder = folder_;
    request.capBytes = kCap;
    request.isolateNetwork = network;
    request.environment = {{"KELP_TEST_EXTRA", "kept"}};
    std::string note;
    auto c = confineChildren(request, note);
    EXPECT_NE(c, nullptr) << note;
    // A note is expected on success too, not only as the reason for a failure.
    EXPECT_FALSE(note.empty());
    return c;
  }

  // Everything a confined shell prints, and its exit code.
  static std::pair<std::string, int> run(const Confinement& c, const std::string& script,
                                         const std::string& shell = "/bin/sh") {
    std::string error;
    auto child = spawn({shell, "-c", script}, error, &c);
    // A shell exits with 0 to 255, so -1 cannot be mistaken for a script's own result.
    if (!child) return {"spawn failed: " + error, -1};
    std::string out;
    char buf[4096];
    while (std::uint64_t n = child->read(buf, sizeof buf)) out.append(buf, n);
    // Waiting comes after reading to the end: a child blocked on output nobody reads would never
    // exit.
    return {out, child->wait()};
  }

  std::string dir_;
  std::string folder_;
};

TEST_F(ConfinementTest, ChildrenShareAHomeThatNothingOutsideThemSees) {
  if (!namespacesAllowed()) GTEST_SKIP() << "this system allows no unprivileged namespaces";
  auto c = confine();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(confinedByNamespaces(*c));
  // perms::all is 0777, so the set-id and sticky bits are left out of the comparison. The rest
  // must be exactly 0700.
  EXPECT_EQ((fs::status(folder_).permissions() & fs::perms::all), fs::perms::owner_all);

  struct Case {
    const char* variable;
    std::string expected;
  };
  const Case cases[] = {
      {"HOME", folder_},
      {"XDG_CONFIG_HOME", folder_ + "/.config"},
      {"XDG_DATA_HOME", folder_ + "/.local/share"},
      {"XDG_STATE_HOME", folder_ + "/.local/state"},
      {"XDG_CACHE_HOME", folder_ + "/.cache"},
      {"TMPDIR", folder_ + "/tmp"},
      {"KELP_TEST_EXTRA", "kept"},
  };
  for (const Case& k : cases) {
    // Each folder exists in the children's view and takes files.
    const auto [out, code] =
        run(*c, std::string("printf %s \"$") + k.variable + "\"; [ -d \"$" + k.variable + "\" ] || exit 3");
    EXPECT_EQ(out, k.expected) << k.variable;
    // The extra variable holds the plain word "kept", which names no directory, so its script
    // takes the exit 3 branch.
    EXPECT_EQ(code, k.variable == std::string("KELP_TEST_EXTRA") ? 3 : 0) << k.variable;
  }

  EXPECT_EQ(run(*c, "echo left > \"$XDG_CONFIG_HOME/note\" && echo hi > \"$HOME/f\" && pwd").first,
            fs::current_path().string() + "\n");
  // A later child finds what an earlier one left, in the same folder.
  EXPECT_EQ(run(*c, "cat \"$HOME/f\" \"$HOME/.config/note\"").first, "hi\nleft\n");
  // On disk, outside the children's namespaces, the folder stays empty.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(ConfinementTest, WritesBeyondTheCapFailWithNoSpaceLeft) {
  if (!namespacesAllowed()) GTEST_SKIP() << "this system allows no unprivileged namespaces";
  auto c = confine();
  ASSERT_NE(c, nullptr);
  // The cap is for all the children together: two files of five eighths of
  // the cap each cannot both be written in full.
  const std::string half = std::to_string(kCap / 8 * 5);
  const auto [first, firstCode] = run(*c, "head -c " + half + " /dev/zero > \"$HOME/a\"");
  EXPECT_EQ(firstCode, 0) << first;
  const auto [out, code] =
      run(*c, "head -c " + half + " /dev/zero > \"$HOME/b\" 2>/dev/null; echo $?; cat \"$HOME/a\" \"$HOME/b\" | wc -c");
  const auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  EXPECT_NE(out.substr(0, newline), "0");
  const std::uint64_t total = std::stoull(out.substr(newline + 1));
  EXPECT_LE(total, kCap);
  // More than the first file alone, so the second was cut short at the cap rather than refused
  // outright.
  EXPECT_GT(total, kCap / 8 * 5);
  EXPECT_EQ(code, 0);
  // Room comes back once a child removes what it wrote.
  EXPECT_EQ(run(*c, "rm \"$HOME/a\" \"$HOME/b\" && head -c " + half + " /dev/zero > \"$HOME/c\"").second, 0);
}

TEST_F(ConfinementTest, ChildrenCannotReachOurLoopback) {
  if (!namespacesAllowed()) GTEST_SKIP() << "this system allows no unprivileged namespaces";
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash for /dev/tcp";
  // Non-blocking, so that accept4() on an empty queue returns at once instead of hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at 0 for the kernel to choose; this reads back the one it picked, for the
  // script to use.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(address.sin_port));

  // Asked to keep the network (an X display over TCP), a child reaches us:
  // the check itself works.
  {
    auto kept = confine(false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(run(*kept, script, "/bin/bash").second, 0);
    // The connection waits in the listen queue even after the child has exited. Taking it out also
    // leaves the queue empty for the isolated check below.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) ::close(accepted);
    // remove() deletes only an empty directory, so this also shows that nothing was left on disk.
    // The path must be free again because the next confine() makes the same folder.
    ASSERT_TRUE(fs::remove(folder_));
  }
  auto c = confine();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(run(*c, script + " 2>/dev/null", "/bin/bash").second, 0);
  // A connection completes before connect() returns, so none means none.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

TEST_F(ConfinementTest, AFileCapWithoutNamespacesFailsTheWriteAndSparesTheChild) {
  // What the fallback hands spawn(): no namespaces, a cap on each file.
  Confinement c;
  c.maxFileBytes = std::uint64_t{1} << 20;
  std::string error;
  // The argument after the script becomes $0 and the path $1, so the path needs no quoting inside
  // the script.
  auto child = spawn(
      {"/bin/sh", "-c", "head -c 2097152 /dev/zero > \"$1\" 2>/dev/null; echo $?; wc -c < \"$1\"", "sh", dir_ + "/big"},
      error, &c);
  ASSERT_NE(child, nullptr) << error;
  std::string text;
  char buf[256];
  while (std::uint64_t n = child->read(buf, sizeof buf)) text.append(buf, n);
  EXPECT_EQ(child->wait(), 0);  // not killed by SIGXFSZ
  // head reports 1 because its write failed, and the file stops at exactly 1048576 of the 2097152
  // bytes asked for.
  EXPECT_EQ(text, "1\n1048576\n");
  EXPECT_EQ(fs::file_size(dir_ + "/big"), std::uint64_t{1} << 20);
}

TEST_F(ConfinementTest, AChildThatCannotJoinItsNamespacesIsNotStarted) {
  Confinement c;
  c.userNamespace = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // no namespace at all
  ASSERT_GE(c.userNamespace, 0);
  std::string error;
  EXPECT_EQ(spawn({"/bin/true"}, error, &c), nullptr);
  // rfind() from position 0 tests for a prefix, leaving the system's reason after it open.
  EXPECT_EQ(error.rfind("could not start the plugin host: ", 0), 0u) << error;
}

TEST_F(ConfinementTest, AFolderThatCannotBeMadeGivesNoConfinement) {
  // In turn: a parent that does not exist, a folder that already exists, and a path that is not
  // absolute.
  for (const std::string& folder : {dir_ + "/missing/scratch", dir_, std::string("relative")}) {
    ConfinementRequest request;
    request.folder = folder;
    request.capBytes = kCap;
    std::string note;
    EXPECT_EQ(confineChildren(request, note), nullptr) << folder;
    EXPECT_NE(note.find("no scratch folder"), std::string::npos) << note;
  }
}

TEST_F(ConfinementTest, RemovingTheFolderTakesWhatIsInItButNoLinkedFile) {
  const std::string outside = dir_ + "/outside";
  { std::ofstream(outside) << "keep"; }
  fs::create_directories(folder_ + "/.config");
  { std::ofstream(folder_ + "/.config/x") << "x"; }
  fs::create_symlink(outside, folder_ + "/link");
  removeScratchFolder(folder_);
  EXPECT_FALSE(fs::exists(folder_));
  // The link itself went with the folder, but its target was not followed.
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace kelp::bridge::platform
