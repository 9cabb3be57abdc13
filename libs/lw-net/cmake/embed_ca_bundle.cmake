# Turns a PEM bundle into a C++ source that holds it as a string.
#   cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P embed_ca_bundle.cmake
file(READ "${IN}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
string(FIND "${pem}" ")lwroots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace lw::net::detail {\n\nnamespace {\nconstexpr char kRoots[] = R\"lwroots(${pem})lwroots\";\n}\n\nstd::string_view builtin_roots_pem() noexcept { return {kRoots, sizeof kRoots - 1}; }\n\n}  // namespace lw::net::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
