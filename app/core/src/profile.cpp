/*
 * Classifies a profile by reading its config. A notice has no outbound that could carry proxied
 * traffic, and a balancer has a non-empty routing.balancers array.
 */
#include "korvid/appcore/profile.h"

namespace korvid::appcore {

bool Profile::isNotice() const {
  if (!config.is_object()) return true;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return true;
  for (const auto& o : *outbounds) {
    if (!o.is_object()) continue;
    auto protocol = o.find("protocol");
    // An outbound object without a readable protocol counts as a real server, while entries that
    // are not objects are skipped.
    if (protocol == o.end() || !protocol->is_string()) return false;
    const auto& p = protocol->get_ref<const std::string&>();
    if (p != "freedom" && p != "blackhole" && p != "dns") return false;
  }
  return true;
}

bool Profile::isBalancer() const {
  if (!config.is_object()) return false;
  auto routing = config.find("routing");
  if (routing == config.end() || !routing->is_object()) return false;
  auto balancers = routing->find("balancers");
  return balancers != routing->end() && balancers->is_array() && !balancers->empty();
}

}  // namespace korvid::appcore
