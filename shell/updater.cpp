/*
 * Checks for, downloads and installs a signed self-update, then restarts. The Updater constructor
 * validates each endpoint template by filling it with the running values; check refills them per
 * request and reads the first usable manifest. download_and_install streams the offered file into
 * a locked private file beside the target, verifies its minisign signature, then renames it over
 * the target. A process-wide registry of pending paths is shared by PendingFile,
 * discard_pending_downloads and install_as, so that an install racing the process end stops
 * instead of renaming. remove_abandoned_downloads sweeps unlocked leftovers of earlier runs.
 */
#include "shell/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "shell/resource_dir.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_http.hpp"

extern char** environ;

namespace shell {
namespace {

// value_of gives bundle_type for any name past the first three, so only these names may reach it.
constexpr const char* kPlaceholders[] = {"current_version", "target", "arch", "bundle_type"};
// Nesting the manifest may have; deeper values are dropped while reading, so a hostile
// "[[[[…" never becomes a tree whose copies and comparisons recurse per level.
constexpr int kMaxManifestDepth = 16;

// Chosen at compile time and joined with the target into the platform key, such as "linux-x86_64".
const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// Only RFC 3986 unreserved bytes pass; any other byte, UTF-8 included, becomes uppercase %XX.
// "1.0.0-beta+1" gives "1.0.0-beta%2B1", since '+' splits into nibbles 2 and 11.
std::string percent_encode(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Length of the brace pair written plainly ("{{") or percent-encoded ("%7B%7B", any case)
// at the start of s, or 0.
std::size_t brace_pair(std::string_view s, char brace) {
    if (s.size() >= 2 && s[0] == brace && s[1] == brace) return 2;
    // '{' is %7B and '}' is %7D, so only the third character differs, in either case.
    char lower = brace == '{' ? 'b' : 'd';
    auto encoded = [&](std::string_view t) {
        return t.size() >= 3 && t[0] == '%' && t[1] == '7' && (t[2] == lower || t[2] == lower - 'a' + 'A');
    };
    // Both halves must be encoded; a mixed "{%7B" matches neither form and gives 0.
    if (encoded(s) && encoded(s.substr(3))) return 6;
    return 0;
}

std::string_view value_of(std::string_view name, const EndpointValues& v) {
    if (name == "current_version") return v.current_version;
    if (name == "target") return v.target;
    if (name == "arch") return v.arch;
    return v.bundle_type;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size() + 3) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return url.substr(scheme.size(), 3) == "://";
}

// Whether curl's own URL parser takes the address as an https URL with a host.
bool is_https_url(const std::string& url) {
    // Any failure to allocate or parse counts as not https, and the host must be non-empty.
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
             *host != '\0';
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

std::optional<std::string> optional_text(const nlohmann::json& manifest, const char* key) {
    auto it = manifest.find(key);
    // A missing or null field is nullopt, but a present non-string fails the whole manifest.
    if (it == manifest.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw UpdaterError(std::string("the update manifest's \"") + key + "\" is not a text");
    return it->get<std::string>();
}

// url and signature of one entry, when it has both as texts.
bool read_download(const nlohmann::json& entry, UpdateOffer& offer) {
    // The offer is written only when both fields are texts; on false it is untouched.
    if (!entry.is_object()) return false;
    auto url = entry.find("url");
    auto sig = entry.find("signature");
    if (url == entry.end() || sig == entry.end() || !url->is_string() || !sig->is_string()) return false;
    offer.url = url->get<std::string>();
    offer.signature = sig->get<std::string>();
    return true;
}

// Must run right after the failing call, before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

// ".<name>.update-" and the six letters or digits that mkostemp puts in place of XXXXXX.
std::string pending_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }

bool is_pending_name(std::string_view name, std::string_view prefix) {
    // For target "app", ".app.update-a1B2c3" matches, while a seventh suffix character or a '-'
    // does not.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The partial downloads of this process, so that an end that cannot wait for their
// threads still removes them. Never destroyed: a download's thread may outlive the
// static objects.
struct PendingRegistry {
    std::mutex mutex;
    std::set<std::string> paths;
};
PendingRegistry& pending_registry() {
    static PendingRegistry* registry = new PendingRegistry;
    return *registry;
}

// The download's home until it is verified: a private file in the directory of the file it
// will replace, so that the final rename stays on one file system and is atomic. Removed
// unless installed. Its lock tells a start's sweep of abandoned downloads (in this or any
// other process) that it is alive.
class PendingFile {
public:
    explicit PendingFile(const std::filesystem::path& target) {
        std::string name = (target.parent_path() / (pending_prefix(target) + "XXXXXX")).string();
        // mkostemp rewrites the XXXXXX in name in place, so name becomes the real path. O_CLOEXEC
        // keeps the fd out of a restarted program.
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) throw UpdaterError("the update cannot be saved beside " + target.string() + ": " + errno_text());
        (void)flock(fd_, LOCK_EX | LOCK_NB);  // a fresh file: nobody else holds it
        path_ = name;
        std::lock_guard lock(pending_registry().mutex);
        pending_registry().paths.insert(path_);
    }
    // The file is unlinked only while still registered: install_as and discard_pending_downloads
    // remove the entry, so an installed file is kept and a discarded one is not unlinked twice.
    ~PendingFile() {
        {
            std::lock_guard lock(pending_registry().mutex);
            if (pending_registry().paths.erase(path_)) unlink(path_.c_str());
        }
        if (fd_ >= 0) close(fd_);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }

    void write(std::string_view data) {
        // Short writes and EINTR loop until every byte is written.
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw UpdaterError("the update cannot be written: " + errno_text());
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // On disk with the old file's permission bits, then renamed over it in one step. Setuid
    // and setgid would hand the downloaded program its owner's rights, which no update
    // should carry from its predecessor. Renamed while still locked, so that no sweep takes
    // it between the two steps.
    void install_as(const std::filesystem::path& target) {
        struct stat old {};
        // An old mode of 04755 gives 0755; a target that cannot be stat'ed gives 0755.
        mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777 & ~(S_ISUID | S_ISGID)) : 0755;
        // fsync comes before the rename, so the new name never points at unwritten contents.
        if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0)
            throw UpdaterError("the update cannot be installed: " + errno_text());
        std::lock_guard lock(pending_registry().mutex);
        // This check shares discard's lock, so either discard ran first and this stops, or the
        // rename ends before discard runs.
        if (!pending_registry().paths.count(path_)) throw UpdateStopped();  // discarded by the end of the process
        if (rename(path_.c_str(), target.c_str()) != 0)
            throw UpdaterError("the update cannot be installed: " + errno_text());
        pending_registry().paths.erase(path_);
    }

private:
    int fd_ = -1;
    std::string path_;
};

// An empty function counts as not stopped.
bool asked(const Updater::StopAsked& stop) { return stop && stop(); }

}  // namespace

const char* appimage_variable() {
    const char* appimage = std::getenv("APPIMAGE");
    // An empty APPIMAGE counts as unset.
    return appimage && *appimage ? appimage : nullptr;
}

EndpointValues running_endpoint_values(std::string current_version) {
    return EndpointValues{std::move(current_version), "linux", build_arch(), appimage_variable() ? "appimage" : "unknown"};
}

std::filesystem::path running_file() {
    // Without AppImage this is the executable, or an empty path, which download_and_install
    // refuses.
    if (const char* appimage = appimage_variable()) return appimage;
    return current_executable().value_or(std::filesystem::path());
}

std::filesystem::path replaced_file(const std::filesystem::path& file) {
    struct stat st {};
    // Only a symlink at file itself is resolved, to its canonical path; a regular file or a failed
    // lstat returns file unchanged.
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(file.c_str(), nullptr), &std::free);
    if (!real) throw UpdaterError("the link " + file.string() + " leads to no file: " + errno_text());
    return real.get();
}

void remove_abandoned_downloads(const std::filesystem::path& file) {
    std::filesystem::path target;
    try {
        target = replaced_file(file);
    } catch (const UpdaterError&) {
        // A dangling link leaves nothing to sweep.
        return;
    }
    const std::string prefix = pending_prefix(target);
    std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    struct CloseDir {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
    if (!d) return;
    const int dfd = dirfd(d.get());
    while (const dirent* e = readdir(d.get())) {
        if (!is_pending_name(e->d_name, prefix)) continue;
        // O_NOFOLLOW makes a symlink with a pending name fail to open, and O_NONBLOCK keeps a FIFO
        // from blocking the open.
        int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;  // a link, or nothing we may open
        struct stat held {}, named {};
        // The lock is free only when no download writes the file; the name must still be
        // the file locked when it is removed.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlinkat(dfd, e->d_name, 0);
        // Closing releases any lock taken above.
        close(fd);
    }
}

void discard_pending_downloads() {
    std::lock_guard lock(pending_registry().mutex);
    // Each file is unlinked and the set cleared; a thread still writing keeps its fd, and its
    // install_as then throws UpdateStopped.
    for (const auto& path : pending_registry().paths) unlink(path.c_str());
    pending_registry().paths.clear();
}

std::string platform_key(const EndpointValues& values) { return values.target + "-" + values.arch; }

std::string fill_endpoint(std::string_view templ, const EndpointValues& values) {
    std::string out;
    std::size_t i = 0;
    while (i < templ.size()) {
        if (std::size_t open = brace_pair(templ.substr(i), '{')) {
            bool replaced = false;
            for (std::string_view name : kPlaceholders) {
                std::string_view rest = templ.substr(i + open);
                if (!rest.starts_with(name)) continue;
                if (std::size_t close = brace_pair(rest.substr(name.size()), '}')) {
                    out += percent_encode(value_of(name, values));
                    i += open + name.size() + close;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        out += templ[i++];
    }
    return out;
}

std::optional<UpdateOffer> read_manifest(std::string_view body, const SemVer& current, std::string_view platform) {
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(
            body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= kMaxManifestDepth; });
    } catch (const nlohmann::json::exception& e) {
        throw UpdaterError(std::string("the update manifest is not JSON: ") + e.what());
    }
    if (!manifest.is_object()) throw UpdaterError("the update manifest is not a JSON object");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string())
        throw UpdaterError("the update manifest names no \"version\"");
    SemVer offered;
    try {
        offered = SemVer::parse(version->get<std::string>());
    } catch (const std::invalid_argument& e) {
        throw UpdaterError(std::string("the update manifest's version is not valid: ") + e.what());
    }
    // An equal or older version is not offered.
    if (compare(offered, current) <= 0) return std::nullopt;

    UpdateOffer offer;
    offer.version = version->get<std::string>();
    offer.notes = optional_text(manifest, "notes");
    offer.pub_date = optional_text(manifest, "pub_date");
    auto platforms = manifest.find("platforms");
    bool found = platforms != manifest.end() && platforms->is_object() &&
                 platforms->contains(std::string(platform)) &&
                 read_download((*platforms)[std::string(platform)], offer);
    // A platform entry that is present but incomplete falls back to the top-level url and
    // signature.
    if (!found && !read_download(manifest, offer))
        throw UpdaterError("the update manifest has no download for " + std::string(platform));
    return offer;
}

const std::string& updater_user_agent() {
    static const std::string ua = "shell-updater/1.0.0";
    return ua;
}

Updater::Updater(const UpdaterSettings& settings, const std::string& current_version)
    : values_(running_endpoint_values(current_version)), install_path_(running_file()) {
    // Every endpoint must pass, or construction fails; templates are kept and refilled on each
    // check.
    if (settings.endpoints.empty()) throw UpdaterError("no update endpoint is configured");
    for (const auto& templ : settings.endpoints) {
        std::string url = fill_endpoint(templ, values_);
        if (!is_https_url(url)) throw UpdaterError("the update endpoint is not an https URL: " + templ);
        endpoints_.push_back(templ);
    }
    try {
        key_ = minisign::parse_public_key(settings.pubkey);
        current_ = SemVer::parse(current_version);
    } catch (const std::exception& e) {
        // Key and version parse errors surface as one UpdaterError.
        throw UpdaterError(std::string("the updater's settings cannot be used: ") + e.what());
    }
}

std::optional<UpdateOffer> Updater::check(const StopAsked& stop) const {
    std::string last_error;
    // The first endpoint that answers decides. Transport and manifest errors move on to the next,
    // and the last error is thrown once all have failed; endpoints_ is never empty, so last_error
    // is set by then.
    for (const auto& templ : endpoints_) {
        update_http::Request request{fill_endpoint(templ, values_), "application/json", updater_user_agent(), stop};
        try {
            update_http::TextReply reply = update_http::get_text(request, kMaxManifestBytes);
            // 204 means there is no update.
            if (reply.status.code == 204) return std::nullopt;
            if (!reply.status.success())
                throw UpdaterError("the update server answered with status: " + reply.status.text());
            return read_manifest(reply.body, current_, platform_key(values_));
        } catch (const update_http::Stopped&) {
            // A stop ends the loop at once rather than trying the next endpoint.
            throw UpdateStopped();
        } catch (const update_http::Error& e) {
            last_error = std::string("the update manifest cannot be fetched: ") + e.what();
        } catch (const UpdaterError& e) {
            last_error = e.what();
        }
    }
    throw UpdaterError(last_error);
}

void Updater::download_and_install(const UpdateOffer& offer, const OnChunk& on_chunk, const OnFinish& on_finish,
                                   const StopAsked& stop) const {
    if (!has_scheme(offer.url, "https")) throw UpdaterError("the update's download address is not https: " + offer.url);
    minisign::Signature signature;
    try {
        signature = minisign::parse_signature(offer.signature);
    } catch (const minisign::Error& e) {
        throw UpdaterError(std::string("the update's signature cannot be read: ") + e.what());
    }
    if (install_path_.empty()) throw UpdaterError("the file to update is unknown");
    // A symlink stays in place while its destination is replaced.
    const std::filesystem::path target = replaced_file(install_path_);

    // From here any throw leaves the destructor to remove the partial file.
    PendingFile pending(target);
    update_http::Request request{offer.url, "application/octet-stream", updater_user_agent(), stop};
    update_http::Status status;
    try {
        // An exception from the write or from on_chunk ends the transfer and is rethrown by
        // get_stream.
        status = update_http::get_stream(request, [&](std::string_view chunk, std::optional<std::uint64_t> length) {
            pending.write(chunk);
            on_chunk(chunk.size(), length);
        });
    } catch (const update_http::Stopped&) {
        throw UpdateStopped();
    } catch (const update_http::Error& e) {
        throw UpdaterError(std::string("the update cannot be downloaded: ") + e.what());
    }
    // A non-2xx body never reached the file, because on_chunk refuses it.
    if (!status.success()) throw UpdaterError("Download request failed with status: " + status.text());
    // on_finish runs once the whole body is written, before verification.
    on_finish();

    try {
        // Verification reads the written file; a failure leaves the old file, and the pending one
        // is removed.
        minisign::verify_fd(key_, signature, pending.fd());
    } catch (const minisign::Error& e) {
        throw UpdaterError(std::string("the update's signature is not valid: ") + e.what());
    }
    if (asked(stop)) throw UpdateStopped();  // the last moment a stop still leaves the old file
    pending.install_as(target);
}

void restart_application(AppHandle app, const std::filesystem::path& program) {
    // Given up before the new process exists: it must claim the name, not hand over to us.
    SingleInstance* guard = app.component<SingleInstance>();
    // Whether the name was held is saved before release, so a failed spawn can reclaim it.
    const bool had_name = guard && guard->owns_name();
    if (guard) guard->release();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The child starts with an empty signal mask and SIGPIPE at its default, whatever this process
    // has set. Its only argument is the program path, and this environment passes on.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        // This instance runs on: later starts are to hand over to it as before.
        if (had_name) (void)guard->reclaim();
        throw UpdaterError("the program cannot be started again: " + std::string(std::strerror(err)));
    }
    // After a successful spawn the thread waits in pause, and the loop resumes waiting after each
    // signal handler, so nothing returns to the caller.
    app.exit(0);
    while (true) pause();
}

}  // namespace shell
