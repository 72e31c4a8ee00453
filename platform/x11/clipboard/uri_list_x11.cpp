#include "platform/x11/clipboard/uri_list_x11.hpp"

#include <unistd.h>

#include <optional>

namespace corvane::platform::x11 {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A file URI names a file of this machine when its host is empty, "localhost"
// or this machine's own name; another host's file cannot be opened here.
bool isLocalHost(std::string_view host) {
  if (host.empty() || equalsIgnoringCase(host, "localhost")) return true;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  return equalsIgnoringCase(host, name);
}

// A malformed escape ("%4", "%zz") is kept as it stands: owners that forget
// to encode a lone "%" still mean the character.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> pathFromUri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || !equalsIgnoringCase(uri.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!isLocalHost(rest.substr(0, slash))) return std::nullopt;
  auto path = percentDecode(rest.substr(slash));
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  return path;
}

std::vector<std::string> pathsFromLines(std::string_view text, std::size_t limit, bool truncated, bool skipFirst) {
  std::vector<std::string> paths;
  bool first = true;
  while (!text.empty() && paths.size() < limit) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos && truncated) break;
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first && skipFirst) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty() || line.front() == '#') continue;
    if (auto path = pathFromUri(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::vector<std::string> pathsFromUriList(std::string_view text, std::size_t limit, bool truncated) {
  return pathsFromLines(text, limit, truncated, false);
}

std::vector<std::string> pathsFromGnomeCopiedFiles(std::string_view text, std::size_t limit, bool truncated) {
  return pathsFromLines(text, limit, truncated, true);
}

std::string fileUriFromPath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(digits[c >> 4]);
      uri.push_back(digits[c & 0x0F]);
    }
  }
  return uri;
}

std::string uriListFromPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) text += fileUriFromPath(path) + "\r\n";
  return text;
}

std::string gnomeCopiedFilesFromPaths(const std::vector<std::string>& paths) {
  std::string text = "copy";
  for (const auto& path : paths) {
    text += '\n';
    text += fileUriFromPath(path);
  }
  return text;
}

std::string textFromPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += '\n';
    text += paths[i];
  }
  return text;
}

}  // namespace corvane::platform::x11
