// The page reaches the network only through the native `http` and `load_subscription`
// commands: no page script opens a connection of its own.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const UI = path.join(__dirname, "..", "..", "ui");

test("no page script opens a connection itself", () => {
  const scripts = fs.readdirSync(UI).filter((name) => name.endsWith(".js"));
  assert.ok(scripts.includes("api.js") && scripts.includes("app.js"));
  for (const name of scripts) {
    const source = fs.readFileSync(path.join(UI, name), "utf8");
    for (const word of ["fetch", "XMLHttpRequest", "WebSocket", "EventSource", "sendBeacon", "importScripts"]) {
      assert.ok(!new RegExp("\\b" + word + "\\b").test(source), name + " uses " + word);
    }
  }
});
