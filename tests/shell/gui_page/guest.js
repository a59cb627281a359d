// Only here so that a request for /guest has a tempting near-miss: it must get index.html.
window.guestScriptRan = true;
