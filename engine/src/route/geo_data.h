#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvid/engine/engine.h"
#include "route/domain_set.h"
#include "route/ip_set.h"

namespace korvid::engine::route {

/// One entry of a geosite category.
struct GeoDomain {
  DomainKind kind = DomainKind::keyword;
  std::string value;
  std::vector<std::string> attributes;  // names of the true boolean attributes
};

/// Reads the prefixes of one country code (case-insensitive) from the bytes
/// of a geoip.dat file. An unknown code is an error naming it.
Result<IpSet> readGeoIp(std::string_view file, std::string_view code);

/// Reads the entries of one category (case-insensitive) from the bytes of a
/// geosite.dat file. An unknown code is an error naming it.
Result<std::vector<GeoDomain>> readGeoSite(std::string_view file, std::string_view code);

/// Loads a whole file into memory; errors name the path.
Result<std::string> readFile(const std::string& path);

}  // namespace korvid::engine::route
