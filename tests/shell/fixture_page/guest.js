// must never be served for /guest
window.fixtureGuest = "гость";
