// The shell's pure parts: no display needed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/access_list.hpp"
#include "shell/bridge.hpp"
#include "shell/command_args.hpp"
#include "shell/resource_dir.hpp"
#include "shell/semver.hpp"
#include "shell/state_store.hpp"
#include "shell/task.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"

namespace {

using nlohmann::json;

TEST(SemVer, ParsesStrictly) {
    shell::SemVer v = shell::SemVer::parse("1.2.1");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 1u);
    EXPECT_TRUE(v.pre.empty());
    EXPECT_TRUE(v.build.empty());
    shell::SemVer full = shell::SemVer::parse("10.0.3-rc.1+build.5");
    EXPECT_EQ(full.pre, "rc.1");
    EXPECT_EQ(full.build, "build.5");
    EXPECT_EQ(full.text(), "10.0.3-rc.1+build.5");
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "v1.2.3",
                            "1.2.3-a..b", "1.2.3 "}) {
        EXPECT_THROW(shell::SemVer::parse(bad), std::invalid_argument) << bad;
    }
}

TEST(AccessList, OnlyNamedWindowsOnLocalContent) {
    shell::AccessList list{{shell::Grant{{"main"}, {"window:minimize", "event:listen"}}}};
    struct Case {
        const char* label;
        bool local;
        const char* op;
        bool admitted, allowed;
    } cases[] = {
        {"main", true, "window:minimize", true, true},
        {"main", true, "event:listen", true, true},
        {"main", true, "window:set_size", true, false},
        {"main", true, "Window:minimize", true, false},
        {"main", false, "window:minimize", false, false},
        {"other", true, "window:minimize", false, false},
        {"Main", true, "window:minimize", false, false},
        {"", true, "window:minimize", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.op);
        EXPECT_EQ(list.admits(c.label, c.local), c.admitted);
        EXPECT_EQ(list.allows(c.label, c.local, c.op), c.allowed);
    }
    EXPECT_FALSE(shell::AccessList{}.admits("main", true));
}

TEST(Bridge, ParsesOnlyWellFormedCalls) {
    std::string why;
    auto call = shell::parse_bridge_call(R"({"token":"t","kind":"invoke","name":"status","args":{"a":1}})", &why);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, shell::BridgeCall::Kind::invoke);
    EXPECT_EQ(call->token, "t");
    EXPECT_EQ(call->name, "status");
    EXPECT_EQ(call->args, json({{"a", 1}}));
    auto op = shell::parse_bridge_call(R"({"token":"t","kind":"operation","name":"window:hide"})", &why);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->kind, shell::BridgeCall::Kind::operation);
    EXPECT_EQ(op->args, json::object());
    for (const char* bad : {"", "{", "[]", "\"text\"", R"({"kind":"invoke","name":"x"})",
                            R"({"token":"t","kind":"other","name":"x"})", R"({"token":1,"kind":"invoke","name":"x"})",
                            R"({"token":"t","kind":"invoke","name":null})"}) {
        why.clear();
        EXPECT_FALSE(shell::parse_bridge_call(bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

TEST(Bridge, LoneSurrogateEscapesBecomeReplacementCharacters) {
    struct Case {
        std::string args;  // the JSON text of the argument object as JSON.stringify writes it
        json want;
    } cases[] = {
        {R"({"u":"https://a/\uD800"})", {{"u", "https://a/\uFFFD"}}},
        {R"({"u":"\udc00x"})", {{"u", "\uFFFDx"}}},
        {R"({"k\uDBFF":1})", {{"k\uFFFD", 1}}},                       // in a key too
        {R"({"u":"\uD83D\uDE00"})", {{"u", "\U0001F600"}}},          // a pair is one character
        {R"({"u":"\uDE00\uD83D"})", {{"u", "\uFFFD\uFFFD"}}},       // the wrong order is two lone ones
        {R"({"u":"\uD83D\u0041"})", {{"u", "\uFFFDA"}}},
        {R"({"u":"\uD83D\n"})", {{"u", "\uFFFD\n"}}},
        {R"({"u":"\\uD800"})", {{"u", "\\uD800"}}},                 // an escaped backslash, then text
        {R"({"u":"\"\uD800\""})", {{"u", "\"\uFFFD\""}}},
        {R"({"u":["\uD800",{"v":"\uDFFF"}]})", {{"u", json::array({"\uFFFD", {{"v", "\uFFFD"}}})}}},
    };
    for (const auto& c : cases) {
        std::string why;
        auto call = shell::parse_bridge_call(R"({"token":"t","kind":"invoke","name":"open_url","args":)" + c.args + "}",
                                             &why);
        ASSERT_TRUE(call) << c.args << ": " << why;
        EXPECT_EQ(call->args, c.want) << c.args;
    }
    // Escapes that are wrong in themselves stay for the reader to refuse.
    for (const char* bad : {R"({"token":"t","kind":"invoke","name":"x","args":{"u":"\uD8"}})",
                            R"({"token":"t","kind":"invoke","name":"x","args":{"u":"\uZZZZ"}})"}) {
        std::string why;
        EXPECT_FALSE(shell::parse_bridge_call(bad, &why)) << bad;
    }
}

TEST(Bridge, RepliesAndEventsAreValidJsonAndScript) {
    EXPECT_EQ(shell::reply_text(shell::CommandResult::json(nlohmann::ordered_json{{"b", 1}, {"a", 2}})),
              R"({"ok":{"b":1,"a":2}})");
    EXPECT_EQ(shell::reply_text(shell::CommandResult::null()), R"({"ok":null})");
    EXPECT_EQ(json::parse(shell::reply_text(shell::CommandResult::failure("сервер \"не\" выбран")))["error"],
              "сервер \"не\" выбран");
    // A failure text that is not valid UTF-8 still makes a valid reply.
    EXPECT_NO_THROW(json::parse(shell::reply_text(shell::CommandResult::failure("bad \xff byte"))));
    std::string script = shell::emit_script("close-\"requested\"\n", "null");
    EXPECT_EQ(script, "window.__shellBridgeEmit && window.__shellBridgeEmit(\"close-\\\"requested\\\"\\n\", null);");
}

// The string argument of that name in a call's arguments.
std::string argument(GVariant* arguments, const char* name) {
    const char* text = nullptr;
    if (!g_variant_lookup(arguments, name, "&s", &text)) return "(none)";
    return text;
}

int marked(GVariant* arguments) {
    int n = -1;
    g_variant_lookup(arguments, "marked", "i", &n);
    return n;
}

TEST(Bridge, AnswersReachThePageAsArgumentsWithTheirTextsAsTheyWere) {
    // The page's function is called by the same source every time, and it names it.
    EXPECT_NE(shell::kBridgeAnswerCall.find("window." + std::string(shell::kBridgeAnswerFunction) + "("),
              std::string::npos);

    const std::string hard = "{\"ok\":\"a\\\"b \u2028 </script>\"}\n\x01";
    GVariant* plain = shell::answer_arguments("k:1", shell::CommandResult{true, hard});
    EXPECT_EQ(argument(plain, "id"), "k:1");
    EXPECT_EQ(argument(plain, "reply"), "{\"ok\":" + hard + "}");
    EXPECT_EQ(argument(plain, "key"), "");
    EXPECT_EQ(argument(plain, "text"), "");
    EXPECT_EQ(marked(plain), 0);
    g_variant_unref(plain);
    // A GLib string holds no stray byte and no NUL; no JSON text holds a NUL either, and the
    // page's reader refuses the 0x01 in its place just the same.
    GVariant* odd = shell::answer_arguments("k:2", shell::CommandResult{true, std::string("\"a\xff\xfe\0b\"", 7)});
    EXPECT_EQ(argument(odd, "reply"), "{\"ok\":\"a\uFFFD\uFFFD\x01" "b\"}");
    g_variant_unref(odd);

    // The string kept aside comes as it is; only one with a NUL is marked, its NULs as 0x01 "0"
    // and its own 0x01 as 0x01 "1".
    struct Case {
        std::string text, sent;
        int marked;
    } cases[] = {
        {"\" \\ \x01\x02\n \u2028 </script> ' ${x}", "\" \\ \x01\x02\n \u2028 </script> ' ${x}", 0},
        {std::string("a\0b\x01" "0\0", 6), "a\x01" "0b\x01" "10\x01" "0", 1},
        {std::string(3, '\0'), "\x01" "0\x01" "0\x01" "0", 1},
        {"a\xff" "b", "a\uFFFDb", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        GVariant* a = shell::answer_arguments(
            "k:3", shell::CommandResult::with_aside(R"({"status":200,"body":null})", "body", c.text));
        EXPECT_EQ(argument(a, "reply"), R"({"ok":{"status":200,"body":null}})");
        EXPECT_EQ(argument(a, "key"), "body");
        EXPECT_EQ(argument(a, "text"), c.sent) << c.text;
        EXPECT_EQ(marked(a), c.marked) << c.text;
        g_variant_unref(a);
    }
    // A failure keeps nothing aside.
    GVariant* failed = shell::answer_arguments("k:4", shell::CommandResult::failure("отказ"));
    EXPECT_EQ(argument(failed, "reply"), R"({"error":"отказ"})");
    EXPECT_EQ(argument(failed, "key"), "");
    g_variant_unref(failed);
}

TEST(Bridge, ScriptHasEveryPlaceholderFilled) {
    std::string bridge = shell::bridge_script("abc123");
    EXPECT_NE(bridge.find("'abc123'"), std::string::npos);
    EXPECT_EQ(bridge.find('@'), std::string::npos);  // every placeholder filled
}

TEST(CommandArgs, MissingAndWrongTypesNameTheCommandAndKey) {
    json args = {{"s", "text"}, {"b", true}, {"n", 3}, {"neg", -1}, {"f", 1.5}, {"o", {{"k", 1}}}};
    EXPECT_EQ(shell::string_arg("c", args, "s"), "text");
    EXPECT_TRUE(shell::bool_arg("c", args, "b"));
    EXPECT_EQ(shell::unsigned_arg("c", args, "n"), 3u);
    EXPECT_EQ(shell::object_arg("c", args, "o"), json({{"k", 1}}));
    auto message = [](auto fn) {
        try {
            fn();
        } catch (const shell::ArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { shell::string_arg("open_url", args, "url"); }), "command open_url missing required key url");
    EXPECT_EQ(message([&] { shell::string_arg("open_url", json::array(), "url"); }),
              "command open_url missing required key url");
    EXPECT_EQ(message([&] { shell::string_arg("open_url", json(nullptr), "url"); }),
              "command open_url missing required key url");
    EXPECT_EQ(message([&] { shell::string_arg("c", args, "n"); }),
              "invalid args `n` for command `c`: expected a string, found an integer");
    EXPECT_EQ(message([&] { shell::unsigned_arg("connect", args, "neg"); }),
              "invalid args `neg` for command `connect`: expected a non-negative integer, found a negative integer");
    EXPECT_EQ(message([&] { shell::unsigned_arg("connect", args, "f"); }),
              "invalid args `f` for command `connect`: expected a non-negative integer, found a floating-point number");
    EXPECT_EQ(message([&] { shell::unsigned_arg("connect", args, "s"); }),
              "invalid args `s` for command `connect`: expected a non-negative integer, found a string");
    EXPECT_EQ(message([&] { shell::bool_arg("connect", args, "n"); }),
              "invalid args `n` for command `connect`: expected a boolean, found an integer");
    EXPECT_EQ(message([&] { shell::object_arg("http", args, "s"); }),
              "invalid args `s` for command `http`: expected an object, found a string");
}

TEST(ResourceDir, FollowsTheExecutableThenAppDirThenTheSystem) {
    support::TempDir t;
    std::filesystem::create_directories(t / "bin");
    std::filesystem::path exe = t / "bin" / "velmora-vpn";
    EXPECT_EQ(shell::resolve_resource_dir(exe, nullptr, "velmora-vpn"), std::filesystem::path("/usr/lib/velmora-vpn"));
    EXPECT_EQ(shell::resolve_resource_dir(exe, "", "velmora-vpn"), std::filesystem::path("/usr/lib/velmora-vpn"));
    EXPECT_EQ(shell::resolve_resource_dir(exe, "/tmp/app", "velmora-vpn"),
              std::filesystem::path("/tmp/app/usr/lib/velmora-vpn"));
    std::filesystem::create_directories(t / "lib" / "velmora-vpn");
    EXPECT_EQ(shell::resolve_resource_dir(exe, "/tmp/app", "velmora-vpn"),
              std::filesystem::canonical(t / "lib" / "velmora-vpn"));
    EXPECT_EQ(shell::resolve_resource_dir(std::nullopt, "/tmp/app", "velmora-vpn"), std::nullopt);
    EXPECT_TRUE(shell::current_executable().has_value());
}

TEST(StateStore, OneValuePerType) {
    shell::StateStore store;
    EXPECT_EQ(store.get<int>(), nullptr);
    EXPECT_TRUE(store.manage(std::make_shared<int>(5)));
    EXPECT_FALSE(store.manage(std::make_shared<int>(6)));
    EXPECT_EQ(*store.get<int>(), 5);
    EXPECT_EQ(store.get<std::string>(), nullptr);
}

// Collects the one answer an invocation delivers.
struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::vector<shell::CommandResult> got;
    shell::Invocation::Deliver deliver() {
        return [this](shell::CommandResult r) {
            std::lock_guard l(m);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    bool wait(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
    }
};

TEST(Invocation, AnswersOnceAndRejectsWhenDropped) {
    Answer a;
    {
        shell::Invocation inv("status", json::object(), "main", a.deliver());
        inv.resolve(nlohmann::ordered_json{{"z", 1}});
        inv.reject("later");
        EXPECT_TRUE(inv.answered());
    }
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_TRUE(a.got[0].ok);
    EXPECT_EQ(a.got[0].text, R"({"z":1})");
    Answer dropped;
    { shell::Invocation inv("connect", json::object(), "main", dropped.deliver()); }
    ASSERT_EQ(dropped.got.size(), 1u);
    EXPECT_FALSE(dropped.got[0].ok);
    EXPECT_EQ(dropped.got[0].text, "command connect ended without an answer");
}

TEST(Task, ResultsAndEscapingExceptionsReachTheCall) {
    shell::TaskRunner tasks;
    Answer ok, thrown, odd;
    tasks.run_command(shell::Invocation("a", {}, "main", ok.deliver()),
                            [] { return shell::CommandResult::json(json(7)); });
    tasks.run_command(shell::Invocation("b", {}, "main", thrown.deliver()),
                            []() -> shell::CommandResult { throw std::runtime_error("boom"); });
    tasks.run_command(shell::Invocation("c", {}, "main", odd.deliver()), []() -> shell::CommandResult { throw 5; });
    ASSERT_TRUE(ok.wait(1) && thrown.wait(1) && odd.wait(1));
    EXPECT_EQ(ok.got[0].text, "7");
    EXPECT_FALSE(thrown.got[0].ok);
    EXPECT_EQ(thrown.got[0].text, "task failed: boom");
    EXPECT_EQ(odd.got[0].text, "task failed: unknown error");
}

TEST(Task, ABlockedTaskDoesNotHoldUpOthers) {
    std::mutex gate;
    std::unique_lock hold(gate);
    shell::TaskRunner tasks;
    Answer blocked, free;
    tasks.run_command(shell::Invocation("slow", {}, "main", blocked.deliver()), [&] {
        std::lock_guard wait_for_gate(gate);
        return shell::CommandResult::null();
    });
    for (int i = 0; i < 16; ++i)
        tasks.run_command(shell::Invocation("fast", {}, "main", free.deliver()),
                                [] { return shell::CommandResult::null(); });
    EXPECT_TRUE(free.wait(16));
    EXPECT_TRUE(blocked.got.empty());
    hold.unlock();
    EXPECT_TRUE(blocked.wait(1));
}

// The application winds down while a task still runs: the task is counted until it ends,
// what it holds goes with it, and its answer is never sent.
TEST(Task, AnswersAfterTheWindDownAreDropped) {
    shell::TaskRunner tasks;
    std::mutex gate;
    std::unique_lock hold(gate);
    Answer late, thrown;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    tasks.run_command(shell::Invocation("http", {}, "main", late.deliver()), [&gate, held = std::move(held)] {
        std::lock_guard wait_for_gate(gate);
        return shell::CommandResult::json(json(*held));
    });
    tasks.run_command(shell::Invocation("connect", {}, "main", thrown.deliver()), [&gate]() -> shell::CommandResult {
        std::lock_guard wait_for_gate(gate);
        throw std::runtime_error("late");
    });
    EXPECT_EQ(tasks.live(), 2);
    tasks.close();
    hold.unlock();
    support::wait_for([&] { return tasks.live() == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(tasks.live(), 0);
    EXPECT_TRUE(watch.expired()) << "an ended task still holds what it was given";
    std::lock_guard l1(late.m), l2(thrown.m);
    EXPECT_TRUE(late.got.empty());
    EXPECT_TRUE(thrown.got.empty());
}

}  // namespace
