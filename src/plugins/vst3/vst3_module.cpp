/*
 * Opens a VST3 shared library and reads plug-in classes out of its factory. Vst3Module::create
 * resolves the path, opens the library, looks up the entry points, runs ModuleEntry and takes the
 * factory, and the destructor undoes whichever of these steps were reached. Vst3Factory then wraps
 * the plug-in's interface: its queries copy the raw fixed-size fields into UTF-8 strings, and
 * createRaw makes the objects. A Vst3Factory without an interface answers with empty results,
 * false or null.
 */
#include "plugins/vst3/vst3_module.h"

#include "plugins/vst3/vst3_string.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace kelp::bridge {

namespace fs = std::filesystem;
using namespace Steinberg;

namespace {

// A fixed-size char8 field from a plug-in: read no further than the field,
// whether or not the plug-in terminated it.
template <std::size_t N>
std::string fieldText(const char8 (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A fixed-size UTF-16 field as UTF-8 by the one conversion of vst3_string.h,
// read no further than the field either.
template <std::size_t N>
std::string fieldText(const char16 (&field)[N]) {
  return vst3ToUtf8(field, N);
}

// Cuts at each '|' and skips empty pieces: "Fx||Delay" gives "Fx" (0 to 2), nothing at 3, then
// "Delay" from 4. Setting start one past the end of the text is what ends the loop, also for an
// empty string.
std::vector<std::string> splitSubCategories(const std::string& joined) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('|', start);
    if (end == std::string::npos) end = joined.size();
    if (end > start) parts.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Since splitting dropped empty pieces, a declared "Fx||Delay" comes back as "Fx|Delay".
std::string Vst3ClassInfo::subCategoriesString() const {
  std::string joined;
  for (const std::string& part : subCategories) {
    if (!joined.empty()) joined += '|';
    joined += part;
  }
  return joined;
}

Vst3Factory::Vst3Factory(IPtr<IPluginFactory> factory) : factory_(std::move(factory)) {}

Vst3FactoryInfo Vst3Factory::info() const {
  Vst3FactoryInfo result;
  if (!factory_) return result;
  PFactoryInfo raw{};
  if (factory_->getFactoryInfo(&raw) != kResultOk) return result;
  result.vendor = fieldText(raw.vendor);
  result.url = fieldText(raw.url);
  result.email = fieldText(raw.email);
  result.flags = raw.flags;
  return result;
}

std::vector<Vst3ClassInfo> Vst3Factory::classInfos() const {
  std::vector<Vst3ClassInfo> classes;
  if (!factory_) return classes;
  const int32 count = factory_->countClasses();
  if (count <= 0) return classes;

  IPtr<IPluginFactory3> factory3 = FUnknownPtr<IPluginFactory3>(factory_);
  IPtr<IPluginFactory2> factory2 = FUnknownPtr<IPluginFactory2>(factory_);
  classes.reserve(static_cast<std::size_t>(count));
  for (int32 i = 0; i < count; ++i) {
    Vst3ClassInfo info;
    // The fallback is decided per class, not per factory: an index that one interface refuses is
    // tried again through the next older one. Fields are filled only after a successful call, so a
    // refused attempt leaves nothing behind in info.
    if (PClassInfoW w{}; factory3 && factory3->getClassInfoUnicode(i, &w) == kResultOk) {
      info.id = vst3UidFromTuid(w.cid);
      info.cardinality = w.cardinality;
      info.category = fieldText(w.category);
      info.name = fieldText(w.name);
      info.classFlags = w.classFlags;
      info.subCategories = splitSubCategories(fieldText(w.subCategories));
      info.vendor = fieldText(w.vendor);
      info.version = fieldText(w.version);
      info.sdkVersion = fieldText(w.sdkVersion);
    } else if (PClassInfo2 c2{}; factory2 && factory2->getClassInfo2(i, &c2) == kResultOk) {
      info.id = vst3UidFromTuid(c2.cid);
      info.cardinality = c2.cardinality;
      info.category = fieldText(c2.category);
      info.name = fieldText(c2.name);
      info.classFlags = c2.classFlags;
      info.subCategories = splitSubCategories(fieldText(c2.subCategories));
      info.vendor = fieldText(c2.vendor);
      info.version = fieldText(c2.version);
      info.sdkVersion = fieldText(c2.sdkVersion);
    } else if (PClassInfo c{}; factory_->getClassInfo(i, &c) == kResultOk) {
      info.id = vst3UidFromTuid(c.cid);
      info.cardinality = c.cardinality;
      info.category = fieldText(c.category);
      info.name = fieldText(c.name);
    } else {
      // The result can therefore be shorter than count, and a position in it need not equal the
      // factory's class index.
      continue;
    }
    classes.push_back(std::move(info));
  }
  return classes;
}

bool Vst3Factory::setHostContext(FUnknown* context) const {
  if (!factory_) return false;
  FUnknownPtr<IPluginFactory3> factory3(factory_);
  return factory3 && factory3->setHostContext(context) == kResultOk;
}

// The object arrives with one reference, which createInstance adopts through owned(). Its cast
// from void* is valid only because the interface requested here is that of the same T.
void* Vst3Factory::createRaw(const Vst3Uid& id, const FUID& iid) const {
  if (!factory_) return nullptr;
  TUID cid;
  vst3UidToTuid(id, reinterpret_cast<char*>(cid));
  TUID iidBytes;
  iid.toTUID(iidBytes);
  void* object = nullptr;
  // Both ids travel as raw 16-byte arrays; the FIDString casts only satisfy the signature, and
  // neither is terminated text.
  if (factory_->createInstance(reinterpret_cast<FIDString>(cid), reinterpret_cast<FIDString>(iidBytes), &object) !=
      kResultOk)
    return nullptr;
  return object;
}

std::shared_ptr<Vst3Module> Vst3Module::create(const std::string& path, std::string& error) {
  std::error_code ec;
  // With the error code overload a failing lookup does not throw, but counts as a missing path.
  if (path.empty() || !fs::exists(fs::path(path), ec)) {
    error = "No module exists at path: " + path;
    return nullptr;
  }
  std::string library = vst3LibraryPath(path, error);
  if (library.empty()) return nullptr;
  library = vst3LoadablePath(library);

  // The constructor is private, so make_shared cannot reach it. From here on an early return
  // destroys the module, and its destructor cleans up according to which members are set.
  std::shared_ptr<Vst3Module> module(new Vst3Module());
  module->path_ = path;
  module->library_ = library;
  module->handle_ = vst3OpenLibrary(library, error);
  if (!module->handle_) return nullptr;

  auto entry = reinterpret_cast<bool (*)(void*)>(vst3LibrarySymbol(module->handle_, "ModuleEntry"));
  auto exitFn = reinterpret_cast<bool (*)()>(vst3LibrarySymbol(module->handle_, "ModuleExit"));
  auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(vst3LibrarySymbol(module->handle_, "GetPluginFactory"));
  // All three symbols are checked before any is called, so an incomplete library is closed without
  // its entry code having run. The error names the first one missing.
  for (auto [symbol, name] : {std::pair<bool, const char*>{entry != nullptr, "ModuleEntry"},
                              {exitFn != nullptr, "ModuleExit"},
                              {getFactory != nullptr, "GetPluginFactory"}}) {
    if (!symbol) {
      error = "The module " + library + " does not export '" + name + "'";
      return nullptr;
    }
  }
  if (!entry(module->handle_)) {
    error = "Calling 'ModuleEntry' failed for " + library;
    return nullptr;
  }
  // Stored only now, so that a module whose ModuleEntry failed is closed without a ModuleExit
  // call. A null factory below does get that call.
  module->exit_ = exitFn;

  // GetPluginFactory hands over one reference, which the module now owns.
  IPluginFactory* factory = getFactory();
  if (!factory) {
    error = "The module " + library + " returned no plug-in factory";
    return nullptr;
  }
  module->factory_ = Vst3Factory(owned(factory));
  return module;
}

Vst3Module::~Vst3Module() {
  // The factory must go first, as releasing it runs code inside the library. Left to the member's
  // own destructor, the release would happen after the library was closed.
  factory_ = Vst3Factory();
  if (exit_) exit_();
  if (handle_) vst3CloseLibrary(handle_);
}

}  // namespace kelp::bridge
