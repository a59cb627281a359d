#pragma once
// A private desktop for tests that switch the system proxy: GNOME's settings in a keyfile and
// KDE's kioslaverc, both under a private XDG_CONFIG_HOME, so the machine's own desktop is
// never touched. The variables it changes are put back when it goes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/child.hpp"
#include "support/temp_dir.hpp"

namespace support {

// The full path of a program found on PATH as it is now, or empty.
std::filesystem::path find_program(const std::string& name);
// The same on a PATH text of one's own.
std::filesystem::path find_program_in(const std::string& path, const std::string& name);

class DesktopSandbox {
public:
    DesktopSandbox();
    ~DesktopSandbox();
    DesktopSandbox(const DesktopSandbox&) = delete;
    DesktopSandbox& operator=(const DesktopSandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path config_home() const { return dir_ / "config"; }
    std::filesystem::path bin_dir() const { return dir_ / "bin"; }

    // PATH becomes the private bin directory alone, holding links to these programs as the
    // original PATH finds them.
    void restrict_path(const std::vector<std::string>& programs);
    // A link named `name` in the private bin directory pointing at `target`.
    void add_link(const std::string& name, const std::filesystem::path& target);
    // An executable shell script in the private bin directory.
    void add_script(const std::string& name, const std::string& body);

    // gsettings and kwriteconfig5 in the private bin directory as stand-ins that count the
    // writes (gsettings' "set" calls, every kwriteconfig5 call) in one count and hand every
    // call on to the real tool, until cut_writes says otherwise: from the nth write on none
    // is made (the call fails), and with kill_caller the program asking for the nth is
    // killed there, as a kill between two steps of its own would. The count starts afresh.
    void count_writes();
    void cut_writes(int nth, bool kill_caller);
    void uncut_writes();
    // With those stand-ins: from now on every write waits, the real tool not yet run, until
    // release_writes, as a switch-off waits for a desktop that does not answer.
    // writes_waiting tells whether one has come since.
    void hold_writes();
    bool writes_waiting() const;
    void release_writes();

    // The desktops whose GNOME proxy the program cannot read back as it wrote it. They act
    // through the private bin directory's gsettings, so restrict_path comes first.
    enum class Gnome {
        keyfile,            // the real gsettings on the sandbox's keyfile
        missing,            // no gsettings at all
        no_proxy_schema,    // gsettings where GNOME's schemas are not installed
        memory,             // GLib's memory backend: every write is lost when gsettings ends
        dconf_unreachable,  // dconf's backend whose service cannot be reached: writes go nowhere
    };
    void gnome_settings(Gnome kind);

    // The real gsettings on this sandbox's keyfile, whatever PATH holds.
    std::string gsettings_get(const std::string& schema, const std::string& key) const;
    void gsettings_set(const std::string& schema, const std::string& key, const std::string& value) const;
    // A key of the group "Proxy Settings" in kioslaverc under the given config home.
    std::optional<std::string> kde_value(const std::string& key) const;
    static std::optional<std::string> kde_value_in(const std::filesystem::path& config_home,
                                                   const std::string& key);
    // A key of "Proxy Settings" as the person's KDE settings would write it: the real
    // kwriteconfig5, whatever PATH holds.
    void kde_set(const std::string& key, const std::string& value) const;

    // GNOME's settings in dconf instead of the keyfile, written by dconf's service over a
    // session bus of the sandbox's own, as on a desktop. end_bus() takes the bus away, as the
    // end of a session does: gsettings then still reads the settings and exits 0 on every
    // write, but writes nothing. start_bus() brings a new one up.
    void use_dconf();
    void start_bus();
    void end_bus();

    const std::filesystem::path& real_gsettings() const { return gsettings_; }
    // A program as the PATH from before the sandbox finds it (for stand-in scripts).
    std::filesystem::path original(const std::string& name) const {
        return find_program_in(original_path_, name);
    }

private:
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    void set(const char* name, const std::string& value);

    TempDir dir_{"velmora-desktop"};
    std::vector<Saved> saved_;
    std::filesystem::path gsettings_;
    std::string original_path_;
    std::optional<engine::Child> bus_;
};

}  // namespace support
