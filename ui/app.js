// The page's behaviour. A plain script that shares one global scope with api.js and guest.js;
// it runs once, after all markup exists. Each concern below is its own section of top-level
// functions; the start-up section at the end wires them up in order.

// ===== Local storage and the page state =================================================

// The one table of the page's local-storage keys; the page stores nothing under any other.
// store (api.js) reads and writes the first seven, the page's own code the last three.
const KEYS = Object.freeze({
  base: "vm_base",
  access: "vm_access",
  refresh: "vm_refresh",
  expires: "vm_expires",
  subscription: "vm_subscription",
  guestSubscription: "vm_guest_subscription",
  updateHidden: "vm_update_hidden",
  tun: "vm_tun",
  hwid: "vm_hwid",
  server: "vm_server",
});

// One record for the page's life; a reload starts it afresh, idle until the engine has told
// whether it is connected.
const state = {
  servers: [],
  selected: 0,
  tun: localStorage.getItem(KEYS.tun) === "1",
  subscription: null,
  subscriptions: [],
  subIndex: 0,
  balanceKopeks: null,
  busy: false,
  connected: false,
  guestMode: false,
  usingSharedSubscription: false,
};

// ===== Small helpers shared by every part of the page ====================================

function byId(id) {
  return document.getElementById(id);
}

function show(node) {
  node.classList.remove("hidden");
}

function hide(node) {
  node.classList.add("hidden");
  // At once, not when the watch on the layers notices: what the closing sets off (a message
  // that holds the view under the pointer) must find the page behind no longer inert.
  if (LAYERS.includes(node.id)) onLayersChanged();
}

function isShown(node) {
  return !node.classList.contains("hidden");
}

// Text from outside (cabinet, subscription) may only reach markup through this, and only as
// element content: the single quote is left alone, so it is not safe inside attributes.
function escape(text) {
  return (text === undefined || text === null ? "" : String(text))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// Resets the box's class list to exactly "msg <type>", so that "hidden" and any stale kind go.
function message(node, text, type) {
  node.className = "msg " + (type || "err");
  node.textContent = text === undefined || text === null ? "" : String(text);
  if (node.textContent === "") node.classList.add("hidden");
}

// The text to show for a failed command or cabinet call: an error's message (a refused
// cabinet status), else the plain text the command was rejected with.
function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  return failure === undefined || failure === null ? "" : String(failure);
}

function plural(count, one, few, many) {
  const n = Math.abs(Number(count)) % 100;
  const d = n % 10;
  if (n > 10 && n < 20) return many;
  if (d > 1 && d < 5) return few;
  if (d === 1) return one;
  return many;
}

function money(kopeks) {
  const roubles = (Number(kopeks) || 0) / 100;
  return roubles.toLocaleString("ru-RU", { maximumFractionDigits: 2 }) + " ₽";
}

function megabytes(bytes) {
  return ((Number(bytes) || 0) / 1048576).toFixed(1) + " МБ";
}

const DAY_MS = 86400000;

function daysUntil(endDate) {
  if (endDate === undefined || endDate === null || endDate === "") return null;
  const moment = new Date(endDate).getTime();
  if (Number.isNaN(moment)) return null;
  return Math.max(0, Math.ceil((moment - Date.now()) / DAY_MS));
}

// Made once and kept for as long as the web view's storage lives, logouts included, so that
// the subscription server counts this computer as one device.
function deviceId() {
  const saved = localStorage.getItem(KEYS.hwid);
  if (saved) return saved;
  const cryptography = window.crypto;
  const id =
    cryptography && typeof cryptography.randomUUID === "function"
      ? cryptography.randomUUID()
      : "win-" + Math.random().toString(36).slice(2) + Date.now().toString(36);
  localStorage.setItem(KEYS.hwid, id);
  return id;
}

// The screens share one scrolling area, and a screen scrolled down is another screen's
// middle: each opens at its top.
function showScreen(id) {
  for (const screen of ["auth", "home"]) byId(screen).classList.toggle("hidden", screen !== id);
  scrollingArea().scrollTop = 0;
  // What the pointer rested on belonged to the screen that went.
  pointerAt = null;
}

function scrollingArea() {
  return document.querySelector("main");
}

// The box sits near the top of the home screen, while most actions that write to it are
// far below. It sticks to the top of the view when its place is scrolled away (app.css), and
// whatever the pointer rests on keeps its place on screen while the box grows or shrinks
// above it; what lies above the box, such as the power button, does not move anyway.
function homeMessage(text, type) {
  holdView(() => message(byId("homeMessage"), text, type));
}

// WebKit does not anchor scrolling, so a change high up on the home screen (a message, a
// card that a load rewrites) would push whatever the pointer rests on away from it. The
// page scrolls by what that element moved.
function holdView(change) {
  const anchor = pointerAnchor();
  const before = anchor && anchor.getBoundingClientRect().top;
  change();
  if (anchor && anchor.isConnected) scrollingArea().scrollTop += anchor.getBoundingClientRect().top - before;
}

// Where the pointer was last seen over the page, or null once it has left the window.
let pointerAt = null;

// The element under the pointer; over a gap between the screen's blocks (or the message box,
// which sticks to the view) the block at the pointer's height or the next one down. The
// screen itself is no anchor: its top stays put while everything in it moves.
function pointerAnchor() {
  if (!pointerAt) return null;
  const home = byId("home");
  const box = byId("homeMessage");
  const under = document.elementFromPoint(pointerAt.x, pointerAt.y);
  if (!under || !isShown(home)) return null;
  if (under !== home && under !== scrollingArea() && !box.contains(under)) return home.contains(under) ? under : null;
  if (!scrollingArea().contains(under)) return null;
  for (const block of home.children) {
    if (block !== box && isShown(block) && block.getBoundingClientRect().bottom >= pointerAt.y) return block;
  }
  return null;
}

function followPointer() {
  const note = (event) => {
    pointerAt = { x: event.clientX, y: event.clientY };
  };
  document.addEventListener("mousemove", note, true);
  document.addEventListener("mousedown", note, true);
  document.documentElement.addEventListener("mouseleave", () => {
    pointerAt = null;
  });
}

// A double click is two presses a moment apart, and each would start the browser: one
// address opens once while its open_url runs and for this long after. A person who comes
// back to the button later means it, and it opens again.
const OPEN_AGAIN_MS = 1000;
// address -> null while its open_url runs, then the moment (performance.now) it ended
const openings = new Map();

// Hands an address to the desktop's opener without waiting for it.
function openUrl(url) {
  const last = openings.get(url);
  if (last === null || (last !== undefined && performance.now() - last < OPEN_AGAIN_MS)) return;
  openings.set(url, null);
  invoke("open_url", { url })
    .catch((err) => console.error("open_url:", err))
    .finally(() => openings.set(url, performance.now()));
}

// ===== The host window ===================================================================

// Looked up on every use: the bridge belongs to the shell, and a call that finds none (a
// page opened outside it) must fail on its own rather than stop the whole script.
function hostWindow() {
  return window.shellBridge.window;
}

function callHost(operation) {
  Promise.resolve()
    .then(() => hostWindow()[operation]())
    .catch((err) => console.error("window." + operation + ":", err));
}

function setupWindowControls() {
  byId("minimize").addEventListener("click", () => callHost("minimize"));
  // Only asks: the backend cancels every close and answers with "close-requested", so the
  // button and any other close of the window take the same road to the exit dialog.
  byId("close").addEventListener("click", () => callHost("close"));
}

function inDragRegion(target) {
  const el = target instanceof Element ? target : target && target.parentElement;
  return !!el && !!el.closest("[data-shell-drag-region]") && !el.closest("button");
}

function setupDragRegion() {
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !inDragRegion(event.target)) return;
    event.preventDefault();
    // The second press of a double click toggles maximise; starting a move there would eat
    // the gesture on desktops that grab the pointer for the move.
    if (event.detail === 2) callHost("toggleMaximize");
    else if (event.detail < 2) callHost("startDragging");
  });
}

// ===== Sheets ============================================================================

function setupSheets() {
  for (const sheet of document.querySelectorAll(".sheet")) {
    // Only the dimmed overlay itself: a click inside the panel bubbles up with another target.
    sheet.addEventListener("click", (event) => {
      if (event.target === sheet) hide(sheet);
    });
  }
}

// ===== Layers on top: the keys and the focus =============================================

// The sheets and dialogs that cover the page, topmost first: the exit dialog goes over the
// update prompt, both over the sheets, and the picker over the server sheet.
const LAYERS = ["exitAsk", "updateAsk", "pickSheet", "sheet"];
// For each open layer, the element that had the focus when it opened.
const layerReturns = new Map();

function topLayer() {
  return LAYERS.map(byId).find(isShown) || null;
}

// What lies under the top layer takes no focus, no key and no pointer. The update prompt
// leaves the title bar uncovered, and its window buttons in reach (the person may quit from
// there); the other layers cover it.
function layOutLayers() {
  const top = topLayer();
  for (const node of LAYERS.map(byId)) node.inert = top !== null && node !== top;
  scrollingArea().inert = top !== null;
  document.querySelector(".titlebar").inert = top !== null && top.id !== "updateAsk";
}

// Where the focus goes in a layer unless its opener names a button: the panel of a sheet,
// so that End and the arrows scroll its list; a dialog's card, so that a key pressed just as
// the update prompt appears starts nothing.
function layerHome(node) {
  return node.firstElementChild;
}

function focusQuietly(node) {
  if (node && typeof node.focus === "function") node.focus({ preventScroll: true });
}

// Shows the layer with the focus in it, on `focus` when given. A picker opened again from
// its own row keeps the place it was first opened from.
function openLayer(node, focus) {
  const shown = isShown(node);
  if (!layerReturns.has(node.id)) layerReturns.set(node.id, document.activeElement);
  show(node);
  layOutLayers();
  holdGesture();
  if (focus) focusQuietly(focus);
  else if (!shown || !node.contains(document.activeElement)) focusQuietly(layerHome(node));
}

// Layers close in many ways (Escape, a pick, an overlay click, a button of their own): hide
// reports it at once, and a watch on their classes catches any other change. The page
// behind takes the keys again, and the focus goes back where it was when the layer opened,
// unless the layer's action has moved it on already.
function onLayersChanged() {
  layOutLayers();
  for (const [id, back] of layerReturns) {
    const layer = byId(id);
    if (isShown(layer)) continue;
    layerReturns.delete(id);
    holdGesture();
    const now = document.activeElement;
    if (back && back.isConnected && (!now || now === document.body || layer.contains(now))) focusQuietly(back);
  }
}

function focusStops(layer) {
  return Array.from(layer.querySelectorAll("button, input, select, textarea, a[href]"))
    .filter((node) => !node.disabled && node.getClientRects().length > 0);
}

// Tab and Shift+Tab go round what the top layer offers and never leave it; any other key
// pressed while the focus is outside it (the element that had it was hidden or disabled) is
// taken by the layer. Escape is the page's own handler.
function onLayerKey(event) {
  const layer = topLayer();
  if (!layer || event.key === "Escape") return;
  const inside = layer.contains(document.activeElement);
  // With Shift held the toolkit names the key otherwise (ISO_Left_Tab); its code stays.
  if (event.key !== "Tab" && event.keyCode !== 9) {
    const inTitleBar = !!document.activeElement && !!document.activeElement.closest(".titlebar");
    if (!inside && !(layer.id === "updateAsk" && inTitleBar)) {
      focusQuietly(layerHome(layer));
    }
    return;
  }
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  event.preventDefault();
  const stops = focusStops(layer);
  if (!stops.length) {
    focusQuietly(layerHome(layer));
    return;
  }
  const at = stops.indexOf(document.activeElement);
  const last = stops.length - 1;
  if (at < 0) {
    // From the panel itself: the first (or last) one in view. The server sheet draws rows
    // beyond the view too, and one far from it would be dropped as the view moves to it.
    const seen = stops.filter((stop) => inView(stop, layerHome(layer)));
    const from = seen.length ? seen : stops;
    from[event.shiftKey ? from.length - 1 : 0].focus();
    return;
  }
  const next = event.shiftKey ? (at === 0 ? last : at - 1) : at === last ? 0 : at + 1;
  stops[next].focus();
}

function inView(node, frame) {
  const box = node.getBoundingClientRect();
  const view = frame.getBoundingClientRect();
  return box.bottom > view.top && box.top < view.bottom;
}

function setupLayers() {
  const watch = new MutationObserver(onLayersChanged);
  for (const node of LAYERS.map(byId)) {
    // Focusable by the script only: Tab walks the layer's buttons.
    layerHome(node).tabIndex = -1;
    watch.observe(node, { attributes: true, attributeFilter: ["class"] });
  }
  document.addEventListener("keydown", onLayerKey, true);
}

// ===== One gesture, one action ===========================================================

// A double or triple click is one gesture, but the page gets a press, a release and a click
// for each of its presses; a key held down sends its press again and again. When a layer
// opens or closes under such a gesture, what follows of it would land on what the layer
// uncovered or on the layer that just came: the first press picks a server row and closes
// the sheet, the second presses "Выйти из аккаунта" under it. So the rest of the gesture is
// dropped whole, the focus included (a dropped press moves none). The toolkit counts the
// presses of one gesture in `detail`, so a press counted 1 is a new gesture and ends the
// hold; only the repeats of a key held across the change are dropped, until its release.
//
// Return and Space, a button's keys, make the same gesture when pressed again quickly: on
// the title bar's ×, the first press brings the exit dialog with the focus on "Свернуть в
// трей", and a second one 90 ms later pressed it before anyone had read the question. Nobody
// counts a key's presses for the page, so it counts them as the toolkit counts clicks: a
// press within the desktop's double-click time of that key's last one goes on the burst. A
// burst that was going on when a layer opened or closed is dropped from then on, press by
// press, each down to its release; a press after a longer pause starts a burst of its own.
const BURST_KEYS = ["Enter", "NumpadEnter", "Space"];
const gestureHold = { presses: false, keys: new Set(), bursts: new Set(), dropping: new Set() };
// The keys down now (by code), so that a layer change can hold back their repeats.
const keysDown = new Set();
// When each of BURST_KEYS was last pressed (performance.now), repeats aside.
const lastKeyPress = new Map();

// GTK's default, for a page without the shell's figure.
function doubleClickTime() {
  const ms = window.shellBridge ? Number(window.shellBridge.doubleClickTime) : NaN;
  return ms > 0 ? ms : 400;
}

function holdGesture() {
  gestureHold.presses = true;
  for (const code of keysDown) gestureHold.keys.add(code);
  const now = performance.now();
  for (const [code, at] of lastKeyPress) if (now - at <= doubleClickTime()) gestureHold.bursts.add(code);
}

function dropHeldPress(event) {
  if (!event.isTrusted) return;
  if (event.type === "mousedown" && event.detail <= 1) gestureHold.presses = false;
  if (!gestureHold.presses || event.detail <= 1) return;
  event.preventDefault();
  event.stopPropagation();
}

// Whether this press (not a repeat) goes on a burst that a layer change holds.
function burstHeld(code) {
  if (!BURST_KEYS.includes(code)) return false;
  const now = performance.now();
  const last = lastKeyPress.get(code);
  lastKeyPress.set(code, now);
  if (last === undefined || now - last > doubleClickTime()) gestureHold.bursts.delete(code);
  return gestureHold.bursts.has(code);
}

function dropHeldKey(event) {
  if (!event.isTrusted) return;
  const code = event.code || event.key;
  let drop;
  if (event.type === "keyup") {
    keysDown.delete(code);
    gestureHold.keys.delete(code);
    drop = gestureHold.dropping.delete(code);
  } else if (event.type === "keydown" && !event.repeat) {
    keysDown.add(code);
    gestureHold.keys.delete(code);
    drop = burstHeld(code);
    if (drop) gestureHold.dropping.add(code);
    else gestureHold.dropping.delete(code);
  } else {
    if (event.type === "keydown") keysDown.add(code);
    drop = gestureHold.dropping.has(code) || (event.repeat && gestureHold.keys.has(code));
  }
  if (!drop) return;
  event.preventDefault();
  event.stopPropagation();
}

// On the window, ahead of every listener of the page's own.
function setupGestureHold() {
  for (const type of ["mousedown", "mouseup", "click", "dblclick", "auxclick"]) {
    window.addEventListener(type, dropHeldPress, true);
  }
  for (const type of ["keydown", "keypress", "keyup"]) window.addEventListener(type, dropHeldKey, true);
  // A key released while the window was away sends its release elsewhere.
  window.addEventListener("blur", () => {
    keysDown.clear();
    gestureHold.keys.clear();
    gestureHold.dropping.clear();
  });
}

// ===== The focus ring ====================================================================

// WebKit rings the focus that its own Tab moves, but not the focus a script moves after a
// pointer press, and in a layer the page moves the focus itself (Tab goes round the layer's
// buttons): a layer opened by a click showed no ring at all. So the page keeps the kind of
// the last input on the root: after a key the ring is drawn wherever the focus is (app.css),
// after a pointer press only where WebKit would draw it.
const LONE_MODIFIERS = ["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"];

function setupFocusRing() {
  const root = document.documentElement;
  window.addEventListener("keydown", (event) => {
    if (!LONE_MODIFIERS.includes(event.key)) root.classList.add("keys");
  }, true);
  window.addEventListener("mousedown", () => root.classList.remove("keys"), true);
}

// ===== The generic picker ================================================================

// One row of openPicker: texts for the title, the subtitle and the gold right-hand note, and
// whether the row is the current choice.
function PickerItem(title, subtitle, right, selected) {
  return { title, subtitle, right, selected: !!selected };
}

function pickerRow(item) {
  const row = document.createElement("button");
  row.type = "button";
  row.className = "server";
  row.setAttribute("aria-selected", item.selected ? "true" : "false");
  const hasRight = item.right !== undefined && item.right !== null && item.right !== "";
  row.innerHTML =
    '<div class="grow"><div>' + escape(item.title) + "</div>" +
    '<div class="small muted">' + escape(item.subtitle) + "</div></div>" +
    (hasRight ? '<div class="right">' + escape(item.right) + "</div>" : "");
  return row;
}

function openPicker(title, items, onPick, note) {
  const sheet = byId("pickSheet");
  const list = byId("pickList");
  byId("pickTitle").textContent = title === undefined || title === null ? "" : String(title);
  message(byId("pickMessage"), note, "info");
  list.replaceChildren();
  (items || []).forEach((item, position) => {
    const row = pickerRow(item);
    row.addEventListener("click", async () => {
      // Hidden first: an action that opens the picker again (a confirmation) must show
      // its own list, not have it hidden behind it.
      hide(sheet);
      if (onPick) await onPick(position);
    });
    list.appendChild(row);
  });
  if (!list.firstChild) {
    const none = document.createElement("p");
    none.className = "small muted";
    none.style.padding = "4px 4px 10px";
    none.textContent = "Вариантов нет.";
    list.appendChild(none);
  }
  openLayer(sheet);
}

// ===== Background drift ================================================================

// Each blob goes there and back once per period, along a cosine so that it slows at the
// ends. One step every two seconds: see the note on the blobs in app.css for why not more.
const BLOB_DRIFT = [
  { selector: ".blob.a", period: 26, dx: 70, dy: 50, grow: 0.08 },
  { selector: ".blob.b", period: 33, dx: -60, dy: 70, grow: 0.06 },
  { selector: ".blob.c", period: 29, dx: 60, dy: -60, grow: 0.1 },
];
const DRIFT_STEP_MS = 2000;

function blobTransform(drift, seconds) {
  const k = (1 - Math.cos((2 * Math.PI * seconds) / drift.period)) / 2;
  return "translate(" + (drift.dx * k).toFixed(1) + "px, " + (drift.dy * k).toFixed(1) +
    "px) scale(" + (1 + drift.grow * k).toFixed(4) + ")";
}

// Nothing moves, and no timer runs, while the window is not shown (hidden to the tray).
function setupBackgroundDrift() {
  const blobs = BLOB_DRIFT.map((drift) => [drift, document.querySelector(drift.selector)]);
  let timer = null;
  const step = () => {
    const seconds = performance.now() / 1000;
    for (const [drift, node] of blobs) if (node) node.style.transform = blobTransform(drift, seconds);
  };
  const follow = () => {
    document.documentElement.classList.toggle("page-hidden", document.hidden);
    if (document.hidden && timer !== null) {
      clearInterval(timer);
      timer = null;
    } else if (!document.hidden && timer === null) {
      step();
      timer = setInterval(step, DRIFT_STEP_MS);
    }
  };
  document.addEventListener("visibilitychange", follow);
  follow();
}

// ===== Connection control ================================================================

const STATE_IDLE = "Нажмите для подключения";

// Counts the page's own connects and disconnects, so that an engine state asked for before
// one of them began cannot overwrite its outcome.
let connectionFlows = 0;

// The only guard of the power button, the tray items and the mode switch.
function setBusy(busy, text) {
  state.busy = !!busy;
  if (state.busy) ++connectionFlows;
  document.body.classList.toggle("busy", state.busy);
  document.body.classList.toggle("connected", state.connected && !state.busy);
  byId("power").disabled = state.busy;
  byId("stateText").textContent = state.busy ? text : connectionLine();
}

function connectionLine() {
  if (!state.connected) return STATE_IDLE;
  return state.tun ? "Подключено · весь трафик" : "Подключено · системный прокси";
}

// No disconnect goes first, also when switching servers: the engine stops what runs itself.
// During such a reconnect `connected` keeps its old value until the reply.
async function connect() {
  if (!state.servers.length) {
    homeMessage("Дождитесь загрузки подписки.");
    return;
  }
  homeMessage("");
  setBusy(true, state.tun ? "Поднимаю туннель…" : "Подключение…");
  try {
    await invoke("connect", { index: state.selected, tun: state.tun });
    state.connected = true;
  } catch (failure) {
    state.connected = false;
    homeMessage(failureText(failure));
  }
  setBusy(false);
}

// A failed disconnect shows nothing; it still rejects, so that the caller stops there.
async function disconnectNow() {
  setBusy(true, "Отключение…");
  try {
    await invoke("disconnect");
  } finally {
    state.connected = false;
    setBusy(false);
  }
}

function onPower() {
  if (state.busy) return;
  if (state.connected) disconnectNow().catch(() => {});
  else connect();
}

// The tray never shows the window; an item that does not fit the page state is ignored.
function onTray(item) {
  if (item === "connect" && !state.connected && !state.busy) connect();
  else if (item === "disconnect" && state.connected && !state.busy) disconnectNow().catch(() => {});
}

function setupConnectionControl() {
  byId("power").addEventListener("click", onPower);
}

// A page loaded while the engine is connected (a window built again after another program
// destroyed it) takes the connection over, so that its power button and the tray's
// disconnect reach it. A connect or disconnect of the page's own that began meanwhile
// brings its own answer.
async function learnConnection() {
  const flows = connectionFlows;
  try {
    const status = await invoke("status");
    if (connectionFlows !== flows) return;
    state.connected = !!status && status.state === "connected";
    setBusy(false);
  } catch (err) {
    console.error("status:", err);
  }
}

// ===== Mode switch =======================================================================

function modeButtons() {
  return Array.from(byId("modes").querySelectorAll("button[data-mode]"));
}

function onModeClick(button) {
  if (state.busy || state.connected) return;
  state.tun = button.dataset.mode === "tun";
  localStorage.setItem(KEYS.tun, state.tun ? "1" : "0");
  renderMode();
}

function renderMode() {
  for (const button of modeButtons()) {
    button.setAttribute("aria-selected", (button.dataset.mode === "tun") === state.tun ? "true" : "false");
  }
  byId("modeHint").textContent = state.tun
    ? "Весь трафик системы, включая игры и торренты. При подключении система один раз спросит пароль."
    : "Без пароля. Настраивает прокси рабочего стола: браузеры и оконные программы. Консольные пойдут мимо.";
}

function setupModeSwitch() {
  for (const button of modeButtons()) button.addEventListener("click", () => onModeClick(button));
}

// ===== Subscription and servers ==========================================================

// Loads are serialised twice over. Whole loads run one after another in the order they were
// asked for, so the card, the switcher and the list always come from one load; and every
// load_subscription waits for the one before it, guest activation's included, so the native
// side stores lists in the order the page receives them and the list on the page is always
// the one the native side stored last (connect sends positions in it).
let subscriptionLoads = Promise.resolve();
let serverFetches = Promise.resolve();

async function enter() {
  showScreen("home");
  state.guestMode = !store.loggedIn && store.guestSubscription !== "";
  state.usingSharedSubscription = state.guestMode;
  renderMode();
  renderAccessMode();
  await loadSubscription();
}

function loadSubscription() {
  const run = subscriptionLoads.then(loadSubscriptionNow);
  subscriptionLoads = run.catch(() => {});
  return run;
}

async function loadSubscriptionNow() {
  homeMessage("");
  const guestLink = store.guestSubscription;
  state.guestMode = !store.loggedIn && guestLink !== "";
  state.usingSharedSubscription = state.guestMode;
  renderAccessMode();
  if (state.guestMode) {
    forgetSubscriptions();
    renderSubscription();
    renderSubSwitcher();
    await loadServers(guestLink);
    return;
  }
  loadBalance();
  const own = await findOwnAddress();
  const address = own.address || guestLink;
  state.usingSharedSubscription = guestLink !== "" && address === guestLink;
  renderAccessMode();
  renderSubscription();
  renderSubSwitcher();
  if (!address) {
    homeMessage(own.failed ? failureText(own.error) : "Подписки нет. Оформите тариф в личном кабинете.");
    showNoServer("Нет подписки");
    return;
  }
  if (!(await loadServers(address))) return;
  if (own.address && guestLink && own.address !== guestLink) {
    store.clearGuest();
    state.usingSharedSubscription = false;
    renderAccessMode();
  } else if (state.usingSharedSubscription && store.loggedIn) {
    homeMessage("Пока у аккаунта нет своей подписки, используется гостевой доступ.", "info");
  }
}

function forgetSubscriptions() {
  state.subscription = null;
  state.subscriptions = [];
  state.subIndex = 0;
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function addressOf(record) {
  return isRecord(record) && isNonEmptyText(record.subscription_url) ? record.subscription_url : "";
}

// The account's subscriptions, the chosen one and its address. Any failure of the list call
// is the account error; the single-subscription and link calls count a failure as no answer.
async function findOwnAddress() {
  try {
    const reply = await api.subscriptions();
    // Elements that are not records cannot be shown or chosen; they are left out.
    state.subscriptions = isRecord(reply) && Array.isArray(reply.subscriptions) ? reply.subscriptions.filter(isRecord) : [];
    state.subIndex = chooseSubscription(state.subscriptions, state.subIndex);
    let current = state.subscriptions[state.subIndex] || null;
    if (!current) {
      const single = await api.subscription().catch(() => null);
      if (isRecord(single) && ((single.id !== undefined && single.id !== null) || addressOf(single))) {
        current = single;
        state.subscriptions = [single];
        state.subIndex = 0;
      }
    }
    state.subscription = current;
    let address = addressOf(current);
    if (!address) address = addressOf(await api.connectionLink().catch(() => null));
    return { address };
  } catch (error) {
    forgetSubscriptions();
    return { address: "", failed: true, error };
  }
}

// The chosen position stays while it is active; else the first active one; 0 when none is.
function chooseSubscription(list, index) {
  const start = Number.isInteger(index) && index >= 0 && index < list.length ? index : 0;
  const firstActive = list.findIndex(isActive);
  if (firstActive < 0) return 0;
  return isActive(list[start]) ? start : firstActive;
}

function isActive(subscription) {
  if (!isRecord(subscription)) return false;
  const status = subscription.status === undefined || subscription.status === null ? "" : String(subscription.status);
  return ["active", "trial"].includes(status.toLowerCase()) || subscription.is_active === true;
}

function subTitle(subscription) {
  const sub = isRecord(subscription) ? subscription : {};
  if (sub.tariff_name) return String(sub.tariff_name);
  if (sub.is_trial) return "Пробная подписка";
  return "Подписка №" + (sub.id === undefined || sub.id === null ? "—" : sub.id);
}

function fetchServers(url) {
  const run = serverFetches.then(() => invoke("load_subscription", { url, hwid: deviceId() }));
  serverFetches = run.catch(() => {});
  return run;
}

async function loadServers(url) {
  let list;
  try {
    list = await fetchServers(url);
  } catch (failure) {
    showNoServer("Серверы не загрузились");
    homeMessage(failureText(failure));
    return false;
  }
  applyServers(list);
  return true;
}

function applyServers(list) {
  state.servers = Array.isArray(list) ? list : [];
  const saved = savedServer();
  state.selected = saved < state.servers.length ? saved : 0;
  renderServer();
  // A load may end while the sheet is open: its rows belonged to the list that went.
  if (isShown(byId("sheet"))) {
    fillServerSheet();
    drawServerRows();
  }
}

// Only a plain non-negative decimal counts as a position; anything else falls back to 0.
function savedServer() {
  const text = localStorage.getItem(KEYS.server);
  return text !== null && /^[0-9]+$/.test(text) ? Number(text) : 0;
}

function fieldText(record, key) {
  const value = isRecord(record) ? record[key] : undefined;
  return value === undefined || value === null ? "" : String(value);
}

function renderServer() {
  const server = state.servers[state.selected];
  holdView(() => {
    byId("serverName").textContent = server === undefined ? "Сервер не выбран" : fieldText(server, "name");
    byId("serverTransport").textContent = server === undefined ? "" : fieldText(server, "transport");
  });
}

// The earlier servers stay chosen and connectable, but the line under the name described
// the server that was shown there, so it goes with it.
function showNoServer(text) {
  holdView(() => {
    byId("serverName").textContent = text;
    byId("serverTransport").textContent = "";
  });
}

function renderAccessMode() {
  holdView(() => {
    for (const node of document.querySelectorAll(".account-only")) node.classList.toggle("hidden", state.guestMode);
    byId("logout").textContent = state.guestMode ? "Отключить гостевой доступ" : "Выйти из аккаунта";
    byId("guestAccessCard").classList.toggle("hidden", !(state.guestMode || state.usingSharedSubscription));
    byId("guestAccountLogin").classList.toggle("hidden", !state.guestMode);
    byId("guestAccessText").textContent = state.guestMode
      ? "Серверы получены по ссылке владельца. Кабинет, покупки и устройства недоступны."
      : "Общая ссылка работает как запасная, пока у аккаунта нет своей подписки.";
  });
}

// What the subscription card shows, as texts; `bar` is the fill in percent, or null when the
// bar is hidden.
function subscriptionCard() {
  if (state.usingSharedSubscription) {
    return card("Гостевая подписка", "Активна по ссылке владельца", "—", "", "Данные доступны владельцу", null, "—");
  }
  const sub = state.subscription;
  if (!isRecord(sub)) return card("Подписки нет", "", "—", "", "—", null, "—");
  const title = sub.tariff_name ? String(sub.tariff_name) : sub.is_trial ? "Пробная подписка" : "Подписка";
  const count = dayCount(sub);
  const days = count === null ? "—" : String(count);
  const daysWord = count === null ? "" : plural(count, "день", "дня", "дней") + " осталось";
  const traffic = trafficLine(sub);
  const devices = sub.device_limit === undefined || sub.device_limit === null ? "—" : String(sub.device_limit);
  return card(title, isActive(sub) ? "Активна" : "Неактивна", days, daysWord, traffic.text, traffic.bar, devices);
}

// A subscription that ran out is shown as 0 days left, as daysUntil shows a past end date;
// a count the cabinet sends as something other than a number is shown as it came.
function dayCount(sub) {
  if (sub.days_left === undefined || sub.days_left === null) return daysUntil(sub.end_date);
  const count = Number(sub.days_left);
  return Number.isFinite(count) && count < 0 ? 0 : sub.days_left;
}

function card(planName, planState, days, daysWord, traffic, bar, devices) {
  return { planName, planState, days, daysWord, traffic, bar, devices };
}

function trafficLine(sub) {
  const used = Number(sub.traffic_used_gb) || 0;
  const limit = Number(sub.traffic_limit_gb) || 0;
  if (!limit) return { text: used.toFixed(1) + " ГБ · безлимит", bar: null };
  return {
    text: used.toFixed(1) + " из " + Math.round(limit) + " ГБ",
    bar: Math.round(Math.max(0, Math.min(1, used / limit)) * 100),
  };
}

function renderSubscription() {
  const shown = subscriptionCard();
  const bar = byId("trafficBar");
  holdView(() => {
    for (const id of ["planName", "planState", "days", "daysWord", "traffic", "devices"]) byId(id).textContent = shown[id];
    bar.classList.toggle("hidden", shown.bar === null);
    bar.firstElementChild.style.width = (shown.bar === null ? 0 : shown.bar) + "%";
  });
}

function renderSubSwitcher() {
  const several = state.subscriptions.length > 1;
  const current = state.subscriptions[state.subIndex];
  holdView(() => {
    byId("subSwitcher").classList.toggle("hidden", !several);
    if (!several) return;
    byId("subPickName").textContent = current === undefined ? "—" : subTitle(current);
    byId("subPickHint").textContent = "подписок: " + state.subscriptions.length + " · нажмите, чтобы переключить";
  });
}

// ----- The server sheet
// A provider's list runs to 10,000 servers, and laying out a row for each kept the sheet blank
// for seconds. So the sheet draws only the rows in and near the view, and the list's padding
// stands in for the rest: the scroll bar and the scroll position stay those of the whole list.
// Heights are taken from the rows as they are drawn (a name in another script, a transport
// that wraps); a row not drawn yet counts as the height most rows drawn first had.
const SHEET_MARGIN = 600; // px drawn beyond each edge of the view
let sheetRowGuess = 73; // px of one row and the gap under it, until a row is measured

const serverSheet = {
  servers: [], // the list the rows are drawn from: state.servers when it was last filled
  heights: new Float64Array(0), // each row's height with its gap
  measured: new Uint8Array(0),
  offsets: new Float64Array(1), // from rowOffsets
  learned: false, // rows of this opening have been measured and have set sheetRowGuess
  gap: null, // px under each row, read from the first one laid out
  first: 0, // the rows drawn are first, first + 1, … in this order
  drawn: [],
};

// offsets[i] is the top of row i within the list, offsets[count] the list's height.
function rowOffsets(heights) {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; ++i) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The rows that reach into the view (top, height) widened by `margin` on each side, as
// { first, end } with end excluded; never empty while there are rows.
function rowWindow(offsets, top, height, margin) {
  const count = offsets.length - 1;
  if (count <= 0) return { first: 0, end: 0 };
  const from = top - margin;
  const to = top + height + margin;
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > from) hi = mid;
    else lo = mid + 1;
  }
  const first = Math.min(lo, count - 1);
  lo = first + 1;
  hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] >= to) hi = mid;
    else lo = mid + 1;
  }
  return { first, end: lo };
}

function serverRow(server) {
  const row = document.createElement("button");
  row.type = "button";
  row.className = "server";
  row.innerHTML =
    '<div class="grow"><div>' + escape(fieldText(server, "name")) + "</div>" +
    '<div class="small muted">' + escape(fieldText(server, "transport")) + "</div></div>";
  row.addEventListener("click", () => pickServer(server));
  return row;
}

// Allowed in every state. While connected, a pick connects again, also to the same server.
// The row names its server, not a position: a row still on screen from a list that a load
// has replaced since picks nothing.
async function pickServer(server) {
  const position = state.servers.indexOf(server);
  if (position < 0) return;
  state.selected = position;
  localStorage.setItem(KEYS.server, String(position));
  renderServer();
  hide(byId("sheet"));
  if (state.connected) await connect();
}

function openServerSheet() {
  fillServerSheet();
  openLayer(byId("sheet"));
  // The first frame gets the rows in view alone; the margin round them follows a frame later.
  drawServerRows(0);
  requestAnimationFrame(() => {
    if (isShown(byId("sheet"))) drawServerRows();
  });
}

// Starts the sheet afresh on the list of the moment, no row drawn yet.
function fillServerSheet() {
  const sheet = serverSheet;
  const list = byId("serverList");
  sheet.servers = state.servers;
  const count = sheet.servers.length;
  sheet.heights = new Float64Array(count).fill(sheetRowGuess);
  sheet.measured = new Uint8Array(count);
  sheet.offsets = rowOffsets(sheet.heights);
  sheet.learned = false;
  sheet.first = 0;
  sheet.drawn = [];
  list.replaceChildren();
  // The whole height before the sheet shows, so that the panel can keep the place it had.
  list.style.paddingTop = "0px";
  list.style.paddingBottom = sheet.offsets[count] + "px";
}

// Brings the drawn rows in line with the view. A pass that measures rows of another height
// than counted moves the rows below them, so it keeps the row at the top of the view where it
// was and draws again for the new positions.
function drawServerRows(margin = SHEET_MARGIN) {
  const sheet = serverSheet;
  const list = byId("serverList");
  const scroller = list.parentElement;
  for (let pass = 0; pass < 4; ++pass) {
    const top = scroller.scrollTop - list.offsetTop;
    const { first, end } = rowWindow(sheet.offsets, top, scroller.clientHeight, margin);
    placeServerRows(list, first, end);
    const before = sheet.offsets;
    if (!measureServerRows()) return;
    sheet.offsets = rowOffsets(sheet.heights);
    padServerRows(list);
    const anchor = rowWindow(before, top, 0, 0).first;
    const moved = sheet.offsets[anchor] - before[anchor];
    if (moved !== 0) scroller.scrollTop += moved;
  }
}

function placeServerRows(list, first, end) {
  const sheet = serverSheet;
  const drawnEnd = sheet.first + sheet.drawn.length;
  if (sheet.drawn.length === 0 || end <= sheet.first || first >= drawnEnd) {
    for (const row of sheet.drawn) row.remove();
    sheet.first = first;
    sheet.drawn = [];
  } else {
    // Rows that stay are kept as they are, so that a focused row keeps its focus.
    while (sheet.first < first) {
      sheet.drawn.shift().remove();
      sheet.first += 1;
    }
    while (sheet.first + sheet.drawn.length > end) sheet.drawn.pop().remove();
  }
  const above = [];
  for (let i = first; i < sheet.first; ++i) above.push(serverRow(sheet.servers[i]));
  if (above.length) {
    list.prepend(...above);
    sheet.drawn = above.concat(sheet.drawn);
    sheet.first = first;
  }
  const below = [];
  for (let i = sheet.first + sheet.drawn.length; i < end; ++i) below.push(serverRow(sheet.servers[i]));
  if (below.length) {
    list.append(...below);
    sheet.drawn.push(...below);
  }
  sheet.drawn.forEach((row, k) => row.setAttribute("aria-selected", sheet.first + k === state.selected ? "true" : "false"));
  padServerRows(list);
}

function padServerRows(list) {
  const sheet = serverSheet;
  const offsets = sheet.offsets;
  list.style.paddingTop = offsets[sheet.first] + "px";
  list.style.paddingBottom = offsets[offsets.length - 1] - offsets[sheet.first + sheet.drawn.length] + "px";
}

// Takes the drawn rows' laid-out heights; true when any differed from what was counted. The
// first rows measured in an opening also set the count for every row not measured yet: the
// height most of them have, so that one long name does not stretch the rest of the list.
function measureServerRows() {
  const sheet = serverSheet;
  const seen = [];
  let changed = false;
  sheet.drawn.forEach((row, k) => {
    const box = row.getBoundingClientRect().height;
    if (!(box > 0)) return; // not laid out
    if (sheet.gap === null) sheet.gap = parseFloat(getComputedStyle(row).marginBottom) || 0;
    const height = box + sheet.gap;
    const position = sheet.first + k;
    seen.push(height);
    sheet.measured[position] = 1;
    if (sheet.heights[position] !== height) {
      sheet.heights[position] = height;
      changed = true;
    }
  });
  if (!sheet.learned && seen.length) {
    sheet.learned = true;
    const typical = seen.sort((a, b) => a - b)[seen.length >> 1];
    if (typical !== sheetRowGuess) {
      sheetRowGuess = typical;
      for (let i = 0; i < sheet.heights.length; ++i) if (!sheet.measured[i]) sheet.heights[i] = typical;
      changed = true;
    }
  }
  return changed;
}

function switcherItem(subscription, position) {
  const days = daysUntil(subscription.end_date);
  const subtitle = !isActive(subscription) ? "неактивна" : days === null ? "активна" : "активна · " + days + " дн.";
  return PickerItem(subTitle(subscription), subtitle, undefined, position === state.subIndex);
}

function openSubscriptionSwitcher() {
  openPicker("Ваши подписки", state.subscriptions.map(switcherItem), switchSubscription);
}

// The servers belong to the subscription, so a switch disconnects instead of reconnecting.
async function switchSubscription(position) {
  if (position === state.subIndex) return;
  state.subIndex = position;
  if (state.connected) {
    try {
      await disconnectNow();
    } catch {
      return;
    }
  }
  await loadSubscription();
}

function setupSubscription() {
  byId("serverPick").addEventListener("click", openServerSheet);
  const redraw = () => {
    if (isShown(byId("sheet"))) drawServerRows();
  };
  byId("serverList").parentElement.addEventListener("scroll", redraw, { passive: true });
  window.addEventListener("resize", redraw);
  byId("subPick").addEventListener("click", openSubscriptionSwitcher);
  byId("refresh").addEventListener("click", () => loadSubscription());
}

// ===== Login =============================================================================

// Telegram's public link host: the bot link below is the one address of it the page makes.
const TELEGRAM_LINK_HOST = "t.me";
const TELEGRAM_POLL_MS = 2000;
const TELEGRAM_TICKET_SECONDS = 300;

const LOGIN_TEXT = Object.freeze({
  confirmEmail: "Подтвердите почту по ссылке из письма, затем войдите.",
  loginFailed: "Не удалось войти.",
  needEmail: "Введите почту, на которую зарегистрирован аккаунт.",
  resetSent: "Если такая почта у нас есть, письмо уже отправлено.",
  noBot: "Сервер не вернул имя бота.",
  confirmTelegram: "Подтвердите вход в Telegram — я подожду.",
  emptyReply: "Сервер вернул пустой ответ.",
  expired: "Время авторизации истекло, попробуйте ещё раз.",
});

const AUTH_MODES = Object.freeze({
  login: { title: "Вход", submit: "Войти", toggle: "Нет аккаунта? Регистрация" },
  register: { title: "Регистрация", submit: "Зарегистрироваться", toggle: "Уже есть аккаунт? Войти" },
});

let registerMode = false;
let polling = false;
// From the press until the login ends, also while the ticket is on its way: the second and
// third press of a double or triple click (or Return pressed twice) come before it is back.
let telegramRunning = false;

function authMessage(text, type) {
  const box = byId("authMessage");
  box.style.minHeight = "";
  message(box, text, type);
}

// Empties the box but keeps its room until the next text takes it, so that what lies below
// stays under the pointer that pressed it: a double click's second press lands on the same
// button. A box that was hidden already has no room to keep.
function clearAuthMessageInPlace() {
  const box = byId("authMessage");
  if (!isShown(box)) {
    authMessage("");
    return;
  }
  box.style.minHeight = box.offsetHeight + "px";
  box.textContent = "";
  box.classList.add("held");
}

// When the press's outcome wrote no text (a login that left the screen), the box ends
// emptied and hidden like any other.
function releaseAuthMessage() {
  if (byId("authMessage").classList.contains("held")) authMessage("");
}

function renderAuthMode() {
  const mode = registerMode ? AUTH_MODES.register : AUTH_MODES.login;
  byId("authTitle").textContent = mode.title;
  byId("emailSubmit").textContent = mode.submit;
  byId("toggleRegister").textContent = mode.toggle;
  byId("referralField").classList.toggle("hidden", !registerMode);
  byId("forgot").classList.toggle("hidden", registerMode);
}

function onToggleRegister() {
  registerMode = !registerMode;
  renderAuthMode();
  authMessage("");
}

// True when the reply carried tokens and the home screen has been entered with them.
async function signIn(reply) {
  if (!store.save(reply)) return false;
  await enter();
  return true;
}

function replyMessage(reply) {
  const text = reply && typeof reply === "object" ? reply.message : null;
  return typeof text === "string" && text !== "" ? text : null;
}

async function emailSignIn(email, password) {
  if (registerMode) {
    const reply = await api.emailRegister(email, password, byId("referral").value.trim());
    if (!(await signIn(reply))) authMessage(replyMessage(reply) || LOGIN_TEXT.confirmEmail, "info");
  } else {
    const reply = await api.emailLogin(email, password);
    if (!(await signIn(reply))) authMessage(replyMessage(reply) || LOGIN_TEXT.loginFailed);
  }
}

// Runs only once the form's own validation (address, password length) has passed.
async function onEmailSubmit(event) {
  event.preventDefault();
  const submit = byId("emailSubmit");
  clearAuthMessageInPlace();
  // Also keeps the Enter key from sending a second request while this one runs.
  submit.disabled = true;
  try {
    await emailSignIn(byId("email").value.trim(), byId("password").value);
  } catch (err) {
    authMessage(failureText(err));
  } finally {
    submit.disabled = false;
    releaseAuthMessage();
  }
}

// The same answer whatever happened, so that the page never tells whether an address exists.
async function onForgot() {
  const email = byId("email").value.trim();
  if (!email.includes("@")) {
    authMessage(LOGIN_TEXT.needEmail);
    return;
  }
  try {
    await api.forgotPassword(email);
  } catch (_) {
    // deliberately not shown
  }
  authMessage(LOGIN_TEXT.resetSent, "info");
}

function telegramBotLink(ticket) {
  const token = ticket.token === undefined || ticket.token === null ? "" : ticket.token;
  return "https://" + TELEGRAM_LINK_HOST + "/" + ticket.bot_username + "?start=webauth_" + token;
}

function ticketSeconds(ticket) {
  const seconds = Number(ticket.expires_in);
  return ticket.expires_in === undefined || ticket.expires_in === null || !seconds ? TELEGRAM_TICKET_SECONDS : seconds;
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function parsedBody(text) {
  try {
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

// One poll; true when the login has ended.
async function pollTelegram(ticket) {
  let reply;
  try {
    reply = await api.deepLinkPoll(ticket.token);
  } catch (_) {
    return false; // no connection this time: the next pass tries again
  }
  if (reply.status === 200) {
    if (!(await signIn(parsedBody(reply.body)))) authMessage(LOGIN_TEXT.emptyReply);
    return true;
  }
  if (reply.status === 410) {
    authMessage(LOGIN_TEXT.expired);
    return true;
  }
  return false;
}

// The wait outlives a reload of the page (the page reloads itself at a logout): its ticket and
// deadline are kept for the window's session, and the page that comes back waits on for the
// same confirmation. Session storage, not local: a new start of the program begins no wait.
const TELEGRAM_WAIT_KEY = "vm_telegram_wait";

function keepTelegramWait(ticket, deadline) {
  try {
    sessionStorage.setItem(TELEGRAM_WAIT_KEY, JSON.stringify({ token: ticket.token, deadline }));
  } catch (_) {
    // a reload then ends the wait, as before
  }
}

function keptTelegramWait() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(TELEGRAM_WAIT_KEY));
    if (kept && typeof kept === "object" && typeof kept.deadline === "number") return kept;
  } catch (_) {
    // nothing usable kept
  }
  return null;
}

function forgetTelegramWait() {
  try {
    sessionStorage.removeItem(TELEGRAM_WAIT_KEY);
  } catch (_) {
    // nothing to forget
  }
}

// The deadline is tested before each wait, so a pass begun just before it still polls once.
async function waitForTelegram(ticket, deadline) {
  while (Date.now() < deadline) {
    await pause(TELEGRAM_POLL_MS);
    if (await pollTelegram(ticket)) return;
  }
  authMessage(LOGIN_TEXT.expired);
}

async function onTelegram() {
  await runTelegram(telegramLogin);
}

async function runTelegram(login) {
  if (telegramRunning) return;
  telegramRunning = true;
  try {
    await login();
  } finally {
    telegramRunning = false;
    releaseAuthMessage();
  }
}

// Every way out of it before the wait writes its own text into the box.
async function telegramLogin() {
  clearAuthMessageInPlace();
  let ticket;
  try {
    ticket = await api.deepLinkRequest();
  } catch (err) {
    authMessage(failureText(err));
    return;
  }
  if (!ticket || !ticket.bot_username) {
    authMessage(LOGIN_TEXT.noBot);
    return;
  }
  openUrl(telegramBotLink(ticket));
  const deadline = Date.now() + ticketSeconds(ticket) * 1000;
  keepTelegramWait(ticket, deadline);
  await holdTelegramWait(ticket, deadline);
}

async function holdTelegramWait(ticket, deadline) {
  authMessage(LOGIN_TEXT.confirmTelegram, "info");
  const button = byId("telegramButton");
  polling = true;
  button.disabled = true;
  try {
    await waitForTelegram(ticket, deadline);
  } finally {
    forgetTelegramWait();
    polling = false;
    button.disabled = false;
  }
}

// A wait whose time ran out while the page was away says so, as one that ran out here does.
function resumeTelegramWait() {
  const kept = keptTelegramWait();
  if (kept) runTelegram(() => holdTelegramWait({ token: kept.token }, kept.deadline));
}

function setupLogin() {
  byId("toggleRegister").addEventListener("click", onToggleRegister);
  byId("emailForm").addEventListener("submit", onEmailSubmit);
  byId("forgot").addEventListener("click", onForgot);
  byId("telegramButton").addEventListener("click", onTelegram);
  resumeTelegramWait();
}

// ===== Guest access ======================================================================

const GUEST_TEXT = Object.freeze({
  unrecognised: "Ссылка не распознана. Нужна ссылка на подписку по https или QR из приложения владельца.",
  checking: "Проверяю подписку…",
  loadFailed: "Не удалось загрузить подписку: ",
  connected: "Гостевая подписка подключена.",
  readingQr: "Читаю QR-код…",
  accountLogin: "Гостевая подписка сохранена. Войдите в свой аккаунт.",
});

function setGuestButtonsDisabled(disabled) {
  byId("guestSubmit").disabled = disabled;
  byId("guestQrButton").disabled = disabled;
}

// Stored only now that its servers have loaded: a broken link or QR code must never leave
// the program on an empty guest screen after a restart.
function openGuestHome(link, servers) {
  store.guestSubscription = link;
  state.guestMode = !store.loggedIn;
  state.usingSharedSubscription = true;
  forgetSubscriptions();
  showScreen("home");
  renderMode();
  renderAccessMode();
  renderSubscription();
  renderSubSwitcher();
  applyServers(servers);
  homeMessage(GUEST_TEXT.connected, "info");
}

async function activateGuestSubscription(rawLink) {
  const link = GuestAccess.parseSharedSubscription(rawLink);
  if (!link) {
    authMessage(GUEST_TEXT.unrecognised);
    return;
  }
  setGuestButtonsDisabled(true);
  authMessage(GUEST_TEXT.checking, "info");
  try {
    let servers;
    try {
      servers = await fetchServers(link);
    } catch (err) {
      authMessage(GUEST_TEXT.loadFailed + failureText(err));
      return;
    }
    openGuestHome(link, servers);
  } finally {
    setGuestButtonsDisabled(false);
  }
}

async function onGuestSubmit(event) {
  event.preventDefault();
  authMessage("");
  await activateGuestSubscription(byId("guestLink").value);
}

function onGuestQrButton() {
  const input = byId("guestQrFile");
  // Emptied first, so that picking the same file again after a failed reading is a change.
  input.value = "";
  input.click();
}

async function onGuestQrChosen() {
  const file = byId("guestQrFile").files[0];
  if (!file) return;
  const button = byId("guestQrButton");
  button.disabled = true;
  authMessage(GUEST_TEXT.readingQr, "info");
  try {
    const text = await GuestAccess.decodeQrFile(file);
    byId("guestLink").value = text;
    await activateGuestSubscription(text);
  } catch (err) {
    authMessage(failureText(err));
  } finally {
    button.disabled = false;
  }
}

// The guest link stays stored: after a login the account falls back on it.
async function onGuestAccountLogin() {
  if (state.connected) {
    try {
      await disconnectNow();
    } catch (_) {
      return; // the page counts as disconnected; the home screen stays
    }
  }
  showScreen("auth");
  authMessage(GUEST_TEXT.accountLogin, "info");
}

function setupGuestAccess() {
  byId("guestForm").addEventListener("submit", onGuestSubmit);
  byId("guestQrButton").addEventListener("click", onGuestQrButton);
  byId("guestQrFile").addEventListener("change", onGuestQrChosen);
  byId("guestAccountLogin").addEventListener("click", onGuestAccountLogin);
}

// ===== Choosing among a cabinet reply's fields ==========================================

// A field of a reply that may not be an object at all (cabinet replies come in any shape).
function field(record, key) {
  return isRecord(record) ? record[key] : undefined;
}

// "A, else B": only an absent or null A gives way, so 0 or an empty text stands.
function either(a, b) {
  return a === undefined || a === null ? b : a;
}

// An empty list or object counts: it is what the cabinet sent.
function usable(value) {
  return !(value === undefined || value === null || value === false || value === 0 || value === "");
}

// "The first usable of …": undefined when none is.
function firstUsable(...values) {
  return values.find(usable);
}

// A reply's list, or an empty one when the field holds anything but a list.
function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// ===== Account pages: balance, purchases, devices, promo code, referrals, logout ========

// A cabinet call whose failure is shown by its text: { reply } on success, else null.
async function askCabinet(call) {
  try {
    return { reply: await call() };
  } catch (err) {
    homeMessage(failureText(err));
    return null;
  }
}

function balanceText(kopeks) {
  return kopeks === null ? "—" : money(kopeks);
}

// A balance that is not a number counts as no balance, so no price is ever compared
// against text.
function balanceOf(reply) {
  const value = either(field(reply, "balance_kopeks"), either(field(reply, "balance"), null));
  if (value === null || value === "" || typeof value === "boolean") return null;
  const kopeks = Number(value);
  return Number.isFinite(kopeks) ? kopeks : null;
}

// A failed read leaves state.balanceKopeks alone, so the pickers go on with the last value.
async function loadBalance() {
  const shown = byId("balanceValue");
  try {
    state.balanceKopeks = balanceOf(await api.balance());
    holdView(() => (shown.textContent = balanceText(state.balanceKopeks)));
  } catch (err) {
    holdView(() => (shown.textContent = "—"));
  }
}

function balanceNote() {
  const kopeks = state.balanceKopeks;
  return kopeks === null || kopeks === undefined ? "" : "На балансе " + money(kopeks);
}

function periodTable(source) {
  const table = firstUsable(field(source, "periods"), field(source, "period_prices"), field(source, "prices"));
  return isRecord(table) ? table : {};
}

// The cabinet's period table as rows to pick from; only the days are checked, the cabinet
// decides about the price. The sort is stable, so equal days keep the table's order.
function periodsOf(source) {
  return Object.entries(periodTable(source))
    .map(([days, price]) => ({ days: Number(days), price: Number(price) }))
    .filter((period) => Number.isFinite(period.days) && period.days > 0)
    .sort((a, b) => a.days - b.days);
}

function periodRow(period) {
  const kopeks = state.balanceKopeks;
  const short = kopeks !== null && kopeks !== undefined && period.price > kopeks;
  return PickerItem(
    period.days + " " + plural(period.days, "день", "дня", "дней"),
    short ? "не хватает на балансе" : "спишется с баланса",
    money(period.price));
}

function tariffName(tariff) {
  const name = field(tariff, "name");
  return usable(name) ? String(name) : "Тариф №" + either(field(tariff, "id"), "");
}

function tariffHint(tariff) {
  const traffic = field(tariff, "traffic_limit_gb");
  const devices = field(tariff, "device_limit");
  const parts = [];
  if (traffic === 0 || traffic === null) parts.push("трафик без ограничений");
  else if (usable(traffic)) parts.push(traffic + " ГБ");
  if (usable(devices)) parts.push(devices + " устр.");
  return parts.join(" · ");
}

// The cabinet call runs first; only its success reloads the subscription, and the success
// text comes last because the reload empties the message box when it starts.
async function runAndReload(progressText, action, successText) {
  homeMessage(progressText, "info");
  if (!(await askCabinet(action))) return;
  await loadSubscription();
  homeMessage(successText, "info");
}

function buy(action, successText) {
  return runAndReload("Отправляю…", action, successText);
}

function openPeriodPicker(title, periods, purchase, successText) {
  openPicker(title, periods.map(periodRow),
    (position) => buy(() => purchase(periods[position]), successText), balanceNote());
}

async function openTariffs() {
  const answer = await askCabinet(() => api.purchaseOptions());
  if (!answer) return;
  const reply = answer.reply;
  const tariffs = listOf(firstUsable(field(reply, "tariffs"), field(reply, "items")));
  if (tariffs.length === 0) {
    homeMessage("Сменить тариф сейчас не на что. Возможны ограничения: понижение тарифа может быть " +
      "выключено, а тарифы, на которые подписка уже есть, не предлагаются.");
    return;
  }
  openPicker("Выберите тариф", tariffs.map((t) => PickerItem(tariffName(t), tariffHint(t))),
    (position) => pickPeriod(tariffs[position]), balanceNote());
}

function pickPeriod(tariff) {
  const name = tariffName(tariff);
  const periods = periodsOf(tariff);
  if (periods.length === 0) {
    homeMessage("У тарифа «" + name + "» не задано ни одного срока.");
    return;
  }
  openPeriodPicker("Срок · " + name, periods,
    (period) => api.purchaseTariff(field(tariff, "id"), period.days), "Тариф изменён.");
}

async function openRenewal() {
  const answer = await askCabinet(() => api.renewalOptions());
  if (!answer) return;
  const reply = answer.reply;
  const periods = periodsOf(reply);
  if (periods.length === 0) {
    homeMessage("Продлевать нечего: сроков для текущего тарифа не предлагается.");
    return;
  }
  openPeriodPicker("На сколько продлить", periods, (period) => api.renew(period.days), "Подписка продлена.");
}

function deviceRow(device) {
  const title = either(firstUsable(field(device, "device_model"), field(device, "name"), field(device, "hwid")),
    "Устройство");
  const parts = [
    firstUsable(field(device, "platform"), field(device, "device_os")),
    firstUsable(field(device, "last_seen_at"), field(device, "updated_at")),
  ].filter((part) => part !== undefined);
  return PickerItem(title, parts.length ? parts.join(" · ") : "нажмите, чтобы отключить");
}

function devicesNote(count, subscription) {
  const limit = field(subscription, "device_limit");
  return usable(limit) ? "Занято " + count + " из " + limit : "";
}

async function openDevices() {
  const subscription = state.subscription;
  const answer = await askCabinet(() => api.devices(field(subscription, "id")));
  if (!answer) return;
  const devices = listOf(firstUsable(field(answer.reply, "devices"), field(answer.reply, "items")));
  openPicker("Подключённые устройства", devices.map(deviceRow),
    (position) => confirmRemoveDevice(devices[position]), devicesNote(devices.length, subscription));
}

function confirmRemoveDevice(device) {
  const key = firstUsable(field(device, "hwid"), field(device, "id"));
  const name = either(firstUsable(field(device, "device_model"), field(device, "name")), "устройство");
  if (key === undefined) {
    homeMessage("У этого устройства нет опознавателя — отключить его можно только в кабинете.");
    return;
  }
  const choices = [
    PickerItem("Отключить", "освободит место в лимите тарифа"),
    PickerItem("Отмена", "оставить как есть"),
  ];
  openPicker("Отключить «" + name + "»?", choices, (position) => {
    if (position !== 0) return undefined;
    return runAndReload("Отключаю…", () => api.removeDevice(key), "Устройство «" + name + "» отключено.");
  });
}

function promoReplyText(reply) {
  const text = field(reply, "message");
  return usable(text) && typeof text !== "object" ? String(text) : "Промокод применён.";
}

async function activatePromo(event) {
  event.preventDefault();
  const input = byId("promoCode");
  const code = input.value.trim();
  if (code === "") return;
  const button = byId("promoSubmit");
  button.disabled = true;
  homeMessage("Проверяю промокод…", "info");
  try {
    const answer = await askCabinet(() => api.activatePromo(code));
    if (!answer) return;
    input.value = "";
    await loadSubscription();
    homeMessage(promoReplyText(answer.reply), "info");
  } finally {
    button.disabled = false;
  }
}

// The link, the number invited and the note of the referral picker.
function referralView(reply) {
  const link = either(firstUsable(field(reply, "referral_link"), field(reply, "link")), "");
  const invited = either(field(reply, "invited_count"), either(field(reply, "total_invited"), 0));
  const earned = either(field(reply, "earned_kopeks"), field(reply, "total_earned_kopeks"));
  const note = "Приглашено: " + invited + (earned === undefined ? "" : " · заработано " + money(earned));
  return { link: link === "" ? "" : String(link), note };
}

async function openReferral() {
  const answer = await askCabinet(() => api.referral());
  if (!answer) return;
  const reply = answer.reply;
  const view = referralView(reply);
  const row = PickerItem(view.link || "Ссылки пока нет", "нажмите, чтобы открыть в Telegram");
  openPicker("Приглашайте друзей", [row], () => {
    if (view.link) openUrl(view.link);
  }, view.note);
}

// Nothing here may stop the logout: the engine and the cabinet are asked first, and
// whatever they answer the stored access goes and the page starts afresh. A failed
// disconnect skips the cabinet, since the program could not release the connection anyway.
async function logout() {
  const guest = state.guestMode;
  try {
    await invoke("disconnect");
    const refresh = store.refresh;
    if (!guest && refresh) await api.logout(refresh);
  } catch (err) {
    console.warn("logout:", err);
  }
  if (guest) store.clearGuest();
  else store.clear();
  window.location.reload();
}

function setupAccountPages() {
  byId("topup").addEventListener("click", () => openUrl(SITE_ADDRESS + "/cabinet.html#balance"));
  byId("openCabinet").addEventListener("click", () => openUrl(SITE_ADDRESS + "/cabinet.html"));
  byId("openTariffs").addEventListener("click", openTariffs);
  byId("renewButton").addEventListener("click", openRenewal);
  byId("openDevices").addEventListener("click", openDevices);
  byId("promoForm").addEventListener("submit", activatePromo);
  byId("openReferral").addEventListener("click", openReferral);
  byId("logout").addEventListener("click", logout);
}

// ===== Update prompt =====================================================================

// What the dialog shows for a check_update reply, or null when it shows nothing: a failed
// check, no version, a reply of the wrong shape, or the version dismissed with "Не сейчас".
function updateOffer(reply, hiddenVersion) {
  if (reply === null || typeof reply !== "object" || reply.failed) return null;
  const version = reply.version;
  if (typeof version !== "string" || version === "" || version === hiddenVersion) return null;
  const offer = { version, title: "Вышла версия " + version, install: false, text: null, html: null };
  if (reply.can_install === true) {
    offer.install = true;
    offer.text = typeof reply.notes === "string" && reply.notes !== "" ? reply.notes
      : "Приложение скачает и поставит обновление само.";
  } else if (typeof reply.command === "string" && reply.command !== "") {
    offer.html = "Приложение установлено пакетом, поэтому обновляет его система:<br>" +
      '<span class="mono">' + escape(reply.command) + "</span>";
  } else {
    offer.text = "Приложение собрано из исходников.";
  }
  return offer;
}

// A show sets only the title, the notes, the install button's presence and the two click
// actions: an install under way keeps its disabled buttons when a periodic check lands.
function showUpdateOffer(offer) {
  const notes = byId("updateNotes");
  const now = byId("updateNow");
  const later = byId("updateLater");
  byId("updateTitle").textContent = offer.title;
  if (offer.html !== null) notes.innerHTML = offer.html;
  else notes.textContent = offer.text;
  if (offer.install) show(now);
  else hide(now);
  now.onclick = offer.install ? () => startUpdate(now, later) : null;
  later.onclick = () => dismissUpdate(offer.version);
  openLayer(byId("updateAsk"));
}

// The install under way ({stopped}), or null. While it runs the second button stops it.
let updateInstall = null;

// "Не сейчас" dismisses the version for good. During a download the same button stops it
// (a slow link would otherwise hold the window until the end) and puts the prompt away
// without dismissing: the person chose this version, and the next check offers it again.
function dismissUpdate(version) {
  if (updateInstall) {
    stopUpdate(updateInstall);
    return;
  }
  store.updateHidden = version;
  hide(byId("updateAsk"));
}

function stopUpdate(install) {
  install.stopped = true;
  hide(byId("updateAsk"));
  invoke("install_update", { cancel: true }).catch((err) => console.error("install_update cancel:", err));
}

async function checkUpdate() {
  let reply;
  try {
    reply = await invoke("check_update");
  } catch (err) {
    return;
  }
  const offer = updateOffer(reply, store.updateHidden);
  if (offer) showUpdateOffer(offer);
}

async function startUpdate(now, later) {
  const install = { stopped: false };
  updateInstall = install;
  now.disabled = true;
  now.textContent = "Обновляю…";
  later.textContent = "Остановить загрузку";
  show(byId("updateBar"));
  show(byId("updateProgress"));
  try {
    // On success the program replaces itself and restarts: this never returns.
    await invoke("install_update");
  } catch (err) {
    updateInstall = null;
    now.disabled = false;
    later.textContent = "Не сейчас";
    hide(byId("updateBar"));
    hide(byId("updateProgress"));
    if (install.stopped) {
      // Stopped by the person: the next offer starts afresh, as if none had been tried.
      now.textContent = "Обновить";
      byId("updateProgress").textContent = "";
      byId("updateFill").style.width = "0%";
    } else {
      now.textContent = "Повторить";
      byId("updateNotes").textContent = String(err);
    }
  }
}

// The progress line and the fill's width for one "update-progress" payload; width null
// keeps the fill where it is (a download of unknown length).
function progressView(progress) {
  const downloaded = Number(field(progress, "downloaded")) || 0;
  const total = Number(field(progress, "total")) || 0;
  if (total === 0) return { text: megabytes(downloaded), width: null };
  return {
    text: megabytes(downloaded) + " из " + megabytes(total),
    width: Math.min(100, (downloaded / total) * 100) + "%",
  };
}

function onUpdateProgress(progress) {
  const view = progressView(progress);
  byId("updateProgress").textContent = view.text;
  if (view.width !== null) byId("updateFill").style.width = view.width;
}

// Escape is the prompt's second button while the prompt is on top, whatever it offers; the
// layers above it are the page's Escape handler's, and nothing under it closes on the
// same press.
function onUpdateEscape(event) {
  if (event.key !== "Escape" || topLayer() !== byId("updateAsk")) return;
  event.stopImmediatePropagation();
  byId("updateLater").click();
}

function setupUpdatePrompt() {
  listenHost("update-progress", onUpdateProgress);
  // Ahead of the page's Escape handler, which setupEscapeKey adds later.
  document.addEventListener("keydown", onUpdateEscape);
}

// ===== Exit dialog and the Escape key ====================================================

function exitHint(connected) {
  return connected
    ? "«Свернуть» — VPN продолжит работать, приложение останется в трее. " +
      "«Выйти» — соединение разорвётся, процессы закроются, порты освободятся."
    : "«Свернуть» — приложение останется в трее и откроется по значку. " +
      "«Выйти» — закроется полностью, вместе со своими процессами.";
}

function askBeforeExit() {
  byId("exitHint").textContent = exitHint(state.connected);
  openLayer(byId("exitAsk"), byId("exitHide"));
}

function closeAsk() {
  hide(byId("exitAsk"));
}

// Once asked, the program is on its way out: the buttons stay disabled until it ends.
function quitFully() {
  for (const id of ["exitQuit", "exitHide", "exitCancel"]) byId(id).disabled = true;
  byId("exitHint").textContent = "Отключаюсь и закрываю процессы…";
  invoke("quit_app").catch((err) => console.error("quit_app:", err));
}

function setupExitDialog() {
  const dialog = byId("exitAsk");
  byId("exitHide").addEventListener("click", () => {
    closeAsk();
    callHost("hide");
  });
  byId("exitQuit").addEventListener("click", quitFully);
  listenHost("close-requested", askBeforeExit);
  byId("exitCancel").addEventListener("click", closeAsk);
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) closeAsk();
  });
}

// One handler for every overlay, topmost first; the update prompt has its own (setupUpdatePrompt).
function onEscape(event) {
  if (event.key !== "Escape") return;
  const overlay = ["exitAsk", "pickSheet", "sheet"].map(byId).find(isShown);
  if (overlay) hide(overlay);
}

function setupEscapeKey() {
  document.addEventListener("keydown", onEscape);
}

// ===== Start-up ==========================================================================

const UPDATE_EVERY = 21600000;

function listenHost(event, handler) {
  Promise.resolve()
    .then(() => window.shellBridge.listen(event, (e) => handler(e.payload)))
    .catch((err) => console.error("listen " + event + ":", err));
}

async function startPage() {
  setupGestureHold();
  setupFocusRing();
  followPointer();
  setupWindowControls();
  setupDragRegion();
  setupSheets();
  setupLayers();
  setupBackgroundDrift();
  setupConnectionControl();
  setupModeSwitch();
  setupSubscription();
  setupAccountPages();
  setupUpdatePrompt();
  setupExitDialog();
  setupEscapeKey();
  setupLogin();
  setupGuestAccess();
  listenHost("tray", onTray);
  learnConnection();
  if (store.loggedIn || store.guestSubscription) await enter();
  checkUpdate();
  setInterval(checkUpdate, UPDATE_EVERY);
}

startPage().catch((err) => console.error("start-up:", err));
