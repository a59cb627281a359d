#pragma once
// The self-updater: reads a JSON manifest from the endpoint template, offers the release it
// names when that is newer than the running version, downloads it beside the AppImage,
// verifies its minisign signature against the configured key, puts it in place of the
// AppImage and restarts the program from the same path.
//
//   shell::Updater updater(context.updater, context.identity.version);  // throws UpdaterError
//   std::optional<shell::UpdateOffer> offer = updater.check();          // throws UpdaterError
//   if (offer) updater.download_and_install(*offer, on_chunk, [] {});   // throws UpdaterError
//   shell::restart_application(app, updater.install_path());            // does not return
//
// A download lives in ".<name>.update-XXXXXX" beside the file it replaces until it is
// verified and renamed over it. A process that ends during one removes it first
// (discard_pending_downloads); one killed cannot, and the next start removes what it left
// (remove_abandoned_downloads).
//
// The manifest: {"version", "notes", "pub_date", "url", "signature"} at the top level, or
// "url" and "signature" per platform under "platforms" (key "linux-x86_64" on an x86-64
// build), where a platform entry takes precedence over the top level. "signature" is the
// Base64 of the .minisig file (its plain text is accepted too). A 204 answer means there is
// no newer version.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/minisign.hpp"
#include "shell/semver.hpp"

namespace shell {

class UpdaterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller stopped the check or the download; nothing was installed.
class UpdateStopped : public UpdaterError {
public:
    UpdateStopped() : UpdaterError("the update was stopped") {}
};

struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// What the placeholders of an endpoint template stand for.
struct EndpointValues {
    std::string current_version;
    std::string target;       // "linux"
    std::string arch;         // "x86_64", "aarch64", …
    std::string bundle_type;  // "appimage" when running as one, else "unknown"
};

// The values for this build and this process.
// The APPIMAGE variable when it names a file; null when unset or empty (no AppImage).
const char* appimage_variable();
EndpointValues running_endpoint_values(std::string current_version);
// "linux-x86_64" and the like: the key of this build under "platforms".
std::string platform_key(const EndpointValues& values);

// The template with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} replaced,
// written plainly or percent-encoded ("%7B%7Btarget%7D%7D"); values go in percent-encoded.
std::string fill_endpoint(std::string_view templ, const EndpointValues& values);

// The offer of a manifest, or nothing when its version is not higher than `current`.
// Throws UpdaterError when the manifest cannot be read.
std::optional<UpdateOffer> read_manifest(std::string_view body, const SemVer& current, std::string_view platform);

// The file an update of this process replaces, before links are followed: the AppImage it
// runs as (APPIMAGE, unless empty), else its executable.
std::filesystem::path running_file();
// Where an update for `file` is written: the file itself, or the file a symbolic link there
// leads to, so that the link stays and keeps leading to the new version. Throws
// UpdaterError for a link that leads to no file.
std::filesystem::path replaced_file(const std::filesystem::path& file);

// Removes the partial downloads for `file` (links followed) that a process killed during
// one left beside it: regular files of this user named as the updater names them for that
// file, and none that a download under way holds. Never fails.
void remove_abandoned_downloads(const std::filesystem::path& file);
// Removes the partial files of this process's downloads under way, for a process about to
// end without waiting for them; they then fail, and install nothing.
void discard_pending_downloads();

// "name/version" of this component.
const std::string& updater_user_agent();

// The largest manifest read; a bigger answer is a failed check.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

class Updater {
public:
    // Called after each received chunk with its length and the answer's Content-Length.
    using OnChunk = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
    using OnFinish = std::function<void()>;
    // Asked while a request runs, about once a second and before each chunk; true stops the
    // call with UpdateStopped.
    using StopAsked = std::function<bool()>;

    // Throws UpdaterError when there is no endpoint, an endpoint is not an https URL, the
    // key cannot be read or the version is not a semantic version. The file the update
    // replaces is running_file().
    Updater(const UpdaterSettings& settings, const std::string& current_version);

    // Tries the endpoints in order; the first that answers with a manifest or 204 decides.
    std::optional<UpdateOffer> check(const StopAsked& stop = {}) const;

    // Streams the download into a temporary file beside replaced_file(install_path()),
    // verifies it and renames it over that file with the old one's permission bits, setuid
    // and setgid left out. On any failure, a stop included, the temporary file is removed
    // and the installed file is untouched.
    void download_and_install(const UpdateOffer& offer, const OnChunk& on_chunk, const OnFinish& on_finish,
                              const StopAsked& stop = {}) const;

    const std::filesystem::path& install_path() const { return install_path_; }
    void set_install_path(std::filesystem::path p) { install_path_ = std::move(p); }

private:
    std::vector<std::string> endpoints_;
    minisign::PublicKey key_;
    SemVer current_;
    EndpointValues values_;
    std::filesystem::path install_path_;
};

// Ends this instance and starts `program` again in its place: the single-instance name is
// given up first, so that the new process becomes the first instance instead of handing
// over to this one; then the program is started and the application asked to exit. Does
// not return. Throws UpdaterError when the program cannot be started: nothing has ended, and
// the name is this instance's again.
[[noreturn]] void restart_application(AppHandle app, const std::filesystem::path& program);

}  // namespace shell
