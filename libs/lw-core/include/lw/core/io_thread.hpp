#pragma once
// Marks the threads that run the runtime's io_contexts, so that blocking
// file work can check (in debug builds) that it was sent to the blocking pool
// rather than run where it would stall every task of the runtime.
//
//   std::thread([&io] { lw::core::IoThreadScope io_thread; io.run(); });
//
// Whatever drives an io_context (the runtime's runner, a test's run helper)
// holds one for as long as it runs handlers. Scopes nest.

namespace lw::core {

class IoThreadScope {
 public:
  IoThreadScope() noexcept;
  ~IoThreadScope();
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;

 private:
  bool outer_;
};

// Whether the calling thread is inside an IoThreadScope.
bool on_io_thread() noexcept;

}  // namespace lw::core
