#include "launcher/launcher.h"

#include "broker/command_line.h"
#include "formats/format_facts.h"
#include "formats/json_text.h"
#include "launcher/bridge_process.h"
#include "launcher/page_url.h"
#include "launcher/runtime_file.h"
#include "net/hand_off_code.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelp::bridge {

namespace {

// Exit statuses of our own, beside the bridge's (which we pass on).
constexpr int kRefused = 65;       // a page or link we will not open
constexpr int kNoBrowser = 69;     // the page could not be handed to a browser
constexpr int kBridgeFailed = 70;  // the bridge said nothing we understood
// A bridge loads its plug-in cache before it listens; this is far beyond that.
constexpr std::chrono::seconds kAnnouncementWait{60};
// Far beyond any announcement: more is not a bridge talking.
constexpr std::size_t kMaxAnnouncementBytes = std::size_t{64} * 1024;

void logLine(const std::string& text) {
  const std::string line = "[launch] " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Text from outside (a refused URL) as it may go into a log line: quoted,
// with anything but printable ASCII shown as \xNN, and kept short.
std::string logSafe(const std::string& text) {
  constexpr std::size_t kMax = 300;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMax) out += "...";
  return out + "\"";
}

// A waitpid() status as an exit status of ours: a signal as the shells give it.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return kBridgeFailed;
}

std::string describeStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "status " + std::to_string(statusOf(waitStatus));
}

// The path a process runs, links resolved; empty when we cannot tell.
std::string executableOf(pid_t pid) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n))
                                                              : std::string();
}

// Whether the record's process is still a bridge like ours: a dead pid, or
// one the system has given to some other program since, makes it stale.
bool recordLive(const RuntimeRecord& record, const std::string& bridgeExecutable) {
  if (!processAlive(record.pid)) return false;
  char* resolved = ::realpath(bridgeExecutable.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string ours(resolved);
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own buffer
  return executableOf(record.pid) == ours;
}

// Hands the URL with the bridge's port and a fresh hand-off code for origin
// in its fragment to the browser, as one argument; false when no opener
// could be started. The token itself never goes there: an argument is read
// by every user of the machine for as long as the browser runs, and an
// address stays in the browser's history.
bool openPage(const std::string& pageUrl, const std::string& origin, int port, const std::string& token,
              const LaunchEnvironment& environment) {
  // BROWSER is, by old convention, a list of programs separated by colons,
  // tried in turn.
  std::vector<std::string> programs;
  const std::string list = environment.browser != nullptr ? environment.browser : "";
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) programs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (programs.empty()) programs.emplace_back("xdg-open");
  const std::string url = handOffUrl(pageUrl, port, newHandOffCode(token, origin));
  for (const std::string& program : programs) {
    std::string error;
    if (startOpener(program, url, error) < 0) {
      logLine(error);
      continue;
    }
    // The code stays out of the log: logs are read by more eyes than pages.
    logLine("opening " + pageUrl + " with " + program);
    return true;
  }
  return false;
}

// The announcement: the first line of the bridge's output, read within the
// limit. Empty when the output ended (or the limit passed) first, or when a
// request to stop came meanwhile (interrupted is then set).
std::string readAnnouncement(int fd, int signalFd, bool& interrupted) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kAnnouncementWait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    if ((p[1].revents & POLLIN) != 0) {
      // A child's end (an opener's, or the bridge's, whose output then
      // ends too) is reaped later; a stop request ends the wait.
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) {
        interrupted = true;
        return {};
      }
    }
    if (p[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing past the line is taken
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
    if (line.size() > kMaxAnnouncementBytes) return {};
  }
}

// Waits for pid to end, reaping other children (openers) on the way; its
// waitpid() status. A SIGINT, SIGTERM or SIGHUP meanwhile kills it: someone
// who asks again does not want to wait.
int waitForBridge(pid_t pid, int signalFd) {
  for (;;) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == pid) return status;
    }
    if (r < 0 && errno == ECHILD) return 0;
    pollfd p{signalFd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGCHLD) {
      logLine("asked again: killing the bridge");
      ::kill(pid, SIGKILL);
    }
  }
}

// Whether our standard input is one that ends when whoever started us is
// done with us: a pipe or a socket. A terminal is left to its signals (a
// read from a background job would stop us), and /dev/null or a file would
// end at once.
bool watchedInput() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::string launchUsageText() {
  // Every format of the tree, built or not: the bridge this starts may be
  // another build than ours, and its own parse decides what it takes.
  std::string pathOptions;
  std::string optionalFormats;
  for (const FormatFacts* row : allFormatFacts()) {
    const std::string option = "[" + std::string(row->pathOption) + " DIR]...";
    if (!row->optional)
      pathOptions += " " + option;
    else
      optionalFormats += "  Both also take " + option +
                         (row->capabilities.stateFiles ? " and [--state-folder DIR]..." : "") +
                         " where the bridge hosts " + std::string(row->title) + ".\n";
  }
  const std::string form = "  kelp-plugin-bridge-launch [--origin URL]... [--dev]" + pathOptions;
  return "usage:\n" + form + " PAGE-URL\n" + form + " --from-url kelp-plugin-bridge://open?url=PAGE-URL\n" +
         optionalFormats;
}

namespace {

// Whether the bridge takes arg followed by a value that the launcher hands
// on: --origin, any format's path option, --state-folder.
bool bridgeOptionWithValue(const std::string& arg) {
  if (arg == "--origin" || arg == "--state-folder") return true;
  const auto& rows = allFormatFacts();
  return std::any_of(rows.begin(), rows.end(), [&](const FormatFacts* row) { return row->pathOption == arg; });
}

}  // namespace

LaunchRequest parseLaunchCommandLine(int argc, const char* const* argv) {
  LaunchRequest request;
  auto usage = [&](const std::string& why) {
    request.action = LaunchRequest::Action::UsageError;
    request.message = why + "\n" + launchUsageText();
    return request;
  };
  bool haveTarget = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // The bridge's own parse below decides whether this build takes them.
    if (bridgeOptionWithValue(arg)) {
      if (!hasValue) return usage(arg + " needs a value");
      request.bridgeArgs.push_back(arg);
      request.bridgeArgs.emplace_back(argv[++i]);
    } else if (arg == "--dev") {
      request.bridgeArgs.push_back(arg);
    } else if (arg == "--from-url") {
      if (!hasValue) return usage(arg + " needs a value");
      if (haveTarget) return usage("one page at a time");
      request.action = LaunchRequest::Action::OpenFromLink;
      request.target = argv[++i];
      haveTarget = true;
    } else if (arg.compare(0, 2, "--") == 0) {
      return usage("unknown option " + arg);
    } else {
      if (haveTarget) return usage("one page at a time");
      request.target = arg;
      haveTarget = true;
    }
  }
  if (!haveTarget) return usage("no page given");
  // The bridge's own reading of the same options: its defaults, its --dev.
  std::vector<const char*> bridgeArgv{"kelp-plugin-bridge"};
  for (const std::string& a : request.bridgeArgs) bridgeArgv.push_back(a.c_str());
  const CommandLine bridgeLine = parseCommandLine(static_cast<int>(bridgeArgv.size()), bridgeArgv.data(), nullptr);
  if (bridgeLine.action != CommandLine::Action::RunBroker) return usage(bridgeLine.message);
  request.origins = bridgeLine.options.origins;
  return request;
}

int runLauncher(const LaunchRequest& request, const LaunchEnvironment& environment) {
  // Read through a signalfd, so a stop is handled in the loop below, never
  // inside a handler; blocked before any child exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopSignals, s);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    logLine("could not watch for signals");
    return kBridgeFailed;
  }

  std::string pageUrl = request.target;
  if (request.action == LaunchRequest::Action::OpenFromLink) {
    const SchemeLink link = parseSchemeLink(request.target);
    if (!link.ok) {
      logLine("refused the link " + logSafe(request.target) + ": " + link.reason);
      return kRefused;
    }
    pageUrl = link.pageUrl;
  }
  const PageCheck check = checkPageUrl(pageUrl, request.origins);
  if (!check.admitted) {
    logLine("refused to open " + logSafe(pageUrl) + ": " + check.reason);
    return kRefused;
  }

  std::string why;
  std::string dir = openRuntimeDirectory(environment.runtimeDir, why);
  std::optional<RuntimeLock> lock;
  if (!dir.empty()) {
    lock.emplace(dir, RuntimeLock::kDefaultWait, [] { logLine("another launch holds launch.lock; waiting for it"); });
    if (!lock->held()) {
      // dir is the folder as opened (/proc/self/fd/N): the log names it as the user knows it.
      why = lock->timedOut() ? "another process has held " + std::string(environment.runtimeDir) +
                                   "/kelp-plugin-bridge/launch.lock for too long"
                             : "the runtime folder cannot be locked";
      dir.clear();
    }
  }
  bool recordOurs = !dir.empty();
  if (dir.empty()) {
    logLine(why + "; a later launch cannot reuse this bridge");
  } else if (const std::optional<RuntimeRecord> record = readRuntimeRecord(dir)) {
    if (recordLive(*record, environment.bridgeExecutable)) {
      if (std::find(record->origins.begin(), record->origins.end(), check.origin) != record->origins.end()) {
        logLine("the bridge already runs (process " + std::to_string(record->pid) + ")");
        return openPage(pageUrl, check.origin, record->port, record->token, environment) ? 0 : kNoBrowser;
      }
      logLine("the running bridge does not admit " + check.origin + "; starting another, which is not recorded");
      recordOurs = false;
    } else {
      logLine("replacing the record of a bridge that no longer runs (process " + std::to_string(record->pid) + ")");
    }
  }

  std::vector<std::string> argv{environment.bridgeExecutable};
  argv.insert(argv.end(), request.bridgeArgs.begin(), request.bridgeArgs.end());
  std::string error;
  BridgeProcess bridge = startBridge(argv, error);
  if (bridge.pid < 0) {
    logLine(error);
    return kBridgeFailed;
  }
  bool interrupted = false;
  const std::string line = readAnnouncement(bridge.output, signalFd, interrupted);
  Json announcement;
  std::string parseError;
  const bool parsed = !line.empty() && parseJsonText(line, announcement, parseError) && announcement.is_object();
  const bool listening = parsed && announcement.value("event", "") == "listening" && announcement.contains("port") &&
                         announcement["port"].is_number_unsigned() && announcement.contains("token") &&
                         announcement["token"].is_string();
  if (!listening) {
    ::close(bridge.input);
    const int status = waitForBridge(bridge.pid, signalFd);
    if (interrupted) {
      logLine("stopped before the bridge was listening (" + describeStatus(status) + ")");
      return statusOf(status);
    }
    if (parsed && announcement.value("event", "") == "error" && announcement.contains("error") &&
        announcement["error"].is_string()) {
      logLine("the bridge could not start: " + announcement["error"].get<std::string>() + " (" +
              describeStatus(status) + ")");
    } else {
      logLine("the bridge did not start (" + describeStatus(status) + ")");
    }
    const int code = statusOf(status);
    return code != 0 ? code : kBridgeFailed;
  }
  const int port = announcement["port"].get<int>();
  const std::string token = announcement["token"].get<std::string>();

  if (recordOurs && !writeRuntimeRecord(dir, {port, token, bridge.pid, request.origins})) {
    logLine("could not write the runtime file; a later launch cannot reuse this bridge");
    recordOurs = false;
  }
  lock.reset();

  const bool browserFailed = !openPage(pageUrl, check.origin, port, token, environment);
  bool stopping = browserFailed;
  const bool watchInput = watchedInput();
  if (!stopping) {
    logLine(watchInput ? "the bridge runs until this launcher is interrupted or its standard input ends"
                       : "the bridge runs until this launcher is interrupted");
  }

  std::optional<int> endedStatus;
  bool outputOpen = true;
  while (!stopping && !endedStatus) {
    pollfd fds[3] = {
        {signalFd, POLLIN, 0}, {watchInput ? 0 : -1, POLLIN, 0}, {outputOpen ? bridge.output : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          pid_t r;
          while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (r == bridge.pid) endedStatus = status;
          }
        } else {
          logLine(std::string("stopping the bridge (") + ::sigabbrev_np(static_cast<int>(info.ssi_signo)) + ")");
          stopping = true;
        }
      }
    }
    if (fds[1].revents != 0) {
      char buffer[256];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        logLine("standard input closed; stopping the bridge");
        stopping = true;
      }
    }
    if (fds[2].revents != 0) {
      // The bridge says nothing more here; whatever comes is read and dropped
      // so it can never block on a full pipe.
      char buffer[4096];
      const ssize_t n = ::read(bridge.output, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) outputOpen = false;
    }
  }

  ::close(bridge.input);
  const int status = endedStatus ? *endedStatus : waitForBridge(bridge.pid, signalFd);
  ::close(bridge.output);
  if (endedStatus) {
    logLine("the bridge ended by itself (" + describeStatus(status) + ")");
  } else {
    logLine("the bridge stopped (" + describeStatus(status) + ")");
  }
  if (recordOurs) {
    // Without the lock the record stays: a later launch finds its bridge
    // gone and replaces it, which beats removing another launch's record.
    const RuntimeLock removal(dir);
    if (removal.held()) {
      removeRuntimeRecord(dir, bridge.pid);
    } else {
      logLine("could not lock the runtime folder; the record of the stopped bridge is left for a later launch");
    }
  }
  return browserFailed ? kNoBrowser : statusOf(status);
}

}  // namespace kelp::bridge
