#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::appcore {

/// The pieces of a share link read as a URI (RFC 3986), with the readings links need:
/// host lower-cased and without IPv6 brackets, user information and fragment kept raw.
struct UriParts {
  std::string scheme;    ///< lower-cased
  std::string userInfo;  ///< raw, still percent-encoded
  std::string host;      ///< lower-cased, IPv6 without brackets
  std::optional<int64_t> port;
  std::string path;
  std::optional<std::string> query;     ///< raw text after "?"
  std::optional<std::string> fragment;  ///< raw text after "#"
};

/// Query parameters as form data; a later key replaces an earlier one.
using QueryParams = std::map<std::string, std::string>;

/// Reads a URI with an authority ("scheme://..."). Fails with a short reason for texts that
/// are not well-formed (bad scheme, bad host characters, a port that is not a number).
std::expected<UriParts, std::string> readUri(std::string_view text);

/// Splits a raw query at "&" and "=" and decodes keys and values as form data.
/// Fails when an escape decodes to bytes that are not UTF-8.
std::expected<QueryParams, std::string> readQuery(std::string_view query);

}  // namespace korvid::appcore
