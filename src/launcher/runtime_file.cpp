/*
 * Keeps what launches share about a running bridge in one private folder: a lock file and a JSON
 * record of the bridge's port, token, pid and origins. The functions share no memory, only that
 * folder, whose path openRuntimeDirectory returns and the record and lock code take as dir.
 * Reading a record, judging its pid with processAlive and writing a new one form a single decision
 * only while a RuntimeLock is held.
 */
#include "launcher/runtime_file.h"

#include "formats/json_text.h"
#include "platform/cache_directory.h"
#include "platform/fd_io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

namespace kelp::bridge {

namespace {

constexpr const char* kLockName = "launch.lock";
constexpr const char* kTemporaryName = "bridge.json.tmp";
// Far beyond any record: a larger file is not one we wrote.
constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;

std::string inDir(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

std::string openRuntimeDirectory(const char* xdgRuntimeDir, std::string& why) {
  if (xdgRuntimeDir == nullptr || xdgRuntimeDir[0] != '/') {
    why = "XDG_RUNTIME_DIR is not set to an absolute folder";
    return {};
  }
  const std::string path = std::string(xdgRuntimeDir) + "/kelp-plugin-bridge";
  ::mkdir(path.c_str(), 0700);  // "exists" is fine: the folder is judged next
  const std::string opened = platform::openCacheDirectory(path);
  if (opened.empty()) {
    why = path + " is not a folder of ours that only we can write";
    return {};
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 0750 and 02700 are both reset
  // to 0700.
  struct stat st {};
  // Ours and closed to writers already; others need not even list it.
  if (::stat(opened.c_str(), &st) != 0 || ((st.st_mode & 07777) != 0700 && ::chmod(opened.c_str(), 0700) != 0)) {
    why = path + " cannot be made private (mode 0700)";
    return {};
  }
  return opened;
}

RuntimeLock::RuntimeLock(const std::string& dir, std::chrono::milliseconds wait, const std::function<void()>& onBusy) {
  // An flock belongs to the open file description, which a child process would inherit; O_CLOEXEC
  // keeps a started program from holding the lock after release().
  fd_ = ::open(inDir(dir, kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Here held() and timedOut() are both false, which tells this failure from a lock that stayed
  // taken.
  if (fd_ < 0) return;
  // flock() has no time-out of its own, and the lock's holder tells nobody
  // when it lets go: try again every little while until the deadline.
  constexpr std::chrono::milliseconds kRetry{25};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // With a wait of zero the first refusal ends the loop, before onBusy is called.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      timedOut_ = errno == EWOULDBLOCK;
      release();
      return;
    }
    if (!told && onBusy) onBusy();
    told = true;
    const timespec pause{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kRetry).count()};
    ::nanosleep(&pause, nullptr);
  }
}

RuntimeLock::~RuntimeLock() { release(); }

void RuntimeLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the one descriptor drops the lock
  // Lets the destructor follow an explicit release() harmlessly: a second close could hit an
  // unrelated descriptor that has since got the same number.
  fd_ = -1;
}

std::optional<RuntimeRecord> readRuntimeRecord(const std::string& dir) {
  // Without O_NONBLOCK, opening a FIFO under this name would hang until a writer came.
  const int fd = ::open(inDir(dir, kRuntimeFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The checks use the open descriptor, not the path, so the file judged is the file read. A
  // failed check leaves text empty, which is refused below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes) {
    char buffer[4096];
    for (;;) {
      const std::uint64_t n = platform::readSome(fd, buffer, sizeof buffer);
      // The limit is tested again because the file may grow after fstat.
      if (n == 0 || text.size() + n > kMaxRecordBytes) break;
      text.append(buffer, n);
    }
  }
  ::close(fd);
  Json json;
  std::string error;
  if (text.empty() || !parseJsonText(text, json, error) || !json.is_object()) return std::nullopt;
  const auto port = json.find("port");
  const auto token = json.find("token");
  const auto pid = json.find("pid");
  const auto origins = json.find("origins");
  if (port == json.end() || !port->is_number_unsigned() || token == json.end() || !token->is_string() ||
      pid == json.end() || !pid->is_number_unsigned() || origins == json.end() || !origins->is_array()) {
    return std::nullopt;
  }
  RuntimeRecord record;
  const auto portValue = port->get<std::uint64_t>();
  const auto pidValue = pid->get<std::uint64_t>();
  // Ranges are checked in 64 bits, before narrowing: a pid of 4294967298 would otherwise become 2.
  if (portValue == 0 || portValue > 65535 || pidValue <= 1 || pidValue > INT32_MAX) return std::nullopt;
  record.port = static_cast<int>(portValue);
  record.pid = static_cast<int>(pidValue);
  record.token = token->get<std::string>();
  for (const Json& origin : *origins) {
    if (!origin.is_string()) return std::nullopt;
    record.origins.push_back(origin.get<std::string>());
  }
  if (record.token.empty()) return std::nullopt;
  return record;
}

bool writeRuntimeRecord(const std::string& dir, const RuntimeRecord& record) {
  const std::string text =
      toJsonText({{"port", record.port}, {"token", record.token}, {"pid", record.pid}, {"origins", record.origins}}) +
      "\n";
  // The name is the same for every writer, so two writing at once would disturb each other's file.
  const std::string temporary = inDir(dir, kTemporaryName);
  ::unlink(temporary.c_str());  // one left by a launcher that died half-way
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open is narrowed by the umask, never widened; set it
  // outright so a reader's check and our promise agree.
  const bool written = ::fchmod(fd, 0600) == 0 && platform::writeAll(fd, text.data(), text.size());
  // close() stands first so that it runs on every path, and its error counts as a failed write.
  // The rename comes last, so a failure leaves the old record in place.
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), inDir(dir, kRuntimeFileName).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A record that readRuntimeRecord refuses is removed as well; only a valid one with another pid
// stays. Without the lock, a new record could be renamed in between the read and the unlink, and
// be lost.
void removeRuntimeRecord(const std::string& dir, int pid) {
  const std::optional<RuntimeRecord> record = readRuntimeRecord(dir);
  if (record && record->pid != pid) return;
  ::unlink(inDir(dir, kRuntimeFileName).c_str());
}

bool processAlive(int pid) {
  // To kill(), 0 and negative numbers mean process groups or every process, not one process.
  if (pid <= 1) return false;
  // A zombie still answers kill(); it no longer runs a bridge.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[512];
    const std::uint64_t n = platform::readSome(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    const std::string text(buffer, n);
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses. In "42 (a) b) S 1" the last ")" is the right one, and the letter is
    // two characters on.
    const std::size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == 'Z' || text[end + 2] == 'X')) {
      return false;
    }
  }
  return ::kill(pid, 0) == 0;
}

}  // namespace kelp::bridge
