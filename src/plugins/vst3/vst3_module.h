#pragma once

#include "plugins/vst3/vst3_uid.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge {

// What a module's factory says about its maker (PFactoryInfo), as UTF-8.
struct Vst3FactoryInfo {
  std::string vendor;
  std::string url;
  std::string email;
  std::int32_t flags = 0;
};

// One class of a module's factory, read from the richest interface the factory
// offers: IPluginFactory3 (Unicode name, vendor and version), else
// IPluginFactory2 (vendor, version, sub-categories), else IPluginFactory (id,
// category and name only; the rest stays empty). All texts UTF-8.
struct Vst3ClassInfo {
  Vst3Uid id{};
  std::int32_t cardinality = 0;
  std::string category;  // e.g. "Audio Module Class", exactly as declared
  std::string name;
  std::uint32_t classFlags = 0;
  std::vector<std::string> subCategories;  // declared order; empty pieces dropped
  std::string vendor;                      // may be empty: the factory's vendor then applies
  std::string version;
  std::string sdkVersion;

  // The sub-categories joined with "|".
  std::string subCategoriesString() const;
};

// The factory of one loaded module (an owned IPluginFactory reference). Valid
// only while the Vst3Module it came from is alive. Not thread-safe: call it from
// the one thread that drives the module (the scan child's only thread, the host
// child's main thread).
class Vst3Factory {
 public:
  Vst3Factory() = default;
  explicit Vst3Factory(Steinberg::IPtr<Steinberg::IPluginFactory> factory);

  // The factory's own information; all fields empty when it offers none.
  Vst3FactoryInfo info() const;
  // Every class in the factory's order. A class whose info cannot be read is left out.
  std::vector<Vst3ClassInfo> classInfos() const;
  // Gives an IPluginFactory3 its host context; false when the factory is older
  // or refuses it (a factory without IPluginFactory3 has nowhere to put one).
  bool setHostContext(Steinberg::FUnknown* context) const;

  // A new object of class `id` asked for interface T, or null.
  template <class T>
  Steinberg::IPtr<T> createInstance(const Vst3Uid& id) const {
    return Steinberg::owned(static_cast<T*>(createRaw(id, T::iid)));
  }

  Steinberg::IPluginFactory* get() const { return factory_.get(); }

 private:
  void* createRaw(const Vst3Uid& id, const Steinberg::FUID& iid) const;

  Steinberg::IPtr<Steinberg::IPluginFactory> factory_;
};

// One loaded VST3 module: a Linux bundle (Name.vst3/Contents/x86_64-linux/Name.so)
// or a plain shared library path. Loading opens the library privately
// (RTLD_LOCAL, so two modules never resolve each other's symbols), calls
// ModuleEntry(handle) and takes the factory from GetPluginFactory(). Destruction
// releases the factory, calls ModuleExit() and closes the library, in that
// order; shared pointers keep the code loaded while any user needs it.
// Load and destroy on the thread that drives the module.
class Vst3Module {
 public:
  // The module at `path`, or null with a short sentence naming the path in `error`.
  static std::shared_ptr<Vst3Module> create(const std::string& path, std::string& error);

  ~Vst3Module();
  Vst3Module(const Vst3Module&) = delete;
  Vst3Module& operator=(const Vst3Module&) = delete;

  // The path as given to create().
  const std::string& path() const { return path_; }
  // The shared library that was opened.
  const std::string& libraryPath() const { return library_; }
  const Vst3Factory& factory() const { return factory_; }

 private:
  Vst3Module() = default;

  std::string path_;
  std::string library_;
  void* handle_ = nullptr;
  bool (*exit_)() = nullptr;  // ModuleExit, called only after a successful ModuleEntry
  Vst3Factory factory_;
};

// What loading needs from the system, one file per system beside this one
// (vst3_module_linux.cpp).

// Which shared library `path` stands for: for a bundle directory, its
// Contents/x86_64-linux/<bundle name>.so (or the only .so there when the bundle
// was renamed); for anything else, the path itself. Empty with `error` set when
// a bundle has no library. Does not open anything.
std::string vst3LibraryPath(const std::string& path, std::string& error);

// `library` as the loader must be given it to open that very file.
std::string vst3LoadablePath(const std::string& library);
// Opens `library` privately (symbols not shared with other modules), or null
// with a short sentence in `error`.
void* vst3OpenLibrary(const std::string& library, std::string& error);
// The address of the exported symbol `name`, or null.
void* vst3LibrarySymbol(void* handle, const char* name);
void vst3CloseLibrary(void* handle);

}  // namespace kelp::bridge
