#pragma once

#include <memory>
#include <string>

namespace kelp::bridge {

// What a load answers when the system will not load a plug-in's library (an
// undefined symbol, a library it needs that is not installed, a file that
// is no library): a sentence, with the system's own reason (dlerror's text,
// which names the file it could not load) after it. Both formats say it
// alike.
std::string programFileNotLoaded(const char* reason);

// A plug-in's library, opened as a plug-in host opens it (every symbol bound
// at once, kept to itself) and held open until destroyed, so that a library
// the system refuses is found, with its reason, before the format's own
// loader refuses it without one. Any thread.
class ProgramFile {
 public:
  // Null with error set (programFileNotLoaded) when the system refuses it.
  static std::unique_ptr<ProgramFile> open(const std::string& path, std::string& error);
  ~ProgramFile();
  ProgramFile(const ProgramFile&) = delete;
  // The address of the library's exported name, or null.
  void* symbol(const char* name) const;
  ProgramFile& operator=(const ProgramFile&) = delete;

 private:
  explicit ProgramFile(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace kelp::bridge
