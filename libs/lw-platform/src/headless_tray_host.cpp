/*
 * Keeps the menu, icon and tooltip state in memory and runs an event loop over a queue, with no
 * desktop involved. The post functions append to the queue under the mutex and wake the loop;
 * run() takes events off one at a time and calls the matching handler with the mutex released. The
 * setters and getters share that mutex, so a handler can use them while other threads post.
 */
#include "lw/platform/tray_host.hpp"

#include <algorithm>
#include <utility>

namespace lw::platform {

HeadlessTrayHost::HeadlessTrayHost() : HeadlessTrayHost(Options{}) {}
HeadlessTrayHost::HeadlessTrayHost(Options options) : options_(std::move(options)) {}

// The caller must hold mutex_ and drop the pointer before releasing it, since build_menu()
// replaces the vector it points into. Separators never match, and with duplicate ids the first
// item wins.
MenuItem* HeadlessTrayHost::find_locked(MenuItemId id) {
  auto it = std::ranges::find_if(shown_.menu, [&](const MenuItem& m) {
    return m.id == id && m.kind != MenuItemKind::separator;
  });
  return it == shown_.menu.end() ? nullptr : &*it;
}

std::expected<void, std::string> HeadlessTrayHost::build_menu(const std::vector<MenuItem>& items) {
  std::lock_guard lock(mutex_);
  if (options_.menu_error) return std::unexpected(*options_.menu_error);
  shown_.menu = items;
  return {};
}

std::expected<void, std::string> HeadlessTrayHost::show_icon(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (options_.icon_error) return std::unexpected(*options_.icon_error);
  shown_.icon_visible = true;
  shown_.tooltip = std::string(tooltip);
  return {};
}

void HeadlessTrayHost::remove_icon() {
  std::lock_guard lock(mutex_);
  shown_.icon_visible = false;
}

void HeadlessTrayHost::set_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  shown_.tooltip = std::string(tooltip);
  ++shown_.tooltip_updates;
}

void HeadlessTrayHost::set_item_text(MenuItemId id, std::string_view text) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so a call with an unknown id still counts.
  ++shown_.item_text_updates;
  if (MenuItem* item = find_locked(id)) item->text = std::string(text);
}

void HeadlessTrayHost::set_item_enabled(MenuItemId id, bool enabled) {
  std::lock_guard lock(mutex_);
  if (MenuItem* item = find_locked(id)) item->enabled = enabled;
}

void HeadlessTrayHost::set_item_checked(MenuItemId id, bool checked) {
  std::lock_guard lock(mutex_);
  if (MenuItem* item = find_locked(id)) item->checked = checked;
}

bool HeadlessTrayHost::item_checked(MenuItemId id) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(shown_.menu, [&](const MenuItem& m) { return m.id == id; });
  return it != shown_.menu.end() && it->checked;
}

void HeadlessTrayHost::run(const TrayHandlers& handlers, std::chrono::milliseconds timer_period) {
  using Clock = std::chrono::steady_clock;
  // With a period of zero or less the deadline would always have passed, and the loop would tick
  // without pause.
  timer_period = std::max(timer_period, std::chrono::milliseconds(1));
  auto next_tick = Clock::now() + timer_period;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before the queue, so events still waiting are not delivered after a quit. Nothing
    // resets quit_, so a later run() returns at once too.
    if (quit_) return;
    if (events_.empty() && options_.automatic_timer) {
      // Ticks are made only when the queue is empty, so posted events go first. With a 100 ms
      // period, a tick at 100 whose handler lasts until 350 is followed by one tick at 350, and
      // the next is due at 450.
      if (wake_.wait_until(lock, next_tick) == std::cv_status::timeout && events_.empty() && !quit_) {
        // Re-armed from this tick, so a slow handler delays the next tick
        // rather than causing a burst.
        next_tick = Clock::now() + timer_period;
        events_.push_back({EventKind::timer, 0});
      }
      continue;
    }
    if (events_.empty()) {
      wake_.wait(lock, [&] { return quit_ || !events_.empty(); });
      continue;
    }
    const Event event = events_.front();
    events_.pop_front();
    // Handlers call back into the host, which takes the lock.
    lock.unlock();
    switch (event.kind) {
      case EventKind::timer:
        if (handlers.on_timer) handlers.on_timer();
        break;
      case EventKind::menu:
        if (handlers.on_menu) handlers.on_menu(event.id);
        break;
      case EventKind::double_click:
        if (handlers.on_icon_double_click) handlers.on_icon_double_click();
        break;
    }
    lock.lock();
  }
}

void HeadlessTrayHost::post_quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

void HeadlessTrayHost::post_menu_choice(MenuItemId id) {
  {
    std::lock_guard lock(mutex_);
    // The enabled check and the toggle happen at posting, not at delivery. Two choices of an
    // unchecked item posted before the loop runs leave it unchecked, and both on_menu calls see
    // that final mark.
    MenuItem* item = find_locked(id);
    if (item == nullptr || !item->enabled) return;
    // A desktop menu flips a check item's mark as it is clicked.
    if (item->kind == MenuItemKind::check) item->checked = !item->checked;
    events_.push_back({EventKind::menu, id});
  }
  wake_.notify_all();
}

void HeadlessTrayHost::post_icon_double_click() {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({EventKind::double_click, 0});
  }
  wake_.notify_all();
}

void HeadlessTrayHost::post_timer_tick() {
  {
    std::lock_guard lock(mutex_);
    // Does not move the automatic timer's next deadline.
    events_.push_back({EventKind::timer, 0});
  }
  wake_.notify_all();
}

HeadlessTrayHost::Shown HeadlessTrayHost::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::optional<MenuItem> HeadlessTrayHost::item(MenuItemId id) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(shown_.menu, [&](const MenuItem& m) { return m.id == id; });
  if (it == shown_.menu.end()) return std::nullopt;
  return *it;
}

}  // namespace lw::platform
