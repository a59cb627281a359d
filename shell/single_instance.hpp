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
// a new start becomes the first instance; reclaim() takes it back when that successor could
// not be started. set_closing() is for a program on its way out: from then on a start is
// answered with kSingleInstanceClosingError instead of being handed the window, and waits
// for this process to give the name up, becoming the first instance then. Reach the guard
// through AppHandle::component<shell::SingleInstance>().
#include <atomic>
#include <functional>
#include <memory>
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
// The error a closing instance answers "ExecuteCallback" with.
inline constexpr const char* kSingleInstanceClosingError = "org.SingleInstance.DBus.Error.Closing";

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
    // Claims the name. A second start hands over and ends the process here with status 0;
    // one that finds the owner closing waits for it to end and then goes on as the first.
    std::optional<std::string> initialize(AppHandle app) override;
    void shutdown() override { release(); }

    // Gives the name up and stops serving the interface; does nothing when the name is not
    // held. Any thread; synchronous.
    void release();
    // Claims the name again after release(); false when the bus is gone or another process
    // owns the name by now. Any thread; synchronous.
    bool reclaim();
    // From now on starts are told that this instance is closing. Any thread.
    void set_closing() { closing_ = true; }
    // Whether this process owns the name now.
    bool owns_name() const;

private:
    enum class Outcome { pending, acquired, taken, failed };
    struct Claim;

    // Serves the interface (from the first call on) and asks for the name: without `queue`
    // it waits for the bus's answer, with it the request waits in the bus's queue and the
    // answer comes later, on the main loop. pending for a queued request.
    Outcome claim(bool queue);
    // Withdraws the request for the name; the interface stays served.
    void withdraw_claim();

    static void on_method(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* method, GVariant* params, GDBusMethodInvocation* invocation, void* self);

    std::vector<std::string> argv_;
    Callback callback_;
    SingleInstanceNames names_;
    std::weak_ptr<AppCore> app_;
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    unsigned owner_id_ = 0;
    unsigned object_id_ = 0;
    std::unique_ptr<Claim> claim_;  // the name request's private context and outcome
};

}  // namespace shell
