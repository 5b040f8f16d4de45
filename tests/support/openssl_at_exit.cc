// Linked into every test binary. A test process may end while gRPC is still
// setting up a TLS connection on its own threads (the reconnect of a channel
// that is closing); OpenSSL's exit handler would free the library's locks
// under that thread, which then crashes the process after its tests have
// passed. Test processes leave OpenSSL as it is when they end.
#include <openssl/crypto.h>

namespace {

// Before main, and so before anything else in the process sets OpenSSL up.
[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
