// Loads the page's scripts into a fresh vm context, outside the web view, with just enough of
// a browser around them: a document whose elements are the ids of the real index.html (with
// their classes), local storage, a fake clock and a host bridge whose commands the test
// answers. Each test gets its own context; nothing is shared between them.
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const UI = path.join(__dirname, "..", "..", "ui");
const SITE = "https://site.test";

class FakeClassList {
  constructor(node) {
    this.node = node;
  }
  list() {
    return this.node.className.split(/\s+/).filter(Boolean);
  }
  add(name) {
    if (!this.contains(name)) this.node.className = [...this.list(), name].join(" ");
  }
  remove(name) {
    this.node.className = this.list().filter((c) => c !== name).join(" ");
  }
  contains(name) {
    return this.list().includes(name);
  }
  toggle(name, on) {
    const want = on === undefined ? !this.contains(name) : !!on;
    if (want) this.add(name);
    else this.remove(name);
    return want;
  }
}

class FakeElement {
  constructor(tag, attributes = {}) {
    this.tagName = tag.toUpperCase();
    this.attributes = { ...attributes };
    this.id = attributes.id || "";
    this.className = attributes.class || "";
    this.classList = new FakeClassList(this);
    this.textContent = "";
    this.innerHTML = "";
    this.children = [];
    this.listeners = {};
    this.style = {};
    this.disabled = false;
    this.dataset = {};
    this.parentNode = null;
    // Layout as a page without any would report it; a test sets what it needs.
    this.scrollTop = 0;
    this.clientHeight = 0;
    this.offsetTop = 0;
    for (const [name, value] of Object.entries(attributes)) {
      if (name.startsWith("data-")) this.dataset[name.slice(5).replace(/-(.)/g, (_, c) => c.toUpperCase())] = value;
    }
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  getAttribute(name) {
    return name in this.attributes ? this.attributes[name] : null;
  }
  addEventListener(type, handler) {
    (this.listeners[type] = this.listeners[type] || []).push(handler);
  }
  getBoundingClientRect() {
    return { top: 0, left: 0, right: 0, bottom: 0, width: 0, height: 0 };
  }
  // Runs the handlers and hands back what they return, so a test can wait for async ones.
  click() {
    return Promise.all((this.listeners.click || []).map((h) => h({ target: this, preventDefault() {} })));
  }
  appendChild(child) {
    this.append(child);
    return child;
  }
  append(...nodes) {
    for (const node of nodes) node.remove();
    this.children.push(...nodes);
    for (const node of nodes) node.parentNode = this;
  }
  prepend(...nodes) {
    for (const node of nodes) node.remove();
    this.children.unshift(...nodes);
    for (const node of nodes) node.parentNode = this;
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.children;
    const at = siblings.indexOf(this);
    if (at >= 0) siblings.splice(at, 1);
    this.parentNode = null;
  }
  replaceChildren(...children) {
    for (const child of this.children) child.parentNode = null;
    this.children = [];
    this.append(...children);
  }
  get parentElement() {
    return this.parentNode;
  }
  get firstChild() {
    return this.children[0] || null;
  }
  get firstElementChild() {
    return this.children[0] || null;
  }
  querySelectorAll(selector) {
    if (selector === "button[data-mode]") return this.children.filter((c) => c.dataset.mode !== undefined);
    return [];
  }
  closest() {
    return null;
  }
  contains(node) {
    for (let n = node; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  get isConnected() {
    return true;
  }
  focus() {
    if (this.ownerDocument) this.ownerDocument.activeElement = this;
  }
  get hidden() {
    return this.classList.contains("hidden");
  }
}

function attributesOf(text) {
  const attributes = {};
  for (const m of text.matchAll(/([\w-]+)="([^"]*)"/g)) attributes[m[1]] = m[2];
  return attributes;
}

// Every element of index.html that has an id, plus the mode buttons inside #modes and the
// bar's fill: what the scripts reach.
function fakeDocument() {
  const html = fs.readFileSync(path.join(UI, "index.html"), "utf8");
  const byId = new Map();
  const all = [];
  for (const m of html.matchAll(/<(\w+)\s([^>]*\bid="[^"]+"[^>]*)>/g)) {
    const node = new FakeElement(m[1], attributesOf(m[2]));
    const after = html.slice(m.index + m[0].length);
    node.textContent = after.slice(0, after.indexOf("<")).trim();
    byId.set(node.attributes.id, node);
    all.push(node);
  }
  for (const m of html.matchAll(/<button([^>]*data-mode="[^"]+"[^>]*)>/g)) {
    byId.get("modes").appendChild(new FakeElement("button", attributesOf(m[1])));
  }
  byId.get("trafficBar").appendChild(new FakeElement("div"));
  // The server list scrolls inside its sheet's panel, about as high as in the window.
  const panel = new FakeElement("div", { class: "panel" });
  panel.clientHeight = 560;
  panel.appendChild(byId.get("serverList"));
  byId.get("sheet").appendChild(panel);
  // The other layers' first child, where their focus goes.
  byId.get("pickSheet").appendChild(new FakeElement("div", { class: "panel" }));
  for (const id of ["exitAsk", "updateAsk"]) byId.get(id).appendChild(new FakeElement("div", { class: "dcard" }));
  for (const m of html.matchAll(/<(\w+)\s([^>]*class="[^"]*\baccount-only\b[^"]*"[^>]*)>/g)) {
    const attributes = attributesOf(m[2]);
    if (!attributes.id) all.push(new FakeElement(m[1], attributes));
  }
  const body = new FakeElement("body");
  const document = {
    hidden: true,
    body,
    activeElement: body,
    documentElement: new FakeElement("html"),
    getElementById: (id) => byId.get(id) || null,
    querySelector: () => new FakeElement("div"),
    querySelectorAll: (selector) => {
      if (selector === ".account-only") return all.filter((n) => n.classList.contains("account-only"));
      return [];
    },
    createElement: (tag) => new FakeElement(tag),
    addEventListener() {},
  };
  for (const node of [body, ...byId.values(), panel]) node.ownerDocument = document;
  return document;
}

// Layout and focus are the GUI tests' part: the page's observers are made and never called.
class FakeMutationObserver {
  observe() {}
  disconnect() {}
}

function fakeStorage(initial) {
  const map = new Map(Object.entries(initial || {}));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
    // What local storage holds, as a plain object.
    snapshot: () => Object.fromEntries(map),
  };
}

function fakeClock(start) {
  const clock = { now: start };
  class FakeDate extends Date {
    constructor(...args) {
      super(...(args.length ? args : [clock.now]));
    }
    static now() {
      return clock.now;
    }
  }
  clock.Date = FakeDate;
  return clock;
}

// options: storage (initial keys), commands ({name: (args) => reply or throw}), crypto,
// now (ms), setInterval (to see the page's timers), scripts (defaults to api.js and app.js).
function loadPage(options = {}) {
  const storage = fakeStorage(options.storage);
  const clock = fakeClock(options.now === undefined ? Date.UTC(2026, 0, 10, 12) : options.now);
  const start = clock.now;
  const calls = [];
  const listeners = {};
  // The engine at rest unless a test says otherwise: every start-up asks for its state.
  const commands = { status: () => ({ state: "disconnected", mode: "proxy", can_elevate: true }), ...options.commands };
  const bridge = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const answer = commands[command];
      if (!answer) return Promise.reject("command " + command + " not found");
      return Promise.resolve().then(() => answer(args, calls.length));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    window: {},
  };
  const context = {
    document: fakeDocument(),
    localStorage: storage,
    shellBridge: bridge,
    // The page's monotonic clock runs with the fake one, from 0 at load.
    performance: { now: () => clock.now - start },
    setInterval: options.setInterval || (() => 1),
    clearInterval() {},
    setTimeout,
    clearTimeout,
    Date: clock.Date,
    console,
    Element: FakeElement,
    MutationObserver: FakeMutationObserver,
    addEventListener() {},
    requestAnimationFrame: (callback) => setTimeout(() => callback(clock.now), 0),
  };
  if (options.crypto !== undefined) context.crypto = options.crypto;
  context.window = context;
  vm.createContext(context);
  for (const name of options.scripts || ["api.js", "app.js"]) {
    const file = path.join(UI, name);
    const source = fs.readFileSync(file, "utf8").replaceAll("@VELMORA_SITE_ADDRESS@", SITE);
    vm.runInContext(source, context, { filename: file });
  }
  return {
    context,
    storage,
    clock,
    calls,
    el: (id) => context.document.getElementById(id),
    // Evaluates an expression in the page's scope (reaches its const and let names too).
    run: (code) => vm.runInContext(code, context),
    emit: (event, payload) => (listeners[event] || []).forEach((h) => h({ event, payload })),
    // Lets every pending promise and zero-delay timer of the page run.
    settle: () => new Promise((resolve) => setTimeout(resolve, 5)),
  };
}

module.exports = { loadPage, FakeElement, SITE };
