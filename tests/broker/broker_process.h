#pragma once

// Test helper: runs the real bridge executable as a launcher would (pipes on
// its standard streams, chosen environment) and reads what it prints; and
// the temporary folders tests give it.

#include "../test_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-broker-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A folder holding links to some of our test bundles (by bundle name), so a
// scan covers just those.
inline std::string linkTestBundles(const TempDir& dir, const std::vector<std::string>& names) {
  const std::string folder = dir / "bundles";
  std::filesystem::create_directories(folder);
  for (const auto& name : names)
    std::filesystem::create_directory_symlink(std::string(KELP_TEST_VST3_DIR) + "/" + name + ".vst3",
                                              folder + "/" + name + ".vst3");
  return folder;
}

class BrokerProcess {
 public:
  // How the bridge's standard input is handed over: launchers differ.
  enum class Stdin { Blocking, NonBlocking };

  // env: variables to set (a value) or unset (nullopt) on top of ours.
  // wrapper: a program and its arguments that start the bridge (given as
  // their last arguments) in a setting of their own; empty to start it directly.
  BrokerProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                Stdin stdinMode = Stdin::Blocking, const std::vector<std::string>& wrapper = {})
      : process_(argv(args, wrapper),
                 SpawnOptions{Stream::Pipe, Stream::Pipe, Stream::Pipe, stdinMode == Stdin::NonBlocking, env}) {}

  ~BrokerProcess() {
    process_.stop();
    if (drain_.joinable()) drain_.join();  // the stream has ended with the process
  }

  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }

  // The first line on standard output (without its newline), or empty.
  std::string firstLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    readUntil(
        process_.out(), out_, [](const std::string& b) { return b.find('\n') != std::string::npos; }, limit);
    const auto nl = out_.find('\n');
    return nl == std::string::npos ? std::string() : out_.substr(0, nl);
  }

  // Everything on standard output or standard error until the stream ends.
  std::string allStdout(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil(
        process_.out(), out_, [](const std::string&) { return false; }, limit);
  }
  std::string allStderr(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil(
        process_.err(), err_, [](const std::string&) { return false; }, limit);
  }
  // Standard error up to the end of the first line that contains text.
  std::string stderrUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil(
        process_.err(), err_,
        [&](const std::string& b) {
          const auto at = b.find(text);
          return at != std::string::npos && b.find('\n', at) != std::string::npos;
        },
        limit);
  }

  // Keeps reading standard error on a thread of its own, so that a chatty
  // broker (sanitizer reports, plug-ins printing) never blocks on a full pipe.
  void drainStderr() {
    if (drain_.joinable() || process_.err() < 0) return;
    drain_ = std::thread([fd = process_.err()] {
      char chunk[4096];
      while (::read(fd, chunk, sizeof chunk) > 0) {}
    });
  }

  void closeStdin() { process_.closeStdin(); }

  // The exit status (or -signal), waiting at most limit; nullopt if still running.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return process_.wait(limit); }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& args, const std::vector<std::string>& wrapper) {
    std::vector<std::string> all = wrapper;
    all.emplace_back(KELP_BRIDGE_EXE);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  TestProcess process_;
  std::string out_, err_;
  std::thread drain_;  // reads process_.err(), which stays open until process_ is destroyed
};

}  // namespace kelp::bridge::testing
