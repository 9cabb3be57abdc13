#include "lw/core/strandless.hpp"

#include <boost/asio/strand.hpp>

namespace lw::core {

boost::asio::any_io_executor strandless(const boost::asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

}  // namespace lw::core
