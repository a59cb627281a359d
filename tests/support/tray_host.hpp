#pragma once
// The test plays the desktop's tray host: it owns org.kde.StatusNotifierWatcher on the
// test's session bus, takes the registrations of StatusNotifierItems, and reads and clicks
// them as a panel would (item properties, the com.canonical.dbusmenu layout, Activate, …).
//
//   support::TrayHost host;                 // no watcher on the bus yet
//   host.appear();                          // the panel starts
//   ASSERT_TRUE(host.wait_for_registration());
//   host.property("Id")                     -> "'main'" (GVariant text)
//   host.menu()                             -> {{1, "Открыть", true, true}, …}
//   host.click_menu("Подключиться");        // Event(id, "clicked", …)
//   host.activate();                        // a left click on the icon
//   host.vanish();                          // the panel goes (appear() again: a restart)
//
// The host runs on a thread of its own with its own bus connection. Its calls wait through
// a Waiter: the default one sleeps, which serves an item in another process; a test whose
// item lives in its own process (the GUI harness) passes one that runs its main loop, e.g.
//   support::TrayHost host([&](auto pred, auto timeout) { return h.wait_until(pred, timeout); });
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace support {

class TrayHost {
public:
    using Waiter = std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>;
    static Waiter sleeping_waiter();

    explicit TrayHost(Waiter waiter = sleeping_waiter());
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Takes or gives up the watcher's name (a panel that starts, ends or restarts).
    bool appear();
    void vanish();

    int registrations() const;
    bool wait_for_registration(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The bus name and object path of the item registered last.
    std::string item_service() const;
    std::string item_path() const;

    // One item property as GVariant text ("'main'", "false", …); empty when it cannot be read.
    std::string property(const std::string& name);
    struct Pixmap {
        int width = 0, height = 0;
        std::vector<unsigned char> argb;
    };
    std::vector<Pixmap> icon_pixmaps();
    std::string tooltip_title();

    struct MenuEntry {
        int id = 0;
        std::string label;
        bool enabled = true;
        bool visible = true;
        std::string type;  // empty: "standard"
        int children = 0;
    };
    // The root's children, in order, with the properties a panel reads.
    std::vector<MenuEntry> menu();
    int click_menu(const std::string& label);  // the entry's dbusmenu id, or -1 if no such label
    // Why the menu cannot be read (the bus's error text), or empty when it can: a failed
    // click_menu's reason.
    std::string menu_error();

    // Calls on the item or its menu as raw GVariant parameter texts; the error text, or
    // empty when the call was answered.
    std::string call_item(const std::string& method, const std::string& gvariant_parameters);
    std::string call_menu(const std::string& method, const std::string& gvariant_parameters);
    std::string activate(int x = 10, int y = 10) { return call_item("Activate", "(" + pt(x, y) + ")"); }
    std::string secondary_activate(int x = 10, int y = 10) {
        return call_item("SecondaryActivate", "(" + pt(x, y) + ")");
    }
    std::string context_menu(int x = 10, int y = 10) { return call_item("ContextMenu", "(" + pt(x, y) + ")"); }

    struct Impl;

private:
    static std::string pt(int x, int y) { return std::to_string(x) + ", " + std::to_string(y); }
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
