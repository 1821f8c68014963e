#include "platform/confinement.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelp::bridge::platform {

namespace {

// The folders inside the scratch home, made in it before any child runs;
// each variable names one (HOME the scratch folder itself).
struct Place {
  const char* variable;
  const char* inside;  // relative to the scratch folder, "" for the folder
};
constexpr Place kPlaces[] = {
    {"HOME", ""},
    {"XDG_CONFIG_HOME", ".config"},
    {"XDG_DATA_HOME", ".local/share"},
    {"XDG_STATE_HOME", ".local/state"},
    {"XDG_CACHE_HOME", ".cache"},
    {"TMPDIR", "tmp"},
};
// Made in this order, parents first.
constexpr const char* kFolders[] = {".config", ".local", ".local/share", ".local/state", ".cache", "tmp"};

// What the helper process tells us: the step that failed (0 for none) and
// its errno.
struct HelperReport {
  int step = 0;
  int error = 0;
};
enum Step : int { kNone = 0, kUnshare, kUidMap, kGidMap, kPrivate, kMount, kMkdir, kGone };

const char* stepText(int step) {
  switch (step) {
    case kUnshare:
      return "namespaces are not allowed here";
    case kUidMap:
    case kGidMap:
      return "the user namespace refused our ids";
    case kPrivate:
    case kMount:
      return "the scratch folder could not be mounted";
    case kMkdir:
      return "the scratch folders could not be made";
    default:
      return "the namespace helper did not report";
  }
}

[[maybe_unused]] const char* errorText(const char* gnuText, const char*) { return gnuText; }
[[maybe_unused]] const char* errorText(int posixResult, const char* buffer) {
  return posixResult == 0 ? buffer : "unknown error";
}

std::string describe(const HelperReport& r) {
  std::string text = stepText(r.step);
  if (r.error != 0) {
    char buffer[256];
    text += std::string(" (") + errorText(::strerror_r(r.error, buffer, sizeof buffer), buffer) + ")";
  }
  return text;
}

// Async-signal-safe: used in the forked helper.
bool writeText(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  return ok;
}

// Runs in the forked helper, which must call nothing but system calls: the
// bridge has other threads, whose locks a forked copy may find held.
[[noreturn]] void runHelper(int reportFd, int holdFd, int flags, const char* uidMap, const char* gidMap,
                            const char* folder, const char* mountData, const std::vector<std::string>& folders) {
  HelperReport r;
  const auto fail = [&](int step) {
    r.step = step;
    r.error = errno;
    (void)::write(reportFd, &r, sizeof r);
    ::_exit(1);
  };
  if (::unshare(flags) != 0) fail(kUnshare);
  // Without "deny" an unprivileged process may not write its gid_map; kernels
  // before 3.19 have no such file and need none.
  if (!writeText("/proc/self/setgroups", "deny") && errno != ENOENT) fail(kGidMap);
  if (!writeText("/proc/self/uid_map", uidMap)) fail(kUidMap);
  if (!writeText("/proc/self/gid_map", gidMap)) fail(kGidMap);
  // Our mounts must not reach the user's namespace, nor theirs ours.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kPrivate);
  if (::mount("kelp-scratch", folder, "tmpfs", MS_NOSUID | MS_NODEV, mountData) != 0) fail(kMount);
  for (const std::string& f : folders)
    if (::mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) fail(kMkdir);
  (void)::write(reportFd, &r, sizeof r);
  // The bridge opens our namespaces while we wait; then it closes its end.
  char byte = 0;
  while (::read(holdFd, &byte, 1) != 0 && errno == EINTR) {}
  ::_exit(0);
}

// Makes the namespaces in a helper process and opens them into c. Returns
// the failure, step kNone on success.
HelperReport makeNamespaces(const ConfinementRequest& request, const std::vector<std::string>& folders,
                            Confinement& c) {
  HelperReport r;
  const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  const std::string mountData = "size=" + std::to_string(request.capBytes) + ",mode=0700";
  const int flags = CLONE_NEWUSER | CLONE_NEWNS | (request.isolateNetwork ? CLONE_NEWNET : 0);
  int report[2] = {-1, -1};
  int hold[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
    for (int fd : {report[0], report[1], hold[0], hold[1]})
      if (fd >= 0) ::close(fd);
    r.step = kGone;
    r.error = errno;
    return r;
  }
  // A user namespace cannot be entered by a process with threads, and the
  // bridge has them: a forked copy of us has one.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    runHelper(report[1], hold[0], flags, uidMap.c_str(), gidMap.c_str(), request.folder.c_str(), mountData.c_str(),
              folders);
  }
  ::close(report[1]);
  ::close(hold[0]);
  if (pid < 0) {
    r.step = kGone;
    r.error = errno;
  } else {
    ssize_t n = 0;
    do {
      n = ::read(report[0], &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof r)) r = HelperReport{kGone, 0};
    if (r.step == kNone) {
      const std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
      c.userNamespace = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
      c.mountNamespace = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
      if (request.isolateNetwork) c.networkNamespace = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
      if (c.userNamespace < 0 || c.mountNamespace < 0 || (request.isolateNetwork && c.networkNamespace < 0))
        r = HelperReport{kGone, errno};
    }
  }
  ::close(hold[1]);  // the helper ends now
  ::close(report[0]);
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }
  return r;
}

void closeNamespaces(Confinement& c) {
  for (int* fd : {&c.userNamespace, &c.mountNamespace, &c.networkNamespace}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

Confinement::~Confinement() { closeNamespaces(*this); }

std::shared_ptr<const Confinement> confineChildren(const ConfinementRequest& request, std::string& note) {
  if (request.folder.empty() || request.folder.front() != '/' || ::mkdir(request.folder.c_str(), 0700) != 0) {
    char buffer[256];
    note = "no scratch folder for plug-ins at " + request.folder + " (" +
           errorText(::strerror_r(errno, buffer, sizeof buffer), buffer) + ")";
    return nullptr;
  }
  auto c = std::make_shared<Confinement>();
  for (const Place& p : kPlaces)
    c->environment.emplace_back(p.variable, *p.inside ? request.folder + "/" + p.inside : request.folder);
  c->environment.insert(c->environment.end(), request.environment.begin(), request.environment.end());
  std::vector<std::string> folders;
  for (const char* f : kFolders) folders.push_back(request.folder + "/" + f);

  HelperReport r = makeNamespaces(request, folders, *c);
  bool network = !request.isolateNetwork;
  if (r.step == kUnshare && request.isolateNetwork) {
    // A system may allow user and mount namespaces but no network ones
    // (user.max_net_namespaces 0): the cap on the home still holds then.
    ConfinementRequest withNetwork = request;
    withNetwork.isolateNetwork = false;
    closeNamespaces(*c);
    const HelperReport second = makeNamespaces(withNetwork, folders, *c);
    if (second.step == kNone) {
      r = second;
      network = true;
    }
  }
  if (r.step == kNone) {
    note = "plug-ins run in namespaces of their own: home " + request.folder + " (tmpfs of " +
           mebibytes(request.capBytes) + ")" +
           (network ? ", network kept" + std::string(request.isolateNetwork ? " (no network namespace allowed)" : "")
                    : ", no network");
    return c;
  }
  closeNamespaces(*c);
  // The plain folder: the same paths, on disk, every file capped on its own.
  for (const std::string& f : folders) ::mkdir(f.c_str(), 0700);
  c->maxFileBytes = request.capBytes;
  note = "plug-ins run without namespaces, " + describe(r) + ": home " + request.folder +
         " on disk, each file at most " + mebibytes(request.capBytes) + ", network kept";
  return c;
}

bool confinedByNamespaces(const Confinement& confinement) { return confinement.mountNamespace >= 0; }

void removeScratchFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace kelp::bridge::platform
