// The page's one way to the native side (invoke), its view of the stored tokens and links
// (store) and the client of the subscription cabinet (request, api). The first of the page's
// scripts: the names below are globals that the other scripts use. The key names of local
// storage are the one table in app.js; they are read only when a member is used.

// ===== Native commands =====================================================================

// Resolves with the command's JSON reply, rejects with its plain error text. A page opened
// outside the shell (no bridge) rejects too instead of throwing where it is called.
function invoke(command, args) {
  return Promise.resolve().then(() => window.shellBridge.invoke(command, args === undefined ? {} : args));
}

// ===== Stored state ========================================================================

// The build puts the site address in place of the marker: the one place it is set is the
// build setting that the native side reads too. The cabinet's web page lives there as well.
const SITE_ADDRESS = "@VELMORA_SITE_ADDRESS@";
const DEFAULT_BASE = SITE_ADDRESS + "/api";

// Every member reads local storage afresh: another flow may have changed it while this one
// waited for the bridge.
const store = {
  get base() {
    return localStorage.getItem(KEYS.base) || DEFAULT_BASE;
  },
  get access() {
    return localStorage.getItem(KEYS.access);
  },
  get refresh() {
    return localStorage.getItem(KEYS.refresh);
  },
  get expiresAt() {
    const text = localStorage.getItem(KEYS.expires);
    return text ? Number(text) : 0;
  },
  get loggedIn() {
    return !!localStorage.getItem(KEYS.refresh);
  },
  get guestSubscription() {
    return localStorage.getItem(KEYS.guestSubscription) || "";
  },
  set guestSubscription(link) {
    if (link) localStorage.setItem(KEYS.guestSubscription, String(link));
    else localStorage.removeItem(KEYS.guestSubscription);
  },
  get updateHidden() {
    return localStorage.getItem(KEYS.updateHidden) || "";
  },
  set updateHidden(version) {
    localStorage.setItem(KEYS.updateHidden, String(version));
  },
  save(auth) {
    if (!isNonEmptyText(auth && auth.access_token)) return false;
    localStorage.setItem(KEYS.access, auth.access_token);
    if (isNonEmptyText(auth.refresh_token)) localStorage.setItem(KEYS.refresh, auth.refresh_token);
    const seconds = auth.expires_in === undefined || auth.expires_in === "" ? 0 : Number(auth.expires_in);
    localStorage.setItem(KEYS.expires, seconds > 0 ? String(Math.round(Date.now() + seconds * 1000)) : "0");
    return true;
  },
  clear() {
    for (const key of [KEYS.access, KEYS.refresh, KEYS.expires, KEYS.subscription]) localStorage.removeItem(key);
  },
  clearGuest() {
    localStorage.removeItem(KEYS.guestSubscription);
  },
};

function isNonEmptyText(value) {
  return typeof value === "string" && value !== "";
}

// ===== Cabinet requests ====================================================================

// A plain search over the whole address: these calls must never carry a token, the refresh
// among them (it would otherwise try to refresh itself).
const AUTH_FREE = /\/cabinet\/auth\/(deeplink|email|password|refresh)/;
const REFRESH_AHEAD_MS = 30000;

// The one refresh under way. The cabinet rotates the refresh token at every refresh, so a
// second refresh sent with the same token would be refused and throw the user out.
let refreshing = null;
// How many refreshes have stored a new access token: tells a call that comes back 401 whether
// the token stored now is newer than the one it went out with.
let refreshesStored = 0;

// A refused status: the display text is the error's message.
class CabinetError extends Error {
  constructor(text, status) {
    super(text);
    this.name = "CabinetError";
    this.status = status;
  }
}

function isSuccess(status) {
  return status >= 200 && status <= 299;
}

function sendCabinet(method, url, body, token) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = "Bearer " + token;
  const text = body === undefined ? null : JSON.stringify(body);
  return invoke("http", { request: { method, url, headers, body: text } });
}

// options.body may be a function: it is called for each send, after the token is settled,
// so that a body naming stored state names what a refresh has just stored.
async function request(path, options = {}) {
  const method = options.method || "GET";
  const url = store.base + "/" + path;
  const needsToken = !AUTH_FREE.test(url);
  const body = () => (typeof options.body === "function" ? options.body() : options.body);
  const sent = needsToken ? await validToken() : null;
  const refreshesBefore = refreshesStored;
  let reply = await sendCabinet(method, url, body(), sent);
  if (reply.status === 401 && needsToken && store.refresh) {
    const token = await tokenAfter401(sent, refreshesBefore);
    if (token) reply = await sendCabinet(method, url, body(), token);
  }
  if (options.raw) return reply;
  if (!isSuccess(reply.status)) {
    throw new CabinetError(messageForStatus(reply.status, extractMessage(reply.body)), reply.status);
  }
  return parseReplyBody(reply.status, reply.body);
}

// A call that was sent before another one's refresh had replaced the access token comes back
// 401 once the refresh is over: it is repeated with the new token instead of refreshing again.
// Only a refresh that stored a token after the call went out counts: the token that was
// stored before (kept by a refresh that failed, while the call went without one) is no newer.
function tokenAfter401(sent, refreshesBefore) {
  const current = store.access;
  const renewed = refreshesStored !== refreshesBefore && current && current !== sent;
  return renewed ? Promise.resolve(current) : refreshTokens();
}

// The text of a successful status whose body is not JSON: behind a captive portal or a proxy
// that answers with its own page, the cabinet was never reached.
const NOT_THE_CABINET_TEXT = "Сервис не найден.";

// An empty (or blank) body of a successful reply counts as an empty object; other JSON (null,
// a number, a text) reaches the caller as it is. Anything else is somebody else's page, and
// taking it for an empty object would tell the person that a call succeeded with nothing in
// it (a promo code applied, no tariffs, no subscription).
function parseReplyBody(status, body) {
  if (typeof body !== "string" || body.trim() === "") return {};
  try {
    return JSON.parse(body);
  } catch {
    throw new CabinetError(NOT_THE_CABINET_TEXT, status);
  }
}

// The body as the cabinet's own JSON object, or null. The cabinet refuses with one; a page of
// a portal or a proxy in its way says nothing about the tokens.
function cabinetRecord(body) {
  try {
    const data = JSON.parse(body);
    return data !== null && typeof data === "object" && !Array.isArray(data) ? data : null;
  } catch {
    return null;
  }
}

function validToken() {
  const access = store.access;
  if (!access) return Promise.resolve(null);
  const expiresAt = store.expiresAt;
  if (expiresAt > 0 && Date.now() > expiresAt - REFRESH_AHEAD_MS) return refreshTokens();
  return Promise.resolve(access);
}

function refreshTokens() {
  if (refreshing) return refreshing;
  const token = store.refresh;
  if (!token) return Promise.resolve(null);
  // The slot is freed a turn later, so that a caller that wakes up from the same result and
  // asks again gets that result instead of sending the old, now invalid, token.
  refreshing = sendRefresh(token)
    .catch(() => store.access || null)
    .then((result) => {
      setTimeout(() => {
        refreshing = null;
      }, 0);
      return result;
    });
  return refreshing;
}

async function sendRefresh(token) {
  let reply;
  try {
    reply = await invoke("http", {
      request: {
        method: "POST",
        url: store.base + "/cabinet/auth/refresh",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: token }),
      },
    });
  } catch {
    return store.access || null;
  }
  if (!isSuccess(reply.status)) {
    if (reply.status >= 400 && reply.status <= 499 && cabinetRecord(reply.body) !== null) store.clear();
    return null;
  }
  let auth;
  try {
    auth = JSON.parse(reply.body);
  } catch {
    return store.access || null;
  }
  if (!store.save(auth)) return null;
  refreshesStored += 1;
  return auth.access_token;
}

function extractMessage(body) {
  const data = cabinetRecord(body);
  if (data === null) return null;
  const key = ["detail", "message", "error"].find(
    (name) => Object.prototype.hasOwnProperty.call(data, name) && data[name] !== null,
  );
  const candidate = key === undefined ? null : data[key];
  if (typeof candidate === "string") return candidate;
  if (Array.isArray(candidate) && candidate[0] && typeof candidate[0].msg === "string") return candidate[0].msg;
  return null;
}

function messageForStatus(status, serverMessage) {
  if (isNonEmptyText(serverMessage)) return serverMessage;
  if (status === 400 || status === 422) return "Неверные данные. Проверьте введённые значения.";
  if (status === 401) return "Неверный логин или пароль.";
  if (status === 403) return "Доступ запрещён.";
  if (status === 404) return "Сервис не найден.";
  if (status === 429) return "Слишком много попыток. Подождите немного.";
  if (status >= 500) return "Сервер временно недоступен.";
  return "Ошибка сервера (" + status + ").";
}

// ===== The cabinet's calls =================================================================

function post(path, body, raw) {
  return request(path, { method: "POST", body, raw });
}

const api = {
  deepLinkRequest: () => post("cabinet/auth/deeplink/request", {}),
  deepLinkPoll: (token) => post("cabinet/auth/deeplink/poll", { token }, true),
  emailLogin: (email, password) => post("cabinet/auth/email/login", { email, password }),
  emailRegister: (email, password, referralCode) =>
    post("cabinet/auth/email/register/standalone", {
      email,
      password,
      language: "ru",
      referral_code: referralCode ? referralCode : undefined,
    }),
  forgotPassword: (email) => post("cabinet/auth/password/forgot", { email }),
  logout: (refreshToken) => {
    // A refresh on the way (ahead of the send, or after its 401) rotates the very token being
    // logged out: the logout then names the one the refresh stored, or that one stays live.
    const storedBefore = store.refresh;
    return post("cabinet/auth/logout", () => {
      const stored = store.refresh;
      return { refresh_token: stored && stored !== storedBefore ? stored : refreshToken };
    });
  },
  subscriptions: () => request("cabinet/subscriptions"),
  subscription: () => request("cabinet/subscription"),
  connectionLink: () => request("cabinet/subscription/connection-link"),
  purchaseOptions: () => request("cabinet/subscription/purchase-options"),
  purchaseTariff: (tariffId, periodDays) =>
    post("cabinet/subscription/purchase-tariff", { tariff_id: tariffId, period_days: periodDays }),
  renewalOptions: () => request("cabinet/subscription/renewal-options"),
  renew: (periodDays) => post("cabinet/subscription/renew", { period_days: periodDays }),
  balance: () => request("cabinet/balance"),
  devices: (subscriptionId) =>
    request(
      "cabinet/subscription/devices" +
        (subscriptionId === undefined || subscriptionId === null || subscriptionId === "" || subscriptionId === 0
          ? ""
          : "?subscription_id=" + subscriptionId),
    ),
  removeDevice: (deviceId) =>
    request("cabinet/subscription/devices/" + encodeURIComponent(String(deviceId)), { method: "DELETE" }),
  activatePromo: (code) => post("cabinet/promocode/activate", { code }),
  referral: () => request("cabinet/referral"),
};
