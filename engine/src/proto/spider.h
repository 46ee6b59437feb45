#pragma once

// What a browser sends when it opens a page, for a Reality client that met
// the real site instead of its server: the connection then looks like a
// visit and ends like one.

#include <string>
#include <string_view>

namespace korvid::engine::proto::spider {

/// The path part of a spiderX setting ("/a/b?p=…" → "/a/b"); "/" when empty.
std::string pathOf(std::string_view spiderX);

/// The client's first bytes of an HTTP/2 connection with one GET: the
/// preface, SETTINGS, WINDOW_UPDATE and a HEADERS frame ending the stream.
std::string http2Get(std::string_view authority, std::string_view path);
/// The same visit over HTTP/1.1.
std::string http1Get(std::string_view authority, std::string_view path);

}  // namespace korvid::engine::proto::spider
