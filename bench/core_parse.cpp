// Prints how long the app core takes to read share links and subscription bodies.
// Figures: 10,000 mixed links as one text, the same as a Base64 body, and a 4 MiB body
// (plain links, then JSON configurations). Each figure is the best of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvid/appcore/links.h"
#include "korvid/appcore/subscription.h"

using namespace korvid::appcore;
using Clock = std::chrono::steady_clock;

namespace {

std::string base64(std::string_view raw) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (size_t left = raw.size() - i) {
    uint32_t v = uint8_t(raw[i]) << 16 | (left == 2 ? uint8_t(raw[i + 1]) << 8 : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += left == 2 ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string link(int i) {
  std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return "vless://0b6f8a2e-7d1c-4a5e-9f3b-2c8d1e4f5a6b@de" + n +
             ".example.net:443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk=Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#%F0%9F%87%A9%F0%9F%87%AA%20Germany%20" + n;
    case 1:
      return "trojan://s3cr3t%2Bpw@nl" + n + ".example.net:443?sni=nl.example.net&type=ws&path=%2Fws&host=nl.example.net#Netherlands%20" + n;
    case 2:
      return "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzc3Bhc3N3b3Jk@fi" + n + ".example.net:8388#Finland%20" + n;
    case 3:
      return "hy2://hy-auth@us" + n + ".example.net:8443?sni=us.example.net&obfs=none&mport=20000-40000#USA%20" + n;
    default:
      return "vmess://" + base64(R"({"v":"2","ps":"France )" + n + R"(","add":"fr.example.net","port":"443","id":"0b6f8a2e-7d1c-4a5e-9f3b-2c8d1e4f5a6b","net":"grpc","path":"svc","tls":"tls","sni":"fr.example.net"})");
  }
}

// Best of `rounds` for producing a result; the result is released outside the timed part,
// and that release is reported on its own (freeing is the allocator's business, not parsing).
struct Timing {
  double firstMs = 0;  // the first round, when every page of the heap is touched for the first time
  double parseMs = 1e300;
  double releaseMs = 1e300;
};

template <class F>
Timing best(int rounds, F&& f) {
  Timing t;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto result = f();
    auto t1 = Clock::now();
    { auto gone = std::move(result); }
    auto t2 = Clock::now();
    if (r == 0) t.firstMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    t.parseMs = std::min(t.parseMs, std::chrono::duration<double, std::milli>(t1 - t0).count());
    t.releaseMs = std::min(t.releaseMs, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  return t;
}

}  // namespace

int main() {
  std::string links;
  for (int i = 0; i < 10000; ++i) links += link(i) + "\n";
  std::string encoded = base64(links);

  auto links_ = best(7, [&] { return profilesFromLinks(links); });
  std::printf("profilesFromLinks, 10000 links (%zu KiB): %.1f ms (%.0f links/s; goal < 50 ms), release %.1f ms; "
              "first round in a fresh heap %.1f ms\n",
              links.size() / 1024, links_.parseMs, 10000 / links_.parseMs * 1000, links_.releaseMs, links_.firstMs);
  auto sub = best(7, [&] { return parseSubscription(encoded, {}).value(); });
  std::printf("parseSubscription, Base64 body of 10000 links (%zu KiB): %.1f ms, release %.1f ms\n", encoded.size() / 1024,
              sub.parseMs, sub.releaseMs);

  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i) big += link(i) + "\n";
  size_t count = 0;
  auto bigT = best(3, [&] {
    auto s = parseSubscription(big, {}).value();
    count = s.profiles.size();
    return s;
  });
  std::printf("parseSubscription, 4 MiB plain link body: %.1f ms (%zu profiles, %.1f MiB/s), release %.1f ms\n", bigT.parseMs,
              count, big.size() / 1048576.0 / bigT.parseMs * 1000, bigT.releaseMs);

  std::string json = "[";
  for (int i = 0; json.size() < (4u << 20); ++i) {
    auto p = profileFromLink(link(i));
    if (i) json += ",";
    json += p->config.dump();
  }
  json += "]";
  auto jsonT = best(3, [&] {
    auto s = parseSubscription(json, {}).value();
    count = s.profiles.size();
    return s;
  });
  std::printf("parseSubscription, 4 MiB JSON configuration body: %.1f ms (%zu profiles, %.1f MiB/s), release %.1f ms\n",
              jsonT.parseMs, count, json.size() / 1048576.0 / jsonT.parseMs * 1000, jsonT.releaseMs);
  return 0;
}
