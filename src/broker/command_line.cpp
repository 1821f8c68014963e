#include "broker/command_line.h"

#include "formats/protocol.h"
#include "kelp_build_config.h"

#include <climits>
#include <cstdio>
#include <cstring>

#ifndef KELP_SITE_HOST
#define KELP_SITE_HOST "kelp-plugin-bridge.example"
#endif

namespace kelp::bridge {

std::vector<std::string> defaultOrigins() {
  return {std::string("https://") + KELP_SITE_HOST, std::string("https://www.") + KELP_SITE_HOST};
}

std::string usageText() {
  // A line of its own, so that the usage of a build without LV2 is unchanged.
  static constexpr const char* kLv2UsageLine =
      "  The first form also takes [--lv2-path DIR]... (LV2 bundles) and\n"
      "  [--state-folder DIR]... (folders whose files saved LV2 settings may name).\n";
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "KELP Plugin Bridge %s (protocol %d)\n"
                "  kelp-plugin-bridge [--port N] [--origin URL]... [--vst3-path DIR]... "
                "[--scan-paths-only] [--dev]\n"
                "  kelp-plugin-bridge --version\n"
                "%s",
                kBridgeVersion, kBridgeProtocol, build::kLv2 ? kLv2UsageLine : "");
  return buf;
}

std::string versionLine() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"version\":\"%s\",\"protocol\":%d}\n", kBridgeVersion, kBridgeProtocol);
  return buf;
}

std::int32_t parsePortLikeAtoi(const std::string& text) {
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) {  // any further digit only moves it further out of range
      value = static_cast<std::int64_t>(INT32_MAX) + 1;
    }
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

CommandLine parseCommandLine(int argc, const char* const* argv, const char* tokenEnv) {
  CommandLine result;
  BrokerOptions& o = result.options;
  o.origins = defaultOrigins();
  if (tokenEnv != nullptr) o.token = tokenEnv;

  auto needsValue = [&](const char* option) {
    result.action = CommandLine::Action::UsageError;
    result.message = std::string(option) + " needs a value\n";
    return result;
  };

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--host") {
      result.action = CommandLine::Action::RunHost;
      // The broker hands its host children its state folders, the only
      // options a host takes; anything else after --host is ignored.
      for (int j = i + 1; j + 1 < argc; ++j)
        if (std::strcmp(argv[j], "--state-folder") == 0) o.stateFolders.emplace_back(argv[++j]);
      return result;
    } else if (arg == "--scan-vst3") {
      if (!hasValue) return needsValue(argv[i]);
      result.action = CommandLine::Action::ScanVst3;
      result.scanPath = argv[i + 1];
      return result;
    } else if (arg == "--scan-lv2" && build::kLv2) {
      if (!hasValue) return needsValue(argv[i]);
      result.action = CommandLine::Action::ScanLv2;
      result.scanPath = argv[i + 1];
      return result;
    } else if (arg == "--scan-au") {
      result.action = CommandLine::Action::ScanAu;
      return result;
    } else if (arg == "--version") {
      result.action = CommandLine::Action::Version;
      return result;
    } else if (arg == "--port") {
      if (!hasValue) return needsValue(argv[i]);
      o.port = parsePortLikeAtoi(argv[++i]);
    } else if (arg == "--origin") {
      if (!hasValue) return needsValue(argv[i]);
      o.origins.emplace_back(argv[++i]);
    } else if (arg == "--vst3-path") {
      if (!hasValue) return needsValue(argv[i]);
      o.vst3Paths.emplace_back(argv[++i]);
    } else if (arg == "--lv2-path" && build::kLv2) {
      if (!hasValue) return needsValue(argv[i]);
      o.lv2Paths.emplace_back(argv[++i]);
    } else if (arg == "--state-folder" && build::kLv2) {
      if (!hasValue) return needsValue(argv[i]);
      o.stateFolders.emplace_back(argv[++i]);
    } else if (arg == "--scan-paths-only") {
      o.scanSystemPlugins = false;
    } else if (arg == "--dev") {
      o.origins.emplace_back("http://localhost:5173");
      o.origins.emplace_back("http://127.0.0.1:5173");
    } else {
      result.action = CommandLine::Action::UsageError;
      result.message = usageText();
      return result;
    }
  }
  if (static_cast<std::uint32_t>(o.port) >= 65536u) {
    result.action = CommandLine::Action::UsageError;
    result.message = usageText();
  }
  return result;
}

}  // namespace kelp::bridge
