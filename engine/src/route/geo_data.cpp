#include "route/geo_data.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace korvid::engine::route {

namespace {

// A minimal protobuf reader: only varints and length-delimited fields occur
// in these files, anything else is skipped by its wire type.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::nullopt;
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }

  // Reads the next field; for length-delimited ones `bytes` is set.
  bool next(int& field, int& wire, std::uint64_t& number, std::string_view& bytes) {
    auto key = varint();
    if (!key) return false;
    field = static_cast<int>(*key >> 3);
    wire = static_cast<int>(*key & 7);
    switch (wire) {
      case 0: {
        auto v = varint();
        if (!v) return false;
        number = *v;
        return true;
      }
      case 1:
        if (data_.size() - pos_ < 8) return false;
        pos_ += 8;
        return true;
      case 5:
        if (data_.size() - pos_ < 4) return false;
        pos_ += 4;
        return true;
      case 2: {
        auto len = varint();
        if (!len || *len > data_.size() - pos_) return false;
        bytes = data_.substr(pos_, *len);
        pos_ += *len;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool sameCode(std::string_view a, std::string_view b) {
  return common::asciiLower(a) == common::asciiLower(b);
}

// Finds the top-level entry whose field 1 is `code`; empty when absent.
Result<std::optional<std::string_view>> findEntry(std::string_view file, std::string_view code, const char* what) {
  Reader top(file);
  while (!top.done()) {
    int field, wire;
    std::uint64_t n;
    std::string_view entry;
    if (!top.next(field, wire, n, entry)) return std::unexpected(Error{std::string(what) + ": file is damaged"});
    if (field != 1 || wire != 2) continue;
    Reader r(entry);
    while (!r.done()) {
      int f, w;
      std::string_view b;
      if (!r.next(f, w, n, b)) return std::unexpected(Error{std::string(what) + ": file is damaged"});
      if (f == 1 && w == 2) {
        if (sameCode(b, code)) return std::optional<std::string_view>(entry);
        break;
      }
    }
  }
  return std::optional<std::string_view>();
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error{"cannot open " + path});
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<IpSet> readGeoIp(std::string_view file, std::string_view code) {
  auto entry = findEntry(file, code, "geoip.dat");
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected(Error{"geoip.dat has no code \"" + std::string(code) + "\""});
  IpSet set;
  Reader r(**entry);
  while (!r.done()) {
    int f, w;
    std::uint64_t n;
    std::string_view b;
    if (!r.next(f, w, n, b)) return std::unexpected(Error{"geoip.dat: file is damaged"});
    if (f != 2 || w != 2) continue;
    Reader c(b);
    std::string_view ip;
    std::int64_t prefix = -1;
    while (!c.done()) {
      int cf, cw;
      std::uint64_t cn = 0;
      std::string_view cb;
      if (!c.next(cf, cw, cn, cb)) return std::unexpected(Error{"geoip.dat: file is damaged"});
      if (cf == 1 && cw == 2) ip = cb;
      if (cf == 2 && cw == 0) prefix = static_cast<std::int64_t>(std::min<std::uint64_t>(cn, 128));
    }
    // A missing prefix is the protobuf default 0.
    if (prefix < 0) prefix = 0;
    if (ip.size() == 4 || ip.size() == 16) set.addRaw(ip, static_cast<int>(prefix));
  }
  set.seal();
  return set;
}

Result<std::vector<GeoDomain>> readGeoSite(std::string_view file, std::string_view code) {
  auto entry = findEntry(file, code, "geosite.dat");
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected(Error{"geosite.dat has no category \"" + std::string(code) + "\""});
  std::vector<GeoDomain> out;
  Reader r(**entry);
  while (!r.done()) {
    int f, w;
    std::uint64_t n;
    std::string_view b;
    if (!r.next(f, w, n, b)) return std::unexpected(Error{"geosite.dat: file is damaged"});
    if (f != 2 || w != 2) continue;
    Reader d(b);
    GeoDomain dom;
    while (!d.done()) {
      int df, dw;
      std::uint64_t dn = 0;
      std::string_view db;
      if (!d.next(df, dw, dn, db)) return std::unexpected(Error{"geosite.dat: file is damaged"});
      if (df == 1 && dw == 0) {
        if (dn > 3) return std::unexpected(Error{"geosite.dat: unknown domain type " + std::to_string(dn)});
        dom.kind = static_cast<DomainKind>(dn);
      } else if (df == 2 && dw == 2) {
        dom.value = std::string(db);
      } else if (df == 3 && dw == 2) {
        Reader a(db);
        std::string key;
        bool value = false;
        while (!a.done()) {
          int af, aw;
          std::uint64_t an = 0;
          std::string_view ab;
          if (!a.next(af, aw, an, ab)) return std::unexpected(Error{"geosite.dat: file is damaged"});
          if (af == 1 && aw == 2) key = std::string(ab);
          if (af == 2 && aw == 0) value = an != 0;
        }
        if (value) dom.attributes.push_back(common::asciiLower(key));
      }
    }
    out.push_back(std::move(dom));
  }
  return out;
}

}  // namespace korvid::engine::route
