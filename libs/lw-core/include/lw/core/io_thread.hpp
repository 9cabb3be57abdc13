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

// Names the calling thread as `ps`, `top -H` and /proc/<pid>/task/*/comm show
// it. A thread otherwise inherits its creator's name, so every helper thread
// started from the runtime would read "connector" and an idle program's
// wake-ups could not be told apart by thread. Longer names are cut to the
// 15 bytes the kernel keeps.
void name_this_thread(const char* name) noexcept;

}  // namespace lw::core
