#pragma once

namespace kelp::bridge {

// Set-up of the process itself, by main before any other thread exists.

// Blocks of 4 MiB and more (the buffers of large messages) are mapped for
// themselves and go back to the system when freed, instead of staying
// resident in malloc's heaps after a burst of them.
void mapLargeBuffersApart();

// libcrypto (the hand-off codes' MACs) keeps its state until the process has
// ended instead of freeing it in an exit handler.
void keepCryptoStateUntilExit();

}  // namespace kelp::bridge
