#include "plugins/program_file.h"

#include <dlfcn.h>

namespace kelp::bridge {

std::string programFileNotLoaded(const char* reason) {
  std::string why = reason ? reason : "";
  while (!why.empty() && (why.back() == '.' || why.back() == ' ' || why.back() == '\n')) why.pop_back();
  if (why.empty()) return "The plugin's program file could not be loaded.";
  return "The plugin's program file could not be loaded: " + why + ".";
}

std::unique_ptr<ProgramFile> ProgramFile::open(const std::string& path, std::string& error) {
  // dlopen searches the library path for a name without a slash; a plug-in's
  // file must only ever be that file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = programFileNotLoaded(dlerror());
    return nullptr;
  }
  return std::unique_ptr<ProgramFile>(new ProgramFile(handle));
}

ProgramFile::~ProgramFile() { dlclose(handle_); }

void* ProgramFile::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace kelp::bridge
