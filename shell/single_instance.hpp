#pragma once
// The single-instance guard: the first start of a program owns a well-known name on the
// D-Bus session bus; a later start calls the owner's "ExecuteCallback" with its command line
// and working directory and ends with status 0 before any window exists.
//
//   builder.component(std::make_unique<shell::SingleInstance>(argv, on_second_instance));
//
// The name and object path come from the identifier of the context, so a program never
// spells them out. Without a session bus the guard stays inactive and the program runs as a
// further instance.
//
// release() gives the name up early, for a program that starts its own successor (a
// self-update restart): once it returns, the bus no longer names this process the owner and
// a new start becomes the first instance. Reach the guard through
// AppHandle::component<shell::SingleInstance>().
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace shell {

struct SingleInstanceNames {
    std::string bus_name;     // "<identifier>.SingleInstance"
    std::string object_path;  // "/" + bus_name, "." -> "/", "-" -> "_"
};
SingleInstanceNames single_instance_names(const std::string& identifier);

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char* kSingleInstanceMethod = "ExecuteCallback";

// The working directory as the hand-over sends it: empty when it cannot be read or is not
// valid UTF-8.
std::string hand_over_cwd();

class SingleInstance : public Component {
public:
    // Runs on the main thread for every "ExecuteCallback" the first instance receives.
    using Callback = std::function<void(AppHandle, std::vector<std::string> argv, std::string cwd)>;

    SingleInstance(std::vector<std::string> argv, Callback callback);
    ~SingleInstance() override;

    std::string name() const override { return "single-instance"; }
    // Claims the name. A second start hands over and ends the process here with status 0.
    std::optional<std::string> initialize(AppHandle app) override;
    void shutdown() override { release(); }

    // Gives the name up and stops serving the interface; does nothing when the name is not
    // held. Any thread; synchronous.
    void release();
    // Whether this process owns the name now.
    bool owns_name() const;

private:
    static void on_method(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* method, GVariant* params, GDBusMethodInvocation* invocation, void* self);

    std::vector<std::string> argv_;
    Callback callback_;
    struct Claim;
    std::weak_ptr<AppCore> app_;
    mutable std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    unsigned owner_id_ = 0;
    unsigned object_id_ = 0;
    Claim* claim_ = nullptr;  // the name request's private context and outcome
};

}  // namespace shell
