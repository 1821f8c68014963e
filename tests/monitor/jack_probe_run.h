#pragma once
// One run of kelp-jack-probe (jack_probe.cpp), the monitor tests' own JACK
// client, on a test's JACK server; for the tests and the benchmarks alike.

#include "../test_process.h"
#include "jack_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace kelp::bridge::testing {

// The probe's JSON line; null with error saying why when it failed.
inline nlohmann::json runJackProbe(const std::string& probePath, const JackServer& jack, std::vector<std::string> args,
                                   std::string& error) {
  args.insert(args.begin(), probePath);
  const Finished run = runToEnd(args,
                                SpawnOptions{Stream::Pipe,
                                             Stream::Pipe,
                                             Stream::Pipe,
                                             false,
                                             {{"JACK_DEFAULT_SERVER", jack.name()}, {"JACK_NO_START_SERVER", "1"}}},
                                std::chrono::seconds(30));
  nlohmann::json out = nlohmann::json::parse(run.out, nullptr, false);
  if (run.status != 0 || !out.is_object()) {
    error = "the probe failed (" + (run.status ? std::to_string(*run.status) : std::string("killed")) +
            "): " + run.err + run.out;
    return nlohmann::json();
  }
  return out;
}

}  // namespace kelp::bridge::testing
