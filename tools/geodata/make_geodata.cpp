// Builds the engine's geo data files from Debian's tor-geoipdb and the
// curated domain lists kept beside this file.
//
//   make_geodata --geoip4 /usr/share/tor/geoip --geoip6 /usr/share/tor/geoip6
//                --sites DIR --out DIR
//
// Writes OUT/geoip.dat (one entry per country code plus "PRIVATE") and
// OUT/geosite.dat (one entry per DIR/<category>.txt). The files use the
// usual protobuf layout of these lists, written by hand here so the tool needs
// no protobuf library:
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Attribute   { string key = 1; bool bool_value = 2; }
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;

// The family is not stored separately: only the length of ip tells an IPv4 block from an IPv6 one,
// here and in the written file.
struct Cidr {
  std::string ip;  // 4 or 16 raw bytes
  uint32_t prefix;
};

// Emits seven bits at a time, lowest group first, with the high bit set on every byte but the
// last. For example 300 becomes 0xAC 0x02, and 0 still produces one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag is the field number shifted left by three, plus wire type 2 for length-delimited data,
// so field 1 gives 0x0A. Because the length precedes the content, a nested message must be built
// completely in its own string before it is passed here.
void putBytes(std::string& out, int field, std::string_view bytes) {
  putVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  putVarint(out, bytes.size());
  out.append(bytes);
}

// Wire type 0 (varint) leaves the low three tag bits clear, so field 2 gives 0x10.
void putUint(std::string& out, int field, uint64_t v) {
  putVarint(out, static_cast<uint64_t>(field) << 3);
  putVarint(out, v);
}

// Fills the string from its last byte backwards, giving network byte order, the same layout
// inet_pton produces for privateRanges.
std::string bytesOf(u128 v, int width) {
  std::string s(width, '\0');
  for (int i = width - 1; i >= 0; --i) {
    s[i] = static_cast<char>(static_cast<uint8_t>(v));
    v >>= 8;
  }
  return s;
}

// Splits the inclusive range [lo, hi] of a `bits`-wide address space into
// the fewest prefixes.
void rangeToCidrs(u128 lo, u128 hi, int bits, std::vector<Cidr>& out) {
  // Each pass takes the largest block that starts at lo and stays within hi. With 32 bits, 1 to 6
  // becomes 1/32, 2/31, 4/31 and 6/32.
  while (lo <= hi) {
    int host = 0;  // number of free low bits in the next block
    while (host < bits) {
      const u128 size = u128{1} << (host + 1);
      // A block twice as large must start on a multiple of its own size; otherwise its prefix
      // would also cover addresses below lo.
      if ((lo & (size - 1)) != 0) break;
      if (lo + (size - 1) > hi || lo + (size - 1) < lo) break;
      ++host;
    }
    out.push_back({bytesOf(lo, bits / 8), static_cast<uint32_t>(bits - host)});
    const u128 last = lo + ((host == 128) ? ~u128{0} : ((u128{1} << host) - 1));
    // Leaving before the increment matters when hi is the highest 128-bit address: last + 1 would
    // wrap to 0 and the loop would start over.
    if (last == hi || last < lo) break;
    lo = last + 1;
  }
}

// Assembles the address most significant byte first, so ranges compare and add as plain integers.
// On failure v is left untouched.
bool parseV6(const std::string& text, u128& v) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  v = 0;
  for (uint8_t b : a.s6_addr) v = v << 8 | b;
  return true;
}

using Ranges = std::map<std::string, std::vector<std::pair<u128, u128>>>;

// Returns false only when the file cannot be opened; comment lines, short lines, unknown countries
// and reversed ranges are skipped. Ranges are added to whatever out already holds.
bool readTor(const std::string& path, bool v6, Ranges& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string a, b, cc;
    if (!std::getline(ss, a, ',') || !std::getline(ss, b, ',') || !std::getline(ss, cc)) continue;
    if (cc.size() != 2 || cc == "??") continue;
    u128 lo, hi;
    if (v6) {
      if (!parseV6(a, lo) || !parseV6(b, hi)) continue;
    } else {
      lo = std::stoull(a);
      hi = std::stoull(b);
    }
    if (lo > hi) continue;
    out[cc].emplace_back(lo, hi);
  }
  return true;
}

// Neighbouring ranges of one country are merged first: the source lists
// them finely, and merged ranges need far fewer prefixes.
void addMerged(std::vector<std::pair<u128, u128>> ranges, int bits, std::vector<Cidr>& out) {
  // Merging looks only at the next range, so the ranges must be in order of their start. The
  // parameter is a copy, which leaves the caller's map unsorted.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 0; i < ranges.size();) {
    auto [lo, hi] = ranges[i++];
    // The + 1 joins ranges that merely touch, as well as overlapping ones: 10-19, 12-14 and 20-29
    // become 10-29.
    while (i < ranges.size() && ranges[i].first <= hi + 1 && hi + 1 != 0) {
      // A later range can end inside the current one, so hi must never move down.
      hi = std::max(hi, ranges[i].second);
      ++i;
    }
    rangeToCidrs(lo, hi, bits, out);
  }
}

std::vector<Cidr> privateRanges() {
  static const char* const v4[] = {
      "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
      "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
      "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24",
      "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",     "255.255.255.255/32"};
  static const char* const v6[] = {"::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};
  std::vector<Cidr> out;
  for (const char* c : v4) {
    std::string s(c);
    const auto slash = s.find('/');
    in_addr a{};
    inet_pton(AF_INET, s.substr(0, slash).c_str(), &a);
    // in_addr already holds network byte order, so its raw bytes can be copied as they are.
    out.push_back({std::string(reinterpret_cast<const char*>(&a), 4),
                   static_cast<uint32_t>(std::stoul(s.substr(slash + 1)))});
  }
  for (const char* c : v6) {
    std::string s(c);
    const auto slash = s.find('/');
    in6_addr a{};
    inet_pton(AF_INET6, s.substr(0, slash).c_str(), &a);
    out.push_back({std::string(reinterpret_cast<const char*>(&a), 16),
                   static_cast<uint32_t>(std::stoul(s.substr(slash + 1)))});
  }
  return out;
}

// Returns only the message body; the caller adds the list's tag and length around it.
std::string geoipEntry(const std::string& code, const std::vector<Cidr>& cidrs) {
  std::string e;
  putBytes(e, 1, code);
  for (const auto& c : cidrs) {
    std::string m;
    putBytes(m, 1, c.ip);
    putUint(m, 2, c.prefix);
    putBytes(e, 2, m);
  }
  return e;
}

// One line of a domain list: "[type:]value [@attr]...".
bool domainEntry(const std::string& rawLine, std::string& out, std::string& err) {
  // A '#' cuts the line wherever it stands, even inside a regexp value.
  std::string line = rawLine.substr(0, rawLine.find('#'));
  std::stringstream ss(line);
  std::string rule;
  if (!(ss >> rule)) return true;
  // A value without a prefix counts as a domain rule.
  int type = 2;
  std::string value = rule;
  static const std::pair<const char*, int> kinds[] = {
      {"keyword:", 0}, {"regexp:", 1}, {"domain:", 2}, {"full:", 3}};
  for (const auto& [prefix, t] : kinds) {
    const std::string p(prefix);
    // Matching against rule rather than value strips one prefix at most: "full:domain:x" gives
    // type 3 with value "domain:x".
    if (rule.rfind(p, 0) == 0) {
      type = t;
      value = rule.substr(p.size());
    }
  }
  if (value.empty()) {
    err = "empty value in \"" + rawLine + "\"";
    return false;
  }
  // Regular expressions keep their case, because lowercasing would change their meaning, for
  // example \D into \d.
  if (type != 1) std::transform(value.begin(), value.end(), value.begin(), ::tolower);
  std::string d;
  putUint(d, 1, static_cast<uint64_t>(type));
  putBytes(d, 2, value);
  std::string attr;
  while (ss >> attr) {
    if (attr.size() < 2 || attr[0] != '@') {
      err = "bad attribute in \"" + rawLine + "\"";
      return false;
    }
    std::string a;
    putBytes(a, 1, attr.substr(1));
    putUint(a, 2, 1);
    putBytes(d, 3, a);
  }
  putBytes(out, 2, d);
  return true;
}

bool writeFile(const std::filesystem::path& path, const std::string& data) {
  const auto tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream before the rename. If the write reports failure, the
    // function returns with the previous target file still in place.
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o.write(data.data(), static_cast<std::streamsize>(data.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string geoip4 = "/usr/share/tor/geoip", geoip6 = "/usr/share/tor/geoip6", sites, outDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--geoip4") geoip4 = argv[i + 1];
    else if (flag == "--geoip6") geoip6 = argv[i + 1];
    else if (flag == "--sites") sites = argv[i + 1];
    else if (flag == "--out") outDir = argv[i + 1];
    else {
      std::cerr << "make_geodata: unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (sites.empty() || outDir.empty()) {
    std::cerr << "usage: make_geodata [--geoip4 FILE] [--geoip6 FILE] --sites DIR --out DIR\n";
    return 2;
  }

  Ranges v4, v6;
  if (!readTor(geoip4, false, v4) || !readTor(geoip6, true, v6)) {
    std::cerr << "make_geodata: cannot read " << geoip4 << " or " << geoip6 << "\n";
    return 1;
  }
  std::map<std::string, std::vector<Cidr>> countries;
  // IPv4 blocks go in first and IPv6 blocks are appended to the same country's list; the width
  // passed decides whether 4 or 16 bytes are stored.
  for (const auto& [cc, r] : v4) addMerged(r, 32, countries[cc]);
  for (const auto& [cc, r] : v6) addMerged(r, 128, countries[cc]);
  std::string geoip;
  for (const auto& [code, cidrs] : countries) putBytes(geoip, 1, geoipEntry(code, cidrs));
  // readTor accepts only two-character codes, so this name cannot clash with a country.
  putBytes(geoip, 1, geoipEntry("PRIVATE", privateRanges()));

  std::vector<std::filesystem::path> lists;
  for (const auto& e : std::filesystem::directory_iterator(sites))
    if (e.path().extension() == ".txt") lists.push_back(e.path());
  // Directory iteration has no defined order; sorting keeps the output the same from run to run.
  std::sort(lists.begin(), lists.end());
  std::string geosite;
  for (const auto& path : lists) {
    std::string entry;
    std::string code = path.stem().string();
    // The category code is the upper-cased file name without its extension, so ads.txt becomes
    // ADS.
    std::transform(code.begin(), code.end(), code.begin(), ::toupper);
    putBytes(entry, 1, code);
    std::ifstream in(path);
    std::string line, err;
    while (std::getline(in, line)) {
      // One bad line ends the run before either output file is touched.
      if (!domainEntry(line, entry, err)) {
        std::cerr << "make_geodata: " << path.string() << ": " << err << "\n";
        return 1;
      }
    }
    putBytes(geosite, 1, entry);
  }

  std::filesystem::create_directories(outDir);
  // geosite.dat is attempted only once geoip.dat is in place, so a failure on the second leaves a
  // new geoip.dat beside the old geosite.dat.
  if (!writeFile(std::filesystem::path(outDir) / "geoip.dat", geoip) ||
      !writeFile(std::filesystem::path(outDir) / "geosite.dat", geosite)) {
    std::cerr << "make_geodata: cannot write to " << outDir << "\n";
    return 1;
  }
  // The extra one counts the PRIVATE entry, which is not in the map.
  std::cout << "geoip.dat: " << countries.size() + 1 << " codes, " << geoip.size()
            << " bytes; geosite.dat: " << lists.size() << " categories\n";
  return 0;
}
