// Loading a module on Linux: bundles keep their library under
// Contents/x86_64-linux/, and the dynamic loader opens it.

#include "plugins/vst3/vst3_module.h"

#include "plugins/program_file.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace kelp::bridge {

namespace fs = std::filesystem;

std::string vst3LibraryPath(const std::string& path, std::string& error) {
  std::error_code ec;
  const fs::path given(path);
  if (!fs::is_directory(given, ec)) return path;

  // "Foo.vst3/" names the same bundle as "Foo.vst3".
  fs::path bundle = given;
  if (bundle.filename().empty()) bundle = bundle.parent_path();
  const fs::path arch = bundle / "Contents" / "x86_64-linux";
  fs::path library = arch / bundle.stem();
  library += ".so";
  if (fs::is_regular_file(library, ec)) return library.string();

  // A bundle renamed by its user still holds one library under its old name.
  fs::path only;
  int found = 0;
  for (fs::directory_iterator it(arch, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".so" && it->is_regular_file(ec)) {
      only = it->path();
      ++found;
    }
  }
  if (found == 1) return only.string();
  error = "Could not create Bundle for path: " + path;
  return {};
}

std::string vst3LoadablePath(const std::string& library) {
  // dlopen searches the library path for a name without a slash; a module path
  // must only ever name that file.
  if (library.find('/') == std::string::npos) return "./" + library;
  return library;
}

void* vst3OpenLibrary(const std::string& library, std::string& error) {
  dlerror();
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) error = programFileNotLoaded(dlerror());
  return handle;
}

void* vst3LibrarySymbol(void* handle, const char* name) { return dlsym(handle, name); }

void vst3CloseLibrary(void* handle) { dlclose(handle); }

}  // namespace kelp::bridge
