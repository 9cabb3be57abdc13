#pragma once
// The notification-area icon with its menu, and the loop that drives the tray
// logic: a periodic timer tick, menu choices and double clicks on the icon.
//
// Every call except post_* is made on the thread that calls run(), before,
// during (from the handlers) or after it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::platform {

using MenuItemId = int;

enum class MenuItemKind { item, check, separator };

struct MenuItem {
  MenuItemId id = 0;
  MenuItemKind kind = MenuItemKind::item;
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
};

struct TrayHandlers {
  std::function<void()> on_timer;                 // every timer period
  std::function<void(MenuItemId)> on_menu;        // a check item's mark is already toggled
  std::function<void()> on_icon_double_click;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // Builds the menu from `items`, top to bottom. The error text says what failed.
  [[nodiscard]] virtual std::expected<void, std::string> build_menu(const std::vector<MenuItem>& items) = 0;
  // Shows the icon with the menu attached.
  [[nodiscard]] virtual std::expected<void, std::string> show_icon(std::string_view tooltip) = 0;
  virtual void remove_icon() = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;

  virtual void set_item_text(MenuItemId id, std::string_view text) = 0;
  virtual void set_item_enabled(MenuItemId id, bool enabled) = 0;
  virtual void set_item_checked(MenuItemId id, bool checked) = 0;
  virtual bool item_checked(MenuItemId id) const = 0;

  // Runs the loop on the calling thread until post_quit(): calls on_timer
  // every `timer_period` and delivers menu and icon events in order.
  virtual void run(const TrayHandlers& handlers, std::chrono::milliseconds timer_period) = 0;
  // Ends run() after the event being handled. Thread-safe; a quit posted
  // before run() makes run() return at once.
  virtual void post_quit() = 0;
};

// A host without an icon: it keeps what the tray logic sets so that it can be
// looked at, and runs the loop with the same timer and event order as a
// desktop host would. Tests drive it by posting events and, with the
// automatic timer off, timer ticks.
class HeadlessTrayHost final : public TrayHost {
 public:
  struct Options {
    // Tick by itself every timer period (real steady time); otherwise only
    // post_timer_tick() ticks.
    bool automatic_timer = true;
    std::optional<std::string> menu_error;  // build_menu fails with this text
    std::optional<std::string> icon_error;  // show_icon fails with this text
  };

  // What the tray logic set, as it would be shown.
  struct Shown {
    std::vector<MenuItem> menu;
    bool icon_visible = false;
    std::string tooltip;
    std::size_t tooltip_updates = 0;    // set_tooltip calls
    std::size_t item_text_updates = 0;  // set_item_text calls
  };

  HeadlessTrayHost();
  explicit HeadlessTrayHost(Options options);

  [[nodiscard]] std::expected<void, std::string> build_menu(const std::vector<MenuItem>& items) override;
  [[nodiscard]] std::expected<void, std::string> show_icon(std::string_view tooltip) override;
  void remove_icon() override;
  void set_tooltip(std::string_view tooltip) override;
  void set_item_text(MenuItemId id, std::string_view text) override;
  void set_item_enabled(MenuItemId id, bool enabled) override;
  void set_item_checked(MenuItemId id, bool checked) override;
  bool item_checked(MenuItemId id) const override;
  void run(const TrayHandlers& handlers, std::chrono::milliseconds timer_period) override;
  void post_quit() override;

  // Thread-safe. A menu choice of a disabled item or an unknown id is ignored,
  // as a desktop menu would not deliver it.
  void post_menu_choice(MenuItemId id);
  void post_icon_double_click();
  void post_timer_tick();

  // Thread-safe copy.
  Shown shown() const;
  // The item of that id in the shown menu, or nullopt.
  std::optional<MenuItem> item(MenuItemId id) const;

 private:
  enum class EventKind { timer, menu, double_click };
  struct Event {
    EventKind kind;
    MenuItemId id;
  };
  MenuItem* find_locked(MenuItemId id);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  bool quit_ = false;
  Shown shown_;
};

}  // namespace lw::platform
