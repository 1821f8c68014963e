#include "host/scan_main.h"

#include "formats/pipe_framing.h"
#include "platform/bounded_file.h"
#include "platform/protocol_stdio.h"

#include <cstdio>
#include <mutex>

namespace kelp::bridge {

namespace {

// Writes one report as one Json pipe message. A broker that has gone away
// (closed pipe) is no error worth more than a log line: the child ends as
// it would have anyway.
void sendReport(const platform::Stdio& io, const Json& report) {
  static std::mutex writeLock;  // keeps each pipe message whole
  const std::vector<uint8_t> bytes = encodePipe(PipeKind::Json, toJsonText(report));
  std::lock_guard<std::mutex> lock(writeLock);
  if (!io.write(bytes.data(), bytes.size())) std::fputs("[bridge host] could not send the scan report\n", stderr);
}

}  // namespace

Json scanReport(ScanMode mode, const std::vector<PluginDescriptor>& plugins, const std::string& error) {
  Json list = Json::array();
  for (const PluginDescriptor& d : plugins) list.push_back(d.toJson());
  const bool ok = mode == ScanMode::Module ? (!plugins.empty() || error.empty()) : error.empty();
  return Json{{"error", error}, {"ok", ok}, {"plugins", std::move(list)}};
}

int runScanChild(const PluginFormat& format, const std::string& path) {
  // Before any plug-in code: from here on a plug-in's prints go to standard
  // error and only the report reaches the broker.
  const platform::Stdio io = platform::claimProtocolStdio();
  // A child that cannot be capped does not read: what it reads could take
  // the machine's memory.
  if (format.scanMemoryBytes != 0 && !platform::limitAddressSpace(format.scanMemoryBytes)) {
    sendReport(io, scanReport(ScanMode::Module, {}, "could not limit the memory of its scan"));
    return 0;
  }
  std::string error;
  std::shared_ptr<void> module;
  const std::vector<PluginDescriptor> plugins = format.scanInChild(path, error, module);
  sendReport(io, scanReport(ScanMode::Module, plugins, error));
  // Only now may the module's exit code run: the report is already out.
  module.reset();
  return 0;
}

int runScanChild(std::string_view format, const std::string& path) {
  const PluginFormat* entry = findPluginFormat(format);
  return entry ? runScanChild(*entry, path) : 64;
}

int runScanAu() {
  const platform::Stdio io = platform::claimProtocolStdio();
  // Audio Units exist only on macOS: elsewhere the system's list is simply
  // empty, which is a successful scan with nothing in it, not a failure.
  sendReport(io, scanReport(ScanMode::AudioUnits, {}, std::string()));
  return 0;
}

}  // namespace kelp::bridge
