#pragma once

#include <cstdint>
#include <string>

namespace kelp::bridge::platform {

// What became of reading a file that outside data names.
enum class BoundedRead {
  Read,        // text holds the whole file
  Missing,     // nothing there (or a dangling link)
  Unreadable,  // there, but it could not be opened or read
  NotRegular,  // a FIFO, a device, a socket or a folder, or a link to one
  TooLarge,    // a regular file of more than maxBytes
};

// Reads the regular file at path (links followed) into text, at most
// maxBytes of it. A FIFO or a device must neither block the reader nor feed
// it without end: the file is opened without blocking and judged by what was
// really opened, and one that grows past maxBytes while it is read is
// refused like a larger one. Any thread.
BoundedRead readBoundedFile(const std::string& path, std::uint64_t maxBytes, std::string& text);

// The same judgement of the file without reading it: Read for a regular file
// of at most maxBytes. Any thread.
BoundedRead checkBoundedFile(const std::string& path, std::uint64_t maxBytes);

// Caps the address space of this process at `bytes` (RLIMIT_AS), so that a
// child reading outside data runs out of memory by itself instead of taking
// the machine's. False when the system refused. Builds with AddressSanitizer
// or ThreadSanitizer reserve terabytes of shadow memory up front, so there
// it does nothing and returns true; a lower limit already set is kept. Call before the process has started threads.
bool limitAddressSpace(std::uint64_t bytes);

}  // namespace kelp::bridge::platform
