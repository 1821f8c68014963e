#include "net/process_setup.h"

#include <openssl/crypto.h>

#include <malloc.h>

namespace kelp::bridge {

namespace {
// Blocks from this size up are mapped for themselves and given back to the
// system when freed; smaller ones (audio blocks, replies) are reused from the
// heaps as before. glibc would otherwise raise this threshold to the largest
// block freed so far (up to 32 MiB), after which the buffers of large
// messages are carved from its heaps and stay resident after a burst of them.
constexpr int kMappedFromBytes = 4 << 20;
}  // namespace

void mapLargeBuffersApart() {
  ::mallopt(M_MMAP_THRESHOLD, kMappedFromBytes);  // NOLINT(concurrency-mt-unsafe)
}

void keepCryptoStateUntilExit() {
  // libcrypto by default frees its state, its threads' included, in an exit
  // handler. The bridge exits with detached command threads still running
  // or ending, and libcrypto's handler freeing beside them broke the heap
  // (glibc's "double free or corruption", SIGABRT) in about 1 of 50 stops.
  // Nothing is left to free at exit: the system takes it all back.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace kelp::bridge
