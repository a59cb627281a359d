#include "app/update.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/progress_throttle.hpp"
#include "engine/log.hpp"
#include "engine/running_instance.hpp"
#include "shell/command_args.hpp"
#include "shell/resource_dir.hpp"
#include "shell/task.hpp"
#include "shell/updater.hpp"

namespace app {
namespace {

constexpr const char* kNotOurs = "так установлённое приложение обновляет пакетный менеджер, а не мы";

bool under_usr(const std::filesystem::path& p) {
    auto it = p.begin();
    if (it == p.end() || *it != "/") return false;
    return ++it != p.end() && *it == "usr";
}

bool exists(const char* path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);  // follows links; an error counts as absence
}

nlohmann::ordered_json check_reply(const std::optional<shell::UpdateOffer>& offer, InstallKind kind, bool failed) {
    nlohmann::ordered_json r;
    r["version"] = offer ? nlohmann::ordered_json(offer->version) : nullptr;
    r["notes"] = offer && offer->notes ? nlohmann::ordered_json(*offer->notes) : nullptr;
    r["can_install"] = offer.has_value() && kind == 0;
    const char* hint = kind == 1 ? kPacmanHint : kind == 2 ? kDpkgHint : nullptr;
    r["command"] = offer && hint ? nlohmann::ordered_json(hint) : nullptr;
    r["failed"] = failed;
    return r;
}

shell::Updater build_updater(const shell::AppHandle& app) {
    return shell::Updater(app.context().updater, app.context().identity.version);
}

// The stop flag of each install under way. An install is entered here when the page's call
// is dispatched, on the main thread, in the order the page made its calls: a stop always
// finds the install that it follows, however late that one's task starts.
struct Installs {
    std::mutex mutex;
    std::set<std::shared_ptr<std::atomic<bool>>> running;
};
Installs& installs() {
    static Installs* all = new Installs;  // the quit's thread may use it while statics go
    return *all;
}

// Holds the install's entry for as long as its task runs.
struct InstallEntry {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    InstallEntry() {
        std::lock_guard lock(installs().mutex);
        installs().running.insert(stop);
    }
    ~InstallEntry() {
        std::lock_guard lock(installs().mutex);
        installs().running.erase(stop);
    }
    InstallEntry(const InstallEntry&) = delete;
    InstallEntry& operator=(const InstallEntry&) = delete;
};

}  // namespace

InstallKind install_kind_for(const InstallFacts& facts) {
    if (facts.appimage_set) return 0;
    if (!under_usr(facts.executable)) return 3;
    if (facts.has_pacman) return 1;
    if (facts.has_dpkg) return 2;
    return 3;
}

InstallKind detect_install_kind() {
    InstallFacts facts;
    facts.appimage_set = shell::appimage_variable() != nullptr;
    if (!facts.appimage_set) {
        facts.executable = shell::current_executable().value_or(std::filesystem::path());
        facts.has_pacman = exists("/usr/bin/pacman");
        facts.has_dpkg = exists("/usr/bin/dpkg");
    }
    return install_kind_for(facts);
}

nlohmann::ordered_json check_update(const shell::AppHandle& app) { return check_update(app, detect_install_kind()); }

nlohmann::ordered_json check_update(const shell::AppHandle& app, InstallKind kind) {
    std::optional<shell::Updater> updater;
    try {
        updater.emplace(build_updater(app));
    } catch (const std::exception& e) {
        engine::engine_log(std::string("обновления: апдейтер недоступен: ") + e.what());
        return check_reply(std::nullopt, kind, true);
    }
    std::optional<shell::UpdateOffer> offer;
    try {
        offer = updater->check();
    } catch (const std::exception& e) {
        engine::engine_log(std::string("обновления: проверка не удалась: ") + e.what());
        return check_reply(std::nullopt, kind, true);
    }
    return check_reply(offer, kind, false);
}

shell::CommandResult install_update(const shell::AppHandle& app, std::shared_ptr<const std::atomic<bool>> stop) {
    if (detect_install_kind() != 0) return shell::CommandResult::failure(kNotOurs);
    auto stopped = [stop] { return stop->load(); };
    std::optional<shell::Updater> updater;
    try {
        updater.emplace(build_updater(app));
    } catch (const std::exception& e) {
        return shell::CommandResult::failure(std::string("апдейтер недоступен: ") + e.what());
    }
    std::optional<shell::UpdateOffer> offer;
    try {
        offer = updater->check(stopped);
    } catch (const shell::UpdateStopped&) {
        return shell::CommandResult::failure(kUpdateStopped);
    } catch (const std::exception& e) {
        return shell::CommandResult::failure(std::string("не удалось проверить обновление: ") + e.what());
    }
    if (stopped()) return shell::CommandResult::failure(kUpdateStopped);
    if (!offer) return shell::CommandResult::failure("обновлений нет");
    engine::engine_log("обновления: ставим " + offer->version);

    ProgressThrottle throttle;
    auto send = [&](const std::optional<DownloadProgress>& progress) {
        if (!progress) return;
        try {
            app.emit("update-progress", update_progress(progress->downloaded, progress->total).dump());
        } catch (...) {
            // A page that cannot be told does not stop the download.
        }
    };
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        send(throttle.chunk(length, total.value_or(0)));
    };
    // The download's end, before the signature check: the last numbers go out if held.
    auto on_finish = [&] { send(throttle.finish()); };
    try {
        updater->download_and_install(*offer, on_chunk, on_finish, stopped);
    } catch (const shell::UpdateStopped&) {
        return shell::CommandResult::failure(kUpdateStopped);
    } catch (const std::exception& e) {
        send(throttle.finish());  // a download cut short still shows what it received
        return shell::CommandResult::failure(std::string("не удалось поставить обновление: ") + e.what());
    }
    // The new start is to clean up after this one, which it would not while we held this.
    engine::release_instance_lock();
    try {
        shell::restart_application(app, updater->install_path());
    } catch (const std::exception& e) {
        // The new program did not start (its directory mounted noexec, a file the kernel does
        // not run): this instance goes on, and a later start must leave it alone again.
        (void)engine::retake_instance_lock();
        return shell::CommandResult::failure(std::string("не удалось поставить обновление: ") + e.what());
    }
}

nlohmann::ordered_json update_progress(std::uint64_t downloaded, std::uint64_t total) {
    return nlohmann::ordered_json{{"downloaded", downloaded}, {"total", total}};
}

void run_check_update(shell::AppHandle& app, shell::Invocation& call) {
    shell::run_command_task(app, std::move(call), [app] { return shell::CommandResult::json(check_update(app)); });
}

void run_install_update(shell::AppHandle& app, shell::Invocation& call) {
    const nlohmann::json& args = call.args();
    if (args.is_object() && args.contains("cancel") && shell::bool_arg(call.command(), args, "cancel")) {
        stop_installs();
        return call.resolve_null();
    }
    auto entry = std::make_shared<InstallEntry>();
    shell::run_command_task(app, std::move(call), [app, entry] { return install_update(app, entry->stop); });
}

void stop_installs() {
    std::lock_guard lock(installs().mutex);
    for (const auto& stop : installs().running) stop->store(true);
}

void remove_abandoned_updates() {
    if (detect_install_kind() == 0) shell::remove_abandoned_downloads(shell::running_file());
}

}  // namespace app
