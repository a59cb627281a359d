// The shell's pure parts: no display needed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "engine/text.hpp"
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
    // Each of these must throw: too few or too many numeric parts, a leading zero, a non-digit
    // part, an empty pre-release or build, a leading zero in a numeric pre-release part, an empty
    // part, a prefix, and trailing space; streaming `bad` names the failing input in the report.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "v1.2.3",
                            "1.2.3-a..b", "1.2.3 "}) {
        EXPECT_THROW(shell::SemVer::parse(bad), std::invalid_argument) << bad;
    }
}

// One grant names the window "main" with two operations. The cases show that labels and operation
// names match case by case, that content that is not local is neither admitted nor allowed even
// under a named label, and that an admitted window is still refused any operation the grant does
// not list.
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
        // SCOPED_TRACE tags any failure inside the loop with the case's label and operation, since
        // the table rows have no names of their own.
        SCOPED_TRACE(std::string(c.label) + " " + c.op);
        EXPECT_EQ(list.admits(c.label, c.local), c.admitted);
        EXPECT_EQ(list.allows(c.label, c.local, c.op), c.allowed);
    }
    // A default-built list has no grants, so it admits nothing, not even "main" on local content.
    EXPECT_FALSE(shell::AccessList{}.admits("main", true));
}

TEST(Bridge, ParsesOnlyWellFormedCalls) {
    std::string why;
    // `why` is filled only when parsing fails; an accepted call is reached through `->`, and a
    // call without "args" gets an empty object, as the second call shows.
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
    // Empty text, cut-off JSON, an array, a bare string, a missing token, an unknown kind, a token
    // that is a number, and a null name must each be refused with a reason.
    for (const char* bad : {"", "{", "[]", "\"text\"", R"({"kind":"invoke","name":"x"})",
                            R"({"token":"t","kind":"other","name":"x"})", R"({"token":1,"kind":"invoke","name":"x"})",
                            R"({"token":"t","kind":"invoke","name":null})"}) {
        // Cleared before each input, so a reason left by an earlier refusal cannot satisfy the
        // check below.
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
        // Each argument text is spliced into a full invoke call so the replacement is checked
        // through the same parser the page's calls take.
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
    // Built from ordered_json, the reply keeps "b" before "a", so the result text is passed
    // through in its own key order.
    EXPECT_EQ(shell::reply_text(shell::CommandResult::json(nlohmann::ordered_json{{"b", 1}, {"a", 2}})),
              R"({"ok":{"b":1,"a":2}})");
    EXPECT_EQ(shell::reply_text(shell::CommandResult::null()), R"({"ok":null})");
    EXPECT_EQ(json::parse(shell::reply_text(shell::CommandResult::failure("сервер \"не\" выбран")))["error"],
              "сервер \"не\" выбран");
    // A failure text that is not valid UTF-8 still makes a valid reply.
    EXPECT_NO_THROW(json::parse(shell::reply_text(shell::CommandResult::failure("bad \xff byte"))));
    std::string script = shell::emit_script("close-\"requested\"\n", "null");
    // The event name becomes a quoted script string with its quotes and newline escaped, the
    // payload is put in as it stands, and the call is guarded by a check that the page's function
    // exists.
    EXPECT_EQ(script, "window.__shellBridgeEmit && window.__shellBridgeEmit(\"close-\\\"requested\\\"\\n\", null);");
}

// The string argument of that name in a call's arguments.
std::string argument(GVariant* arguments, const char* name) {
    const char* text = nullptr;
    // The "&s" format borrows the string from the variant, so it is copied into a std::string
    // before returning; "(none)" tells an absent key from an empty string.
    if (!g_variant_lookup(arguments, name, "&s", &text)) return "(none)";
    return text;
}

int number(GVariant* arguments, const char* name) {
    // Stays -1 when the key is absent, because g_variant_lookup leaves `n` untouched when it finds
    // nothing.
    int n = -1;
    g_variant_lookup(arguments, name, "i", &n);
    return n;
}

// Every call of one answer, as the page receives them.
struct Piece {
    std::string reply, key, piece;
    // `coded` and `more` are read as 0 or 1 from the call's integers, or -1 when missing.
    int coded, more;
};
// Drains every call the answer makes until next() returns null; each returned variant is owned
// here and released, and each must carry the id "k:1".
std::vector<Piece> answer_calls(shell::CommandResult result) {
    shell::AnswerCalls calls("k:1", std::move(result));
    std::vector<Piece> out;
    while (GVariant* a = calls.next()) {
        EXPECT_EQ(argument(a, "id"), "k:1");
        out.push_back({argument(a, "reply"), argument(a, "key"), argument(a, "piece"), number(a, "coded"),
                       number(a, "more")});
        g_variant_unref(a);
    }
    EXPECT_TRUE(calls.done());
    return out;
}

std::string base64(std::string_view bytes) {
    // g_base64_encode returns a newly allocated string that must be released with g_free, so it is
    // copied out first.
    gchar* coded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(coded);
    g_free(coded);
    return out;
}

TEST(Bridge, AnswersReachThePageAsArgumentsWithTheirTextsAsTheyWere) {
    // The page's function is called by the same source every time, and it names it.
    EXPECT_NE(shell::kBridgeAnswerCall.find("window." + std::string(shell::kBridgeAnswerFunction) + "("),
              std::string::npos);

    // Quotes, U+2028, a closing script tag, a newline and a 0x01 byte must all arrive unchanged
    // inside {"ok":...}, since the text is passed as an argument and not written into script
    // source.
    const std::string hard = "{\"ok\":\"a\\\"b \u2028 </script>\"}\n\x01";
    auto plain = answer_calls(shell::CommandResult{true, hard});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].reply, "{\"ok\":" + hard + "}");
    EXPECT_EQ(plain[0].key, "");
    EXPECT_EQ(plain[0].piece, "");
    EXPECT_EQ(plain[0].more, 0);
    // A GLib string holds no stray byte and no NUL; no JSON text holds a NUL either, and the
    // page's reader refuses the 0x01 in its place just the same.
    auto odd = answer_calls(shell::CommandResult{true, std::string("\"a\xff\xfe\0b\"", 7)});
    EXPECT_EQ(odd.at(0).reply, "{\"ok\":\"a\uFFFD\uFFFD\x01" "b\"}");

    // The string kept aside comes as it is, or as the Base64 of its bytes when a GLib string
    // cannot carry it: a NUL, or bytes that are not UTF-8 (the page reads those as UTF-8).
    struct Case {
        std::string text;
        bool coded;
    } cases[] = {
        {"\" \\ \x01\x02\n \u2028 </script> ' ${x} \U0001F600", false},
        {std::string("a\0b\x01" "0\0", 6), true},
        {std::string(3, '\0'), true},
        {"a\xff" "b", true},
        {"\xEF\xBB\xBF" "starts with the byte-order mark", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The reply keeps `body` as null and the string travels separately under the key "body",
        // so the page can put it in place without it passing through JSON.
        auto calls = answer_calls(shell::CommandResult::with_aside(R"({"status":200,"body":null})", "body", c.text));
        ASSERT_EQ(calls.size(), 1u) << c.text;
        EXPECT_EQ(calls[0].reply, R"({"ok":{"status":200,"body":null}})");
        EXPECT_EQ(calls[0].key, "body");
        EXPECT_EQ(calls[0].piece, c.coded ? base64(c.text) : c.text) << c.text;
        EXPECT_EQ(calls[0].coded, c.coded ? 1 : 0) << c.text;
        EXPECT_EQ(calls[0].more, 0);
    }
    // A failure keeps nothing aside.
    auto failed = answer_calls(shell::CommandResult::failure("отказ"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reply, R"({"error":"отказ"})");
    EXPECT_EQ(failed[0].key, "");
}

// A long string goes in pieces: the reply and the key with the first, each piece plain or
// coded by what it holds, `more` on all but the last, and the pieces together the whole.
TEST(Bridge, ALongStringGoesInPiecesThatMakeTheWhole) {
    // With piece size n the text is n + n + 10 bytes of ASCII, so three calls are expected; the
    // NUL at n + 5 lies only in the second piece, which is why only call 1 is coded.
    const std::size_t n = shell::kAnswerPieceBytes;
    std::string text = std::string(n, 'a') + std::string(n, 'b') + std::string(10, 'c');
    text[n + 5] = '\0';  // only the second piece needs coding
    auto calls = answer_calls(shell::CommandResult::with_aside(R"({"body":null})", "body", text));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].reply, R"({"ok":{"body":null}})");
    EXPECT_EQ(calls[0].key, "body");
    std::string whole;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(calls[i].reply, "");
            EXPECT_EQ(calls[i].key, "");
        }
        EXPECT_EQ(calls[i].coded, i == 1 ? 1 : 0) << i;
        EXPECT_EQ(calls[i].more, i + 1 < calls.size() ? 1 : 0) << i;
        // Coded pieces are decoded and plain ones appended as they are; the joined bytes must
        // equal the original text, NUL included.
        if (calls[i].coded) {
            gsize len = 0;
            guchar* bytes = g_base64_decode(calls[i].piece.c_str(), &len);
            whole.append(reinterpret_cast<const char*>(bytes), len);
            g_free(bytes);
        } else {
            whole += calls[i].piece;
        }
    }
    EXPECT_EQ(whole, text);
}

// Each piece read as UTF-8 on its own (invalid sequences as U+FFFD, as the page reads them)
// gives what the whole gives: no cut falls where the bytes after it could continue what came
// before, whatever the bytes, valid sequences, broken ones or long runs of continuing bytes.
TEST(Bridge, PiecesAreCutWhereNoSequenceGoesOn) {
    const std::size_t n = shell::kAnswerPieceBytes;
    // Writes `bytes` into a text of 2n + 100 'x' bytes starting at `at`, long enough for at least
    // three pieces.
    auto with_at = [&](std::size_t at, const std::string& bytes) {
        std::string text(2 * n + 100, 'x');
        text.replace(at, bytes.size(), bytes);
        return text;
    };
    std::vector<std::string> texts;
    // Multi-byte sequences, whole, cut short, with too many continuing bytes, or made of
    // continuing bytes alone, are each tried across the first cut.
    for (const std::string& around : {std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80"),
                                      std::string("\xC3\xA9"), std::string("\xF0\x9F\x98"), std::string("\xE2\x82"),
                                      std::string("\xF0\x90\x80\x80\x80\x80\x80"), std::string(8, '\x80'),
                                      std::string("\xED\xA0\x80"), std::string("\xEF\xBB\xBF")})
        for (std::size_t shift = 0; shift <= around.size() + 1; ++shift)
            texts.push_back(with_at(n - shift, around));
    std::string random(3 * n + 7, '\0');
    // A fixed seed with the 13, 17, 5 shift steps gives the same pseudo-random bytes on every run;
    // each byte is the top eight bits of the state.
    std::uint32_t x = 2463534242u;
    for (char& c : random) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    texts.push_back(random);
    for (const std::string& text : texts) {
        // Every end must move forward, no piece may exceed n bytes, and the last end must be the
        // text's length.
        std::vector<std::size_t> ends = shell::answer_piece_ends(text);
        std::string pieces;
        std::size_t from = 0;
        for (std::size_t end : ends) {
            ASSERT_GT(end, from);
            ASSERT_LE(end - from, n);
            // Each piece is read as UTF-8 on its own; a cut inside a sequence would turn its
            // halves into extra U+FFFD and make the joined result differ from reading the whole.
            pieces += engine::lossy_utf8(std::string_view(text).substr(from, end - from));
            from = end;
        }
        EXPECT_EQ(from, text.size());
        EXPECT_TRUE(pieces == engine::lossy_utf8(text)) << "cut at " << ends[0];
    }
    // Empty text still yields one end at 0, so one empty piece is sent; exactly n bytes fit one
    // piece.
    EXPECT_EQ(shell::answer_piece_ends(""), std::vector<std::size_t>{0});
    EXPECT_EQ(shell::answer_piece_ends(std::string(n, 'a')), std::vector<std::size_t>{n});
}

TEST(Bridge, ScriptHasEveryPlaceholderFilled) {
    // The token is put in as a single-quoted script string; finding no '@' afterwards shows no
    // placeholder mark was left unfilled.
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
    // Returns what() of an ArgumentError, or "no error" when nothing was thrown; any other
    // exception type escapes and fails the test.
    auto message = [](auto fn) {
        try {
            fn();
        } catch (const shell::ArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { shell::string_arg("open_url", args, "url"); }), "command open_url missing required key url");
    // Args that are an array or null are reported as a missing key, not as a wrong type.
    EXPECT_EQ(message([&] { shell::string_arg("open_url", json::array(), "url"); }),
              "command open_url missing required key url");
    EXPECT_EQ(message([&] { shell::string_arg("open_url", json(nullptr), "url"); }),
              "command open_url missing required key url");
    EXPECT_EQ(message([&] { shell::string_arg("c", args, "n"); }),
              "invalid args `n` for command `c`: expected a string, found an integer");
    // unsigned_arg refuses a negative integer and a floating-point number as well as a string,
    // naming what it found in each case.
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
    // With nothing beside the executable, a null or empty app directory falls back to the system
    // path, and a non-empty one is put in front of it.
    EXPECT_EQ(shell::resolve_resource_dir(exe, nullptr, "velmora-vpn"), std::filesystem::path("/usr/lib/velmora-vpn"));
    EXPECT_EQ(shell::resolve_resource_dir(exe, "", "velmora-vpn"), std::filesystem::path("/usr/lib/velmora-vpn"));
    EXPECT_EQ(shell::resolve_resource_dir(exe, "/tmp/app", "velmora-vpn"),
              std::filesystem::path("/tmp/app/usr/lib/velmora-vpn"));
    std::filesystem::create_directories(t / "lib" / "velmora-vpn");
    // Once lib/<name> exists next to the executable's bin directory it wins over the app
    // directory; the result is compared with the canonical path, so the temporary directory's real
    // location counts.
    EXPECT_EQ(shell::resolve_resource_dir(exe, "/tmp/app", "velmora-vpn"),
              std::filesystem::canonical(t / "lib" / "velmora-vpn"));
    // With no executable path there is no answer, even when an app directory is given.
    EXPECT_EQ(shell::resolve_resource_dir(std::nullopt, "/tmp/app", "velmora-vpn"), std::nullopt);
    EXPECT_TRUE(shell::current_executable().has_value());
}

TEST(StateStore, OneValuePerType) {
    shell::StateStore store;
    EXPECT_EQ(store.get<int>(), nullptr);
    // manage accepts the first value for a type and refuses a second, keeping the first, as the 5
    // shows; get returns null for a type never managed.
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
        // Checked right after the scope without waiting, so delivery has happened by the time
        // resolve or the destructor returns.
        shell::Invocation inv("status", json::object(), "main", a.deliver());
        inv.resolve(nlohmann::ordered_json{{"z", 1}});
        // A reject after resolve sends nothing, so exactly one answer, the first, is seen.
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
    // Tasks run apart from the caller, so their answers are awaited; an std::exception becomes
    // "task failed: " plus its message and any other thrown value "unknown error".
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
    // The test holds the gate, so the slow task blocks until it is unlocked below.
    std::unique_lock hold(gate);
    shell::TaskRunner tasks;
    Answer blocked, free;
    tasks.run_command(shell::Invocation("slow", {}, "main", blocked.deliver()), [&] {
        std::lock_guard wait_for_gate(gate);
        return shell::CommandResult::null();
    });
    // All 16 fast tasks must answer while the slow one is still blocked, so one blocked task does
    // not hold up the rest.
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
    // `held` is moved into the task, so the task is its only owner and `watch` expires once the
    // task and what it captured are gone.
    tasks.run_command(shell::Invocation("http", {}, "main", late.deliver()), [&gate, held = std::move(held)] {
        std::lock_guard wait_for_gate(gate);
        return shell::CommandResult::json(json(*held));
    });
    tasks.run_command(shell::Invocation("connect", {}, "main", thrown.deliver()), [&gate]() -> shell::CommandResult {
        std::lock_guard wait_for_gate(gate);
        throw std::runtime_error("late");
    });
    // Both tasks are blocked on the gate, so both count as live; close is called before they can
    // finish.
    EXPECT_EQ(tasks.live(), 2);
    tasks.close();
    hold.unlock();
    // Polls for up to five seconds until both tasks have ended.
    support::wait_for([&] { return tasks.live() == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(tasks.live(), 0);
    EXPECT_TRUE(watch.expired()) << "an ended task still holds what it was given";
    // Both mutexes are taken so the lists are read after any delivery could have been made; both
    // must stay empty, the thrown one too.
    std::lock_guard l1(late.m), l2(thrown.m);
    EXPECT_TRUE(late.got.empty());
    EXPECT_TRUE(thrown.got.empty());
}

}  // namespace
