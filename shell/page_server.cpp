// The page server: answers the web view's requests under the app's own scheme from the
// embedded asset table, with the content-security policy on every HTML answer.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/app_core.hpp"
#include "shell/page_request.hpp"

namespace shell {
namespace {

struct Server {
    std::shared_ptr<const Context> context;
};

void fail(WebKitURISchemeRequest* request, const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

struct Address {
    std::string_view host;
    std::string_view path;  // as the page wrote it, still percent-encoded
};

// The web view hands over addresses it has already parsed, so this only splits one. A strict
// parser would refuse a query or a path with a stray "%" (?v=100%, /%zz) and fail the whole
// request, where the query plays no part and such a path is merely one that names no file.
Address split_address(std::string_view uri) {
    Address a;
    std::size_t start = uri.find("://");
    if (start == std::string_view::npos) return a;
    std::string_view rest = uri.substr(start + 3);
    std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    a.host = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
    a.path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    return a;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const Context& context = *static_cast<Server*>(data)->context;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto [host, path] = split_address(uri ? uri : "");
    // One origin only: pages under any other host of the scheme would not be 'self'.
    if (host != "localhost") return fail(request, "unknown host " + std::string(host));
    if (!context.assets) return fail(request, "no page files");

    std::optional<PageAnswer> answer = answer_page_request(*context.assets, path, context.policy);
    if (!answer) return fail(request, "no page file for " + std::string(path));

    auto* body = new std::string(std::move(answer->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header map replaces the response's headers, so the type goes in it too: scripts
    // that read a response (fetch) see what the engine used.
    soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
    if (answer->policy) soup_message_headers_append(headers, "Content-Security-Policy", answer->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the header map
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

WebKitWebContext* create_web_context(const std::shared_ptr<const Context>& context,
                                     const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir) {
    // Not ephemeral: the page keeps its stored choices in local storage between runs.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const char* scheme = context->scheme.c_str();
    webkit_web_context_register_uri_scheme(web, scheme, serve, new Server{context},
                                           [](gpointer p) { delete static_cast<Server*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Secure, so the page gets secure-context features (crypto.randomUUID, storage); CORS
    // enabled, so fetch() of its own files works under the custom scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    return web;
}

}  // namespace shell
