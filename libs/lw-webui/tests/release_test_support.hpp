#pragma once
// Builds and peers for the release tests: ELF-shaped bodies, their digests,
// a release server's routes and small executable scripts.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "lw/fakes/server.hpp"

namespace lw::webui::testing {

// `size` bytes that start like an ELF program for the architecture.
inline std::string elf_build(std::string_view arch, std::size_t size) {
  std::string body(size, '\0');
  const std::string_view magic = "\x7f" "ELF";
  for (std::size_t i = 0; i < body.size() && i < magic.size(); ++i) body[i] = magic[i];
  const bool wide = arch != "armhf";
  const unsigned machine = arch == "amd64" ? 62 : arch == "arm64" ? 183 : 40;
  if (body.size() > 5) {
    body[4] = wide ? 2 : 1;
    body[5] = 1;  // little-endian
  }
  if (body.size() > 19) {
    body[18] = static_cast<char>(machine & 0xff);
    body[19] = static_cast<char>(machine >> 8);
  }
  for (std::size_t i = 64; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  return body;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string text(size * 2 + 1, '\0');
  for (unsigned i = 0; i < size; ++i) std::snprintf(text.data() + 2 * i, 3, "%02x", digest[i]);
  text.resize(size * 2);
  return text;
}

inline std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The build at `path` and its digest file, each served for every request.
inline void script_build(fakes::Server& server, const std::string& path, std::string build, std::string digest) {
  server.script("GET", path, {.body = std::move(build)});
  server.when_empty("GET", path, fakes::WhenEmpty::repeat_last);
  server.script("GET", path + ".sha256", {.body = std::move(digest)});
  server.when_empty("GET", path + ".sha256", fakes::WhenEmpty::repeat_last);
}

// An executable /bin/sh script with `body`.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace lw::webui::testing
