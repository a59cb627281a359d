// The shared-link parser of guest.js on its own, as the page and the QR reader call it.
const test = require("node:test");
const assert = require("node:assert/strict");
const { parseSharedSubscription: parse } = require("../../ui/guest.js");

const SUB = "https://example.com/sub/Ab1";

const cases = [
  // accepted, and what they yield
  ["plain address", SUB, SUB],
  ["blanks and line breaks around it", " \t\n" + SUB + " \r\n", SUB],
  ["capital scheme keeps its letters", "HTTPS://Example.COM/Sub", "HTTPS://Example.COM/Sub"],
  ["mixed-case scheme", "HtTpS://example.com/s", "HtTpS://example.com/s"],
  ["query form, encoded", "velmoravpn://import?url=" + encodeURIComponent(SUB + "?a=1&b=2"), SUB + "?a=1&b=2"],
  ["query form, unencoded", "velmoravpn://add?url=" + SUB, SUB],
  ["query form, the first url wins", "velmoravpn://add?url=https://a.example/1&url=https://b.example/2", "https://a.example/1"],
  ["query form, capital inner scheme", "velmoravpn://x?url=HTTPS://A.example/s", "HTTPS://A.example/s"],
  ["query form, capital scheme", "VELMORAVPN://add?x=1&url=" + encodeURIComponent(SUB), SUB],
  ["path form", "velmoravpn://sub/" + SUB, SUB],
  ["path form, encoded", "velmoravpn://sub/" + encodeURIComponent(SUB), SUB],
  ["path form, mixed case", "VelmoraVPN://SUB/" + SUB, SUB],
  ["path form, + stays when decoded", "velmoravpn://sub/https%3A%2F%2Fa.example%2Fx+y", "https://a.example/x+y"],
  ["path form with its own url parameter", "velmoravpn://sub/https://a.example/s?url=https://b.example/t", "https://b.example/t"],
  ["path form whose url parameter is plain http", "velmoravpn://sub/https://a.example/s?url=http://b.example/t", "https://a.example/s?url=http://b.example/t"],
  ["https:// alone", "https://", "https://"],
  ["an encoded blank stays as it is", "https://example.com/a%20b", "https://example.com/a%20b"],
  ["query form, an encoded + stays a +", "velmoravpn://add?url=https://example.com/a%2Bb", "https://example.com/a+b"],
  ["NUL inside an https address is not judged", "https://a.example/\0x", "https://a.example/\0x"],
  // refused
  ["plain http", "http://example.com/sub", null],
  ["http in the url parameter", "velmoravpn://add?url=" + encodeURIComponent("http://example.com/sub"), null],
  ["http in the path form", "velmoravpn://sub/http://example.com/sub", null],
  ["http in the encoded path form", "velmoravpn://sub/" + encodeURIComponent("http://example.com/sub"), null],
  ["file address", "file:///etc/passwd", null],
  ["script link", "javascript:alert(1)", null],
  ["script link in the path form", "velmoravpn://sub/javascript:alert(1)", null],
  ["data link", "data:text/html,<b>x</b>", null],
  ["proxy link", "vless://id@example.com:443?type=tcp", null],
  ["ftp", "ftp://example.com/sub", null],
  ["doubly encoded", "velmoravpn://sub/" + encodeURIComponent(encodeURIComponent(SUB)), null],
  ["malformed escape", "velmoravpn://sub/https%3A%2F%2Fexample.com%E0%A4%A", null],
  ["lone percent", "velmoravpn://sub/%", null],
  ["the scheme alone", "velmoravpn://", null],
  ["the path form alone", "velmoravpn://sub/", null],
  ["https not at the start", "see https://example.com/sub", null],
  // A blank or a line break inside: no address holds one, and the pieces are not joined
  // into a guess (a link wrapped over two lines is pasted with a blank at the wrap).
  ["a link wrapped where a blank was pasted", "https://example.com/sub/ma in", null],
  ["a line break inside", "https://example.com/sub/ma\nin", null],
  ["a tab inside", "https://example.com/sub/\tAb1", null],
  ["a no-break space inside", "https://example.com/sub/ma\u00a0in", null],
  ["a blank in the host", "https://exam ple.com/sub/Ab1", null],
  ["query form, a line break in its address", "velmoravpn://add?url=https://example.com/sub/ma\nin", null],
  ["query form, a blank elsewhere in it", "velmoravpn://add?name=My sub&url=" + encodeURIComponent(SUB), null],
  ["query form, an encoded blank in its address", "velmoravpn://add?url=" + encodeURIComponent("https://example.com/ma in"), null],
  ["query form, + is read as a blank", "velmoravpn://add?url=https://example.com/a+b", null],
  ["path form, a blank in its address", "velmoravpn://sub/https://example.com/sub/ma in", null],
  ["encoded path form, an encoded line break", "velmoravpn://sub/" + encodeURIComponent("https://example.com/ma\nin"), null],
  ["plain phrase", "ссылка от друга", null],
  ["empty", "", null],
  ["blanks only", " \n\t ", null],
  ["undefined", undefined, null],
  ["null", null, null],
  ["number", 42, null],
  ["zero", 0, null],
  ["true", true, null],
  ["false", false, null],
  ["object", { url: SUB }, null],
  ["object without a text form", Object.create(null), null],
  ["list", [1, 2], null],
  ["empty list", [], null],
  ["10 MB of text", "velmoravpn://sub/" + "a".repeat(10 * 1024 * 1024), null],
];

test("parseSharedSubscription", async (t) => {
  for (const [name, input, expected] of cases) {
    await t.test(name, () => assert.equal(parse(input), expected));
  }
  await t.test("no argument at all", () => assert.equal(parse(), null));
});
