#!/usr/bin/env bash
# Installs every Debian package the bridge needs to build, run and test.
# Idempotent: packages already present are left alone. Run as root or with sudo.
set -euo pipefail

packages=(
  # Build tools: the compiler, CMake with Ninja.
  g++ cmake ninja-build make pkg-config
  # clang with its runtimes: libFuzzer targets and the sanitizer builds.
  clang libclang-rt-14-dev
  # The tree's layout and its bug-prone and concurrency checks (make lint).
  clang-format clang-tidy
  # JSON for every message, the cache file and the announcement.
  nlohmann-json3-dev
  # libcrypto's HMAC-SHA-256 for the launcher's hand-off codes.
  libssl-dev
  # Steinberg's VST3 interfaces; we use only its VST3_SDK folder.
  juce-modules-source-data
  # Unit tests and benchmarks.
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Real third-party VST3 plug-ins the tests scan and load.
  zam-plugins
  # LV2 plug-ins (KELP_LV2=ON): lilv reads their Turtle data and loads them,
  # suil embeds their X11 editors. lilv brings serd, whose reader checks that
  # a bundle's files read to their end, and lv2-dev, whose headers build our
  # own test plug-ins.
  liblilv-dev libsuil-dev
  # Real LV2 plug-ins the tests scan and load: LV2's own example plug-ins
  # (eg-amp without features, eg-sampler with worker and state), mda's synths
  # for notes at their frames, x42's analysers and editors, and Dragonfly's
  # reverbs (options, worker, bounded blocks and an X11 editor).
  lv2-examples mda-lv2 x42-plugins dragonfly-reverb-lv2
  # SWH's plug-ins: their frequency controls have their bounds in fractions of
  # the sample rate (singlePara is compared with lv2apply), and their comb
  # filter frees in cleanup what only activate made. lilv-utils for lv2apply,
  # the reference that runs an LV2 plug-in one frame at a time. IR and
  # Ardour's FluidSynth register types with the process as their library
  # loads, so a library loaded twice dies; the tests prepare them at another
  # rate than their load's.
  swh-lv2 lilv-utils ir.lv2 ardour-lv2-plugins
  # fomp's ambisonic reverb, whose tail a reset must clear, and Guitarix's
  # detune, which is switched off and on beside its worker thread.
  fomp guitarix-lv2
  # Qt-based LV2 synths, which abort in instantiate without a display unless
  # Qt draws offscreen: the host tests load them with no display.
  drumkv1-lv2 padthv1-lv2 samplv1-lv2 synthv1-lv2
  # Plug-in editor windows (Xlib, KELP_EDITORS=x11).
  libx11-dev
  # The audio device list and the live monitor (KELP_AUDIO=portaudio): PortAudio
  # with its ALSA and JACK host APIs.
  portaudio19-dev
  # A JACK server for the tests of audio devices, started by the tests with its
  # dummy driver (JACK_NO_AUDIO_RESERVATION=1: no D-Bus sound card reservation).
  jackd2
  # libjack for the monitor tests' own JACK client, which plays a tone into the
  # monitor and records what it plays out.
  libjack-jackd2-dev
  # A real X server for the tests of editor windows, started by the tests themselves.
  xvfb
  # Mesa's software renderer: the zam-plugins editors draw with OpenGL, also under Xvfb.
  libgl1-mesa-dri
  # Debian's xdg-open and xdg-mime: the install test opens a kelp-plugin-bridge:
  # link with them, outside any desktop session, to see the installed entry run.
  xdg-utils
  # A WebSocket peer nobody here wrote, for the transport tests.
  python3 python3-websockets
  # The browser package's tests: node runs them, npm (below) installs
  # playwright-core, which drives Debian's Chromium.
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser tests, as web/package-lock.json pins it;
# again only when the lock file changed since the last install. Debian's
# nodejs comes without npm, NodeSource's with it.
web="$(dirname "$0")/../web"
if [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  command -v npm >/dev/null || $SUDO apt-get install -y -qq --no-install-recommends npm
  (cd "$web" && npm ci --no-audit --no-fund)
fi
