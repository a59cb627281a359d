// The page's behaviour. A plain script that shares one global scope with api.js and guest.js;
// it runs once, after all markup exists. Each concern below is its own section of top-level
// functions; the start-up section at the end wires them up in order.

// ===== Small helpers shared by every part of the page ====================================

function byId(id) {
  return document.getElementById(id);
}

function show(node) {
  node.classList.remove("hidden");
}

function hide(node) {
  node.classList.add("hidden");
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
  show(sheet);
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

// ===== Start-up ==========================================================================

setupWindowControls();
setupDragRegion();
setupSheets();
setupBackgroundDrift();
