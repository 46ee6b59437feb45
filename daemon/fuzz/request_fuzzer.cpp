// Control-socket input: request lines, the tunnel configuration they carry,
// and the reply encoder fed with what was decoded.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvid/daemon/json_tree.h"
#include "korvid/daemon/net_setup.h"
#include "korvid/daemon/sanitize.h"
#include "korvid/daemon/server.h"
#include "korvid/daemon/wire.h"

using namespace korvid::daemon;

namespace {

void decodeAll(std::string_view text) {
  if (auto req = decodeRequest(text)) {
    Response r;
    r.error = req->cmd;
    r.version = req->host;
    (void)encodeResponse(r);
    (void)parseBypass(req->bypass);
    (void)sanitize(req->config);
  }
  auto rewritten = sanitize(text);
  if (rewritten) {
    // The rewrite is itself valid JSON and a fixed point.
    auto again = sanitize(*rewritten);
    if (!again || *again != *rewritten) __builtin_trap();
  }
  (void)probeConfig(text);
}

}  // namespace

// Requests are decoded on a thread with the stack the daemon gives each
// connection, as in the daemon: the reader allows 10,000 levels of nesting.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Job {
    std::string_view text;
  } job{std::string_view(reinterpret_cast<const char*>(data), size)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    decodeAll(static_cast<Job*>(arg)->text);
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) __builtin_trap();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return 0;
}
