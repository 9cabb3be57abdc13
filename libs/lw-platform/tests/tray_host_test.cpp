/*
 * Drives a tray host without a desktop and checks what it records and which events it delivers. A
 * test builds the menu, posts events, which wait in the host, and then calls run, which hands them
 * to the handlers until a quit is posted. Handlers may call back into the host while run is
 * executing, and several tests end the run that way. Some runs go on a second thread so that the
 * wait for their end has a limit.
 */
#include "lw/platform/tray_host.hpp"

#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

// Counting starts at 1 because the separator uses 0. The values matter: open_item is 2 and
// quit_item is 5, which gives the texts "menu 2" and "menu 5" expected below.
enum : MenuItemId { status_item = 1, open_item, restart_item, autostart_item, quit_item };

// Only the status line starts disabled, and the autostart item starts unchecked; later tests rely
// on both.
std::vector<MenuItem> menu() {
  return {
      {status_item, MenuItemKind::item, "Starting\u2026", false, false},
      {0, MenuItemKind::separator, "", true, false},
      {open_item, MenuItemKind::item, "Open Lumenweft Connector", true, false},
      {restart_item, MenuItemKind::item, "Restart Connector", true, false},
      {autostart_item, MenuItemKind::check, "Start with Windows", true, false},
      {quit_item, MenuItemKind::item, "Quit", true, false},
  };
}

HeadlessTrayHost::Options manual() {
  HeadlessTrayHost::Options options;
  // With the host's own timer off, on_timer runs only for posted ticks, so the order of events is
  // exact.
  options.automatic_timer = false;
  return options;
}

TEST(HeadlessTrayHost, RecordsWhatIsShown) {
  HeadlessTrayHost host(manual());
  ASSERT_TRUE(host.build_menu(menu()));
  ASSERT_TRUE(host.show_icon("Lumenweft Connector"));
  host.set_item_text(status_item, "Connected");
  host.set_tooltip("Lumenweft Connector\nConnected");
  host.set_item_enabled(quit_item, false);
  host.set_item_checked(autostart_item, true);

  const auto shown = host.shown();
  EXPECT_TRUE(shown.icon_visible);
  EXPECT_EQ(shown.tooltip, "Lumenweft Connector\nConnected");
  // Counts the set_tooltip call alone; the text given to show_icon is not an update.
  EXPECT_EQ(shown.tooltip_updates, 1u);
  EXPECT_EQ(shown.item_text_updates, 1u);
  ASSERT_EQ(shown.menu.size(), 6u);
  EXPECT_EQ(host.item(status_item)->text, "Connected");
  EXPECT_FALSE(host.item(quit_item)->enabled);
  EXPECT_TRUE(host.item_checked(autostart_item));
  EXPECT_FALSE(host.item(99));

  host.remove_icon();
  EXPECT_FALSE(host.shown().icon_visible);
}

TEST(HeadlessTrayHost, InjectedFailuresComeBackAsErrors) {
  HeadlessTrayHost::Options options = manual();
  options.menu_error = "menu broke";
  options.icon_error = "no shell";
  HeadlessTrayHost host(options);
  auto built = host.build_menu(menu());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "menu broke");
  // Showing the icon reports its own error, even after the menu has failed.
  auto shown = host.show_icon("x");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "no shell");
  EXPECT_FALSE(host.shown().icon_visible);
}

TEST(HeadlessTrayHost, DeliversEventsInOrderUntilQuit) {
  HeadlessTrayHost host(manual());
  ASSERT_TRUE(host.build_menu(menu()));
  std::vector<std::string> seen;
  TrayHandlers handlers;
  handlers.on_timer = [&] { seen.push_back("timer"); };
  handlers.on_menu = [&](MenuItemId id) {
    seen.push_back("menu " + std::to_string(id));
    // The last tick is already queued when this runs, so the quit must overtake waiting events
    // rather than line up behind them.
    if (id == quit_item) host.post_quit();
  };
  handlers.on_icon_double_click = [&] { seen.push_back("double click"); };

  host.post_timer_tick();
  host.post_icon_double_click();
  host.post_menu_choice(open_item);
  host.post_menu_choice(quit_item);
  host.post_timer_tick();  // after quit: never delivered
  auto done = std::async(std::launch::async, [&] { host.run(handlers, 1000ms); });
  // A ready future means run has returned, so seen can be read here without a lock.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"timer", "double click", "menu 2", "menu 5"}));
}

TEST(HeadlessTrayHost, CheckItemIsToggledBeforeItsEvent) {
  HeadlessTrayHost host(manual());
  ASSERT_TRUE(host.build_menu(menu()));
  std::vector<bool> marks;
  TrayHandlers handlers;
  handlers.on_menu = [&](MenuItemId id) {
    // The first choice turns the mark from false to true before this reads it, the second turns it
    // back, hence true, false.
    marks.push_back(host.item_checked(id));
    // Posted from inside a handler, this choice must still be picked up by the same run.
    if (marks.size() == 1) host.post_menu_choice(autostart_item);
    if (marks.size() == 2) host.post_quit();
  };
  host.post_menu_choice(autostart_item);
  host.run(handlers, 1000ms);
  EXPECT_EQ(marks, (std::vector<bool>{true, false}));
}

TEST(HeadlessTrayHost, DisabledAndUnknownItemsAreNotDelivered) {
  HeadlessTrayHost host(manual());
  ASSERT_TRUE(host.build_menu(menu()));
  host.set_item_enabled(restart_item, false);
  std::vector<MenuItemId> chosen;
  TrayHandlers handlers;
  handlers.on_menu = [&](MenuItemId id) {
    chosen.push_back(id);
    // Quits at the first delivery, so a wrongly delivered earlier choice would stand in chosen in
    // place of open_item.
    host.post_quit();
  };
  host.post_menu_choice(restart_item);
  host.post_menu_choice(status_item);  // the status line is disabled
  host.post_menu_choice(42);
  host.post_menu_choice(open_item);
  host.run(handlers, 1000ms);
  EXPECT_EQ(chosen, std::vector<MenuItemId>{open_item});
}

TEST(HeadlessTrayHost, QuitPostedFromAnotherThreadEndsABlockedRun) {
  HeadlessTrayHost host(manual());
  // No events are posted and the timer is off, so only the quit can end this run. It may arrive
  // before or after run starts waiting; both must work.
  auto done = std::async(std::launch::async, [&] { host.run({}, 1000ms); });
  host.post_quit();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(HeadlessTrayHost, AutomaticTimerTicksRepeatedly) {
  HeadlessTrayHost host;  // automatic timer
  int ticks = 0;
  TrayHandlers handlers;
  handlers.on_timer = [&] {
    if (++ticks == 3) host.post_quit();
  };
  auto done = std::async(std::launch::async, [&] { host.run(handlers, 5ms); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Exactly 3: no further tick may be delivered once the third has posted the quit, however short
  // the interval.
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace lw::platform
