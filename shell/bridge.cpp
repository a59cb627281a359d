#include "shell/bridge.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace shell {
namespace {

// Kept in one piece so that it reads as the page sees it. @TOKEN@ and @HANDLER@ are filled
// in per web view. Everything the script relies on is captured before page scripts run, so
// a page that later replaces JSON or Promise does not change what the bridge sends.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'shellBridge')) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  if (!handler) return;
  var token = '@TOKEN@';
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse;
  var P = Promise;
  var listeners = new Map();

  // An answer comes in one of two ways. A call the shell refuses at once is answered by the
  // message's own reply. A call it takes is acknowledged there with LATER, and the answer
  // comes later through @ANSWER@, by the id the call was sent with: WebKit's reply holds a
  // script value that must not outlive the moment the message arrived. The shell calls
  // @ANSWER@ with its texts as arguments, never as script source. The ids of one page
  // load differ from those of any other, so an answer meant for a page since replaced finds
  // nothing here.
  var LATER = '@LATER@';
  var load = String(Math.random()).slice(2) + ':';
  var serial = 0;
  var waiting = new Map();

  // A reply may leave one long string of its object out of its JSON text: it comes in
  // pieces after the reply, each its text or the Base64 of its UTF-8 bytes, and is put
  // together under its key once the last has come. Pieces are cut between whole sequences,
  // so each one is read on its own; the byte-order mark is a character like any other here.
  var U8 = Uint8Array, fromBase64 = Uint8Array.fromBase64;
  var decoder = new TextDecoder('utf-8', { ignoreBOM: true }), decode = TextDecoder.prototype.decode;
  var join = Array.prototype.join;
  var hasOwn = Object.prototype.hasOwnProperty;

  function settle(id, replyText, key, piece, coded, more) {
    var to = waiting.get(id);
    if (!to) return;
    if (!to.parts) {
      var reply;
      try { reply = parse(replyText); } catch (e) { waiting.delete(id); to.reject('malformed reply to ' + to.name); return; }
      if (hasOwn.call(reply, 'error')) { waiting.delete(id); to.reject(String(reply.error)); return; }
      to.reply = reply.ok;
      to.key = key;
      to.parts = [];
    }
    if (to.key) to.parts[to.parts.length] = coded ? decode.call(decoder, fromBase64.call(U8, piece)) : piece;
    if (more) return;
    waiting.delete(id);
    if (to.key) to.reply[to.key] = to.parts.length === 1 ? to.parts[0] : join.call(to.parts, '');
    to.resolve(to.reply);
  }

  function send(kind, name, args) {
    return new P(function (resolve, reject) {
      var id = load + (++serial);
      var text;
      try {
        text = stringify({ token: token, id: id, kind: kind, name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        reject('arguments of ' + String(name) + ' cannot be sent: ' + String(e && e.message || e));
        return;
      }
      waiting.set(id, { resolve: resolve, reject: reject, name: String(name) });
      post(text).then(function (replyText) {
        if (replyText !== LATER) settle(id, replyText);
      }, function (e) {
        if (waiting.delete(id)) reject(String(e && e.message || e));
      });
    });
  }

  function operation(name) {
    return function (args) { return send('operation', name, args); };
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function listen(event, handler) {
    event = String(event);
    if (typeof handler !== 'function') return P.reject('listen: the handler is not a function');
    return send('operation', 'event:listen', { event: event }).then(function () {
      var set = listeners.get(event);
      if (!set) listeners.set(event, set = new Set());
      var entry = function (e) { handler(e); };
      set.add(entry);
      return function unlisten() {
        var s = listeners.get(event);
        if (s && s.delete(entry)) send('operation', 'event:unlisten', { event: event }).catch(function () {});
      };
    });
  }

  var win = Object.freeze({
    minimize: operation('window:minimize'),
    close: operation('window:close'),
    hide: operation('window:hide'),
    show: operation('window:show'),
    startDragging: operation('window:start_dragging'),
    toggleMaximize: operation('window:toggle_maximize'),
    isMaximized: operation('window:is_maximized'),
    isMinimized: operation('window:is_minimized'),
    isVisible: operation('window:is_visible'),
    innerSize: operation('window:inner_size'),
    title: operation('window:title'),
    setSize: function (width, height) { return send('operation', 'window:set_size', { width: width, height: height }); },
    setPosition: function (x, y) { return send('operation', 'window:set_position', { x: x, y: y }); }
  });

  var bridge = Object.freeze({
    invoke: function (command, args) { return send('invoke', command, args); },
    listen: listen,
    emit: function (event, payload) { return send('operation', 'event:emit', { event: String(event), payload: payload === undefined ? null : payload }); },
    operation: function (name, args) { return send('operation', name, args); },
    window: win,
    // The desktop's, in milliseconds: the presses of one click come within it (WebKit
    // counts a click's `detail` by it), and a page may judge other quick repeats by it too.
    doubleClickTime: @DOUBLE_CLICK_MS@
  });
  Object.defineProperty(window, 'shellBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '@EMIT@', { value: emit });
  Object.defineProperty(window, '@ANSWER@', {
    value: function (id, replyText, key, piece, coded, more) { settle(String(id), replyText, key, piece, coded, more); }
  });
})();
)JS";

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (char c : s.substr(at, 4)) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

bool high_surrogate(std::optional<unsigned> u) { return u && *u >= 0xD800 && *u <= 0xDBFF; }
bool low_surrogate(std::optional<unsigned> u) { return u && *u >= 0xDC00 && *u <= 0xDFFF; }

// A page string may hold a lone UTF-16 surrogate, which JSON.stringify writes as a \uD8xx
// escape; no UTF-8 text can hold it and the reader refuses the whole message. Such an escape
// becomes U+FFFD, as any lenient UTF-16 to UTF-8 conversion makes it; pairs stay as they
// are, and so does every other escape.
std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out += c;
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\' || i + 1 >= text.size()) continue;
        if (text[i + 1] != 'u') {  // a two-character escape, such as \" or \\, is copied whole
            out += text[++i];
            continue;
        }
        std::optional<unsigned> unit = hex4(text, i + 2);
        if (!high_surrogate(unit) && !low_surrogate(unit)) continue;  // the reader judges the rest
        if (high_surrogate(unit) && text.substr(i + 6, 2) == "\\u" && low_surrogate(hex4(text, i + 8))) {
            out.append(text.substr(i + 1, 11));
            i += 11;
            continue;
        }
        out += "ufffd";
        i += 5;
    }
    return out;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

// GLib strings are UTF-8: a stray byte becomes U+FFFD (and so would a NUL).
std::string valid_utf8(std::string text) {
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(made);
    g_free(made);
    return out;
}

// A GLib string ends at its first NUL. No JSON text holds one; one that does anyway gets
// 0x01 in its place, which the page's JSON reader refuses just as it would have the NUL.
std::string json_for_glib(std::string text) {
    std::replace(text.begin(), text.end(), '\0', '\x01');
    return valid_utf8(std::move(text));
}

// The page gets the string itself; the variant keeps the text's own buffer, not a copy of
// it. The text is valid UTF-8 and holds no NUL.
void add_string(GVariantBuilder* b, const char* name, std::string text) {
    auto* held = new std::string(std::move(text));
    GVariant* v = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    g_variant_builder_add(b, "{sv}", name, v);
}

// GTK's setting, which follows the desktop's; GTK's own default while there is no display.
int double_click_ms() {
    int ms = 400;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return ms;
}

bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::size_t> answer_piece_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    std::size_t from = 0;
    while (text.size() - from > kAnswerPieceBytes) {
        std::size_t cut = from + kAnswerPieceBytes;
        // A sequence is at most four bytes: a lead and three that continue it. A cut before a
        // byte that continues nothing is safe, and so is one after three continuing bytes in a
        // row, since no sequence begun before them can reach past them.
        std::size_t back = 0;
        while (back < 3 && continues_sequence(text[cut - back])) ++back;
        if (!continues_sequence(text[cut - back])) cut -= back;
        ends.push_back(cut);
        from = cut;
    }
    ends.push_back(text.size());
    return ends;
}

AnswerCalls::AnswerCalls(std::string_view id, CommandResult result)
    : id_(valid_utf8(std::string(id))) {
    if (result.aside) {
        key_ = valid_utf8(std::move(result.aside->key));
        text_ = std::move(result.aside->text);
    }
    reply_ = json_for_glib(reply_text(std::move(result)));
    ends_ = answer_piece_ends(text_);
}

GVariant* AnswerCalls::next() {
    if (done()) return nullptr;
    const std::size_t from = made_ == 0 ? 0 : ends_[made_ - 1];
    const std::string_view piece = std::string_view(text_).substr(from, ends_[made_] - from);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    add_string(&b, "id", id_);
    // The reply and the key travel with the first piece only.
    add_string(&b, "reply", made_ > 0 ? std::string() : std::move(reply_));
    add_string(&b, "key", made_ > 0 ? std::string() : key_);
    const bool plain = g_utf8_validate_len(piece.data(), piece.size(), nullptr);
    if (plain) {
        add_string(&b, "piece", std::string(piece));
    } else {
        gchar* coded = g_base64_encode(reinterpret_cast<const guchar*>(piece.data()), piece.size());
        g_variant_builder_add(&b, "{sv}", "piece", g_variant_new_take_string(coded));
    }
    g_variant_builder_add(&b, "{sv}", "coded", g_variant_new_int32(plain ? 0 : 1));
    ++made_;
    g_variant_builder_add(&b, "{sv}", "more", g_variant_new_int32(done() ? 0 : 1));
    if (done()) std::string().swap(text_);
    return g_variant_ref_sink(g_variant_builder_end(&b));
}

std::optional<BridgeCall> parse_bridge_call(std::string_view text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<BridgeCall> {
        if (error) *error = why;
        return std::nullopt;
    };
    nlohmann::json j = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the message is not a JSON object");
    auto str = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* token = str("token");
    const std::string* kind = str("kind");
    const std::string* name = str("name");
    const std::string* id = str("id");
    if (!token || !kind || !name) return fail("the message lacks token, kind or name");
    BridgeCall call;
    if (*kind == "invoke") call.kind = BridgeCall::Kind::invoke;
    else if (*kind == "operation") call.kind = BridgeCall::Kind::operation;
    else return fail("the message has an unknown kind");
    call.token = *token;
    if (id) call.id = *id;
    call.name = *name;
    if (auto it = j.find("args"); it != j.end()) call.args = std::move(*it);
    return call;
}

std::string bridge_script(std::string_view token) {
    std::string s(kScript);
    replace_all(s, "@DOUBLE_CLICK_MS@", std::to_string(double_click_ms()));
    replace_all(s, "@HANDLER@", kBridgeHandlerName);
    replace_all(s, "@TOKEN@", token);
    replace_all(s, "@EMIT@", kBridgeEmitFunction);
    replace_all(s, "@ANSWER@", kBridgeAnswerFunction);
    replace_all(s, "@LATER@", kBridgeLater);
    return s;
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    // ASCII-only JSON is also valid script source, whatever the characters in it.
    std::string ev = nlohmann::json(std::string(event)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "window." + std::string(kBridgeEmitFunction) + " && window." + std::string(kBridgeEmitFunction) + "(" + ev +
           ", " + std::string(payload_json) + ");";
}

std::string reply_text(CommandResult result) {
    if (result.ok) {
        // Wrapped where it lies: a reply can be tens of megabytes, and a text built with a
        // few bytes to spare takes the wrapper without a second copy.
        result.text.insert(0, "{\"ok\":");
        result.text += '}';
        return std::move(result.text);
    }
    nlohmann::json err = {{"error", result.text}};
    return err.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
