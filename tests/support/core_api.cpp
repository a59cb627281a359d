/*
 * Hand-encodes a gRPC AddInbound request as protobuf bytes wrapped in a gRPC frame, writes it to a
 * temporary file, and posts it with curl over cleartext HTTP/2, judging success by the reply
 * headers.
 */
#include "support/core_api.hpp"

#include "engine/process.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace support {

namespace {

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 gives 0xAC then
// 0x02, and 0 still gives one byte.
std::string varint(std::uint64_t n) {
    std::string out;
    do {
        unsigned char byte = n & 0x7f;
        n >>= 7;
        if (n) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (n);
    return out;
}

// A length-delimited protobuf field.
std::string field(int number, const std::string& bytes) {
    // The tag is a single byte holding the field number shifted by three and wire type 2, so only
    // field numbers up to 15 encode correctly.
    return static_cast<char>((number << 3) | 2) + varint(bytes.size()) + bytes;
}

std::string typed_message(const std::string& type, const std::string& value) {
    // An empty value leaves field 2 out entirely.
    return field(1, type) + (value.empty() ? "" : field(2, value));
}

}  // namespace

std::string add_inbound_request(const std::string& tag, std::uint16_t port) {
    // ReceiverConfig{port_range{from, to}} with no listen address: the core listens on all.
    const std::string port_range = '\x08' + varint(port) + '\x10' + varint(port);
    const std::string receiver = field(1, port_range);
    const std::string inbound = field(1, tag) +
                                field(2, typed_message("v2ray.core.app.proxyman.ReceiverConfig", receiver)) +
                                field(3, typed_message("v2ray.core.proxy.socks.ServerConfig", ""));
    const std::string request = field(1, inbound);
    std::string frame(1, '\0');  // not compressed
    // After the flag byte comes the request length as four big-endian bytes, as gRPC framing
    // requires.
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((request.size() >> shift) & 0xff);
    return frame + request;
}

bool call_add_inbound(const std::vector<std::string>& proxy_args, const std::string& authority,
                      std::uint16_t port) {
    TempDir dir{"velmora-grpc"};
    write_file(dir / "request", add_inbound_request("far-side", port));
    std::vector<std::string> args = {"-s", "--max-time", "10", "--noproxy", ""};
    args.insert(args.end(), proxy_args.begin(), proxy_args.end());
    for (const std::string& more : std::vector<std::string>{
             "--http2-prior-knowledge", "-H", "content-type: application/grpc", "-H", "te: trailers", "--data-binary",
             "@" + (dir / "request").string(), "-o", "/dev/null", "-D", "-",
             "http://" + authority + "/v2ray.core.app.proxyman.command.HandlerService/AddInbound"})
        args.push_back(more);
    auto headers = engine::run_stdout(find_program("curl").string(), args);
    // -D - sends the headers to stdout while -o discards the body; success means that dump
    // contains grpc-status: 0.
    return headers && headers->find("grpc-status: 0") != std::string::npos;
}

}  // namespace support
