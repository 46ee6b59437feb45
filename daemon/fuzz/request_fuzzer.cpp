// Control-socket input: request lines, the tunnel configuration they carry,
// and the reply encoder fed with what was decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvid/daemon/json_tree.h"
#include "korvid/daemon/net_setup.h"
#include "korvid/daemon/sanitize.h"
#include "korvid/daemon/wire.h"

using namespace korvid::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = decodeRequest(text)) {
    Response r;
    r.Error = req->Cmd;
    r.Version = req->Host;
    (void)encodeResponse(r);
    (void)parseBypass(req->Bypass);
    (void)sanitize(req->Config);
  }
  auto rewritten = sanitize(text);
  if (rewritten) {
    // The rewrite is itself valid JSON and a fixed point.
    auto again = sanitize(*rewritten);
    if (!again || *again != *rewritten) __builtin_trap();
  }
  (void)probeConfig(text);
  return 0;
}
