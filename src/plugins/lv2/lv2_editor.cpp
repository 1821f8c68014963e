#include "plugins/lv2/lv2_editor.h"

#include "platform/main_loop.h"
#include "plugins/lv2/lv2_external_ui.h"
#include "plugins/lv2/lv2_world.h"

#include <suil/suil.h>

#include <dlfcn.h>

#include <lv2/atom/atom.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {

namespace {

const char* const kNoWindow = "This plugin has no window.";
const char* const kCouldNotOpen = "Could not open a window for this plugin.";
const char* const kDidNotOpen = "This plugin's window could not be opened.";

// How often the UI gets its idle call and hears of changed ports.
constexpr std::chrono::milliseconds kIdlePeriod{30};

// The plug-in's UIs; the collection owns them.
struct Lv2UisFree {
  void operator()(LilvUIs* uis) const { lilv_uis_free(uis); }
};
using Lv2Uis = std::unique_ptr<LilvUIs, Lv2UisFree>;

// The UI an editor shows: the plug-in's first that suil can embed in an X11
// window, else its first external one; ui is null when there is neither.
// Valid while `all` is.
struct ChosenUi {
  Lv2Uis all;
  const LilvUI* ui = nullptr;
  const LilvNode* type = nullptr;  // the UI's own type, for suil
  bool external = false;
};

ChosenUi chooseUi(LilvWorld* world, const LilvPlugin* plugin) {
  ChosenUi found;
  if (!world || !plugin) return found;
  found.all.reset(lilv_plugin_get_uis(plugin));
  if (!found.all) return found;
  Lv2Node container(lilv_new_uri(world, LV2_UI__X11UI));
  LILV_FOREACH(uis, it, found.all.get()) {
    const LilvUI* ui = lilv_uis_get(found.all.get(), it);
    const LilvNode* type = nullptr;
    if (lilv_ui_is_supported(ui, suil_ui_supported, container.get(), &type) && lilv_ui_get_binary_uri(ui)) {
      found.ui = ui;
      found.type = type;
      return found;
    }
  }
  Lv2Node widget(lilv_new_uri(world, kExternalUiWidget));
  Lv2Node widgetOld(lilv_new_uri(world, kExternalUiWidgetOld));
  LILV_FOREACH(uis, it, found.all.get()) {
    const LilvUI* ui = lilv_uis_get(found.all.get(), it);
    if ((lilv_ui_is_a(ui, widget.get()) || lilv_ui_is_a(ui, widgetOld.get())) && lilv_ui_get_binary_uri(ui)) {
      found.ui = ui;
      found.external = true;
      return found;
    }
  }
  return found;
}

// Keeps a UI's library loaded for the rest of the process, whoever unloads
// it later (suil does when its instance ends). Many UIs link GLib-based
// libraries (pango, through cairo toolkits) that register types naming
// strings inside themselves; once unloaded, the next UI that registers the
// same types reads freed memory.
void pinLibrary(const std::string& path) {
  if (void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) dlclose(handle);
}

}  // namespace

struct Lv2Editor::Session {
  struct Port {
    bool control = false;
    bool atom = false;
    bool input = false;
    float heard = NAN;  // the value the UI last heard of (NaN: nothing yet)
  };

  Lv2EditorHost host;
  std::function<void()> onClosed;  // empty once called
  std::vector<Port> ports;
  // An embedded UI lives in window through suil; an external one has
  // windows of its own, and there is no window of ours.
  std::unique_ptr<platform::EditorWindow> window;
  SuilHost* suilHost = nullptr;
  SuilInstance* ui = nullptr;
  std::unique_ptr<Lv2ExternalUi> external;
  // When the external UI was last shown: shown again only after the raise
  // interval of our own windows, as it raises its windows too.
  std::chrono::steady_clock::time_point externalShownAt;
  const LV2UI_Idle_Interface* idle = nullptr;
  platform::LoopHandle timer = 0;
  bool uiAskedToClose = false;
  // Expires with the session: for what is posted to run outside the timer
  // that saw it (a close the UI asked for).
  std::shared_ptr<char> alive = std::make_shared<char>();
  // The size the UI asked for through ui:resize (0 until it does).
  int askedWidth = 0;
  int askedHeight = 0;

  // What the UI is given; pointed at by features, so kept here.
  LV2UI_Resize resize{};
  LV2UI_Port_Map portMap{};  // suil adds its own for embedded UIs
  LV2_Extension_Data_Feature dataAccess{};
  LV2_URID eventTransfer = 0;  // atom:eventTransfer, mapped at open (0 without a map)
  float sampleRate = 0;
  float scaleFactor = 1.0f;
  float updateRate = 1000.0f / static_cast<float>(kIdlePeriod.count());
  std::vector<LV2_Options_Option> options;
  std::vector<LV2_Feature> featureStore;
  std::vector<const LV2_Feature*> features;

  ~Session() {
    platform::removeTimer(timer);
    // The UI goes first: it may still use its parent window while it ends.
    external.reset();
    if (ui) suil_instance_free(ui);
    if (suilHost) suil_host_free(suilHost);
    window.reset();
  }

  void notifyClosed() {
    if (!onClosed) return;  // once only
    std::function<void()> callback = std::move(onClosed);
    onClosed = nullptr;
    callback();
  }

  void send(uint32_t port, float value) {
    ports[port].heard = value;
    if (ui) suil_instance_port_event(ui, port, sizeof(float), 0, &value);
    if (external) external->portEvent(port, sizeof(float), 0, &value);
  }

  // Every control port whose value moved since the UI last heard of it.
  void sendChanged() {
    if (!host.readControl) return;
    for (uint32_t i = 0; i < ports.size(); ++i) {
      if (!ports[i].control) continue;
      const float value = host.readControl(i);
      // Compared bit for bit, so that a NaN a plug-in reports is sent once.
      if (std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(ports[i].heard)) send(i, value);
    }
  }

  // The plug-in's messages since the last tick.
  void sendAtoms() {
    if (!host.readAtoms || eventTransfer == 0) return;
    host.readAtoms([this](uint32_t port, const LV2_Atom* atom) {
      if (port >= ports.size() || !ports[port].atom || ports[port].input) return;
      const uint32_t size = static_cast<uint32_t>(sizeof(LV2_Atom)) + atom->size;
      if (ui) suil_instance_port_event(ui, port, size, eventTransfer, atom);
      if (external) external->portEvent(port, size, eventTransfer, atom);
    });
  }

  void tick() {
    if (external) external->run();
    if (idle && !uiAskedToClose && idle->idle(suil_instance_get_handle(ui)) != 0) {
      uiAskedToClose = true;
      postToMainWhileAlive([this] { notifyClosed(); });
    }
    sendChanged();
    sendAtoms();
  }

  void postToMainWhileAlive(std::function<void()> fn) {
    platform::postToMain([weak = std::weak_ptr<char>(alive), fn = std::move(fn)] {
      if (weak.lock()) fn();
    });
  }

  uint32_t portIndexOf(const char* symbol) const {
    if (!symbol) return LV2UI_INVALID_PORT_INDEX;
    Lv2Node node(lilv_new_string(host.world, symbol));
    const LilvPort* port = lilv_plugin_get_port_by_symbol(host.plugin, node.get());
    return port ? lilv_port_get_index(host.plugin, port) : LV2UI_INVALID_PORT_INDEX;
  }

  void addFeature(const char* uri, void* data) { featureStore.push_back(LV2_Feature{uri, data}); }

  void buildFeatures() {
    if (window) addFeature(LV2_UI__parent, window->parentHandle());
    resize.handle = this;
    resize.ui_resize = [](LV2UI_Feature_Handle handle, int width, int height) {
      auto* self = static_cast<Session*>(handle);
      if (width < 1 || height < 1) return 1;
      self->askedWidth = width;
      self->askedHeight = height;
      if (self->window) self->window->setContentSize(width, height);
      return 0;
    };
    if (window) addFeature(LV2_UI__resize, &resize);
    if (!window) {
      portMap.handle = this;
      portMap.port_index = [](LV2UI_Feature_Handle handle, const char* symbol) {
        return static_cast<Session*>(handle)->portIndexOf(symbol);
      };
      addFeature(LV2_UI__portMap, &portMap);
    }
    // Offered to say that idle() is called; it carries no data.
    addFeature(LV2_UI__idleInterface, nullptr);
    if (host.map) addFeature(LV2_URID__map, host.map);
    if (host.unmap) addFeature(LV2_URID__unmap, host.unmap);
    if (host.instance) {
      addFeature(LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(host.instance));
      dataAccess.data_access = lilv_instance_get_descriptor(host.instance)->extension_data;
      addFeature(LV2_DATA_ACCESS_URI, &dataAccess);
    }
    if (host.map) {
      LV2_URID_Map* map = host.map;
      const LV2_URID floatType = map->map(map->handle, LV2_ATOM__Float);
      const auto option = [&](const char* key, float* value) {
        options.push_back(
            LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, map->map(map->handle, key), sizeof(float), floatType, value});
      };
      sampleRate = static_cast<float>(host.sampleRate);
      if (sampleRate > 0) option(LV2_PARAMETERS__sampleRate, &sampleRate);
      option(LV2_UI__scaleFactor, &scaleFactor);
      option(LV2_UI__updateRate, &updateRate);
      options.push_back(LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
      addFeature(LV2_OPTIONS__options, options.data());
    }
    for (const LV2_Feature& feature : featureStore) features.push_back(&feature);
    features.push_back(nullptr);
  }

  // The widget's own size, for a UI that never called ui:resize.
  bool widgetSize(int& width, int& height) const { return lv2WidgetSize(suil_instance_get_widget(ui), width, height); }
};

namespace {

Lv2Editor::Session* sessionOf(SuilController controller) { return static_cast<Lv2Editor::Session*>(controller); }

// The UI moved a port. Control values and atoms sent over eventTransfer go
// to the instance; other protocols (atom:atomTransfer, UI-defined ones) are
// not passed on.
void writePort(SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
  Lv2Editor::Session* session = sessionOf(controller);
  if (!buffer || port >= session->ports.size()) return;
  if (protocol != 0 && protocol == session->eventTransfer) {
    const Lv2Editor::Session::Port& p = session->ports[port];
    if (!p.atom || !p.input || !session->host.writeAtom || size < sizeof(LV2_Atom)) return;
    LV2_Atom header;
    std::memcpy(&header, buffer, sizeof header);
    // The UI's size covers the atom it wrote, no more is read.
    if (header.size > size - sizeof(LV2_Atom)) return;
    session->host.writeAtom(port, static_cast<const LV2_Atom*>(buffer));
    return;
  }
  if (protocol != 0 || size != sizeof(float)) return;
  Lv2Editor::Session::Port& p = session->ports[port];
  if (!p.control || !p.input) return;
  float value = 0;
  std::memcpy(&value, buffer, sizeof value);
  if (!std::isfinite(value)) return;
  // The UI knows this value already: no echo on the next tick.
  p.heard = value;
  if (session->host.writeControl) session->host.writeControl(port, value);
}

uint32_t portIndex(SuilController controller, const char* symbol) { return sessionOf(controller)->portIndexOf(symbol); }

// Every control port is sent when it changes anyway; subscribing asks for
// nothing more.
uint32_t subscribe(SuilController /*controller*/, uint32_t /*port*/, uint32_t /*protocol*/,
                   const LV2_Feature* const* /*features*/) {
  return 0;
}

}  // namespace

// A build without editor windows has a createEditorWindow that refuses with
// its own sentence.
Lv2Editor::WindowFactory Lv2Editor::platformWindows() { return platform::createEditorWindow; }

bool Lv2Editor::hasEditor(LilvWorld* world, const LilvPlugin* plugin) { return chooseUi(world, plugin).ui != nullptr; }

Lv2Editor::Lv2Editor(WindowFactory windows) : windows_(std::move(windows)) {}

Lv2Editor::~Lv2Editor() { close(); }

bool Lv2Editor::open(const Lv2EditorHost& host, const std::string& title, std::function<void()> onClosed,
                     std::string& error) {
  if (session_) {
    if (session_->window) session_->window->bringToFront();
    const auto now = std::chrono::steady_clock::now();
    if (session_->external && now - session_->externalShownAt >= platform::kEditorRaiseInterval) {
      session_->externalShownAt = now;
      session_->external->show();
    }
    return true;
  }
  const ChosenUi found = chooseUi(host.world, host.plugin);
  const LilvUI* ui = found.ui;
  const LilvNode* uiType = found.type;
  if (!ui) {
    error = kNoWindow;
    return false;
  }
  const std::string bundle = lv2FilePath(lilv_ui_get_bundle_uri(ui));
  const std::string binary = lv2FilePath(lilv_ui_get_binary_uri(ui));
  if (bundle.empty() || binary.empty()) {
    error = kDidNotOpen;
    return false;
  }
  pinLibrary(binary);

  auto session = std::make_unique<Session>();
  Session* s = session.get();
  s->host = host;
  s->onClosed = std::move(onClosed);
  const uint32_t portCount = lilv_plugin_get_num_ports(host.plugin);
  s->ports.resize(portCount);
  {
    Lv2Node control(lilv_new_uri(host.world, LV2_CORE__ControlPort));
    Lv2Node atom(lilv_new_uri(host.world, LV2_ATOM__AtomPort));
    Lv2Node input(lilv_new_uri(host.world, LV2_CORE__InputPort));
    for (uint32_t i = 0; i < portCount; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, i);
      s->ports[i].control = lilv_port_is_a(host.plugin, port, control.get());
      s->ports[i].atom = lilv_port_is_a(host.plugin, port, atom.get());
      s->ports[i].input = lilv_port_is_a(host.plugin, port, input.get());
    }
  }

  if (host.map) s->eventTransfer = host.map->map(host.map->handle, LV2_ATOM__eventTransfer);

  const char* pluginUri = lilv_node_as_uri(lilv_plugin_get_uri(host.plugin));
  const char* uiUri = lilv_node_as_uri(lilv_ui_get_uri(ui));
  if (found.external) {
    s->buildFeatures();
    s->external = std::make_unique<Lv2ExternalUi>();
    // The user's close is reported from inside run(), on the idle timer.
    const bool started = s->external->open(uiUri, pluginUri, bundle, binary, writePort, s, s->features.data(), title,
                                           [s] { s->postToMainWhileAlive([s] { s->notifyClosed(); }); });
    if (!started) {
      s->external.reset();
      error = kDidNotOpen;
      return false;
    }
    s->sendChanged();
    s->externalShownAt = std::chrono::steady_clock::now();
    s->external->show();
    s->timer = platform::addTimer(kIdlePeriod, [s] { s->tick(); });
    session_ = std::move(session);
    return true;
  }

  // Fixed in size: the UI says its size through ui:resize, and a window the
  // user could resize would need the UI to follow.
  std::string windowError;
  s->window = windows_ ? windows_(
                             title, 0, 0, false, [s] { s->notifyClosed(); }, windowError)
                       : nullptr;
  if (!s->window) {
    error = windowError.empty() ? kCouldNotOpen : windowError;
    return false;
  }
  s->buildFeatures();
  s->suilHost = suil_host_new(writePort, portIndex, subscribe, subscribe);
  s->ui = s->suilHost ? suil_instance_new(s->suilHost, s, LV2_UI__X11UI, pluginUri, uiUri, lilv_node_as_uri(uiType),
                                          bundle.c_str(), binary.c_str(), s->features.data())
                      : nullptr;
  if (!s->ui) {
    error = kDidNotOpen;
    return false;  // the session, window included, goes with it
  }
  s->idle = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(s->ui, LV2_UI__idleInterface));

  int width = s->askedWidth;
  int height = s->askedHeight;
  if ((width < 1 || height < 1) && s->widgetSize(width, height)) s->window->setContentSize(width, height);
  s->sendChanged();  // every control port's value, before the UI is shown
  s->window->show();
  s->timer = platform::addTimer(kIdlePeriod, [s] { s->tick(); });
  session_ = std::move(session);
  return true;
}

void Lv2Editor::close() { session_.reset(); }

bool Lv2Editor::isOpen() const { return session_ != nullptr; }

void Lv2Editor::controlChanged(uint32_t port, float value) {
  if (!session_ || port >= session_->ports.size() || !session_->ports[port].control) return;
  session_->send(port, value);
}

}  // namespace kelp::bridge
